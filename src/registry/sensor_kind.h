// The five sensor kinds. Every reading carries one; the kind decides how long the live table keeps
// a sensor's readings and which alarm rules apply. Used by the registry, intake, alarms, history,
// Modbus and the dashboard.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tollamere::registry {

enum class SensorKind : std::uint8_t { temp, corr_q, corr_er, corr_node, gas };

inline constexpr std::string_view kind_text(SensorKind k) {
    switch (k) {
        case SensorKind::temp:
            return "temp";
        case SensorKind::corr_q:
            return "corr_q";
        case SensorKind::corr_er:
            return "corr_er";
        case SensorKind::corr_node:
            return "corr_node";
        case SensorKind::gas:
            return "gas";
    }
    return "temp";
}

inline constexpr std::optional<SensorKind> kind_from_text(std::string_view s) {
    if (s == "temp") return SensorKind::temp;
    if (s == "corr_q") return SensorKind::corr_q;
    if (s == "corr_er") return SensorKind::corr_er;
    if (s == "corr_node") return SensorKind::corr_node;
    if (s == "gas") return SensorKind::gas;
    return std::nullopt;
}

}  // namespace tollamere::registry
