#include "alarms/exposure.h"

#include <algorithm>
#include <mutex>

#include "core/number_text.h"
#include "core/settings.h"
#include "registry/gas_info.h"

namespace tollamere::alarms {

using core::Json;

namespace {

Json opt_json(const OptNum& v) {
    return v ? Json(*v) : Json(nullptr);
}

// The first reading at or after `t` (the history is in ascending time).
registry::ReadingHistory::const_iterator first_at_or_after(const registry::ReadingHistory& hist,
                                                           double t) {
    return std::partition_point(hist.begin(), hist.end(),
                                [t](const registry::Reading& r) { return r.ts() < t; });
}

}  // namespace

Json ExposureEntry::to_json() const {
    Json j = Json::object();
    j["twa"] = opt_json(twa);
    j["stel"] = opt_json(stel);
    j["lim"] = lim ? Json::array({opt_json(lim->low), opt_json(lim->high)}) : Json(nullptr);
    return j;
}

const ExposureEntry* ExposureMap::find(std::string_view key) const {
    for (const auto& [k, e] : entries)
        if (k == key) return &e;
    return nullptr;
}

Json ExposureMap::to_json() const {
    Json j = Json::object();
    for (const auto& [k, e] : entries)
        j[std::string(k)] = e.to_json();
    return j;
}

OptNum twa(const registry::ReadingHistory& hist, std::string_view key, double now, double window) {
    const auto id = registry::find_name(key);
    if (!id) return std::nullopt;  // no reading can hold a key never seen
    const double w0 = now - window;
    // Points: readings since w0 - look-back that hold a number under the key. Each point is held
    // until the next point's time, so walk once, keeping the previous point.
    bool have = false;
    double pt = 0, pv = 0, total = 0;
    auto add = [&](double next) {
        const double a = std::max(pt, w0);
        const double b = std::min({next, now, pt + EXPOSURE_HOLD_S});
        if (b > a) total += pv * (b - a);
    };
    for (auto it = first_at_or_after(hist, w0 - EXPOSURE_LOOKBACK_S); it != hist.end(); ++it) {
        const OptNum x = it->values().number(*id);
        if (!x) continue;
        if (have) add(it->ts());
        have = true;
        pt = it->ts();
        pv = *x;
    }
    if (!have) return std::nullopt;
    add(now);
    return core::round_half_even(total / window, 3);
}

std::optional<LimitPair> exposure_limits(std::string_view key) {
    for (const auto& l : core::gas_exposure())
        if (l.gas == key) return LimitPair{l.twa, l.stel};
    return std::nullopt;
}

ExposureMap exposure_of(const registry::SensorEntry& s, double now) {
    ExposureMap m;
    if (s.kind != registry::SensorKind::gas) return m;
    for (std::string_view key : registry::GAS_KEYS) {
        if (key == "o2" || key == "lel" || !s.v.contains(key)) continue;
        m.entries.emplace_back(
            key, ExposureEntry{twa(s.hist, key, now, TWA_WINDOW_S),
                               twa(s.hist, key, now, STEL_WINDOW_S), exposure_limits(key)});
    }
    return m;
}

ExposureMap gas_exposure(const registry::SensorTable& table, std::string_view name, double now) {
    // The reading store trims and appends under the lock; the averages are a short walk over
    // the last nine hours, so they are computed in place rather than on a copy.
    std::lock_guard lk(table.lock);
    const registry::SensorEntry* s = table.find(name);
    if (!s) return {};
    return exposure_of(*s, now);
}

}  // namespace tollamere::alarms
