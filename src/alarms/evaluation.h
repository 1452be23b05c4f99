// Sensor evaluation: the judgement of one sensor's latest values. `evaluate` gives its state
// ("ok", "warn", "hi", "lo"), its badges, the main value the dashboard shows and the display fields
// of its kind (temperature limits in force, corrosion classes, cartridge mode, gas entries).
// The statistics row embeds it (adding "off" from the reading times), the Modbus image and
// sensor_limits call it too. It never throws on data: a value, metadata limit or node field that
// cannot be used counts as no value.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alarms/context.h"
#include "core/json_text.h"
#include "registry/reading_values.h"
#include "registry/sensor_kind.h"
#include "registry/sensor_table.h"

namespace tollamere::alarms {

// One gas of a gas sensor's evaluation.
struct GasEntry {
    std::string_view k;           // gas value key (static text)
    registry::Value v;            // the reading, as stored (integer or real)
    int a = 0;                    // alarm level: 0 none, 1 A1, 2 A2 (oxygen: 0 or 2)
    std::optional<LimitPair> sp;  // setpoints in force [A1, A2]; no value when none at all
    bool own = false;             // the sensor's custom setpoints hold a value for this gas
    // Per setpoint: stored as a whole number (10), not as a fraction (10.0); texts follow it.
    std::array<bool, 2> sp_whole{};

    // {"k", "v", "a", "sp", "own"} in this order.
    core::Json to_json() const;
};

// Cartridge node rating mode.
enum class NodeMode { isa, er, none };

struct Evaluation {
    registry::SensorKind kind = registry::SensorKind::temp;
    std::vector<std::string_view> badges;  // static texts, in the order the rules add them
    registry::Value main;                  // null when there is no main value
    std::string_view st = "ok";            // "ok", "warn", "hi" or "lo"

    // temp
    OptNum lo, hi;                  // probe 1's limits in force
    std::vector<LimitPair> plim;    // one pair per probe looked at, in probe order
    std::optional<LimitPair> hlim;  // the custom humidity pair
    std::string_view lim_src;       // "custom", "sensor" or "app"
    // corr_q; corr_node in ISA mode (cls)
    std::string_view cls;  // class name or "Pending"
    std::optional<std::string_view> cu_cls, ag_cls;
    // corr_node
    std::string metal;  // the cartridge text or "\u2013"
    NodeMode mode = NodeMode::none;
    // corr_er; corr_node in ER mode
    std::string_view lvl;  // level name or "Pending"
    // gas and every other kind
    std::vector<GasEntry> gases;

    // The keys of the kind in their fixed order; without "st" when `with_st` is false (the
    // statistics row carries its own).
    core::Json to_json(bool with_st = true) const;
    // Adds the keys to `out` (a key already there keeps its position).
    void add_to(core::Json& out, bool with_st) const;
};

// Looks the sensor's custom limits up through ctx.meta. `now` is not used by any rule.
Evaluation evaluate(const registry::SensorEntry& s, double now, const AlarmContext& ctx);

// The same with the custom limits `lim` (the metadata's "lim" object, or {}) already at hand.
Evaluation evaluate(std::string_view name, registry::SensorKind kind,
                    const registry::ReadingValues& v, const core::Json& lim,
                    const AlarmContext& ctx);

}  // namespace tollamere::alarms
