// Small builders for the alarm tests: reading values from JSON, sensor entries from a list of
// readings, and an AlarmContext whose metadata and gateway answers a test sets.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alarms/context.h"
#include "core/json_text.h"
#include "core/settings.h"
#include "registry/reading_values.h"
#include "registry/sensor_table.h"

namespace tmtest {

using tollamere::core::Json;
using tollamere::core::OptNum;
namespace reg = tollamere::registry;
namespace alarms = tollamere::alarms;

// Turns a JSON object into reading values: each key is stored as it stands, except "flags", whose
// array elements are added one by one as strings. flags_here() is called before the loop, so the
// builder hears of the flags even when the array is empty.
inline reg::ReadingValues vals(const Json& j) {
    reg::ReadingValues::Builder b;
    for (const auto& [k, v] : j.items()) {
        if (k == "flags") {
            b.flags_here();
            for (const auto& f : v)
                b.add_flag(f.get<std::string>());
        } else {
            b.set_json(k, v);
        }
    }
    return b.build();
}

struct R {
    double ts;
    Json v = Json::object();
    OptNum rssi = std::nullopt;
    OptNum snr = std::nullopt;
    std::optional<std::int64_t> fcnt = std::nullopt;
};

inline reg::Value num(OptNum x) {
    return x ? reg::Value::real(*x) : reg::Value::null();
}

// Readings must be given oldest first, because the last one supplies the entry's current values v.
// An empty list leaves v as default-constructed.
inline reg::SensorEntry entry(std::string name, reg::SensorKind kind, const std::vector<R>& rs) {
    reg::SensorEntry e;
    e.name = std::move(name);
    e.kind = kind;
    for (const R& r : rs)
        e.hist.emplace_back(r.ts, vals(r.v), num(r.rssi), num(r.snr), r.fcnt);
    if (!e.hist.empty()) e.v = e.hist.back().values();
    return e;
}

// An entry with a single reading of `v` at `ts`.
inline reg::SensorEntry latest(reg::SensorKind kind, const Json& v, double ts = 1000) {
    return entry("s1", kind, {R{ts, v}});
}

// What the neighbours answer, set per test.
struct World {
    tollamere::core::Settings settings;
    std::map<std::string, Json, std::less<>> lim;  // custom limits by sensor
    std::map<std::string, std::vector<alarms::LimitPair>, std::less<>> gw_limits;
    std::map<std::string, Json, std::less<>> gw_info;

    // The callbacks hold this World by pointer, so it must outlive the context and stay where it
    // is. In return, a test may change lim, gw_limits or gw_info after building the context and
    // later lookups see the change.
    alarms::AlarmContext ctx() const {
        return alarms::AlarmContext(
            settings,
            [this](std::string_view name) {
                reg::PublicMeta m;
                m.lb = std::string(name);
                // A sensor without an entry keeps lim unset, which is how a test says it has no
                // custom limits.
                if (auto it = lim.find(name); it != lim.end())
                    m.lim = std::make_shared<const Json>(it->second);
                return m;
            },
            [this](std::string_view name) -> std::optional<std::vector<alarms::LimitPair>> {
                // No entry gives nullopt rather than an empty list, so "no answer" and "an answer
                // without pairs" stay distinct.
                if (auto it = gw_limits.find(name); it != gw_limits.end()) return it->second;
                return std::nullopt;
            },
            [this](std::string_view name) -> std::optional<Json> {
                if (auto it = gw_info.find(name); it != gw_info.end()) return it->second;
                return std::nullopt;
            });
    }
};

}  // namespace tmtest
