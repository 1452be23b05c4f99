// Wiring of the site's record: the history database, the reading store every source feeds, the
// sensor metadata, and the alert engine that logs into the history. Stops: the history writer is
// the exit order's last step (shutdown.cpp); the others keep nothing unwritten.
#include <unistd.h>

#include <exception>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "alarms/limits.h"
#include "alerts/secrets.h"
#include "appdirs/appdirs.h"
#include "core/log.h"
#include "desktop/message.h"
#include "gateway/addresses.h"
#include "intake/normalize.h"
#include "registry/present.h"
#include "tollamere/site.h"

namespace tollamere::app {

std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

gateway::RecordFn Site::record() {
    return [this](std::string_view name, const core::Json& fields, registry::Value rssi,
                  registry::Value snr, std::optional<std::int64_t> fcnt, std::optional<double> ts,
                  bool log, bool backfill) {
        return store->record(name, fields, rssi, snr, fcnt, ts, log, backfill);
    };
}

void Site::open_ui(const std::string& to, const std::string& view) {
    try {
        desk->open_ui(to, view);
    } catch (const std::exception& e) {
        core::logf("could not open the dashboard: {}", e.what());
    }
}

std::string other_pcs(int port) {
    const auto ip = gateway::main_ip();
    return (ip ? fmt::format("http://{}:{} or ", *ip, port) : "") +
           fmt::format("http://{}:{}", host_name(), port);
}

appdirs::KeyPlace Site::key_file(std::string_view name) {
    const std::string file = core::suffixed_name(name, ctx.file_suffix);
    if (!keys_at || !keys_own) return appdirs::KeyPlace{ctx.user / file, {}, {}};
    auto place = appdirs::place_key_file(ctx.user / file, *keys_at / file, *keys_own / file);
    if (!place.note.empty()) core::log_line(place.note);
    return place;
}

void open_records(Site& s) {
    // The history database: the site must not run without its record.
    try {
        // A damaged file is set aside and a new one started (said in the log and the status);
        // a file that cannot be opened for another reason (a full disk, a permission) stays
        // where it is and the start stops, saying what to mend.
        history::HistoryOptions opt;
        opt.health = &s.ctx.status.stores;
        s.hist = history::open_history(s.ctx.data_file("history.db"), opt);
        if (!s.hist->start_note().empty()) s.ctx.status.stores.note_at_start(s.hist->start_note());
    } catch (const std::exception& e) {
        desktop::message(fmt::format("Tollamere can't open its history database: {}", e.what()),
                         "Tollamere", true);
        finish(1);
    }
    s.running.hist = s.hist.get();
    s.clock_steps = std::make_unique<core::ClockStepWatch>(*s.clock);
    s.store = std::make_unique<registry::ReadingStore>(
        s.ctx, [](const core::Json& f) { return intake::normalize(f); }, *s.clock,
        [&s](const std::string& name, double ts, const registry::ReadingValues& v,
             std::optional<double> rssi,
             std::optional<double> snr) { s.hist->add(name, ts, v, rssi, snr); },
        s.clock_steps.get());
    s.store->set_history_taking(
        [&s](const std::string& name, double ts, const registry::ReadingValues& v,
             std::optional<double> rssi,
             std::optional<double> snr) { s.hist->add_taking(name, ts, v, rssi, snr); });
    s.running.store = s.store.get();
    // Sensor metadata and floor plans; custom limits are checked against the site's defaults.
    s.meta = std::make_unique<registry::MetaStore>(s.ctx, [&s](std::string_view n) {
        auto lp = alarms::limits_for(s.ctx.settings, n);
        return std::pair{lp.low, lp.high};
    });
}

void make_alerts(Site& s) {
    // Desktop services that cannot work on this machine (a box without a desktop session) are
    // named once here and then left alone, instead of failing at every start and every alert.
    s.popup_why = s.desk->popup_unavailable();
    s.awake_why = s.ctx.keep_awake() ? s.desk->keep_awake_unavailable() : "";
    {
        std::vector<std::string> missing;
        if (!s.popup_why.empty()) missing.push_back("desktop pop-ups (" + s.popup_why + ")");
        if (!s.awake_why.empty()) missing.push_back("keeping the PC awake (" + s.awake_why + ")");
        if (!missing.empty())
            core::logf("desktop services not available here: {}", fmt::join(missing, "; "));
    }
    // The keys that seal secrets at rest live in the per-user configuration folder, not beside
    // the data they protect, in a folder of this data folder's own (named by the id the data
    // folder records); a key an earlier release kept moves or is copied there once (after the
    // single-instance check, so no running copy is using it).
    s.keys_at = appdirs::key_dir(s.ctx.data, appdirs::Env::from_process());
    if (s.keys_at) {
        std::string note;
        s.keys_own =
            appdirs::folder_key_dir(*s.keys_at, s.ctx.data_file(appdirs::KEY_ID_FILE), note);
        if (!note.empty()) core::log_line(note);
    }
    if (!s.keys_at)
        core::logf("no per-user configuration folder (HOME is not set): the secret keys stay "
                   "in {}", s.ctx.user.string());
    // The alert engine carries the address other PCs reach in its notifications.
    try {
        alerts::AlertsOptions opt;
        opt.popup_unavailable = s.popup_why;
        opt.clock = s.clock;
        auto keys = s.key_file(alerts::SECRET_KEY_FILE);
        opt.secret_key_file = keys.file;
        opt.secret_also_open = keys.also_open;
        s.alerts = std::make_unique<alerts::Alerts>(
            s.ctx.data_file("alerts.json"), *s.hist,
            [&s](std::string_view key, std::optional<double> v) {
                return registry::fmt(key, v, s.ctx.settings.show_fahrenheit);
            },
            [&s](const std::string& title, const std::string& text, bool alarm) {
                return s.desk->notify(title, text, alarm);
            },
            fmt::format("http://{}:{}", host_name(), s.port), opt);
    } catch (const std::exception& e) {
        desktop::message(fmt::format("Tollamere can't start its alert engine: {}", e.what()),
                         "Tollamere", true);
        finish(1);
    }
}

}  // namespace tollamere::app
