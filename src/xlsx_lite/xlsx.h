// XLSX workbook writer: turns plain tables into a spreadsheet workbook (typed cells, date-times
// with a date format, a frozen header row with an auto-filter, column widths). Used wherever the
// program hands a table to a person as a file they open in a spreadsheet program.
//
// Every workbook this writes opens: texts lose the characters XML cannot carry, sheet names are
// made legal and unique, and numbers a spreadsheet cannot hold are left out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock.h"

namespace tollamere::xlsx_lite {

// A wall-clock date and time without a time zone, to the microsecond.
struct DateTime {
    int year = 1899, month = 12, day = 30;
    int hour = 0, minute = 0, second = 0, microsecond = 0;
};

// The local date-time of Unix seconds `ts`, as the program's other local-time texts give it.
DateTime local_date_time(double ts);

// One cell: nothing, text, yes/no, a whole number, a real number or a date-time. A value of any
// other kind (a date without a time, say) is handed over as its text.
using CellValue = std::variant<std::monostate, std::string, bool, std::int64_t, double, DateTime>;

struct SheetSpec {
    std::string sheet_name;  // wanted name; the workbook shows a legal, unique form of it
    std::vector<CellValue> header;
    std::vector<std::vector<CellValue>> rows;  // need not have the header's length
    std::vector<double> widths;                // column A first, in character widths
};

inline constexpr std::string_view DEFAULT_CREATOR = "Tollamere - Kettleby Diraderuro LLC";

// Writes one workbook to a file, created or replaced. The file appears only once it is
// complete; on failure the error (a std::filesystem::filesystem_error for file-system
// trouble) reaches the caller and no partial workbook is left at `target`.
void write_xlsx(const std::filesystem::path& target, const std::vector<SheetSpec>& sheets,
                std::string_view creator = DEFAULT_CREATOR,
                const core::Clock& clock = core::SystemClock::instance());

// Writes one workbook into a stream from its current position; the stream stays open.
void write_xlsx(std::ostream& target, const std::vector<SheetSpec>& sheets,
                std::string_view creator = DEFAULT_CREATOR,
                const core::Clock& clock = core::SystemClock::instance());

}  // namespace tollamere::xlsx_lite
