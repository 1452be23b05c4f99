// The site report document: title block with logo, summary band, one section per sensor
// (heading, sub-line, statistics table, trend charts), the alert log and a closing note, on US
// Letter pages with the footer and accent rule on every page. Layout only: the assembly hands
// over plain records with every text ready. No state; several reports may be built at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alerts/alert_log.h"
#include "report_pdf/chart.h"
#include "report_pdf/layout.h"

namespace tollamere::report_pdf {

struct ReportInfo {
    std::string title = "Tollamere report";
    std::string site;
    double t0 = 0, t1 = 0;
    std::optional<double> generated;  // none: now; also the "now" of still-active alerts
    std::string unit_note;
    std::vector<std::pair<std::string, std::string>> summary;  // (label, value); empty: no band
    // How many alert rows the range holds in all, when the printed log was capped.
    std::optional<std::size_t> alerts_total;
    // The program folder, where a "report_logo.jpg" replaces the drawn logo; empty: drawn logo.
    std::filesystem::path logo_dir;
};

struct ReportSection {
    std::string title;
    std::string sub;
    std::vector<std::vector<std::string>> stats;  // header row first; empty: no table
    std::vector<double> cw;                       // empty: equal widths
    std::vector<ReportChart> charts;
    std::string note;
};

// The legend line of a chart: "■ label" per series in its colour.
Markup legend(const std::vector<ChartSeries>& series);
// The drawn logo block, 150 × 40 points.
BlockPtr logo_drawn();
// "report_logo.jpg" of `dir` drawn 135 × 45 points when it is there, looked for afresh on every
// call; the drawn logo when it is missing, and also (with one log line) when it cannot be read
// as a JPEG picture.
BlockPtr logo_block(const std::filesystem::path& dir);

// Builds the report; returns the PDF bytes, or writes `out_path` (and returns "") when given.
// Throws on a write error or malformed chart input.
std::string build_site_report(const ReportInfo& info, const std::vector<ReportSection>& sections,
                              const std::vector<alerts::AlertLogRow>& alert_rows,
                              const std::string& out_path = {});

inline constexpr const char* kClosingNote =
    "Gas readings are for monitoring and early warning. They do not replace personal gas "
    "detectors or certified gas detection for confined-space entry. Shaded areas on the charts "
    "are times with no reports from the sensor; the light band around a line shows the lowest "
    "and highest reading in each time step.";

}  // namespace tollamere::report_pdf
