// The register image builder: fills the register map (regmap.h) with live values, once a second,
// on the Modbus service's refresh thread. `build_regs` is the pure part: slot map, heartbeat, the
// statistics rows of the slotted sensors and three site flags in, the image out, so it can be
// checked with a table of cases. `site_builder` is the part that reads the site (the live table
// under its lock, the slot assignment, the gateway and process status) and calls it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "alarms/context.h"
#include "alarms/stats.h"
#include "core/app_context.h"
#include "core/clock.h"
#include "modbus/settings.h"
#include "registry/sensor_table.h"

namespace tollamere::modbus {

// A register image: element a is register address a. Published images are never changed.
using Image = std::vector<std::int16_t>;
using ImagePtr = std::shared_ptr<const Image>;

// What the image needs of one slotted sensor that has readings.
struct SlotData {
    alarms::StatsRow row;       // its statistics row (row.eval is the evaluation of its values)
    std::uint64_t accepted = 0;  // readings the reading store ever accepted for it
};

struct SiteFlags {
    bool gw_receiving = false;    // header bit 1
    bool mqtt_connected = false;  // header bit 2
    bool demo = false;            // header bit 4
};

// The whole image: HEAD + top x BLOCK registers, top being the highest slot of `slots` (0 when
// empty). Slots below top that no sensor holds are all 0; a slotted sensor without an entry in
// `rows` shows "no data yet". Never throws on data: a value that cannot be used is NOVAL.
Image build_regs(const SlotMap& slots, int beat, double now,
                 const std::unordered_map<std::string, SlotData>& rows, const SiteFlags& flags);

// Whether the gateway counts as receiving, from its status record (Gateway.public()): with the
// built-in network server ("ns" present) only a packet-forwarder gateway heard less than 90 s ago
// counts (a "receiving" source state stays set long after the last uplink); other sources count
// while their state ("conn") is "connected" or "receiving".
bool gateway_receiving(const core::Json& gw_status);

// Gives every name without a slot the lowest free one and returns the slot map afterwards (the
// Modbus service's assign).
using AssignFn = std::function<SlotMap(const std::vector<std::string>& names)>;

// The build callback of the Modbus service: the image of this moment, given the service's slot
// assignment and the new heartbeat. May throw; the service then keeps the previous image.
using BuildFn = std::function<Image(const AssignFn& assign, int beat)>;

// What the site builder reads. Functions may be empty (the service they stand for does not exist).
struct SiteDeps {
    const registry::SensorTable& table;
    const alarms::AlarmContext& ctx;
    const core::Clock& clock;
    const core::Status& status;  // mqtt state text, demo flag
    // The names of the gateway configuration's sensors, in configuration order; they get their
    // slots before sensors known only from the live table.
    std::function<std::vector<std::string>()> gw_names;
    // Header bit 1; see gateway_receiving. Called without the table's lock.
    std::function<bool()> gw_receiving;
    // The reading store's count of accepted readings of a sensor. Called with the table's lock
    // held.
    std::function<std::uint64_t(const registry::SensorEntry&)> accepted;
    // Builds one statistics row; empty: alarms::stats. Called with the table's lock held.
    std::function<alarms::StatsRow(const registry::SensorEntry&, double now)> row = {};
};

// The build callback over the live site. `deps` is copied; the table, context, clock and status
// must outlive the callback.
BuildFn site_builder(SiteDeps deps);

}  // namespace tollamere::modbus
