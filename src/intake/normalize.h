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

// Throws std::invalid_argument for a value that must be a number and is not; callers of the reading
// store catch it and skip the message.
registry::Normalized normalize(const core::Json& fields);

}  // namespace tollamere::intake
