// The Modbus settings and slot map ("modbus.json", or "modbus_demo.json" in demo mode): whether
// the server listens, its port, the unit id it answers, the PLC addresses let in, and the stable
// slot of every sensor. The Modbus service loads it once at start, saves it when it gives new
// sensors a slot, and takes a dashboard change through `clean` then `Modbus::apply`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "core/state_file.h"

namespace tollamere::modbus {

// Sensor name -> slot 1..MAX_SLOTS, in the order the entries were made or posted (the file's
// order). Numbers are unique.
using SlotMap = std::vector<std::pair<std::string, int>>;

struct ModbusSettings {
    bool enabled = false;
    int port = 502;
    int unit_id = 0;        // 0 answers any unit id
    std::string allow;      // IPv4 addresses joined by "," as typed; empty lets every address in
    SlotMap slots;

    bool operator==(const ModbusSettings&) const = default;
    // {"enabled", "port", "unit_id", "allow", "slots"} in this order.
    core::Json to_json() const;
};

// The slot of `name`, or 0.
int slot_of(const SlotMap& slots, std::string_view name);

// An IPv4 address in four decimal groups of at most 255 (leading zeros allowed), as a number in
// host order; nullopt for anything else (a host name, IPv6, three or five groups, blanks).
std::optional<std::uint32_t> parse_ipv4(std::string_view text);

// The allow list as addresses: the items of `allow` that are addresses (others never match).
std::vector<std::uint32_t> allow_addresses(std::string_view allow);

// Reads the file. A missing file gives the defaults silently; a damaged file is set aside by the
// state-file rules (one line) and gives the defaults; a value of the wrong type or range is
// replaced by its default with one line ("modbus.json: ..."), a bad slot entry is dropped with
// one line (its sensor gets a new slot). Never throws.
ModbusSettings load_settings(const std::filesystem::path& path);

// Writes the file whole through "<path>.tmp" and one rename: JSON, two-space indent, ASCII only.
// Throws std::system_error on a write or rename failure; the old file is then untouched.
// `on_failure`: whether `c` is in effect already (its document then kept for the next write the
// folder takes) or only once saved.
void save_settings(const std::filesystem::path& path, const ModbusSettings& c,
                   core::SaveFailure on_failure = core::SaveFailure::reported);

// Checks settings posted from the dashboard against the record in force `old`. A missing
// enabled/port/unit_id/allow takes its default; a missing `slots` keeps old's slot map. Throws
// core::ValidationError with a sentence for the user; `old` is never changed.
ModbusSettings clean(const core::Json& posted, const ModbusSettings& old);

}  // namespace tollamere::modbus
