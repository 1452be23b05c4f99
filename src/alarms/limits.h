// Alarm limits and classes: the temperature limits of a sensor from the [limits] patterns, the
// ISA-71.04 class or ER level of a corrosion rate, and the alarm level of a gas reading against
// its setpoints. Pure; evaluate calls them for every sensor, the metadata store asks limits_for
// for the default limits shown beside custom ones.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "alarms/context.h"
#include "core/settings.h"

namespace tollamere::alarms {

// ISA-71.04 class thresholds between G1/G2, G2/G3 and G3/GX, in angstrom per 30 days.
inline constexpr std::array<double, 3> ISA_CU = {300, 1000, 2000};
inline constexpr std::array<double, 3> ISA_AG = {200, 1000, 2000};

// (low, high) temperature limits in deg F: the first [limits] pattern that matches the whole
// name, letter case ignored, else the application-wide pair.
LimitPair limits_for(const AlarmContext& ctx, std::string_view name);
// The same from the settings alone (lower-cases the patterns on every call).
LimitPair limits_for(const core::Settings& settings, std::string_view name);

// The index of the first threshold that `rate` is below, 3 at or above all; no value for no rate.
std::optional<int> isa_class(std::optional<double> rate, std::span<const double> table);

// 0 none, 1 first alarm (A1), 2 second alarm (A2). `sp` is the sensor's own pair; without one
// the settings' pair of `key` applies. Oxygen alarms (2) only when it leaves its low/high band.
int gas_state(const core::Settings& settings, std::string_view key, double val,
              const std::optional<LimitPair>& sp);

}  // namespace tollamere::alarms
