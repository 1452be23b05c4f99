// Tollamere's composition root: chooses the folders, sends the log where it belongs, reads the
// settings, hands over to a running instance, creates the services in their order and hands
// each the functions it needs, serves the web port, and owns the one orderly way out
// (shutdown). Every exit path flushes the log and ends with std::_Exit: background threads are
// never joined, so returning from main (and running static destructors under them) is not an
// option.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/ranges.h>

#include "alarms/alert_loop.h"
#include "alarms/context.h"
#include "alarms/exposure.h"
#include "alarms/limits.h"
#include "alarms/stats.h"
#include "alerts/alerts.h"
#include "alerts/channels.h"
#include "alerts/secrets.h"
#include "appdirs/appdirs.h"
#include "core/app_context.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/state_file.h"
#include "core/time_text.h"
#include "demo/demo.h"
#include "desktop/console.h"
#include "desktop/desktop.h"
#include "desktop/message.h"
#include "desktop/signals.h"
#include "gateway/addresses.h"
#include "gateway/gateway.h"
#include "gateway/journal.h"
#include "gateway/signal.h"
#include "intake/decode_kd.h"
#include "intake/decode_lht65.h"
#include "history/history.h"
#include "history/history_import.h"
#include "history/live_series.h"
#include "history/trend.h"
#include "intake/liveness.h"
#include "intake/mqtt.h"
#include "intake/normalize.h"
#include "modbus/image.h"
#include "modbus/modbus.h"
#include "registry/csv_log.h"
#include "registry/meta.h"
#include "registry/present.h"
#include "weather/weather.h"
#include "registry/reading_store.h"
#include "registry/reload.h"
#include "report_pdf/schedule.h"
#include "tollamere/command_line.h"
#include "tollamere/probe.h"
#include "web/alert_routes.h"
#include "web/app_routes.h"
#include "web/gateway_routes.h"
#include "web/journal_routes.h"
#include "web/meta_routes.h"
#include "web/prefs_routes.h"
#include "web/record_routes.h"
#include "web/sensor_routes.h"
#include "web/report_routes.h"
#include "web/sd_routes.h"
#include "web/trend_routes.h"
#include "web/modbus_routes.h"
#include "web/page_routes.h"
#include "web/status_routes.h"
#include "web/weather_routes.h"
#include "web/web.h"

namespace tl = tollamere;

namespace {

// What shutdown must reach. Each is set once, on the main thread, when it exists.
struct Running {
    std::atomic<tl::web::Web*> web{nullptr};
    std::atomic<tl::history::History*> hist{nullptr};
    std::atomic<tl::desktop::Desktop*> desk{nullptr};
    std::atomic<tl::modbus::Modbus*> mb{nullptr};
    std::atomic<tl::gateway::Gateway*> gw{nullptr};
    std::atomic<tl::report_pdf::ReportScheduler*> reports{nullptr};
    std::atomic<bool> stopping{false};
};
Running R;
// The network-server client; null when it is not set up or could not start.
std::unique_ptr<tl::intake::MqttClient> mqtt_client;

[[noreturn]] void finish(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

[[noreturn]] void wait_for_exit() {
    for (;;)
        ::pause();
}

// The one orderly way out: stop the sources and servers, close the windows, end the process
// with code 0. A second caller waits for the first to end the process.
[[noreturn]] void shutdown() {
    if (R.stopping.exchange(true)) wait_for_exit();
    tl::core::logf("{} Exit Tollamere requested",
                   tl::core::local_time_text(tl::core::SystemClock::instance().now()));
    // Every step below is bounded; this is the net under all of them together, so that an exit
    // request or a stop signal ends the process within a few seconds whatever else happens.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(4800));
        tl::core::log_line("shutdown: not finished after 4.8 s; ending now");
        finish(0);
    }).detach();
    auto step = [](auto&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            tl::core::logf("shutdown: {}", e.what());
        }
    };
    // The gateway service first: its network server saves its signal history and sessions.
    step([] {
        if (auto* g = R.gw.load()) g->stop();
    });
    step([] {
        if (auto* m = R.mb.load()) m->stop();
    });
    step([] {
        if (auto* r = R.reports.load()) r->request_stop();
    });
    step([] {
        if (auto* w = R.web.load()) w->stop();
    });
    // Readings already received must not be lost at exit: flush the history writer, bounded.
    step([] {
        if (auto* h = R.hist.load()) {
            h->shutdown(3);
            tl::core::log_line("shutdown: history writer stopped");
        }
    });
    if (auto* d = R.desk.load()) {
        d->close_windows();
        d->stop_tray();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    finish(0);
}

std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

std::string port_busy_text(int port, const std::string& why) {
    return fmt::format(
        "Tollamere can't start: port {} is used by another program.\n\n{}\n\n"
        "Change web_port in settings.ini (in the data folder).",
        port, why);
}

}  // namespace

int main(int argc, char** argv) {
    const auto program_started = std::filesystem::file_time_type::clock::now();
    tl::desktop::set_app_user_model_id("Kettleby Diraderuro LLC.Tollamere");
    // Before any thread exists, so every thread inherits the mask and the signal thread alone
    // takes SIGTERM and SIGINT.
    tl::desktop::block_stop_signals();
    const std::vector<std::string> args(argv + 1, argv + argc);
    const tl::app::CommandLine cl = tl::app::parse_command_line(args);
    // Asked only to say something: answer and end before any folder, file or port is touched.
    if (cl.help || cl.version) {
        const std::string text = cl.help ? tl::app::help_text() : tl::app::version_text();
        std::fwrite(text.data(), 1, text.size(), stdout);
        finish(0);
    }

    // Lives until the process ends; threads hold references to it.
    static tl::core::AppContext ctx;
    try {
        const auto& dirs = tl::appdirs::folders();
        ctx.here = dirs.app;
        ctx.data = dirs.data;
        ctx.user = dirs.user;
    } catch (const std::exception& e) {
        tl::desktop::message(fmt::format("Tollamere can't start: {}", e.what()), "Tollamere", true);
        finish(1);
    }
    try {
        tl::desktop::quiet_console(ctx.data, args);
    } catch (const std::exception& e) {
        tl::desktop::message(fmt::format("Tollamere can't write its log file: {}", e.what()),
                             "Tollamere", true);
        finish(1);
    }
    tl::desktop::on_stop_signal([](int sig) {
        const char* name = sig == SIGINT ? "SIGINT" : "SIGTERM";
        // A stop signal during a shutdown already under way waits for it, as a second exit
        // request does: ending here would skip the history flush.
        if (R.stopping.load())
            tl::core::logf("stopped by {}; the shutdown under way finishes first", name);
        else
            tl::core::logf("stopped by {}", name);
        shutdown();
    });
    try {
        ctx.settings = tl::core::load_settings(ctx.data);
        ctx.init_view(ctx.settings.view);
    } catch (const std::exception& e) {
        tl::core::logf("Tollamere can't start: {}", e.what());
        finish(1);
    }
    const int port = ctx.settings.web_port;

    const char* ui_log = std::getenv("TOLLAMERE_UI_LOG");
    static tl::desktop::Desktop desk({ctx.user, {}, ui_log ? ui_log : ""});
    R.desk = &desk;
    auto open_ui = [](const std::string& url, const std::string& view) {
        try {
            desk.open_ui(url, view);
        } catch (const std::exception& e) {
            tl::core::logf("could not open the dashboard: {}", e.what());
        }
    };

    const std::string url = tl::app::dashboard_url(port, cl);
    const bool quiet = cl.no_browser;
    if (port < 1 || port > 65535) {
        tl::desktop::message(port_busy_text(port, "It is not a valid port number."), "Tollamere",
                             true);
        finish(1);
    }

    // A start that ends here says so, naming the copy that runs: otherwise it seems to do nothing.
    const std::string running_at = fmt::format("Tollamere is already running at http://localhost:{}", port);
    switch (tl::app::probe_instance(port, quiet)) {
        case tl::app::ProbeResult::free:
            break;
        case tl::app::ProbeResult::handed_over:
            tl::core::logf("{}; {}", running_at, quiet ? "this start ends" : "showing it there");
            finish(0);
        case tl::app::ProbeResult::no_answer:
            // Still starting (it accepted, but gave no answer yet): open its dashboard from here.
            if (quiet) {
                tl::core::logf("{} (not answering yet); this start ends", running_at);
                finish(0);
            }
            tl::core::logf("{} (not answering yet); opening it from here", running_at);
            open_ui(url, ctx.view());
            finish(0);
        case tl::app::ProbeResult::foreign:
            // Exiting 0 here would leave the site unmonitored while looking like a hand-over.
            tl::desktop::message(
                port_busy_text(port, "The program that answers there is not Tollamere."),
                "Tollamere", true);
            finish(1);
    }
    // This is the one running instance: what a kill left in the middle of a save goes.
    tl::core::remove_stale_temp_files(ctx.data, program_started);

    // From here on every file the program writes in the data folder carries this suffix in demo
    // mode: the demo may share the folder with a real site and must leave its files as they are.
    ctx.file_suffix = cl.demo ? "_demo" : "";
    const tl::core::Clock& clock = tl::core::SystemClock::instance();
    // The history database: the site must not run without its record.
    static std::unique_ptr<tl::history::History> hist;
    try {
        // A damaged file is set aside and a new one started (said in the log and the status);
        // only a file that no new one can replace stops the start.
        hist = tl::history::open_history(ctx.data_file("history.db"));
    } catch (const std::exception& e) {
        tl::desktop::message(fmt::format("Tollamere can't open its history database: {}", e.what()),
                             "Tollamere", true);
        finish(1);
    }
    R.hist = hist.get();
    static tl::registry::ReadingStore store(
        ctx, [](const tl::core::Json& f) { return tl::intake::normalize(f); }, clock,
        [](const std::string& name, double ts, const tl::registry::ReadingValues& v,
           std::optional<double> rssi,
           std::optional<double> snr) { hist->add(name, ts, v, rssi, snr); });
    auto record = [](std::string_view name, const tl::core::Json& fields, tl::registry::Value rssi,
                     tl::registry::Value snr, std::optional<std::int64_t> fcnt,
                     std::optional<double> ts, bool log, bool backfill) {
        return store.record(name, fields, rssi, snr, fcnt, ts, log, backfill);
    };
    // Sensor metadata and floor plans; custom limits are checked against the site's defaults.
    static tl::registry::MetaStore meta(ctx, [](std::string_view n) {
        auto lp = tl::alarms::limits_for(ctx.settings, n);
        return std::pair{lp.low, lp.high};
    });
    // Desktop services that cannot work on this machine (a box without a desktop session) are
    // named once here and then left alone, instead of failing at every start and every alert.
    const std::string popup_why = desk.popup_unavailable();
    const std::string awake_why = ctx.keep_awake() ? desk.keep_awake_unavailable() : "";
    {
        std::vector<std::string> missing;
        if (!popup_why.empty()) missing.push_back("desktop pop-ups (" + popup_why + ")");
        if (!awake_why.empty()) missing.push_back("keeping the PC awake (" + awake_why + ")");
        if (!missing.empty())
            tl::core::logf("desktop services not available here: {}", fmt::join(missing, "; "));
    }
    // The keys that seal secrets at rest live in the per-user configuration folder, not beside
    // the data they protect; a key an earlier release kept in the data folder moves there once
    // (after the single-instance check, so no running copy is using it).
    static const auto keys_at = tl::appdirs::key_dir(ctx.data, tl::appdirs::Env::from_process());
    if (!keys_at)
        tl::core::logf("no per-user configuration folder (HOME is not set): the secret keys stay "
                       "in {}", ctx.user.string());
    auto key_file = [](std::string_view name) {
        const std::string file = tl::core::suffixed_name(name, ctx.file_suffix);
        if (!keys_at) return ctx.user / file;
        const auto place = tl::appdirs::place_key_file(ctx.user / file, *keys_at / file);
        if (!place.note.empty()) tl::core::log_line(place.note);
        return place.file;
    };
    // The alert engine carries the address other PCs reach in its notifications.
    static std::unique_ptr<tl::alerts::Alerts> alerts;
    try {
        tl::alerts::AlertsOptions opt;
        opt.popup_unavailable = popup_why;
        opt.clock = &clock;
        opt.secret_key_file = key_file(tl::alerts::SECRET_KEY_FILE);
        alerts = std::make_unique<tl::alerts::Alerts>(
            ctx.data_file("alerts.json"), *hist,
            [](std::string_view key, std::optional<double> v) {
                return tl::registry::fmt(key, v, ctx.settings.show_fahrenheit);
            },
            [](const std::string& title, const std::string& text, bool alarm) {
                return desk.notify(title, text, alarm);
            },
            fmt::format("http://{}:{}", host_name(), port), opt);
    } catch (const std::exception& e) {
        tl::desktop::message(fmt::format("Tollamere can't start its alert engine: {}", e.what()),
                             "Tollamere", true);
        finish(1);
    }
    // The gateway service: idle until GW.start() (never started in demo mode). Its network
    // server keeps the session keys under a key file of its own in the key folder.
    // The uplink journal numbers and files every uplink of the gateway roads; it tidies its
    // folder and restores its number here, before any source can add to it.
    // Demo mode reads no gateway: the service gets a folder of its own that holds nothing (so
    // the site's gateway files are neither read nor set aside), its journal a demo folder, and
    // its POST routes answer that the gateway is not available in the demo.
    static const std::filesystem::path gw_dir = cl.demo ? ctx.data_file("gateway") : ctx.data;
    static tl::gateway::Journal JOURNAL(ctx.data_file(tl::gateway::JOURNAL_DIR));
    static const auto ns_secrets =
        std::make_shared<tl::core::SecretBox>(key_file("lorawan_secret.key"));
    static tl::gateway::Gateway GW({
        gw_dir,
        record,
        tl::intake::decode_kd,
        tl::intake::decode_lht65_raw,
        [](const tl::core::Json& rec, std::string_view status, std::string_view note,
           const tl::core::Json& fields) { JOURNAL.add(rec, status, note, fields); },
        &clock,
        {},
        ns_secrets,
        // The network server with the signal-health hooks: a sample of every packet, the
        // per-gateway summary in its status, and the journal's rebuild of its gateway table
        // when "gateway_signal.json" gave none.
        [](const tl::lorawan::NetServerConfig& c, tl::lorawan::DevicesFn devices,
           tl::lorawan::OnUplinkFn up) {
            const tl::core::Clock& sys = tl::core::SystemClock::instance();
            tl::lorawan::NetServer::Options o;
            o.data_dir = gw_dir;
            o.secrets = ns_secrets;
            o.clock = &sys;
            o.sample = [&sys](tl::lorawan::GatewayEntry& g, const tl::lorawan::pf::RxPacket& rx,
                              tl::lorawan::ByteView, const std::optional<std::string>& who) {
                tl::gateway::add_sample(g, rx, who, sys.now());
            };
            o.signal = tl::gateway::signal_summary;
            o.seed = [&sys] {
                return tl::gateway::seed_from_journal(JOURNAL.dir(), sys.now(),
                                                      tl::lorawan::kMaxGateways);
            };
            return tl::gateway::wrap_net_server(std::make_shared<tl::lorawan::NetServer>(
                c, std::move(devices), std::move(up), std::move(o)));
        },
        // The site's capacity bounds the configured sensors; gateway.json is read on the
        // service's own thread, so the web server answers whatever the file holds.
        static_cast<std::size_t>(std::max(0, ctx.settings.max_sensors)),
        true,
    });
    // The alarm rules' view of the site; shared by the alert loop and the web routes.
    static tl::alarms::AlarmContext alarm_ctx(
        ctx.settings, [](std::string_view n) { return meta.meta_for(n); },
        [](std::string_view n) -> std::optional<std::vector<tl::alarms::LimitPair>> {
            auto pairs = GW.sensor_limits(std::string(n));
            if (!pairs) return std::nullopt;
            std::vector<tl::alarms::LimitPair> out;
            for (const auto& [low, high] : *pairs) out.push_back({low, high});
            return out;
        },
        [](std::string_view n) { return GW.sensor_info(std::string(n)); });
    // The Modbus service rebuilds its register image every second from here on. Demo mode keeps
    // a slot map of its own, so the simulated site never takes the live sensors' slots.
    static tl::modbus::Modbus mb(
        {ctx.data_file("modbus.json"), &clock},
        tl::modbus::site_builder({
            store.table(),
            alarm_ctx,
            clock,
            ctx.status,
            [] {
                std::vector<std::string> names;
                for (const auto& s : GW.config()->sensors) names.push_back(s.name);
                return names;
            },
            [] { return GW.receiving(); },
            [](const tl::registry::SensorEntry& e) { return e.accepted; },
        }));
    R.mb = &mb;

    tl::core::logf("{} {}  data folder: {}", tl::core::APP_NAME, tl::core::VERSION,
                   ctx.data.string());

    static tl::web::Web web(ctx);
    tl::web::add_app_routes(web, ctx,
                            {open_ui, [] { shutdown(); }, [] { return tl::gateway::main_ip(); },
                             [] { return tl::gateway::local_ips(); }});
    if (cl.demo) {
        // Taken before the gateway's and the SD card's own routes (the first route that matches
        // answers): the demo must not write the site's gateway files or a gateway box's card.
        for (const char* prefix : {"/api/gw/", "/api/vpn/"})
            web.add_post(prefix, tl::web::Match::prefix, tl::web::Access::view, "",
                         [](const tl::web::Request&) {
                             return tl::web::Reply::error(
                                 "The gateway is not available in the demo: the demo simulates "
                                 "its sensors and leaves the site's gateway settings as they are.");
                         });
        web.add_post("/api/sd/write", tl::web::Match::exact, tl::web::Access::view, "",
                     [](const tl::web::Request&) {
                         return tl::web::Reply::error(
                             "Preparing an SD card for a gateway box is not available in the demo.");
                     });
    }
    tl::web::add_gateway_routes(web, GW, &store.table());
    tl::web::add_journal_routes(web, {JOURNAL, [] { return GW.public_status(); },
                                      [] { return GW.config(); },
                                      tl::gateway::BoxSources{.data_dir = ctx.data}});
    tl::web::add_page_routes(web, ctx);
    tl::web::add_sd_routes(web, ctx);
    // Each service adds its GET and POST routes here, once it exists.
    tl::web::add_modbus_routes(web, {mb, store.table(), [] {
                                         std::vector<std::pair<std::string, std::string>> kinds;
                                         for (const auto& s : GW.config()->sensors)
                                             kinds.emplace_back(
                                                 s.name, std::string(tl::intake::kind_of(s.model)));
                                         return kinds;
                                     },
                                     [] { return tl::gateway::local_ips(); }});
    static tl::history::LiveSeries live_series({
        &store.table(),
        [](const std::string& n) { return meta.meta_for(n).to_json(); },
        [](double ts) { return tl::registry::log_path(ctx, ts); },
        {},
        &clock,
    });
    tl::web::add_status_routes(web, {ctx, store, alarm_ctx, *alerts, *hist, live_series, meta,
                                     [] { return GW.public_status(); }});
    // The services' JSON API; the reports' and SD card's routes join here.
    tl::web::add_prefs_routes(web, ctx);
    // Where reports go: the alert settings' folder, else the user's documents folder, else the
    // data folder (each with "Tollamere Reports").
    auto reports_folder = [] {
        return tl::report_pdf::reports_folder(alerts->cfg()->reports.folder, ctx.data,
                                              tl::report_pdf::documents_folder());
    };
    auto sorted_names = [] {
        std::vector<std::string> names;
        {
            std::lock_guard lk(store.table().lock);
            store.table().for_each([&](const auto& e) { names.push_back(e.name); });
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    tl::report_pdf::SiteReportSources report_sources;
    tl::web::add_meta_routes(web, meta);
    {
        tl::history::TrendSources src;
        src.sensors = &store.table();
        src.meta_for = [](const std::string& n) { return meta.meta_for(n).to_json(); };
        src.unit_of = [](std::string_view k) {
            return tl::registry::unit_of(k, ctx.settings.show_fahrenheit);
        };
        src.key_name = [](std::string_view k, const std::vector<std::string>* probes) {
            return probes ? tl::registry::key_name(k, *probes) : tl::registry::key_name(k);
        };
        // The probe names of the sensor's model, as the gateway configuration gives it; they
        // name the statistics rows, legends and limit lines of trends and reports.
        src.probes = [](const std::string& n) -> std::optional<std::vector<std::string>> {
            const auto info = GW.sensor_info(n);
            if (!info || !info->contains("probes") || !(*info)["probes"].is_array())
                return std::nullopt;
            std::vector<std::string> names;
            for (const auto& p : (*info)["probes"])
                if (p.is_string()) names.push_back(p.get<std::string>());
            if (names.empty()) return std::nullopt;
            return names;
        };
        src.time_in_alarm = [](const std::string& n, double t0, double t1) {
            return alerts->time_in_alarm(n, t0, t1);
        };
        src.sensor_limits = [&clock](const std::string& n) {
            return tl::alarms::sensor_limits(store.table(), n, alarm_ctx, clock.now()).to_json();
        };
        src.offline_after_missed = ctx.settings.offline_after_missed;
        src.clock = &clock;
        tl::web::add_trend_routes(web, {*hist, src});
        // The site report reads the same trend data; its alert log is asked sensor by sensor,
        // so the printed log and its counts hold only the report's sensors (and site-wide rows).
        tl::report_pdf::SiteReportSources rs;
        rs.trends = [src](const std::vector<std::string>& names, double t0, double t1) {
            return tl::history::trend_for(*hist, src, names, t0, t1, 700, 5000);
        };
        auto report_alerts = [](const std::vector<std::string>& names, double t0, double t1) {
            std::vector<tl::alerts::AlertLogRow> rows;
            std::vector<std::string> asked(names);
            asked.emplace_back("*");
            std::sort(asked.begin(), asked.end());
            asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
            for (const auto& n : asked)
                for (auto& r : alerts->log(t0, t1, n, {}, int(tl::report_pdf::kReportAlertCap)))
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
        rs.site = [] {
            std::string site = alerts->cfg()->notify.site;
            return site.empty() ? tl::alerts::host_name() : site;
        };
        rs.gas_setpoints = [](const std::string& gas) {
            const auto* p = ctx.settings.setpoints_for(gas);
            return p ? p->json() : tl::core::Json();
        };
        rs.show_fahrenheit = ctx.settings.show_fahrenheit;
        rs.now = [&clock] { return clock.now(); };
        rs.logo_dir = ctx.here;
        report_sources = rs;
        tl::web::ReportRouteDeps rd{sorted_names, std::move(rs), {}, reports_folder, cl.demo, {}};
        rd.records_rows = [] {
            return tl::web::record_rows({store.table(), meta, alarm_ctx, *hist, [] {
                                             const auto& doc = GW.config()->doc;
                                             auto it = doc.find("sensors");
                                             return it != doc.end() ? *it : tl::core::Json::array();
                                         }});
        };
        tl::web::add_report_routes(web, std::move(rd));
    }
    tl::web::add_alert_routes(web, {ctx, *alerts, *hist, store.table(), reports_folder});
    tl::web::add_record_routes(web, {store.table(), meta, alarm_ctx, *hist, [] {
                                         const auto& doc = GW.config()->doc;
                                         auto it = doc.find("sensors");
                                         return it != doc.end() ? *it : tl::core::Json::array();
                                     }});
    tl::web::add_sensor_routes(web, {store.table(), alarm_ctx});
    // The weather service reads its place now (its routes answer from the start) and asks the
    // outside services only once its thread starts, after the intake.
    // The demo starts from the site's weather place, in a file of its own.
    const std::filesystem::path wx_file = ctx.data_file("weather.json");
    if (cl.demo) {
        std::error_code ec;
        if (!std::filesystem::exists(wx_file, ec) && std::filesystem::exists(ctx.data / "weather.json", ec))
            std::filesystem::copy_file(ctx.data / "weather.json", wx_file, ec);
    }
    static tl::weather::Weather wx(
        wx_file, ctx.settings.show_fahrenheit,
        {tl::weather::Endpoints::from_environment(),
         tl::weather::user_agent(ctx.settings.maker_domain)});
    tl::web::add_weather_routes(web, wx);
    if (std::string err = web.bind(port); !err.empty()) {
        tl::desktop::message(port_busy_text(port, err), "Tollamere", true);
        finish(1);
    }
    R.web = &web;

    if (cl.demo) {
        // Demo mode is on even before the simulator exists: the status says so, and the real
        // daily logs are not imported into the demo's history.
        ctx.status.demo = true;
        ctx.status.set_mqtt("DEMO MODE");
        // The demo's own site in place of live intake; its readings reach the demo history
        // through the reading store, never the daily logs.
        static tl::demo::Demo demo({
            &clock,
            &ctx.status,
            hist.get(),
            [](const std::string& name, const tl::core::Json& fields, std::int64_t rssi,
               double snr, std::int64_t fcnt, double ts) {
                store.record(name, fields, tl::registry::Value::integer(rssi),
                             tl::registry::Value::real(snr), fcnt, ts, false);
            },
            [](const tl::core::Json& f) { return tl::intake::normalize(f); },
            [](std::vector<tl::core::LimitEntry> limits) {
                // Before the web server and the alert loop start; the settings' copy gives the
                // defaults shown beside a sensor's custom limits.
                ctx.settings.limits = limits;
                alarm_ctx.replace_limits(std::move(limits));
            },
            // A restart shows what the demo history already holds instead of making it again.
            [](const std::string& name, tl::registry::SensorKind kind, double ts,
               tl::registry::ReadingValues vals, std::optional<double> rssi,
               std::optional<double> snr) {
                auto v = [](std::optional<double> x) {
                    return x ? tl::registry::Value::real(*x) : tl::registry::Value::null();
                };
                store.restore(name, kind, std::move(vals), ts, v(rssi), v(snr));
            },
        });
        demo.start(tl::app::demo_sensors(cl, ctx.settings.max_sensors));
    } else {
        // The logs lack a corrosion node's class, reactivity and cartridge: its newest reading
        // takes them from the node's newest report in the history.
        tl::registry::reload_history(store, ctx, clock, [](const std::string& name) {
            tl::core::Json j = tl::core::Json::object();
            if (auto r = hist->newest(name))
                for (const auto& [k, v] : r->second)
                    j[k] = v;
            return j;
        });
        // The gateway service before the network-server client.
        GW.start();
        R.gw = &GW;
        try {
            mqtt_client = tl::intake::start_mqtt(ctx.settings, ctx.status, record);
        } catch (const std::exception& e) {
            ctx.status.set_mqtt(std::string("error: ") + e.what());
            tl::core::logf("MQTT error: {} - check settings.ini", e.what());
        }
    }
    // The import of the daily logs (skipped in demo mode) and the daily pruning by the alert
    // settings' keep_days (absent: keep everything).
    static tl::history::HistoryImport hist_import(
        *hist, {ctx.log_folder(), {}, &ctx.status, [] {
                    // The text form ("30") counts as well as the number.
                    const auto& doc = alerts->cfg()->doc;
                    return doc.is_object() && doc.contains("reports")
                               ? tl::history::keep_days_from(doc["reports"])
                               : 0.0;
                }});
    hist_import.start();

    // Every 15 s the statistics rows of all sensors go to the alert engine.
    static tl::intake::Liveness liveness(
        ctx.status, ctx.settings, clock,
        [] { return mqtt_client ? mqtt_client->state() : tl::intake::MqttState::error; },
        [demo = cl.demo]() -> std::optional<tl::intake::GatewayState> {
            if (demo) return std::nullopt;  // demo mode runs no gateway
            const auto c = GW.config();
            return tl::intake::GatewayState{c->enabled, !c->sensors.empty(), c->source,
                                            [] { return GW.public_status(); }};
        });
    static tl::alarms::AlertLoop alert_loop({
        store.table(),
        alarm_ctx,
        clock,
        [] { return liveness.gw_state(); },
        [] { return meta.cal_records(); },
        [](const std::vector<tl::alarms::StatsRow>& rows, const tl::intake::GatewayLiveness& gw,
           const tl::alarms::ExposureFn& exposure, const tl::registry::CalibrationMap& cal,
           const std::vector<std::string>& skipped) {
            alerts->check(rows, gw, exposure, cal, skipped);
        },
    });
    alert_loop.start();
    // The scheduled reports (thread "reports": first pass after 90 s, then 600 s after each).
    // Demo operation has settings of its own and writes files named as demo reports.
    static tl::report_pdf::ReportScheduler report_scheduler({
        [] {
            const auto cfg = alerts->cfg();
            return tl::report_pdf::ScheduleSettings{cfg->reports.daily, cfg->reports.weekly,
                                                    cfg->reports.monthly, cfg->reports.last};
        },
        sorted_names,
        reports_folder,
        [report_sources](const std::vector<std::string>& names, double t0, double t1) {
            return tl::report_pdf::make_site_report(report_sources, names, t0, t1);
        },
        [](const std::string& per, const std::string& tag) { alerts->set_report_last(per, tag); },
        &clock,
        cl.demo,
    });
    report_scheduler.start();
    R.reports = &report_scheduler;
    mb.start();  // opens the Modbus TCP server when its settings enable it
    if (ctx.keep_awake() && awake_why.empty()) desk.keep_awake();
    wx.start();

    tl::core::logf("Running at {}   (other PCs: http://{}:{})", url, host_name(), port);
    if (!quiet) {
        std::thread([url, view = ctx.view(), open_ui] {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            open_ui(url, view);
        }).detach();
    }

    // When the serve loop ends (stopped by shutdown), the wait below ends with it.
    std::thread srv([] {
        web.serve();
        desk.stop_tray();
    });
    const bool shown = desk.tray([open_ui, url] { open_ui(url, "window"); },
                                 [open_ui, url] { open_ui(url, "browser"); }, [] { shutdown(); },
                                 fmt::format("Tollamere {} - monitoring", tl::core::VERSION));
    if (!shown) desk.wait_for_stop();
    if (R.stopping.load()) {
        // shutdown is finishing its steps (flushes included) and ends the process itself.
        srv.detach();
        wait_for_exit();
    }
    srv.join();
    tl::core::log_line("the web server stopped without a shutdown request");
    finish(1);
}
