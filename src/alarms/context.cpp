/*
 * Answers what the alarm rules ask about limits, metadata and the gateway, passing a question on
 * to the function given at construction or, where that is empty, to a plain fallback. The limit
 * list alone changes later: make builds a new one, replace_limits swaps the pointer under
 * limits_mu_, and limits returns a copy of the pointer, so an old list lives until its last reader
 * lets go.
 */
#include "alarms/context.h"

#include "core/utf8.h"

namespace tollamere::alarms {

AlarmContext::AlarmContext(const core::Settings& settings, MetaFn meta_for,
                           GatewayLimitsFn gw_sensor_limits, GatewayInfoFn gw_sensor_info)
    : settings_(&settings),
      meta_for_(std::move(meta_for)),
      gw_sensor_limits_(std::move(gw_sensor_limits)),
      gw_sensor_info_(std::move(gw_sensor_info)) {
    limits_ = LimitList::make(settings.limits);
}

std::shared_ptr<const LimitList> LimitList::make(std::vector<core::LimitEntry> entries) {
    auto list = std::make_shared<LimitList>();
    list->lower_patterns.reserve(entries.size());
    for (const auto& e : entries)
        list->lower_patterns.push_back(core::utf8_lower(e.pattern));
    // Moved only after the loop has read the patterns; done earlier, lower_patterns would come out
    // empty.
    list->entries = std::move(entries);
    return list;
}

std::shared_ptr<const LimitList> AlarmContext::limits() const {
    std::lock_guard lk(limits_mu_);
    return limits_;
}

void AlarmContext::replace_limits(std::vector<core::LimitEntry> entries) {
    // Built outside the lock; readers only ever see the old list or the new one, whole.
    auto list = LimitList::make(std::move(entries));
    std::lock_guard lk(limits_mu_);
    limits_ = std::move(list);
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
