// Tollamere's composition root: chooses the folders, sends the log where it belongs, reads the
// settings, hands over to a running instance, then builds the site step by step (site.h: each
// step's file wires one group of services and hands each the functions it needs), serves the web
// port, and hands the main thread to the tray. The one orderly way out, with the services' stop
// order, is shutdown.cpp. Every exit path flushes the log and ends with std::_Exit: background
// threads are never joined, so returning from main (and running static destructors under them)
// is not an option.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "appdirs/appdirs.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/state_file.h"
#include "desktop/console.h"
#include "desktop/message.h"
#include "desktop/signals.h"
#include "tollamere/command_line.h"
#include "tollamere/probe.h"
#include "tollamere/site.h"

namespace tl = tollamere;
using tl::app::finish;
using tl::app::Site;

namespace {

std::string port_busy_text(int port, const std::string& why) {
    return fmt::format(
        "Tollamere can't start: port {} is used by another program.\n\n{}\n\n"
        "Change web_port in settings.ini (in the data folder).",
        port, why);
}

// The folders, the log, the stop signals and the settings; a failure ends the start.
void prepare(Site& s, const std::vector<std::string>& args) {
    // A state file set aside or left unread, and one that cannot be written, reach the status.
    tl::core::set_state_file_health(&s.ctx.status.stores);
    try {
        const auto& dirs = tl::appdirs::folders();
        s.ctx.here = dirs.app;
        s.ctx.data = dirs.data;
        s.ctx.user = dirs.user;
        // A state file whose folder was removed or moved away while running is saved anew there.
        tl::core::set_state_file_data_folder(s.ctx.data);
    } catch (const std::exception& e) {
        tl::desktop::message(fmt::format("Tollamere can't start: {}", e.what()), "Tollamere", true);
        finish(1);
    }
    try {
        tl::desktop::quiet_console(s.ctx.data, args);
    } catch (const std::exception& e) {
        tl::desktop::message(fmt::format("Tollamere can't write its log file: {}", e.what()),
                             "Tollamere", true);
        finish(1);
    }
    tl::desktop::on_stop_signal([&s](int sig) {
        const char* name = sig == SIGINT ? "SIGINT" : "SIGTERM";
        // A stop signal during a shutdown already under way waits for it, as a second exit
        // request does: ending here would skip the history flush.
        if (s.running.stopping.load())
            tl::core::logf("stopped by {}; the shutdown under way finishes first", name);
        else
            tl::core::logf("stopped by {}", name);
        tl::app::shutdown(s);
    });
    try {
        s.ctx.settings = tl::core::load_settings(s.ctx.data);
        s.ctx.init_view(s.ctx.settings.view);
        if (!s.ctx.settings.file_error.empty())
            s.ctx.status.stores.note_at_start(fmt::format(
                "settings.ini could not be read ({}): Tollamere runs on the default settings "
                "(web port {}, no MQTT) until it can read the file and is started again.",
                s.ctx.settings.file_error, s.ctx.settings.web_port));
    } catch (const std::exception& e) {
        tl::core::logf("Tollamere can't start: {}", e.what());
        finish(1);
    }
    s.port = s.ctx.settings.web_port;
    const char* ui_log = std::getenv("TOLLAMERE_UI_LOG");
    s.desk = std::make_unique<tl::desktop::Desktop>(
        tl::desktop::DesktopOptions{.user = s.ctx.user,
                                    .ui_log = ui_log ? ui_log : "",
                                    .file_suffix = s.cl.demo ? "_demo" : "",
                                    .elsewhere = [port = s.port] { return tl::app::other_pcs(port); }});
    s.running.desk = s.desk.get();
    s.url = tl::app::dashboard_url(s.port, s.cl);
    s.quiet = s.cl.no_browser;
    if (s.port < 1 || s.port > 65535) {
        tl::desktop::message(port_busy_text(s.port, "It is not a valid port number."), "Tollamere",
                             true);
        finish(1);
    }
}

// Ends this start unless it is the one running instance.
void claim_instance(Site& s) {
    // A start that ends here says so, naming the copy that runs: otherwise it seems to do nothing.
    const std::string running_at =
        fmt::format("Tollamere is already running at http://localhost:{}", s.port);
    switch (tl::app::probe_instance(s.port, s.quiet)) {
        case tl::app::ProbeResult::free:
            return;
        case tl::app::ProbeResult::handed_over:
            tl::desktop::log_and_tell(
                fmt::format("{}; {}", running_at, s.quiet ? "this start ends" : "showing it there"));
            finish(0);
        case tl::app::ProbeResult::no_answer:
            // Still starting (it accepted, but gave no answer yet): open its dashboard from here.
            if (s.quiet) {
                tl::desktop::log_and_tell(
                    fmt::format("{} (not answering yet); this start ends", running_at));
                finish(0);
            }
            tl::desktop::log_and_tell(
                fmt::format("{} (not answering yet); opening it from here", running_at));
            s.open_ui(s.url, s.ctx.view());
            finish(0);
        case tl::app::ProbeResult::foreign:
            // Exiting 0 here would leave the site unmonitored while looking like a hand-over.
            tl::desktop::message(
                port_busy_text(s.port, "The program that answers there is not Tollamere."),
                "Tollamere", true);
            finish(1);
    }
}

// Serves the web port on its own thread and runs the tray on this one until the exit.
[[noreturn]] void run(Site& s) {
    tl::core::logf("Running at {}   (other PCs: http://{}:{})", s.url, tl::app::host_name(), s.port);
    if (!s.quiet) {
        std::thread([&s, view = s.ctx.view()] {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            s.open_ui(s.url, view);
        }).detach();
    }
    // When the serve loop ends (stopped by shutdown), the wait below ends with it.
    std::thread srv([&s] {
        s.web->serve();
        s.desk->stop_tray();
    });
    const bool shown = s.desk->tray([&s] { s.open_ui(s.url, "window"); },
                                    [&s] { s.open_ui(s.url, "browser"); },
                                    [&s] { tl::app::shutdown(s); },
                                    fmt::format("Tollamere {} - monitoring", tl::core::VERSION));
    if (!shown) s.desk->wait_for_stop();
    if (s.running.stopping.load()) {
        // shutdown is finishing its steps (flushes included) and ends the process itself.
        srv.detach();
        tl::app::wait_for_exit();
    }
    srv.join();
    tl::core::log_line("the web server stopped without a shutdown request");
    finish(1);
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
    // Lives until the process ends; threads hold references into it.
    Site& s = *new Site;
    s.cl = cl;
    prepare(s, args);
    claim_instance(s);
    // This is the one running instance: what a kill left in the middle of a save goes.
    tl::core::remove_stale_temp_files(s.ctx.data, program_started);
    // From here on every file the program writes in the data folder carries this suffix in demo
    // mode: the demo may share the folder with a real site and must leave its files as they are.
    s.ctx.file_suffix = s.cl.demo ? "_demo" : "";

    tl::app::open_records(s);
    tl::app::make_alerts(s);
    tl::app::make_gateway(s);
    tl::app::make_modbus(s);
    tl::core::logf("{} {}  data folder: {}", tl::core::APP_NAME, tl::core::VERSION,
                   s.ctx.data.string());
    tl::app::make_web(s);
    if (std::string err = s.web->bind(s.port); !err.empty()) {
        tl::desktop::message(port_busy_text(s.port, err), "Tollamere", true);
        finish(1);
    }
    s.running.web = s.web.get();
    tl::app::start_intake(s);
    tl::app::start_background(s);
    run(s);
}
