// Trends: per sensor and window the down-sampled series, statistics, outage gaps, uptime, time in
// alarm and alert count, as the dashboard's trend view and the PDF reports show them. The parts
// that live in other components (metadata, units, probe names, the alert log's time in alarm, the
// limits in force) come in as functions from the composition root.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/json_text.h"
#include "history/history.h"
#include "registry/sensor_table.h"

namespace tollamere::history {

// A span [from, to] of whole Unix seconds in which a sensor sent no report.
struct Gap {
    std::int64_t from, to;
    bool operator==(const Gap&) const = default;
};

// The outage gaps of a sensor whose report times in [t0, t1] are `times` (ascending). `iv` is
// its report interval as known before the window (no value when unknown); `now` the current time.
// An interval counts as an outage when it is longer than 900 s and three typical intervals (the
// median of the last seven ordinary ones); the time after the last report when it is longer than
// 900 s and `offline_after_missed` typical intervals. A changed report interval is followed: long
// intervals that repeat one another (within 20 %) three times in a row become the typical
// interval, and only the first of them stays a gap. Linear in the number of reports.
// `before` is the sensor's last report before the window, when known: the time from it to the
// first report in the window is judged as any interval between reports (and, without a report
// in the window, as the time after the last one), so a window that opens between two ordinary
// reports has no outage at its edge. Without it, a first report more than 1800 s after t0
// opens with a gap from t0.
std::vector<Gap> offline_gaps(const std::vector<std::int64_t>& times, double t0, double t1,
                              std::optional<double> iv, double now,
                              double offline_after_missed = 3,
                              std::optional<std::int64_t> before = std::nullopt);

struct TrendSources {
    const registry::SensorTable* sensors = nullptr;
    std::function<core::Json(const std::string&)> meta_for;  // PublicMeta; unset: none
    std::function<std::string(std::string_view)> unit_of;    // unset: ""
    // Display name of a value key given the model's probe names (may be null); unset: the key.
    std::function<std::string(std::string_view, const std::vector<std::string>*)> key_name;
    // Probe names of the sensor's model from the gateway service; unset when there is none.
    std::function<std::optional<std::vector<std::string>>(const std::string&)> probes;
    // Seconds in alarm-severity alerts within [t0, t1]; unset: 0.
    std::function<double(const std::string&, double, double)> time_in_alarm;
    // The limits in force now ({"plim", "hlim", "gases"}); unset: none.
    std::function<core::Json(const std::string&)> sensor_limits;
    double offline_after_missed = 3;
    const core::Clock* clock = nullptr;  // null: the system clock
};

// One entry per name of the first `cap` names, in order (keys n, k, PublicMeta, probes, res, keys,
// pts, stats, gaps, reports, uptime, alarm_s, alerts, then the limits). Database errors go to the
// caller.
core::Json trend_for(History& hist, const TrendSources& src, const std::vector<std::string>& names,
                     double t0, double t1, int max_pts = 900, int cap = 24);

}  // namespace tollamere::history
