// The report routes: the site report download (GET "/api/report.pdf"), the sensor-records
// report download (GET "/api/records.pdf") and the report of the last complete day, week or month
// written into the report folder at once (POST "/api/reports/run", edit right). Every report is
// built on its request's own thread once the report queue gives it a turn (a few at a time; this
// PC's lane apart from other PCs'); the routes hold no lock of the web frame or of a service
// beyond the short copies their sources make, so other requests keep being answered while
// reports are made.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "report_pdf/site_assembly.h"
#include "web/report_queue.h"
#include "web/web.h"

namespace tollamere::web {

struct ReportRouteDeps {
    std::function<std::vector<std::string>()> all_names;  // the live table's sensors
    report_pdf::SiteReportSources sources;
    // The sensor-records rows in their printed order (the records list's rows); unset: none.
    std::function<core::Json()> records_rows;
    // The report folder now (the alert settings' folder or the default); unset: no report run.
    std::function<std::string()> folder;
    bool demo = false;  // demo operation: report files get names of their own
    ReportQueueLimits queue;  // how many reports are built at once and how many may wait
};

// The period of a site report asked for with `t0` and `t1` at `now`: the end is `t1` (default
// now) cut to now; the start defaults to a day before the end. The start always precedes the end.
// Throws core::ValidationError (a sentence) for a start at or after now (nothing of such a range
// has happened yet) and for a start at or after the end (the two ends swapped).
std::pair<double, double> report_range(std::optional<double> t0, std::optional<double> t1,
                                       double now);
// "Tollamere Report 2026-03-14 to 2026-03-15.pdf" (local dates of the range).
std::string report_file_name(double t0, double t1);
// "Tollamere Sensor Records 2026-03-14.pdf" (local date of `now`).
std::string records_file_name(double now);

void add_report_routes(Web& web, ReportRouteDeps deps);

}  // namespace tollamere::web
