#include "alarms/context.h"

#include "core/utf8.h"

namespace tollamere::alarms {

AlarmContext::AlarmContext(const core::Settings& settings, MetaFn meta_for,
                           GatewayLimitsFn gw_sensor_limits, GatewayInfoFn gw_sensor_info)
    : settings_(&settings),
      meta_for_(std::move(meta_for)),
      gw_sensor_limits_(std::move(gw_sensor_limits)),
      gw_sensor_info_(std::move(gw_sensor_info)) {
    lower_patterns_.reserve(settings.limits.size());
    for (const auto& e : settings.limits)
        lower_patterns_.push_back(core::utf8_lower(e.pattern));
}

registry::PublicMeta AlarmContext::meta(std::string_view name) const {
    if (meta_for_) return meta_for_(name);
    registry::PublicMeta m;
    m.lb = std::string(name);
    return m;
}

std::optional<std::vector<LimitPair>> AlarmContext::gateway_limits(std::string_view name) const {
    if (!gw_sensor_limits_) return std::nullopt;
    return gw_sensor_limits_(name);
}

std::optional<GatewaySensorInfo> AlarmContext::gateway_info(std::string_view name) const {
    if (!gw_sensor_info_) return std::nullopt;
    return gw_sensor_info_(name);
}

}  // namespace tollamere::alarms
