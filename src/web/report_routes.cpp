#include "web/report_routes.h"

#include <algorithm>
#include <memory>

#include "core/error.h"
#include "core/log.h"
#include "report_pdf/periods.h"
#include "report_pdf/records_report.h"
#include "report_pdf/schedule.h"
#include "report_pdf/text_format.h"
#include "web/alert_routes.h"
#include "web/route_helpers.h"
#include "web/trend_routes.h"

namespace tollamere::web {

namespace {

// A report request waits for its turn on a request thread of its lane; the threads left over
// answer everything else (the dashboard's reads) while reports are made and waited for.
constexpr ReportQueueLimits QUEUE_DEFAULTS{};
constexpr HttpLimits HTTP_DEFAULTS{};
static_assert(QUEUE_DEFAULTS.local_slots + QUEUE_DEFAULTS.local_waiting + 2 <=
              HTTP_DEFAULTS.local_threads);
static_assert(QUEUE_DEFAULTS.remote_slots + QUEUE_DEFAULTS.remote_waiting + 2 <=
              HTTP_DEFAULTS.remote_threads);

std::vector<std::string> sorted_names(const ReportRouteDeps& d) {
    std::vector<std::string> names = d.all_names ? d.all_names() : std::vector<std::string>{};
    std::sort(names.begin(), names.end());
    return names;
}

Reply pdf_reply(std::string pdf, const std::string& disposition, std::string cache_control) {
    Reply rep = Reply::bytes(std::move(pdf), "application/pdf", std::move(cache_control));
    rep.headers.emplace_back("Content-Disposition", disposition);
    return rep;
}

Reply failed(const char* what, const std::exception& e) {
    core::logf("report: the {} could not be made: {}", what, e.what());
    Reply rep = Reply::bytes("The report could not be made: " + std::string(e.what()),
                             "text/plain; charset=utf-8");
    rep.status = 500;
    return rep;
}

// The answer when the queue gives no turn: busy, try again later.
Reply no_turn(const ReportQueue::Turn& turn) {
    Reply rep = Reply::bytes(turn.error(), "text/plain; charset=utf-8");
    rep.status = 503;
    rep.headers.emplace_back("Retry-After", "60");
    return rep;
}

// A period of a day or less that does not begin at a local midnight ("Last 24 hours") covers no
// calendar day: its title names its two ends, not a daily report of the day it begins in.
std::string clock_title(double t0, double t1) {
    if (t1 - t0 > 93600 || t1 <= t0 || report_pdf::fdt(t0, "%H:%M:%S") == "00:00:00") return {};
    const bool same_day = report_pdf::fdt(t0, "%Y-%m-%d") == report_pdf::fdt(t1, "%Y-%m-%d");
    return "Report \u00B7 " + report_pdf::fdt(t0, "%b %d, %Y %H:%M") + " \u2013 " +
           report_pdf::fdt(t1, same_day ? "%H:%M" : "%b %d, %Y %H:%M");
}

}  // namespace

std::pair<double, double> report_range(std::optional<double> t0, std::optional<double> t1,
                                       double now) {
    // A report covers only what has happened: the end is cut to now before the order is checked,
    // so a range wholly in the future cannot come out as one that ends before it starts.
    if (t0 && *t0 >= now)
        throw core::ValidationError(fmt::format(
            "The report would start at {}, which has not come yet: choose a start before now.",
            report_pdf::fdt(std::min(*t0, TREND_TIME_MAX))));
    // A period that ends where or before it starts is the user's slip (the two ends swapped, a
    // wrong month): a report of some other day would look like an answer, so it is refused.
    const double end = std::min(t1.value_or(now), now);
    if (t0 && *t0 >= end) {
        auto shown = [](double t) {
            return report_pdf::fdt(std::clamp(t, TREND_TIME_MIN, TREND_TIME_MAX));
        };
        throw core::ValidationError(fmt::format(
            "The report would start at {} and end at {}: choose an end after the start.",
            shown(*t0), shown(end)));
    }
    return trend_range(t0, end, now);
}

std::string report_file_name(double t0, double t1) {
    return "Tollamere Report " + report_pdf::fdt(t0, "%Y-%m-%d") + " to " +
           report_pdf::fdt(t1, "%Y-%m-%d") + ".pdf";
}

std::string records_file_name(double now) {
    return "Tollamere Sensor Records " + report_pdf::fdt(now, "%Y-%m-%d") + ".pdf";
}

void add_report_routes(Web& web, ReportRouteDeps deps) {
    auto d = std::make_shared<ReportRouteDeps>(std::move(deps));
    auto queue = std::make_shared<ReportQueue>(d->queue);
    // At stop the requests waiting for a turn are answered at once; reports being built finish
    // within the server's grace or end with the process.
    web.on_stop([queue] { queue->close(); });
    web.add_get("/api/report.pdf", Match::exact, Access::view, [d, queue](const Request& r) {
        const auto t1 = query_number(r, "t1");
        const auto t0 = query_number(r, "t0");
        const auto [start, end] = report_range(t0, t1, r.now);
        std::vector<std::string> names = r.params("n");
        if (names.empty()) names = sorted_names(*d);
        const auto turn = queue->enter(r.client, r.local);
        if (!turn) return no_turn(turn);
        std::string pdf;
        try {
            pdf = report_pdf::make_site_report(d->sources, names, start, end,
                                               clock_title(start, end));
        } catch (const std::exception& e) {
            return failed("site report", e);
        }
        Reply rep = pdf_reply(std::move(pdf), std::string(r.param("view") ? "inline" : "attachment") +
                                                  "; filename=\"" + report_file_name(start, end) +
                                                  "\"",
                                "no-store");
        return rep;
    });

    web.add_get("/api/records.pdf", Match::exact, Access::view, [d, queue](const Request& r) {
        const auto turn = queue->enter(r.client, r.local);
        if (!turn) return no_turn(turn);
        std::string pdf;
        try {
            const core::Json rows = d->records_rows ? d->records_rows() : core::Json::array();
            const std::string site = d->sources.site ? d->sources.site() : std::string();
            pdf = report_pdf::build_records(rows, site, {r.now, d->sources.logo_dir});
        } catch (const std::exception& e) {
            return failed("sensor-records report", e);
        }
        return pdf_reply(std::move(pdf),
                         "attachment; filename=\"" + records_file_name(r.now) + "\"", "");
    });

    web.add_post("/api/reports/run", Match::exact, Access::edit,
                 std::string(ALERTS_EDIT_REFUSAL), [d, queue](const Request& r) {
                     const auto turn = queue->enter(r.client, r.local);
                     if (!turn) return out({{"ok", false}, {"error", turn.error()}});
                     try {
                         if (!r.body.is_object())
                             throw std::invalid_argument("The request must be a JSON object.");
                         std::string per = "daily";
                         if (auto it = r.body.find("per"); it != r.body.end() && it->is_string()) {
                             const std::string& p = it->get_ref<const std::string&>();
                             if (p == "weekly" || p == "monthly") per = p;
                         }
                         if (!d->folder) throw std::runtime_error("No report folder is set up.");
                         const auto p = report_pdf::period_bounds(per, r.now);
                         const std::string folder = d->folder();
                         // Only the names are copied under the live table's lock; the report is
                         // built on this thread without it.
                         const auto names = sorted_names(*d);
                         const std::string pdf =
                             report_pdf::make_site_report(d->sources, names, p.t0, p.t1);
                         const auto path = report_pdf::write_report(
                             folder, report_pdf::period_file_name(per, p.tag, d->demo), pdf);
                         core::logf("report written: {}", path.string());
                         return out({{"ok", true}, {"file", path.string()}});
                     } catch (const std::exception& e) {
                         core::logf("report run: {}", e.what());
                         return out({{"ok", false}, {"error", std::string(e.what())}});
                     }
                 });
}

}  // namespace tollamere::web
