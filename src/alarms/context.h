// What the alarm rules read besides a sensor's own entry: the site settings (with the [limits]
// patterns lower-cased once), the sensor metadata and the gateway service's view of a sensor.
// The composition root builds one AlarmContext at start-up; evaluate, stats, sensor_limits and
// the alert loop share it read-only on any thread.
//
// The neighbours come in as functions because the gateway service is created after the alarm
// rules are wired: a function whose service does not exist yet returns nothing. They are called
// while SensorTable::lock is held (stats), so they may take only the locks that come after it:
//   alert-engine lock  ->  SensorTable::lock  ->  metadata guard, gateway lock
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "core/settings.h"
#include "registry/meta.h"

namespace tollamere::alarms {

using core::OptNum;

// A (low, high) limit pair, or (A1, A2) setpoints; either member may be no value.
struct LimitPair {
    OptNum low;
    OptNum high;
    bool operator==(const LimitPair&) const = default;
};

// The sensor's public metadata (MetaStore::meta_for). Must not throw for any name.
using MetaFn = std::function<registry::PublicMeta(std::string_view name)>;
// The gateway configuration's temperature setpoints of a sensor, one (low, high) pair in deg C
// per probe; nullopt when the gateway service does not exist or gives none.
using GatewayLimitsFn = std::function<std::optional<std::vector<LimitPair>>(std::string_view name)>;
// The gateway service's record about a sensor, a fresh JSON object per call (keys such as
// "heard", "interval_s", "interval_default", "probes"); nullopt when it has none.
using GatewaySensorInfo = core::Json;
using GatewayInfoFn = std::function<std::optional<GatewaySensorInfo>(std::string_view name)>;

class AlarmContext {
public:
    // `settings` must outlive the context and not change afterwards.
    explicit AlarmContext(const core::Settings& settings, MetaFn meta_for = {},
                          GatewayLimitsFn gw_sensor_limits = {}, GatewayInfoFn gw_sensor_info = {});

    const core::Settings& settings() const { return *settings_; }
    // The [limits] patterns, lower-cased, in the order of the settings lines.
    const std::vector<std::string>& lower_patterns() const { return lower_patterns_; }

    // The public metadata of `name`: meta_for's answer, or the defaults when there is no store.
    registry::PublicMeta meta(std::string_view name) const;
    std::optional<std::vector<LimitPair>> gateway_limits(std::string_view name) const;
    std::optional<GatewaySensorInfo> gateway_info(std::string_view name) const;

private:
    const core::Settings* settings_;
    std::vector<std::string> lower_patterns_;
    MetaFn meta_for_;
    GatewayLimitsFn gw_sensor_limits_;
    GatewayInfoFn gw_sensor_info_;
};

}  // namespace tollamere::alarms
