// The site as the composition root builds it: every long-lived service of the process, created
// once, in this order, by the wiring steps below, and never destroyed (the process ends with
// std::_Exit; threads hold references into it to the end). main() is the start-up sequence over
// these steps; each step's file shows how one group of services is wired, which functions it
// hands them, and how each stops (the exit order, in shutdown.cpp).
//
// Only the composition root sees a Site: services get functions and references, never the Site.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alarms/alert_loop.h"
#include "alarms/context.h"
#include "alerts/alerts.h"
#include "appdirs/appdirs.h"
#include "core/app_context.h"
#include "core/clock.h"
#include "core/clock_step.h"
#include "core/secret_box.h"
#include "demo/demo.h"
#include "desktop/desktop.h"
#include "gateway/gateway.h"
#include "gateway/journal.h"
#include "history/history.h"
#include "history/history_import.h"
#include "history/live_series.h"
#include "intake/liveness.h"
#include "intake/mqtt.h"
#include "modbus/modbus.h"
#include "registry/meta.h"
#include "registry/reading_store.h"
#include "report_pdf/schedule.h"
#include "report_pdf/site_assembly.h"
#include "tollamere/command_line.h"
#include "weather/weather.h"
#include "web/web.h"

namespace tollamere::app {

// What shutdown must reach, set once each service exists. Atomic: a stop signal or an exit
// request may come while the main thread is still starting the rest.
struct Running {
    std::atomic<web::Web*> web{nullptr};
    std::atomic<history::History*> hist{nullptr};
    std::atomic<desktop::Desktop*> desk{nullptr};
    std::atomic<modbus::Modbus*> mb{nullptr};
    std::atomic<gateway::Gateway*> gw{nullptr};
    std::atomic<gateway::Journal*> journal{nullptr};
    std::atomic<registry::ReadingStore*> store{nullptr};
    std::atomic<report_pdf::ReportScheduler*> reports{nullptr};
    std::atomic<bool> stopping{false};
};

struct Site {
    CommandLine cl;
    core::AppContext ctx;
    const core::Clock* clock = &core::SystemClock::instance();
    int port = 0;
    std::string url;     // the dashboard on this PC
    bool quiet = false;  // --no-browser
    std::unique_ptr<desktop::Desktop> desk;
    // Why a desktop service cannot work here (empty: it can), found once at start.
    std::string popup_why, awake_why;

    std::unique_ptr<history::History> hist;
    // Watches this PC's wall clock for steps; the reading store asks it before each reading.
    std::unique_ptr<core::ClockStepWatch> clock_steps;
    std::unique_ptr<registry::ReadingStore> store;
    std::unique_ptr<registry::MetaStore> meta;
    std::optional<std::filesystem::path> keys_at;   // the per-user key folder
    std::optional<std::filesystem::path> keys_own;  // this data folder's own key folder in it
    std::unique_ptr<alerts::Alerts> alerts;
    std::filesystem::path gw_dir;
    std::unique_ptr<gateway::Journal> journal;
    std::shared_ptr<core::SecretBox> ns_secrets;
    std::unique_ptr<gateway::Gateway> gw;
    std::unique_ptr<alarms::AlarmContext> alarm_ctx;
    std::unique_ptr<modbus::Modbus> mb;
    std::unique_ptr<web::Web> web;
    std::unique_ptr<history::LiveSeries> live_series;
    report_pdf::SiteReportSources report_sources;
    std::unique_ptr<weather::Weather> wx;
    std::unique_ptr<demo::Demo> demo;
    std::unique_ptr<intake::MqttClient> mqtt;  // null: not set up, or could not start
    std::unique_ptr<history::HistoryImport> hist_import;
    std::unique_ptr<intake::Liveness> liveness;
    std::unique_ptr<alarms::AlertLoop> alert_loop;
    std::unique_ptr<report_pdf::ReportScheduler> reports;

    Running running;

    // The reading store's record, as the sources take it.
    gateway::RecordFn record();
    // Opens the dashboard, logging a failure instead of raising it.
    void open_ui(const std::string& url, const std::string& view);
    // Where reports go (routes.cpp).
    std::string reports_folder();
    // The live table's sensor names, sorted (routes.cpp).
    std::vector<std::string> sorted_names();
    // A secret-key file in this data folder's own key folder (moved or copied there from an
    // earlier release's place once), with the earlier keys still to be tried for opening.
    appdirs::KeyPlace key_file(std::string_view name);
};

// Flushes the log and ends the process with `code` at once (no destructors, no joins).
[[noreturn]] void finish(int code);
// This PC's network host name ("localhost" when it has none).
std::string host_name();
// How other PCs reach the dashboard: by this PC's address and by its name.
std::string other_pcs(int port);
// Never returns: for a caller that waits for a shutdown under way to end the process.
[[noreturn]] void wait_for_exit();

// The wiring steps, in start-up order (see main.cpp).
void open_records(Site& s);       // history database, reading store, metadata (records.cpp)
void make_alerts(Site& s);        // alert engine (records.cpp)
void make_gateway(Site& s);       // uplink journal, gateway service, network server (gateway_wiring.cpp)
void make_modbus(Site& s);        // alarm rules' view of the site, Modbus server (gateway_wiring.cpp)
void make_web(Site& s);           // web server and every service's routes, weather (routes.cpp)
void start_intake(Site& s);       // the demo, or the daily logs, gateway and MQTT (intake_wiring.cpp)
void start_background(Site& s);   // history import, alert loop, reports, Modbus, weather (intake_wiring.cpp)

// The one orderly way out (shutdown.cpp): stops the services in their exit order, writes the
// history, closes the windows and ends the process with code 0. A second caller waits for the
// first to end the process.
[[noreturn]] void shutdown(Site& s);

}  // namespace tollamere::app
