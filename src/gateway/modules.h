// What the gateway component fixes once for the whole program: the names of its files in the
// data folder and the keys of its sources. The start-up, the card writer (which writes a
// gateway box's "gateway.json") and the tests read them here instead of spelling them again.
// Nothing here touches the disk: each file is made by its own writer when it first has
// something to hold.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

namespace tollamere::gateway {

// The values of the configuration's "source", in the order the settings page offers them.
inline constexpr std::array<std::string_view, 4> SOURCE_KEYS = {"direct", "plc", "lorawan",
                                                                "simulate"};

// The gateway component's files in a data folder.
struct GatewayFiles {
    std::filesystem::path config;       // "gateway.json": the configuration (keys, 0600)
    std::filesystem::path keysheet;     // "keysheet.json": imported supplier keys (0600)
    std::filesystem::path setpoints;    // "gateway_setpoints.json": setpoints sensors reported
    std::filesystem::path journal_dir;  // "uplinks": the uplink journal's day files
};
GatewayFiles gateway_files(const std::filesystem::path& data_dir);

}  // namespace tollamere::gateway
