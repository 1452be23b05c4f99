// The Modbus register map: the one definition of the table of 16-bit registers that a PLC reads.
// Ten header registers about the whole site (addresses 0-9), then a block of 20 registers for
// each sensor slot 1-250 (slot n starts at address 10 + (n - 1) x 20). Function codes 03 and 04
// both read this table; address a is holding register 40001 + a.
//
// The description tables are data: the image builder fills registers by them, the dashboard
// labels registers with them and the CSV download lists them. `clamp` is the one conversion of a
// measured number into a register value.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "registry/reading_values.h"
#include "registry/sensor_kind.h"

namespace tollamere::modbus {

inline constexpr int HEAD = 10;        // header registers, addresses 0-9
inline constexpr int BLOCK = 20;       // registers per slot
inline constexpr int MAX_SLOTS = 250;  // slots are 1 ... 250
inline constexpr int TOP = HEAD + MAX_SLOTS * BLOCK;  // 5010: the whole address space
inline constexpr std::int16_t NOVAL = -32768;         // "no value"; no conversion gives it

// First address of slot n's block.
inline constexpr int slot_base(int slot) {
    return HEAD + (slot - 1) * BLOCK;
}

// Sensor type code (slot register 1) of a kind; 0 is an empty slot.
inline constexpr std::int16_t type_code(registry::SensorKind k) {
    switch (k) {
        case registry::SensorKind::temp:
            return 1;
        case registry::SensorKind::corr_q:
            return 2;
        case registry::SensorKind::corr_er:
            return 3;
        case registry::SensorKind::gas:
            return 4;
        case registry::SensorKind::corr_node:
            return 5;
    }
    return 0;
}

// One row of a description table: the register (address for header rows, offset 0-19 inside the
// block for slot rows), its name and how its value reads (may be empty).
struct MapRow {
    int reg;
    std::string_view name;
    std::string_view desc;
};

extern const std::array<MapRow, 10> HEADER;
extern const std::array<MapRow, 8> COMMON;  // slot registers 0-7, every kind
// Slot registers 8-19 by kind, in the order temp, corr_q, corr_er, corr_node, gas.
extern const std::array<std::pair<registry::SensorKind, std::array<MapRow, 12>>, 5> LAYOUT;

// The rows of registers 8-19 for a kind.
const std::array<MapRow, 12>& layout_of(registry::SensorKind k);

// {"header": [...], "common": [...], "types": {"temp": [...], ...}}; each row [reg, name, desc].
core::Json layout_json();

// A measured quantity as a register value: v x scale rounded to the nearest whole number (halves
// to even), limited to -32767 ... 32767. Absent, NaN or infinite gives NOVAL. Never throws.
std::int16_t clamp(std::optional<double> v, double scale = 1);
// The same for a stored value: numbers as above, a text holding a decimal number (blanks around
// it allowed) as that number, null and any other text NOVAL.
std::int16_t clamp(const registry::Value& v, double scale = 1);
// The same for a value key of a reading; a missing key gives NOVAL.
std::int16_t clamp(const registry::ReadingValues& vals, std::string_view key, double scale = 1);

// The register map as CSV text for the PLC programmer: a title line, the 10 header rows, then
// the 20 rows of every slot of `slots` in slot order (equal numbers keep the map's order). `kind`
// gives a sensor's kind; nullopt lists the slot with the temperature rows. Rows end in CR LF.
std::string map_csv(const std::vector<std::pair<std::string, int>>& slots,
                    const std::function<std::optional<registry::SensorKind>(const std::string&)>& kind);

// A stored value as a number: numbers as they are, a text holding a decimal number (blanks
// around it allowed) as that number; nullopt otherwise.
std::optional<double> number_of(const registry::Value& v);
std::optional<double> number_of(const registry::ReadingValues& vals, std::string_view key);

// Whole-number rounding of the Modbus server: halves to the even neighbour (2.5 -> 2, 3.5 -> 4).
double round_half_even(double x);

}  // namespace tollamere::modbus
