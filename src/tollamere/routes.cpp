// Wiring of the web server: every service's GET and POST routes, each given the service by
// reference (registered once the service exists), and the weather service whose routes answer
// from the start. Stops (exit order, shutdown.cpp): the web server after the intake and Modbus,
// so the dashboard answers while the sources finish.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "alarms/stats.h"
#include "alerts/channels.h"
#include "gateway/addresses.h"
#include "history/trend.h"
#include "intake/models.h"
#include "registry/csv_log.h"
#include "registry/present.h"
#include "tollamere/site.h"
#include "web/alert_routes.h"
#include "web/app_routes.h"
#include "web/gateway_routes.h"
#include "web/journal_routes.h"
#include "web/meta_routes.h"
#include "web/modbus_routes.h"
#include "web/page_routes.h"
#include "web/prefs_routes.h"
#include "web/record_routes.h"
#include "web/report_routes.h"
#include "web/sd_routes.h"
#include "web/sensor_routes.h"
#include "web/status_routes.h"
#include "web/trend_routes.h"
#include "web/weather_routes.h"

namespace tollamere::app {

std::string Site::reports_folder() {
    // The alert settings' folder, else the user's documents folder, else the data folder (each
    // with "Tollamere Reports").
    return report_pdf::reports_folder(alerts->cfg()->reports.folder, ctx.data,
                                      report_pdf::documents_folder());
}

std::vector<std::string> Site::sorted_names() {
    std::vector<std::string> names;
    {
        std::lock_guard lk(store->table().lock);
        store->table().for_each([&](const auto& e) { names.push_back(e.name); });
    }
    std::sort(names.begin(), names.end());
    return names;
}

void make_web(Site& s) {
    s.web = std::make_unique<web::Web>(s.ctx);
    web::Web& w = *s.web;
    web::add_app_routes(w, s.ctx,
                            {[&s](const std::string& to, const std::string& view) { s.open_ui(to, view); },
                             [&s] { shutdown(s); }, [] { return gateway::main_ip(); },
                             [] { return gateway::local_ips(); }});
    if (s.cl.demo) {
        // Taken before the gateway's and the SD card's own routes (the first route that matches
        // answers): the demo must not write the site's gateway files or a gateway box's card.
        for (const char* prefix : {"/api/gw/", "/api/vpn/"})
            s.web->add_post(prefix, web::Match::prefix, web::Access::view, "",
                         [](const web::Request&) {
                             return web::Reply::error(
                                 "The gateway is not available in the demo: the demo simulates "
                                 "its sensors and leaves the site's gateway settings as they are.");
                         });
        s.web->add_post("/api/sd/write", web::Match::exact, web::Access::view, "",
                     [](const web::Request&) {
                         return web::Reply::error(
                             "Preparing an SD card for a gateway box is not available in the demo.");
                     });
    }
    web::add_gateway_routes(w, *s.gw, &s.store->table());
    web::add_journal_routes(w, {*s.journal, [&s] { return s.gw->public_status(); },
                                      [&s] { return s.gw->config(); },
                                      gateway::BoxSources{.data_dir = s.ctx.data}});
    web::add_page_routes(w, s.ctx);
    web::add_sd_routes(w, s.ctx);
    // Each service adds its GET and POST routes here, once it exists.
    web::add_modbus_routes(w, {*s.mb, s.store->table(), [&s] {
                                         std::vector<std::pair<std::string, std::string>> kinds;
                                         for (const auto& sensor : s.gw->config()->sensors)
                                             kinds.emplace_back(
                                                 sensor.name, std::string(intake::kind_of(sensor.model)));
                                         return kinds;
                                     },
                                     [] { return gateway::local_ips(); }});
    s.live_series = std::make_unique<history::LiveSeries>(history::LiveSeriesSources{
        &s.store->table(),
        [&s](const std::string& n) { return s.meta->meta_for(n).to_json(); },
        [&s](double ts) { return registry::log_path(s.ctx, ts); },
        {},
        s.clock,
    });
    web::add_status_routes(w, {s.ctx, *s.store, *s.alarm_ctx, *s.alerts, *s.hist, *s.live_series, *s.meta,
                                     [&s] { return s.gw->public_status(); }});
    // The services' JSON API; the reports' and SD card's routes join here.
    web::add_prefs_routes(w, s.ctx);
    auto reports_folder = [&s] { return s.reports_folder(); };
    auto sorted_names = [&s] { return s.sorted_names(); };
    web::add_meta_routes(w, *s.meta);
    {
        history::TrendSources src;
        src.sensors = &s.store->table();
        src.meta_for = [&s](const std::string& n) { return s.meta->meta_for(n).to_json(); };
        src.unit_of = [&s](std::string_view k) {
            return registry::unit_of(k, s.ctx.settings.show_fahrenheit);
        };
        src.key_name = [](std::string_view k, const std::vector<std::string>* probes) {
            return probes ? registry::key_name(k, *probes) : registry::key_name(k);
        };
        // The probe names of the sensor's model, as the gateway configuration gives it; they
        // name the statistics rows, legends and limit lines of trends and reports.
        src.probes = [&s](const std::string& n) -> std::optional<std::vector<std::string>> {
            const auto info = s.gw->sensor_info(n);
            if (!info || !info->contains("probes") || !(*info)["probes"].is_array())
                return std::nullopt;
            std::vector<std::string> names;
            for (const auto& p : (*info)["probes"])
                if (p.is_string()) names.push_back(p.get<std::string>());
            if (names.empty()) return std::nullopt;
            return names;
        };
        src.time_in_alarm = [&s](const std::string& n, double t0, double t1) {
            return s.alerts->time_in_alarm(n, t0, t1);
        };
        src.sensor_limits = [&s](const std::string& n) {
            return alarms::sensor_limits(s.store->table(), n, *s.alarm_ctx, s.clock->now()).to_json();
        };
        src.offline_after_missed = s.ctx.settings.offline_after_missed;
        src.clock = s.clock;
        web::add_trend_routes(w, {*s.hist, src, &s.ctx.status.stores});
        // The site report reads the same trend data; its alert log is asked sensor by sensor,
        // so the printed log and its counts hold only the report's sensors (and site-wide rows).
        report_pdf::SiteReportSources rs;
        rs.trends = [&s, src](const std::vector<std::string>& names, double t0, double t1) {
            return history::trend_for(*s.hist, src, names, t0, t1, 700, 5000);
        };
        auto report_alerts = [&s](const std::vector<std::string>& names, double t0, double t1) {
            std::vector<alerts::AlertLogRow> rows;
            std::vector<std::string> asked(names);
            asked.emplace_back("*");
            std::sort(asked.begin(), asked.end());
            asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
            for (const auto& n : asked)
                for (auto& r : s.alerts->log(t0, t1, n, {}, int(report_pdf::kReportAlertCap)))
                    rows.push_back(std::move(r));
            std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
                return a.start.value_or(0) > b.start.value_or(0);
            });
            return rows;
        };
        rs.alert_rows = [report_alerts](const std::vector<std::string>& names, double t0,
                                        double t1, std::size_t limit) {
            auto rows = report_alerts(names, t0, t1);
            if (rows.size() > limit) rows.resize(limit);
            return rows;
        };
        rs.alert_count = [report_alerts](const std::vector<std::string>& names, double t0,
                                         double t1) { return report_alerts(names, t0, t1).size(); };
        rs.site = [&s] {
            std::string site = s.alerts->cfg()->notify.site;
            return site.empty() ? alerts::host_name() : site;
        };
        rs.gas_setpoints = [&s](const std::string& gas) {
            const auto* p = s.ctx.settings.setpoints_for(gas);
            return p ? p->json() : core::Json();
        };
        rs.show_fahrenheit = s.ctx.settings.show_fahrenheit;
        rs.now = [&s] { return s.clock->now(); };
        rs.first_report = [&s](const std::string& n) -> std::optional<double> {
            const auto first = s.hist->first_heard(n);
            if (!first) return std::nullopt;
            return static_cast<double>(*first);
        };
        rs.logo_dir = s.ctx.here;
        s.report_sources = rs;
        web::ReportRouteDeps rd{sorted_names, std::move(rs), {}, reports_folder, s.cl.demo, {}};
        rd.records_rows = [&s] {
            return web::record_rows({s.store->table(), *s.meta, *s.alarm_ctx, *s.hist, [&s] {
                                             const auto& doc = s.gw->config()->doc;
                                             auto it = doc.find("sensors");
                                             return it != doc.end() ? *it : core::Json::array();
                                         }});
        };
        web::add_report_routes(w, std::move(rd));
    }
    web::add_alert_routes(w, {s.ctx, *s.alerts, *s.hist, s.store->table(), reports_folder});
    web::add_record_routes(w, {s.store->table(), *s.meta, *s.alarm_ctx, *s.hist, [&s] {
                                         const auto& doc = s.gw->config()->doc;
                                         auto it = doc.find("sensors");
                                         return it != doc.end() ? *it : core::Json::array();
                                     }});
    web::add_sensor_routes(w, {s.store->table(), *s.alarm_ctx});
    // The weather service reads its place now (its routes answer from the start) and asks the
    // outside services only once its thread starts, after the intake.
    // The demo starts from the site's weather place, in a file of its own.
    const std::filesystem::path wx_file = s.ctx.data_file("weather.json");
    if (s.cl.demo) {
        std::error_code ec;
        if (!std::filesystem::exists(wx_file, ec) && std::filesystem::exists(s.ctx.data / "weather.json", ec))
            std::filesystem::copy_file(s.ctx.data / "weather.json", wx_file, ec);
    }
    s.wx = std::make_unique<weather::Weather>(
        wx_file, s.ctx.settings.show_fahrenheit,
        weather::Requester{weather::Endpoints::from_environment(),
         weather::user_agent(s.ctx.settings.maker_domain)});
    web::add_weather_routes(w, *s.wx);}

}  // namespace tollamere::app
