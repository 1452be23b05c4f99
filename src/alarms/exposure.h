// Gas exposure: the time-weighted averages of each toxic gas at one gas sensor over the last
// 8 hours (TWA) and 15 minutes (STEL), beside the gas's exposure limits. The alert engine asks
// gas_exposure(name) inside its check (through the function the alert loop hands it); the
// statistics row's detail form builds the same record for the dashboard.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "alarms/context.h"
#include "core/json_text.h"
#include "registry/sensor_table.h"

namespace tollamere::alarms {

inline constexpr double TWA_WINDOW_S = 28800;  // 8 hours
inline constexpr double STEL_WINDOW_S = 900;   // 15 minutes
inline constexpr double EXPOSURE_LOOKBACK_S =
    3600;                                        // readings this long before a window still count
inline constexpr double EXPOSURE_HOLD_S = 7200;  // one value is held for at most this long

struct ExposureEntry {
    OptNum twa;   // ppm, 3 decimals; no value when no reading in reach holds the gas
    OptNum stel;  // ppm, 3 decimals
    std::optional<LimitPair> lim;  // (TWA limit, STEL limit); no value when the gas has none

    // {"twa", "stel", "lim"} in this order.
    core::Json to_json() const;
};

// Gas key (static text) to its entry, in GAS_KEYS order; never "o2" or "lel".
struct ExposureMap {
    std::vector<std::pair<std::string_view, ExposureEntry>> entries;

    bool empty() const { return entries.empty(); }
    const ExposureEntry* find(std::string_view key) const;
    core::Json to_json() const;
};

// The average of `key` over (now - window, now]: each value held from its report until the next
// report, the window end or EXPOSURE_HOLD_S, whichever comes first; the sum is divided by the
// whole window. No value when no reading since now - window - EXPOSURE_LOOKBACK_S holds the key.
// `hist` is in ascending time (the live table's order).
OptNum twa(const registry::ReadingHistory& hist, std::string_view key, double now, double window);

// The exposure (TWA/STEL limits) entry of a gas key, or no value.
std::optional<LimitPair> exposure_limits(std::string_view key);

// The ExposureMap of one entry at `now`: every toxic gas among its latest values. Empty for a
// sensor that is not a gas sensor. The caller holds SensorTable::lock.
ExposureMap exposure_of(const registry::SensorEntry& s, double now);

// The ExposureMap of the sensor called `name` at `now`; empty when the table does not hold it.
// Takes table.lock itself, so it must not be called with the lock held.
ExposureMap gas_exposure(const registry::SensorTable& table, std::string_view name, double now);

}  // namespace tollamere::alarms
