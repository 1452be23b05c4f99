#include "web/report_routes.h"

#include <memory>

#include "core/log.h"
#include "report_pdf/text_format.h"
#include "web/route_helpers.h"
#include "web/trend_routes.h"

namespace tollamere::web {

std::string report_file_name(double t0, double t1) {
    return "Tollamere Report " + report_pdf::fdt(t0, "%Y-%m-%d") + " to " +
           report_pdf::fdt(t1, "%Y-%m-%d") + ".pdf";
}

void add_report_routes(Web& web, ReportRouteDeps deps) {
    auto d = std::make_shared<ReportRouteDeps>(std::move(deps));
    web.add_get("/api/report.pdf", Match::exact, Access::view, [d](const Request& r) {
        const auto t1 = query_number(r, "t1");
        const auto t0 = query_number(r, "t0");
        // A start at or after the end is repaired as the trend view repairs it: a day before.
        const auto [start, end] = trend_range(t0, t1, r.now);
        std::vector<std::string> names = r.params("n");
        if (names.empty() && d->all_names) names = d->all_names();
        std::string pdf;
        try {
            pdf = report_pdf::make_site_report(d->sources, names, start, end);
        } catch (const std::exception& e) {
            core::logf("report: the site report could not be made: {}", e.what());
            Reply rep = Reply::bytes("The report could not be made: " + std::string(e.what()),
                                     "text/plain; charset=utf-8");
            rep.status = 500;
            return rep;
        }
        Reply rep = Reply::bytes(std::move(pdf), "application/pdf");
        const bool view = r.param("view").has_value();
        rep.headers.emplace_back("Content-Disposition",
                                 std::string(view ? "inline" : "attachment") + "; filename=\"" +
                                     report_file_name(start, end) + "\"");
        return rep;
    });
}

}  // namespace tollamere::web
