// Wiring of what runs once the web port is bound: the intake (the demo site, or the daily logs
// reloaded, the gateway service and the MQTT client) and the background work (history import and
// pruning, the alert loop with the sources' liveness, scheduled reports, the Modbus server,
// keeping awake, weather). Stops (exit order, shutdown.cpp): the gateway service first of all, the
// report scheduler after Modbus; the rest ends with the process.
#include <exception>

#include "core/log.h"
#include "core/state_file.h"
#include "history/history_import.h"
#include "intake/normalize.h"
#include "registry/reload.h"
#include "report_pdf/site_assembly.h"
#include "tollamere/site.h"

namespace tollamere::app {

void start_intake(Site& s) {
    if (s.cl.demo) {
        // Demo mode is on even before the simulator exists: the status says so, and the real
        // daily logs are not imported into the demo's history.
        s.ctx.status.demo = true;
        s.ctx.status.set_mqtt("DEMO MODE");
        // The demo's own site in place of live intake; its readings reach the demo history
        // through the reading store, never the daily logs.
        s.demo = std::make_unique<demo::Demo>(demo::DemoDeps{
            s.clock,
            &s.ctx.status,
            s.hist.get(),
            [&s](const std::string& name, const core::Json& fields, std::int64_t rssi,
                 double snr, std::int64_t fcnt, double ts) {
                s.store->record(name, fields, registry::Value::integer(rssi),
                                registry::Value::real(snr), fcnt, ts, false);
            },
            [](const core::Json& f) { return intake::normalize(f); },
            [&s](std::vector<core::LimitEntry> limits) {
                // Before the web server and the alert loop start; the settings' copy gives the
                // defaults shown beside a sensor's custom limits.
                s.ctx.settings.limits = limits;
                s.alarm_ctx->replace_limits(std::move(limits));
            },
            // A restart shows what the demo history already holds instead of making it again.
            [&s](const std::string& name, registry::SensorKind kind, double ts,
                 registry::ReadingValues vals, std::optional<double> rssi,
                 std::optional<double> snr) {
                auto v = [](std::optional<double> x) {
                    return x ? registry::Value::real(*x) : registry::Value::null();
                };
                s.store->restore(name, kind, std::move(vals), ts, v(rssi), v(snr));
            },
        });
        s.demo->start(demo_sensors(s.cl, s.ctx.settings.max_sensors));
        return;
    }
    // The logs lack a corrosion node's class, reactivity and cartridge: its newest reading
    // takes them from the node's newest report in the history.
    registry::reload_history(*s.store, s.ctx, *s.clock, [&s](const std::string& name) {
        core::Json j = core::Json::object();
        if (auto r = s.hist->newest(name))
            for (const auto& [k, v] : r->second)
                j[k] = v;
        return j;
    });
    // The gateway service before the network-server client.
    s.gw->start();
    s.running.gw = s.gw.get();
    try {
        s.mqtt = intake::start_mqtt(s.ctx.settings, s.ctx.status, s.record());
    } catch (const std::exception& e) {
        s.ctx.status.set_mqtt(std::string("error: ") + e.what());
        core::logf("MQTT error: {} - check settings.ini", e.what());
    }
}

void start_background(Site& s) {
    // The import of the daily logs (skipped in demo mode) and the daily pruning by the alert
    // settings' keep_days (absent: keep everything).
    s.hist_import = std::make_unique<history::HistoryImport>(
        *s.hist, history::HistoryImport::Config{s.ctx.log_folder(), {}, &s.ctx.status, [&s] {
            // The text form ("30") counts as well as the number.
            const auto& doc = s.alerts->cfg()->doc;
            return doc.is_object() && doc.contains("reports")
                       ? history::keep_days_from(doc["reports"])
                       : 0.0;
        }});
    s.hist_import->start();

    // Every 15 s the statistics rows of all sensors go to the alert engine. The network server
    // is watched by its last-heard time, not by a status snapshot.
    s.liveness = std::make_unique<intake::Liveness>(
        s.ctx.status, s.ctx.settings, *s.clock,
        [&s] { return s.mqtt ? s.mqtt->state() : intake::MqttState::error; },
        [&s]() -> std::optional<intake::GatewayState> {
            if (s.cl.demo) return std::nullopt;  // demo mode runs no gateway
            const auto c = s.gw->config();
            return intake::GatewayState{c->enabled, !c->sensors.empty(), c->source,
                                        [&s] { return s.gw->public_status(); },
                                        [&s] { return s.gw->last_heard(); }};
        });
    s.alert_loop = std::make_unique<alarms::AlertLoop>(alarms::AlertLoop::Deps{
        s.store->table(),
        *s.alarm_ctx,
        *s.clock,
        [&s] { return s.liveness->gw_state(); },
        [&s] { return s.meta->cal_records(); },
        [&s](const std::vector<alarms::StatsRow>& rows, const intake::GatewayLiveness& gw,
             const alarms::ExposureFn& exposure, const registry::CalibrationMap& cal,
             const std::vector<std::string>& skipped) {
            // The state files whose save failed are tried again from this loop too: with no
            // dashboard open (no status requests) a document the disk refused still reaches its
            // file soon after the disk takes writes again.
            core::recheck_failed_saves(s.clock->now());
            s.alerts->check(rows, gw, exposure, cal, skipped);
        },
    });
    s.alert_loop->start();
    // The scheduled reports (thread "reports": first pass after 90 s, then 600 s after each).
    // Demo operation has settings of its own and writes files named as demo reports.
    s.reports = std::make_unique<report_pdf::ReportScheduler>(report_pdf::SchedulerDeps{
        [&s] {
            const auto cfg = s.alerts->cfg();
            return report_pdf::ScheduleSettings{cfg->reports.daily, cfg->reports.weekly,
                                                cfg->reports.monthly, cfg->reports.last};
        },
        [&s] { return s.sorted_names(); },
        [&s] { return s.reports_folder(); },
        [&s](const std::vector<std::string>& names, double t0, double t1) {
            return report_pdf::make_site_report(s.report_sources, names, t0, t1);
        },
        [&s](const std::string& per, const std::string& tag) {
            s.alerts->set_report_last(per, tag);
        },
        s.clock,
        s.cl.demo,
    });
    s.reports->start();
    s.running.reports = s.reports.get();
    s.mb->start();  // opens the Modbus TCP server when its settings enable it
    if (s.ctx.keep_awake() && s.awake_why.empty()) s.desk->keep_awake();
    s.wx->start();
}

}  // namespace tollamere::app
