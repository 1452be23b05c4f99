// The calendar periods of the scheduled reports: the last complete local day, Monday-to-Monday
// week or month before a moment, with the short tag that names it in file names and in the
// scheduler's record of reports already written. Used by the report scheduler and the
// report-on-demand route. Pure; local time zone of the PC.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tollamere::report_pdf {

struct Period {
    double t0 = 0, t1 = 0;  // local midnights; t1 excluded
    std::string tag;        // "2025-06-01", "week of 2025-05-26", "2025-05"
};

// The three period names, in the order the scheduler tries them.
inline constexpr std::string_view kPeriods[] = {"daily", "weekly", "monthly"};

// The last complete period named `per` ("daily", "weekly", "monthly"; the names compared
// exactly, any other name gives the month) before `now` (0: the current time).
Period period_bounds(std::string_view per, double now = 0);

// "Daily", "Weekly", "Monthly".
std::string period_word(std::string_view per);

// "Tollamere Daily Report 2025-06-01.pdf"; demo operation writes "Tollamere Demo Daily Report
// 2025-06-01.pdf", so a demo never replaces a real site's report in a shared folder.
std::string period_file_name(std::string_view per, const std::string& tag, bool demo);

}  // namespace tollamere::report_pdf
