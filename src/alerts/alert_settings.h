// The alert settings: everything a user can change about alerts (built-in rules, custom rules,
// notification channels, scheduled reports), kept in "alerts.json" in the data folder.
//
// The record is immutable once built. The engine installs a new one as a whole (a
// std::shared_ptr<const AlertSettings>), so readers on other threads (the sender thread, web
// requests, the report and history threads) fetch the pointer and read without a lock. `doc` is
// the whole document as merged over the defaults: member order, members this program does not
// know and secrets in clear text. The typed members are read from `doc` once, when the record is
// built, so the check cycle never walks JSON per sensor.
//
// Users: the alert engine (load at construction, update, public form, the periodic save), the
// notification dispatch and channels, the web routes "/api/alerts/config", the report scheduler
// and the history pruning.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"

namespace tollamere::core {
class SecretBox;
}  // namespace tollamere::core

namespace tollamere::alerts {

using core::SecretBox;

// Severity names and their rank; a higher rank is more severe.
inline constexpr std::array<std::pair<std::string_view, int>, 3> SEV = {
    {{"info", 0}, {"warning", 1}, {"alarm", 2}}};

// The rank of `name`, or `unknown` when SEV does not hold it (each caller says what an unknown
// name counts as: the alert's own severity counts as 0, a floor as 1).
int sev_level(std::string_view name, int unknown);
bool is_sev(std::string_view name);

// The keys that hold secrets inside an entry of "notify", in this order.
inline constexpr std::array<std::string_view, 2> SECRET = {"password", "token"};

// Shown in place of a stored secret in the public form ("••••••••").
inline constexpr std::string_view SECRET_MASK =
    "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80"
    "\xA2";

// The public ntfy service, also the default of notify.ntfy.server.
inline constexpr std::string_view DEFAULT_NTFY_SERVER = "https://ntfy.sh";
inline constexpr std::string_view DEFAULT_SMTP_HOST = "smtp.gmail.com";

// Python truthiness: null, false, 0, "", [] and {} are empty; everything else (the text
// "false" included) is not.
bool is_empty(const core::Json& v);

struct RuleSwitch {
    bool on = true;
    std::string sev;
};

// rules.*, with the fall-backs for empty values already applied where the settings define one.
struct AlertRules {
    struct Offline {
        bool on = true;
        std::string sev = "alarm";
        double after_min = 0;  // 0: as soon as the sensor counts as offline
    } offline;
    struct Gateway {
        bool on = true;
        std::string sev = "alarm";
        double after_min = 15;  // an empty value in the file counts as 15
    } gateway;
    RuleSwitch limits{true, "alarm"};
    RuleSwitch humidity{true, "alarm"};
    bool gas_on = true;  // severity follows the setpoint reached
    RuleSwitch exposure{true, "alarm"};
    bool corrosion_on = true;  // severity follows the sensor's state
    struct WeakSignal {
        bool on = true;
        std::string sev = "warning";
        double rssi = -115;  // dBm; raised below this
    } weak_signal;
    struct PacketLoss {
        bool on = true;
        std::string sev = "warning";
        double pct = 90;  // percent of expected reports over 24 h; raised below this
    } packet_loss;
    struct Battery {
        bool on = true;
        std::string sev = "warning";
        double volts = 2.9;  // raised below this
    } battery;
    RuleSwitch fault{true, "warning"};
    struct Calibration {
        bool on = true;
        std::string sev = "warning";
        std::string overdue_sev = "alarm";
        double days_before = 7;  // an empty value in the file counts as 7
    } calibration;
    double delay_min = 0;     // temperature-limit and humidity conditions
    double deadband_f = 0.5;  // hysteresis of the temperature-limit alerts
};

// One of the user's own high/low rules on any value key of any sensor kind.
struct CustomRule {
    std::string id;
    std::string name;   // at most 60 characters; empty: the key is shown
    std::string match;  // shell-style wildcard over sensor names or labels, at most 80
    std::string kind;   // temp, corr_q, corr_er, corr_node, gas or "any"
    std::string key;    // 1 to 40 characters; a value key, or "rssi"
    std::optional<double> lo;
    std::optional<double> hi;
    std::string sev = "alarm";
    double delay_min = 0;
    bool on = true;

    core::Json to_json() const;  // the stored form, fields in the order above
};

struct ChannelSwitch {
    bool on = false;
    std::string min_sev = "warning";  // the channel's own floor (not read for "windows")
};

struct EmailSettings : ChannelSwitch {
    std::string host;
    // The port as the user gave it, as text: "" for an empty value or 0, so 587 applies; a
    // text that is not a whole number fails the delivery, not the settings.
    std::string port;
    std::string security = "starttls";  // as stored; the channel compares it trimmed, any case
    std::string user;
    std::string password;  // clear text in memory only
    std::string from;
    std::string to;
};

struct NtfySettings : ChannelSwitch {
    std::string server = std::string(DEFAULT_NTFY_SERVER);  // empty in the file counts as this
    std::string topic;
    std::string token;  // clear text in memory only
};

struct WebhookSettings : ChannelSwitch {
    std::string url;
};

struct NotifySettings {
    std::string min_sev = "warning";  // floor for every channel
    double repeat_min = 0;            // 0: no reminders
    bool on_clear = true;
    std::string site;  // empty: the PC's host name
    bool screen_on = true;
    bool screen_sound = true;
    bool windows_on = true;
    EmailSettings email;
    NtfySettings ntfy;
    WebhookSettings webhook;
};

struct ReportSettings {
    bool daily = false;
    bool weekly = false;
    bool monthly = false;
    std::string folder;  // empty: the report subsystem's default folder
    std::string format = "xlsx";
    std::map<std::string, std::string> last;  // period name -> tag of the last period reported
    std::optional<double> keep_days;          // history to keep; absent from the defaults
};

struct AlertSettings {
    // The whole record in file order, secrets in clear; "_gw_last" stays where the file had it.
    core::Json doc;
    AlertRules rules;
    std::vector<CustomRule> custom;
    NotifySettings notify;
    ReportSettings reports;
    double gw_last = 0;  // "_gw_last" as read from the file; the live value is the engine's

    // Protected secrets that this PC could not turn back ("notify" entry, key) -> the stored
    // text. They count as empty and are written back unchanged until the user enters a new one.
    std::map<std::pair<std::string, std::string>, std::string> undecryptable;
};

using SettingsPtr = std::shared_ptr<const AlertSettings>;

// A deep copy of the defaults (DEFAULTS), in file order.
core::Json default_settings_json();

// Deep merge: `over`'s members replace or (for map into map) merge into a copy of `base`; keys
// only in `base` survive, new keys go to the end. An empty `over` gives `base`; any other
// non-map `over` throws core::ValidationError.
core::Json merge(const core::Json& base, const core::Json& over);

// The typed record of a document (merged over the defaults already). Never throws: a value of
// the wrong type in a hand-edited file counts as that setting's default.
AlertSettings settings_from_json(core::Json doc, double gw_last = 0);

// Reads "alerts.json" at `path`: defaults merged with the file, protected secrets turned back
// with `box` (one log line for each that cannot be). A missing file gives the defaults; a file
// that cannot be read or is not a JSON object is renamed aside with one line first. Never throws.
AlertSettings load_settings(const std::filesystem::path& path, const SecretBox& box);

// Writes `cfg` with `gw_last` as "_gw_last" to `path` (through "<path>.tmp" and a rename),
// every non-empty secret in protected form. Throws the write error; the file is then unchanged.
// The caller holds the engine's lock so saves never overlap.
void save_settings(const std::filesystem::path& path, const AlertSettings& cfg, double gw_last,
                   const SecretBox& box);

// The form the dashboard reads: no "_gw_last", every set secret replaced by SECRET_MASK. For a
// caller without the edit right (`can_edit` false) notify.webhook.url is cut to its scheme and
// host followed by "/" and the mask, and notify.ntfy.topic is masked as well, since either lets
// anyone post to the channel. update_cfg reads these masks back as "unchanged".
core::Json public_cfg(const AlertSettings& cfg, bool can_edit = true);

// The record that a POSTed body makes of `installed`: "rules", "notify", "reports" and "custom"
// merged over it, masked values restored (secrets, and the viewer's masked webhook address and
// ntfy topic), an empty text for a number replaced by that setting's default (keep_days: no
// value), custom rules cleaned (new ids use `now`). Throws
// core::ValidationError with a sentence, before anything changes, when the body is not an
// object, a known setting has the wrong type, or a custom rule cannot be used. The caller
// installs the result and saves it, holding its lock across both.
AlertSettings update_cfg(const AlertSettings& installed, const core::Json& body, double now);

// The record with reports.last[period] = tag (the report scheduler's one write), as a new record
// so it can be installed like an update instead of changing the installed one in place.
AlertSettings with_report_last(const AlertSettings& installed, const std::string& period,
                               const std::string& tag);

}  // namespace tollamere::alerts
