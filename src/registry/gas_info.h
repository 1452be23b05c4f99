// The gas channel table: gas id (the id byte of a gas record in a sensor payload) to value key,
// label, unit and divisor. Shared by the payload decoders, normalize, the value presentation, the
// alarm rules and the Modbus map; the order of GAS_INFO is the order in which gases are listed.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tollamere::registry {

struct GasInfo {
    int id;
    std::string_view key;
    std::string_view label;  // with Unicode subscript digits
    std::string_view unit;
    double divisor;  // raw value / divisor = value in unit
};

inline constexpr std::array<GasInfo, 7> GAS_INFO = {{
    {1, "h2s", "H\u2082S", "ppm", 10},
    {2, "cl2", "Cl\u2082", "ppm", 100},
    {3, "nh3", "NH\u2083", "ppm", 10},
    {4, "co", "CO", "ppm", 1},
    {5, "o2", "O\u2082", "%vol", 100},
    {6, "lel", "LEL", "%LEL", 10},
    {7, "clo2", "ClO\u2082", "ppm", 100},
}};

// The gas value keys in id order.
inline constexpr std::array<std::string_view, 7> GAS_KEYS = {"h2s", "cl2", "nh3", "co",
                                                             "o2",  "lel", "clo2"};

inline constexpr const GasInfo* gas_by_id(int id) {
    for (const auto& g : GAS_INFO)
        if (g.id == id) return &g;
    return nullptr;
}

inline constexpr const GasInfo* gas_by_key(std::string_view key) {
    for (const auto& g : GAS_INFO)
        if (g.key == key) return &g;
    return nullptr;
}

}  // namespace tollamere::registry
