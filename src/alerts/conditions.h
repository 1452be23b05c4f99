// The rule catalogue of the alert engine: what is wrong right now. Once per check cycle
// `conditions` looks at the statistics row of every sensor, the calibration records and the
// liveness of the data source, and returns every condition it finds (signal lost, temperature and
// humidity limits, gas setpoints and exposure, corrosion, fault badges, weak signal, packet loss,
// battery, custom rules, calibration, no gateway) under its condition id, plus the sensors that
// are offline. Whether a condition becomes an alert, and when it clears, is the check cycle's
// business (check.h); the rules keep no memory of their own except the engine's `gw_last`.
//
// A condition id is the sensor name, "|" and the rule's part ("Cold room|temp_f|hi",
// "Cold room|offline", "*|gateway"); it keys the active alerts and the alert log's `cond` column.
//
// One bad row, rule or value never silences the site: a rule that fails on a sensor is caught on
// its own, its findings for that sensor are dropped, one sentence names the sensor and the rule,
// and the result says which alerts must stay exactly as they are this cycle (`keeps`), so the
// check cycle neither clears them nor sends "BACK TO NORMAL".
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "alarms/alert_loop.h"
#include "alarms/stats.h"
#include "alerts/alert_settings.h"
#include "intake/liveness.h"
#include "registry/calibration.h"

namespace tollamere::alerts {

// One condition found in a cycle.
struct AlertCondition {
    std::string sensor;  // the sensor name, or "*" for the site-wide gateway condition
    std::string sev;     // "info", "warning" or "alarm"
    std::string title;
    std::string detail;
    std::optional<double> val;  // the value that triggered it
    double delay_min = 0;       // how long it must last before it is raised; 0: at once

    bool operator==(const AlertCondition&) const = default;
};

// Condition id -> condition, in the order the rules found them. A second add under one id
// replaces the first in its place.
class ConditionMap {
public:
    void add(std::string cid, AlertCondition c);
    const AlertCondition* find(std::string_view cid) const;
    bool contains(std::string_view cid) const { return index_.count(cid) != 0; }
    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    // Drops the conditions added after size() was `n`.
    void truncate(size_t n);

    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    std::deque<std::pair<std::string, AlertCondition>> items_;  // a deque keeps the keys in place
    std::unordered_map<std::string_view, size_t> index_;
};

// The value formatter: a value of a key as people read it, with its unit ("–" for no value).
using FormatFn = std::function<std::string(std::string_view key, std::optional<double> v)>;

struct Conditions {
    ConditionMap map;
    // Names of every row whose state is "off", whatever the offline rule's settings.
    std::unordered_set<std::string> offline;
    // Sentences about rules that could not be applied this cycle (for the log).
    std::vector<std::string> failures;

    // True when the alert `cid` of `sensor` belongs to a rule that failed this cycle: the check
    // cycle leaves it (and its pending delay) as it is.
    bool keeps(std::string_view cid, std::string_view sensor) const;
    // Records that the rule parts `parts` of `sensor` could not be looked at. A part that ends in
    // "|" covers every id that continues with it ("temp_f|"), the empty part every id of the
    // sensor, any other only itself ("offline").
    void keep(const std::string& sensor, std::vector<std::string> parts);

private:
    std::unordered_map<std::string, std::vector<std::string>> kept_;
};

// What the rules read besides the rows: the settings in force, the formatter, the active alerts
// (for the deadband hold) and the engine's data-source times.
struct RuleInputs {
    const AlertSettings& cfg;
    const FormatFn& fmt;
    // True when `cid` is an active alert (raised in an earlier cycle and not cleared).
    const std::function<bool(std::string_view cid)>& was;
    double& gw_last;  // latest heard time of the data source; the gateway rule moves it forward
    double started;   // when the engine was created
};

// The conditions of one cycle at time `now`. `exposure` may be empty (no exposure rules).
// Never throws for bad data: failures are caught per row and rule and listed in `failures`.
Conditions conditions(const std::vector<alarms::StatsRow>& rows,
                      const intake::GatewayLiveness& gw_state, const alarms::ExposureFn& exposure,
                      double now, const registry::CalibrationMap& cal, const RuleInputs& in);

// A duration as a short text: "25 min" below 90 minutes, "3.0 h" below 48 hours, else "3.0 days".
std::string dur_text(double sec);

// A number as stored settings show it: a whole number as its digits (25), any other in the
// shortest form that reads back the same (19.5, 0.1).
std::string plain_number(double v);

}  // namespace tollamere::alerts
