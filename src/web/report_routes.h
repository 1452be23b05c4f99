// The site report download (GET "/api/report.pdf"): a PDF of the chosen sensors (every sensor
// of the live table when none is named) over a time range, built on the request's own thread.
// The build holds no lock of the web frame or of a service beyond the short copies the trend
// builder makes, so other requests keep being answered while several reports are made.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "report_pdf/site_assembly.h"
#include "web/web.h"

namespace tollamere::web {

struct ReportRouteDeps {
    std::function<std::vector<std::string>()> all_names;  // the live table's sensors
    report_pdf::SiteReportSources sources;
};

// "Tollamere Report 2026-03-14 to 2026-03-15.pdf" (local dates of the range).
std::string report_file_name(double t0, double t1);

void add_report_routes(Web& web, ReportRouteDeps deps);

}  // namespace tollamere::web
