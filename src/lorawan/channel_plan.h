// The US915 and AU915 channel plans of the LoRaWAN Regional Parameters, which share one shape:
// 64 uplink channels of 125 kHz 0.2 MHz apart, 8 uplink channels of 500 kHz 1.6 MHz apart and 8
// downlink channels of 500 kHz at 923.3 + 0.6·k MHz. The network server uses it to answer an
// uplink in RX1 (rx1) and to restrict a joining device to one sub-band (cflist_mask). Pure
// functions over a constant table; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tollamere::lorawan {

struct RegionPlan {
    std::string_view key;    // "US915", "AU915"
    double up0;              // MHz, uplink channel 0
    double up500;            // MHz, uplink channel 64
    std::string_view label;  // display name
};

inline constexpr std::array<RegionPlan, 2> REGIONS = {{
    {"US915", 902.3, 903.0, "US915 (United States, Canada, Mexico)"},
    {"AU915", 915.2, 915.9, "AU915 (Australia, New Zealand, Brazil...)"},
}};

// The plan of `region`. Throws std::out_of_range for a key that is not in REGIONS.
const RegionPlan& region_plan(std::string_view region);

// The uplink channel (0..71) of `freq_mhz`, or none outside the plan. A 125 kHz channel must lie
// within 50 kHz; anything else takes the nearest 500 kHz channel while that one exists.
std::optional<int> up_channel(std::string_view region, double freq_mhz);

struct Rx1 {
    double freq_mhz;   // 923.3 + 0.6·(channel mod 8), one decimal place
    std::string datr;  // "SF<n>BW500"
};

// The RX1 window (data-rate offset 0) answering an uplink on `freq_mhz` at data rate `datr`
// (e.g. "SF10BW125", any case); none when the frequency is no channel of the plan.
std::optional<Rx1> rx1(std::string_view region, double freq_mhz, std::string_view datr);

// The 16-byte CFList (type 1) that enables the eight 125 kHz channels and the one 500 kHz
// channel of `sub_band` (1..8), or every channel for 0. A sub-band above 8 counts as 0.
std::array<std::uint8_t, 16> cflist_mask(int sub_band);

}  // namespace tollamere::lorawan
