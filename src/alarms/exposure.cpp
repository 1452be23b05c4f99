#include "alarms/exposure.h"

namespace tollamere::alarms {

core::Json ExposureEntry::to_json() const {
    return core::Json::object();
}
const ExposureEntry* ExposureMap::find(std::string_view) const {
    return nullptr;
}
core::Json ExposureMap::to_json() const {
    return core::Json::object();
}
OptNum twa(const registry::ReadingHistory&, std::string_view, double, double) {
    return {};
}
std::optional<LimitPair> exposure_limits(std::string_view) {
    return {};
}
ExposureMap exposure_of(const registry::SensorEntry&, double) {
    return {};
}
ExposureMap gas_exposure(const registry::SensorTable&, std::string_view, double) {
    return {};
}

}  // namespace tollamere::alarms
