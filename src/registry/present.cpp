/*
 * Turns value keys and numbers into display text. Two tables, units and names, are built once at
 * program start from the fixed rows followed by the gas list, and are only read afterwards. fmt
 * combines disp for the number with unit_of for the unit; both apply the same temperature test, so
 * number and unit agree.
 */
#include "registry/present.h"

#include <algorithm>

#include "core/number_text.h"
#include "core/utf8.h"
#include "registry/gas_info.h"

namespace tollamere::registry {

namespace {

struct Row {
    const char* key;
    const char* unit;  // nullptr: a temperature key (its unit follows the setting)
    const char* name;
};

// A temperature key must be listed in TEMP_K as well: with nullptr here alone it would be shown
// unconverted and without a unit.
constexpr Row FIXED[] = {
    {"temp_f", nullptr, "Temperature"},
    {"probe_f", nullptr, "Probe 2"},
    {"probe3_f", nullptr, "Probe 3"},
    {"cart_f", nullptr, "Cartridge temperature"},
    {"hum", "% RH", "Humidity"},
    {"rh", "% RH", "Humidity"},
    {"battery_v", "V", "Battery"},
    {"rssi", "dBm", "Signal (RSSI)"},
    {"snr", "dB", "Signal-to-noise"},
    {"cu_rate", "\u00C5/30 d", "Copper rate"},
    {"ag_rate", "\u00C5/30 d", "Silver rate"},
    {"cu_A", "\u00C5", "Copper film"},
    {"ag_A", "\u00C5", "Silver film"},
    {"a30", "\u00C5/30 d", "Reactivity"},
    {"rate_nm", "nm/30 d", "Metal loss rate"},
    {"loss_nm", "nm", "Total metal loss"},
    {"life", "%", "Life left"},
    {"life_used", "%", "Life used"},
    {"days", "days", "Days in service"},
};

// A subscript takes three bytes in UTF-8 and is replaced by one, so the search resumes at the new
// digit: "H₂S" becomes "H2S".
std::string plain_digits(std::string_view label) {
    std::string out(label);
    for (auto [sub, digit] : {std::pair{"\u2082", "2"}, std::pair{"\u2083", "3"}}) {
        std::string_view s(sub);
        for (auto p = out.find(s); p != std::string::npos; p = out.find(s, p))
            out.replace(p, s.size(), digit);
    }
    return out;
}

KeyTexts build_units() {
    KeyTexts t;
    for (const auto& r : FIXED)
        if (r.unit) t.emplace_back(r.key, r.unit);
    for (const auto& g : GAS_INFO)
        t.emplace_back(std::string(g.key), std::string(g.unit));
    return t;
}

KeyTexts build_names() {
    KeyTexts t;
    for (const auto& r : FIXED)
        t.emplace_back(r.key, r.name);
    for (const auto& g : GAS_INFO)
        t.emplace_back(std::string(g.key), plain_digits(g.label));
    return t;
}

// The first match wins, so a fixed row hides a gas with the same key.
const std::string* lookup(const KeyTexts& t, std::string_view key) {
    for (const auto& [k, v] : t)
        if (k == key) return &v;
    return nullptr;
}

}  // namespace

// Initializers of globals in other source files must not read these tables, as the order between
// files is not fixed.
const KeyTexts UNITS = build_units();
const KeyTexts NAMES = build_names();

bool is_temp_key(std::string_view key) {
    return std::find(TEMP_K.begin(), TEMP_K.end(), key) != TEMP_K.end();
}

std::string unit_of(std::string_view key, bool show_fahrenheit) {
    if (is_temp_key(key)) return show_fahrenheit ? "\u00B0F" : "\u00B0C";
    const std::string* u = lookup(UNITS, key);
    return u ? *u : std::string();
}

// For readings, not differences: 68 gives 20 °C, but a difference of 9 would lose 32 first.
std::optional<double> disp(std::string_view key, std::optional<double> v, bool show_fahrenheit) {
    if (!v) return std::nullopt;
    if (is_temp_key(key) && !show_fahrenheit) return (*v - 32.0) * 5.0 / 9.0;
    return v;
}

std::string fmt(std::string_view key, std::optional<double> v, bool show_fahrenheit) {
    if (!v) return "\u2013";
    // disp is empty only for an empty v, which has already returned.
    const double d = *disp(key, v, show_fahrenheit);
    const int decimals = (key == "battery_v" || key == "cl2" || key == "clo2") ? 2 : 1;
    // trim removes the space left when the unit is empty.
    return core::trim(core::fixed(d, decimals) + " " + unit_of(key, show_fahrenheit));
}

std::string key_name(std::string_view key, const std::vector<std::string>& probes) {
    int index = key == "temp_f" ? 0 : key == "probe_f" ? 1 : key == "probe3_f" ? 2 : -1;
    if (index >= 0 && static_cast<std::size_t>(index) < probes.size()) return probes[index];
    const std::string* n = lookup(NAMES, key);
    return n ? *n : std::string(key);
}

}  // namespace tollamere::registry
