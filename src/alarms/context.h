// What the alarm rules read besides a sensor's own entry: the site settings, the temperature limit
// list (the [limits] entries with their patterns lower-cased once), the sensor metadata and the
// gateway service's view of a sensor. The composition root builds one AlarmContext at start-up;
// evaluate, stats, sensor_limits and the alert loop share it on any thread. Only the limit list
// changes afterwards (demo mode replaces it), and always as a whole.
//
// The neighbours come in as functions because the gateway service is created after the alarm
// rules are wired: a function whose service does not exist yet returns nothing. They are called
// while SensorTable::lock is held (stats), so they may take only the locks that come after it:
//   alert-engine lock  ->  SensorTable::lock  ->  metadata guard, gateway lock
#pragma once

#include <functional>
#include <memory>
#include <mutex>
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

// The temperature limit entries and their lower-cased patterns, built together so that entry i
// and pattern i always belong to each other. Immutable once built.
struct LimitList {
    std::vector<core::LimitEntry> entries;
    std::vector<std::string> lower_patterns;
    static std::shared_ptr<const LimitList> make(std::vector<core::LimitEntry> entries);
};

class AlarmContext {
public:
    // `settings` must outlive the context and not change afterwards.
    explicit AlarmContext(const core::Settings& settings, MetaFn meta_for = {},
                          GatewayLimitsFn gw_sensor_limits = {}, GatewayInfoFn gw_sensor_info = {});

    const core::Settings& settings() const { return *settings_; }
    // The limit list in force: the [limits] entries in the order of the settings lines, or what
    // replace_limits put in their place. A reader keeps the list it got, whole, for as long as it
    // holds the pointer, whatever replace_limits does meanwhile.
    std::shared_ptr<const LimitList> limits() const;
    // Replaces the whole list (entries and their lower-cased patterns at once); safe while other
    // threads read limits().
    void replace_limits(std::vector<core::LimitEntry> entries);

    // The public metadata of `name`: meta_for's answer, or the defaults when there is no store.
    registry::PublicMeta meta(std::string_view name) const;
    std::optional<std::vector<LimitPair>> gateway_limits(std::string_view name) const;
    std::optional<GatewaySensorInfo> gateway_info(std::string_view name) const;

private:
    const core::Settings* settings_;
    mutable std::mutex limits_mu_;
    std::shared_ptr<const LimitList> limits_;
    MetaFn meta_for_;
    GatewayLimitsFn gw_sensor_limits_;
    GatewayInfoFn gw_sensor_info_;
};

}  // namespace tollamere::alarms
