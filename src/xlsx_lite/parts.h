// The texts of the workbook's package parts, built in memory: cell and worksheet XML, the
// fixed parts, and the settling of sheet names. Pure functions used by write_xlsx (xlsx.h) and
// by the tests, which check each text on its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "xlsx_lite/xlsx.h"

namespace tollamere::xlsx_lite {

// Column letters of the 0-based column index `i`: 0 is A, 25 Z, 26 AA, 16383 XFD.
std::string _col(size_t i);

// One <c> element for cell reference `ref`, or "" when the value gives no cell (nothing, empty
// text, NaN, an infinity). `style` 1 is the header look; date-times always take style 2.
std::string _cell(std::string_view ref, const CellValue& v, int style = 0);

// The whole worksheet part.
std::string _sheet(const std::vector<CellValue>& header,
                   const std::vector<std::vector<CellValue>>& rows,
                   const std::vector<double>& widths);

// The names the workbook shows, in sheet order: legal characters, at most 31 characters,
// unique without regard to letter case.
std::vector<std::string> sheet_names(const std::vector<SheetSpec>& sheets);

// Days since 1899-12-30 00:00:00, the spreadsheet's date serial.
double date_serial(const DateTime& t);

// The text with what XML 1.0 cannot carry removed (control characters other than tab, line
// feed and carriage return, U+FFFE, U+FFFF, and bytes that are not UTF-8, lone surrogates
// among them), then escaped as element content (& < >) or, with `attribute`, also ".
std::string xml_text(std::string_view text, bool attribute = false);

std::string content_types_xml(size_t sheet_count);
std::string package_rels_xml();
// `created_ts`: Unix seconds, written as UTC to the second.
std::string core_props_xml(std::string_view creator, double created_ts);
std::string workbook_xml(const std::vector<std::string>& names);
std::string workbook_rels_xml(size_t sheet_count);
extern const std::string_view STYLES;

}  // namespace tollamere::xlsx_lite
