// The statistics row: what the site sees of one sensor. `stats` adds to the sensor's Evaluation
// the offline state "off", the uptime of the last 24 hours with its outages, the report interval,
// the mean RSSI/SNR with a signal grade, the packet success from the frame counters, the battery,
// a 32-point sparkline, the latest values, the public metadata and the gateway's record; with
// `detail` (the dashboard's single-sensor answer) also the window's readings, outages, counts,
// intervals and the exposure or class thresholds.
//
// Callers: the alert loop (every sensor, every pass), the Modbus image (every second) and the
// dashboard. They hold SensorTable::lock around the call, so stats is cheap: binary searches into
// the ascending history, one pass over the last day, nothing that grows with a sensor's
// whole history, no parsing. It never throws on data.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alarms/context.h"
#include "alarms/evaluation.h"
#include "alarms/exposure.h"
#include "core/json_text.h"
#include "registry/meta.h"
#include "registry/reading_values.h"
#include "registry/sensor_table.h"

namespace tollamere::alarms {

inline constexpr int SPARK_POINTS = 32;

// One reading of the sparkline window, for the detail form.
struct HistPoint {
    std::int64_t t = 0;  // whole seconds
    registry::ReadingValues v;
    registry::Value rssi, snr;  // as stored
};

// [from, to] in whole Unix seconds.
struct Span {
    std::int64_t from = 0;
    std::int64_t to = 0;
    bool operator==(const Span&) const = default;
};

struct StatsDetail {
    std::int64_t win = 0;            // sparkline window, seconds
    std::vector<HistPoint> hist;     // readings of the window
    std::vector<Span> off;           // outages of the uptime window, in the order found
    std::int64_t rx = 0;             // readings of the last 24 hours
    std::int64_t lost = 0;           // frames lost in the last 24 hours
    std::int64_t down_min = 0;       // outage minutes of the uptime window
    std::vector<Span> ivs;           // [later time, gap] per pair of readings of the last 24 hours
    std::optional<ExposureMap> exp;  // gas
    bool isa = false;                // corr_q, corr_node: the ISA class thresholds
    std::optional<std::vector<double>> er_th;  // corr_er, corr_node: the ER thresholds
};

struct StatsRow {
    std::string n;  // sensor name
    registry::SensorKind k = registry::SensorKind::temp;
    std::string_view st = "ok";                          // "off" or the evaluation's state
    double up = 100.0;                                   // uptime %, 1 decimal
    std::optional<std::int64_t> iv;                      // report interval, s
    std::optional<std::int64_t> rs;                      // mean RSSI, dBm
    OptNum sn;                                           // mean SNR, dB, 1 decimal
    std::string_view sig = "none";                       // "good", "fair", "poor", "none"
    double pl = 100.0;                                   // packet success %, 1 decimal
    double ls = 0;                                       // newest reading's time
    std::int64_t ev = 0;                                 // outages in the uptime window
    registry::Value bat;                                 // latest battery_v, or null
    std::optional<std::array<OptNum, SPARK_POINTS>> sp;  // no value: empty sparkline
    registry::ReadingValues v;                           // latest values (flags included)
    Evaluation eval;                                     // its st is the evaluation's own state
    registry::PublicMeta meta;
    std::optional<GatewaySensorInfo> gw;
    std::optional<StatsDetail> detail;

    bool online() const { return st != "off"; }
    // The row as the API sends it: n, k, st, up, iv, rs, sn, sig, pl, ls, ev, bat, sp, v, flags,
    // the evaluation's keys (without st), the metadata keys, gw, then the detail keys.
    core::Json to_json() const;
};

StatsRow stats(const registry::SensorEntry& s, double now, const AlarmContext& ctx,
               bool detail = false);

// "good", "fair", "poor" or "none" (no RSSI); a missing SNR counts as -20 dB.
std::string_view signal_grade(OptNum rssi, OptNum snr);

// The one value per reading that the sparkline draws for a kind.
OptNum series_value(registry::SensorKind kind, const registry::ReadingValues& vals);

// The limits in force of one sensor, as the trends draw them.
struct SensorLimits {
    bool found = false;                          // false: the table has no such sensor ({})
    std::optional<std::vector<LimitPair>> plim;  // temperature sensors only
    std::optional<LimitPair> hlim;
    std::vector<std::pair<std::string_view, std::optional<LimitPair>>> gases;

    // {"plim", "hlim", "gases"}; {} when not found.
    core::Json to_json() const;
};

// Copies the sensor's latest values under table.lock, then evaluates outside it. Must not be
// called with the lock held.
SensorLimits sensor_limits(const registry::SensorTable& table, std::string_view name,
                           const AlarmContext& ctx, double now);

}  // namespace tollamere::alarms
