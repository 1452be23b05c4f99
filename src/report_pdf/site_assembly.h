// The site report assembly: turns the trend data of a group of sensors over a window (statistics,
// series, gaps, limits) and the alert log of that window into the records of the site report
// document, and builds it. Used by the report download route and the scheduled reports; it runs
// on its caller's thread, holds no lock of its own and shares nothing between calls.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alerts/alert_log.h"
#include "core/json_text.h"
#include "report_pdf/site_report.h"

namespace tollamere::report_pdf {

struct SiteReportSources {
    // The trend entries of `names` over [t0, t1] (history::trend_for with 700 points, cap 5000).
    // Called from several threads at once for a report of many sensors.
    std::function<core::Json(const std::vector<std::string>&, double, double)> trends;
    // The alert rows overlapping [t0, t1] of these sensors (and the site-wide "*"), newest first,
    // at most `limit`; and how many there are in all.
    std::function<std::vector<alerts::AlertLogRow>(const std::vector<std::string>&, double,
                                                   double, std::size_t limit)>
        alert_rows;
    std::function<std::size_t(const std::vector<std::string>&, double, double)> alert_count;
    std::function<std::string()> site;  // the site name, else the host name
    // A gas key's built-in setpoints as [a1, a2] (numbers or null; a whole-number setting as an
    // integer, so its line label shows no decimals); anything else: none.
    std::function<core::Json(const std::string&)> gas_setpoints;
    bool show_fahrenheit = true;
    std::function<double()> now;  // unset: the system clock
    // The time of a sensor's earliest stored reading (none: nothing stored). A sensor without
    // reports in the period whose history begins after it is said to be so, rather than shown
    // with an uptime of 0. Unset: not asked.
    std::function<std::optional<double>(const std::string&)> first_report;
    std::filesystem::path logo_dir;  // the program folder ("report_logo.jpg"); empty: drawn logo
};

inline constexpr std::size_t kReportAlertCap = 5000;
// At most this many sensors get a section. Over a window longer than kTrendSplitAfter_s their
// trend data is read on up to kTrendThreads threads at once (a part per eight sensors at
// least), so `trends` must be safe to call from several threads.
inline constexpr std::size_t kTrendCap = 5000;
inline constexpr std::size_t kTrendThreads = 4;
inline constexpr double kTrendSplitAfter_s = 45 * 86400.0;

// The sections of the report, one per trend entry (exposed for tests).
std::vector<ReportSection> report_sections(const core::Json& trends, double t0, double t1,
                                           const SiteReportSources& src,
                                           std::vector<double>* uptimes = nullptr);

// The title of a report over [t0, t1] ("Daily report · Sunday June 01, 2025", ...).
std::string range_title(double t0, double t1);

// Builds the site report of `names` (a name repeated counts once, at its first place); the PDF
// bytes, or "" after writing `out_path` when given. Errors of the sources and of the writer
// reach the caller.
std::string make_site_report(const SiteReportSources& src, const std::vector<std::string>& names,
                             double t0, double t1, const std::string& title = {},
                             const std::string& out_path = {});

}  // namespace tollamere::report_pdf
