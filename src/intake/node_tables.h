// The Verdimark ER node's constant tables: cartridge texts, the ISA-71.04 metal scale and film
// factor of each cartridge, and the names of the node's eight status bits. Read by the ER-node
// decoder, normalize, the reading preview and the alarm rules for corrosion nodes. Every lookup
// takes any code a payload may carry and answers "none" for codes outside the table.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tollamere::intake {

struct NodeMetal {
    int code;
    std::string_view text;  // the sign µ is the micro sign U+00B5
};

inline constexpr std::array<NodeMetal, 9> NODE_METALS = {{
    {0, "No cartridge"},
    {1, "Copper 35 \u00b5m"},
    {2, "Copper 12 \u00b5m"},
    {3, "Silver 12.5 \u00b5m"},
    {4, "Zinc 25 \u00b5m"},
    {5, "Steel 25 \u00b5m"},
    {6, "Copper crystal (QCM)"},
    {7, "Silver crystal (QCM)"},
    {15, "Unknown cartridge"},
}};

// Bit 0 first.
inline constexpr std::array<std::string_view, 8> NODE_FLAGS = {
    "cartridge", "rate_valid",  "fit_locked",   "adc_fault",
    "sht_fault", "battery_low", "new_baseline", "boot"};

// The cartridge text, or nullopt for a code not in NODE_METALS.
inline constexpr std::optional<std::string_view> node_metal(long long code) {
    for (const auto& m : NODE_METALS)
        if (m.code == code) return m.text;
    return std::nullopt;
}

// The table text, or "code " + the code in decimal.
inline std::string node_metal_text(long long code) {
    if (auto t = node_metal(code)) return std::string(*t);
    return "code " + std::to_string(code);
}

// The ISA-71.04 metal scale ("C" copper, "S" silver) the cartridge's reactivity is rated on.
inline constexpr std::optional<std::string_view> node_isa(long long code) {
    switch (code) {
        case 1:
        case 2:
        case 6:
            return "C";
        case 3:
        case 7:
            return "S";
        default:
            return std::nullopt;
    }
}

// The film factor that turns the reactivity into a metal loss rate; none for other cartridges.
inline constexpr std::optional<double> node_film(long long code) {
    switch (code) {
        case 1:
        case 2:
        case 3:
        case 6:
        case 7:
            return 1.7;
        case 4:
        case 5:
            return 1.0;
        default:
            return std::nullopt;
    }
}

}  // namespace tollamere::intake
