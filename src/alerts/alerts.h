// The alert engine: the one object that decides which alerts exist. Every 15 s the alert loop
// hands it the statistics rows of the site (check); it asks the rules what is wrong
// (conditions.h), raises, escalates, reminds and clears alerts (check.h), keeps them in the alert
// log of the history database (alert_log.h), and queues their notifications for its sender
// thread (dispatch.h). Its settings live in "alerts.json" (alert_settings.h).
//
// The composition root creates one engine after the history database and hands `check` to the
// alert loop; the web routes call active/log/ack and the settings operations, the PDF report
// reads cfg() and log(), the trend builder time_in_alarm().
//
// Locking: one re-entrant lock guards the settings pointer writes, the active alerts, the
// first-seen times and gw_last. The check cycle holds it from the rules to the reminders;
// acknowledgement, the active list, settings updates and saves take it too. No delivery runs
// under it. It is always taken before SensorTable::lock, never while that one is held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "alarms/alert_loop.h"
#include "alarms/stats.h"
#include "alerts/alert_log.h"
#include "alerts/alert_settings.h"
#include "alerts/channels.h"
#include "alerts/check.h"
#include "alerts/conditions.h"
#include "alerts/dispatch.h"
#include "alerts/secrets.h"
#include "core/clock.h"
#include "core/json_text.h"
#include "history/history.h"
#include "intake/liveness.h"
#include "registry/calibration.h"

namespace tollamere::alerts {

// An active alert as the dashboard lists it.
struct ActiveView {
    std::optional<std::int64_t> id;  // absent while its log row waits to be written
    std::string cond, sensor, sev, title, detail;
    std::optional<double> val;
    double since = 0;
    std::optional<double> ack;

    // {"id","cond","sensor","sev","title","detail","val","since","ack"}.
    core::Json to_json() const;
};

struct AlertsOptions {
    const core::Clock* clock = &core::SystemClock::instance();
    // The per-user key file that protects the secrets of "alerts.json" (in the per-user folder,
    // never beside the data). Empty: secrets cannot be protected, so saving a record that holds
    // one fails instead of writing it in clear.
    std::filesystem::path secret_key_file;
    // Older keys that may have sealed some of its secrets (read only; the next save seals them
    // with `secret_key_file`).
    std::vector<std::filesystem::path> secret_also_open;
    bool start_sender = true;  // tests that look at the queue itself may leave it stopped
    // Passed to the dispatcher (tests only): waits between attempts, an extra CA bundle.
    std::function<bool(double seconds)> sender_wait;
    std::string extra_ca_file;
    // Why this PC cannot show desktop pop-ups ("" when it can); see ChannelContext.
    std::string popup_unavailable;
};

class Alerts {
public:
    // Loads the settings from `path`, reloads the alerts still open in the log and starts the
    // sender thread "alert-sender". `hist` must outlive the engine. Throws history::DbError when
    // the open alerts cannot be read.
    Alerts(std::filesystem::path path, history::History& hist, FormatFn fmt,
           DesktopNote desktop_note, std::string url, AlertsOptions opt = {});
    ~Alerts();  // stops the sender; notifications still queued are dropped
    Alerts(const Alerts&) = delete;
    Alerts& operator=(const Alerts&) = delete;

    // One check cycle (the alert loop's CheckFn). Never throws for a bad row, rule or log write:
    // each is caught and printed as one line (a line repeated every cycle is printed once). The
    // alerts of the sensors in `skipped` (no row this cycle) stay exactly as they are.
    void check(const std::vector<alarms::StatsRow>& rows, const intake::GatewayLiveness& gw_state,
               const alarms::ExposureFn& exposure, const registry::CalibrationMap& cal,
               const std::vector<std::string>& skipped = {});

    // ---- alert log ----
    // Acknowledges the active alerts (and log rows) named by `ids`; returns how many active
    // alerts it marked. The rows are written first; the alerts in memory are marked only once
    // that write has committed, so a failed write (history::DbError) changes nothing.
    int ack(const AckIds& ids, const std::string& who, const std::string& note = "");
    // The active alerts: unacknowledged first, then the more severe, then the newest.
    std::vector<ActiveView> active() const;
    std::vector<AlertLogRow> log(double t0, double t1, std::string_view sensor = {},
                                 std::string_view sev = {}, int limit = LOG_LIMIT);
    double time_in_alarm(std::string_view sensor, double t0, double t1);

    // ---- settings ----
    // The installed record; readers keep the pointer for as long as they read it.
    SettingsPtr cfg() const;
    // Writes the record and gw_last to the settings file. Throws the write error.
    void save();
    core::Json public_cfg(bool can_edit = true) const;
    // Why desktop pop-ups cannot be shown on this PC, or "" (for the settings page).
    const std::string& popup_unavailable() const { return opt_.popup_unavailable; }
    // Installs the record a posted body makes and saves it. Throws core::ValidationError (nothing
    // changes) or the save's error (the new record stays in effect).
    void update_cfg(const core::Json& body);
    // The report scheduler's record of its last period, installed and saved like an update.
    void set_report_last(const std::string& period, const std::string& tag);

    // ---- notifications ----
    core::Json test(const std::string& ch) const;
    std::shared_ptr<const std::vector<DeliveryRecord>> sendlog() const;
    // Blocks until every queued notification has been handled (tests, orderly shutdown).
    void wait_idle() const;

    double gw_last() const;
    double started() const { return started_; }
    // How many log writes wait for the database (0 normally).
    size_t pending_log_writes() const;

private:
    void restore();
    void install(SettingsPtr cfg);
    void note(const std::string& line);

    std::filesystem::path path_;
    FormatFn fmt_;
    std::string url_;
    AlertsOptions opt_;
    const core::Clock& clock_;
    SecretBox box_;
    AlertLog log_;

    mutable std::recursive_mutex lock_;
    mutable std::mutex cfg_mu_;  // guards the pointer only, so readers never wait for a cycle
    SettingsPtr cfg_;
    CycleState st_;
    double gw_last_ = 0;
    double started_ = 0;

    // Lines printed in the last cycle; a line that repeats every cycle is printed once.
    std::unordered_set<std::string> lines_last_, lines_now_;

    std::unique_ptr<Dispatcher> dispatch_;
};

}  // namespace tollamere::alerts
