// normalize: a reading's decoded fields (any source) -> its sensor kind and ReadingValues in the
// program's units and value keys, or no kind when the fields carry no reading. Pure; the reading
// store calls it first for every reading (it is handed to the store by the composition root).
#pragma once

#include <array>
#include <string_view>

#include "core/json_text.h"
#include "registry/reading_values.h"

namespace tollamere::intake {

inline constexpr std::array<std::string_view, 9> TEMP_KEYS = {
    "TempC_SHT",   "TempC_DS",    "TempC1", "TempC_TMP117", "Temp_Red",
    "temperature", "Temperature", "temp",   "TEMP"};
inline constexpr std::array<std::string_view, 4> HUM_KEYS = {"Hum_SHT", "humidity", "Humidity",
                                                             "hum"};
inline constexpr std::array<std::string_view, 5> BAT_KEYS = {"BatV", "Bat", "battery", "BAT",
                                                             "battery_v"};

// Never throws for any JSON value. Fields come from network servers' own formatters too, so every
// value is checked for its type: a number key keeps a JSON number (integers stay integers) or the
// number of a numeric text (as a real), and otherwise counts as missing (left out, or null where
// the key is always there); NaN and infinities count as missing. `metal` and `isa_metal` keep
// texts only. `isa` (1 to 4), `metal_code` and `flags_raw` (0 to 255) keep whole numbers in their
// range only, so no later table lookup can go past its table. A non-list `probes_c` or `nflags`
// that is not a map counts as none; a fields value that is not a map carries no reading.
registry::Normalized normalize(const core::Json& fields);

}  // namespace tollamere::intake
