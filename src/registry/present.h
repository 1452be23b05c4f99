// Value presentation: how a value key and a number are shown to people (alert and notification
// texts, PDF reports, trend charts, the dashboard's API). Plain functions of their arguments and
// two fixed tables; safe on any thread. `show_fahrenheit` is the site setting of that name.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tollamere::registry {

// The temperature keys; their values are always held in degrees Fahrenheit.
inline constexpr std::array<std::string_view, 4> TEMP_K = {"temp_f", "probe_f", "probe3_f",
                                                           "cart_f"};

// Key -> text, in a fixed order (the fixed rows, then the gases in id order).
using KeyTexts = std::vector<std::pair<std::string, std::string>>;
// Unit of each non-temperature key ("% RH", "V", "ppm", ...).
extern const KeyTexts UNITS;
// Display name of each key ("Temperature", "Battery", "H2S", ...).
extern const KeyTexts NAMES;

bool is_temp_key(std::string_view key);

// The unit text of a key: "°F"/"°C" for temperatures, the UNITS row, or "".
std::string unit_of(std::string_view key, bool show_fahrenheit);

// The number in the unit shown on screen (temperatures converted to °C when Celsius is shown).
std::optional<double> disp(std::string_view key, std::optional<double> v, bool show_fahrenheit);

// The finished text: the shown number with 1 decimal (2 for battery_v, cl2 and clo2, ties to
// even), a space and the unit; a key without a unit gives the number alone; no value gives "–".
std::string fmt(std::string_view key, std::optional<double> v, bool show_fahrenheit);

// The display name of a key; the sensor's own probe names (main, second, third) win for the
// temperature keys they name.
std::string key_name(std::string_view key, const std::vector<std::string>& probes = {});

}  // namespace tollamere::registry
