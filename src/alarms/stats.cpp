#include "alarms/stats.h"

namespace tollamere::alarms {

core::Json StatsRow::to_json() const {
    return core::Json::object();
}
StatsRow stats(const registry::SensorEntry& s, double, const AlarmContext& ctx, bool) {
    StatsRow r;
    r.n = s.name;
    r.k = s.kind;
    r.meta = ctx.meta(s.name);
    return r;
}
std::string_view signal_grade(OptNum, OptNum) {
    return "none";
}
OptNum series_value(registry::SensorKind, const registry::ReadingValues&) {
    return {};
}
core::Json SensorLimits::to_json() const {
    return core::Json::object();
}
SensorLimits sensor_limits(const registry::SensorTable&, std::string_view, const AlarmContext&,
                           double) {
    return {};
}

}  // namespace tollamere::alarms
