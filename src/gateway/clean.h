// The one gate between a gateway configuration posted from the dashboard and the configuration
// the gateway service stores in "gateway.json" and runs with. clean() converts and normalises
// every field, checks them in a fixed order and returns a new, complete document (fields in the
// order of the defaults), or throws core::ValidationError with one sentence for the user. It
// never changes its argument and keeps no state; saving and applying are the caller's business.
//
// Callers: the configuration and connection-test routes, the gateway-name route (which keeps
// only the result's "gw_names") and the adding of found devices.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/json_text.h"

namespace tollamere::gateway {

// A LoRaWAN identifier or key field, its length in hexadecimal digits and its name in messages.
struct KeyField {
    std::string_view key;
    int len;
    std::string_view name;
};
// In the order of a sensor's "keys" record and of the checks.
inline constexpr std::array<KeyField, 8> KEYLEN = {{
    {"dev_eui", 16, "DevEUI"},
    {"app_eui", 16, "AppEUI (JoinEUI)"},
    {"app_key", 32, "AppKey"},
    {"at_pin", 6, "AT PIN"},
    {"ota_pin", 16, "OTA PIN"},
    {"dev_addr", 8, "DevAddr"},
    {"nwk_skey", 32, "NwkSKey"},
    {"app_skey", 32, "AppSKey"},
}};

// A sensor's name: readings are stored under at most this many characters of it (the reading
// store's cut), so a longer name would never meet its readings and is refused.
inline constexpr std::size_t SENSOR_NAME_MAX = 128;
// A sensor's location: cut to this many characters.
inline constexpr std::size_t SENSOR_LOCATION_MAX = 80;
// A gateway's display name: cut to this many characters.
inline constexpr std::size_t GATEWAY_NAME_MAX = 40;

// True when the text holds only 0-9 and A-F (upper case); the empty text passes.
bool is_hex(std::string_view s);

// The text form of a posted value with every white-space character, ':' and '-' removed and the
// letters in upper case (how identifiers and keys are typed: "70:b3:d5-7e ..." -> "70B3D57E...").
std::string hex_cleanup(const core::Json& v);

// Four groups of one to three decimal digits joined by single dots, each at most 255.
bool ip_ok(std::string_view text);

// The site's sensor capacity when the caller has no setting at hand (max_sensors' default).
inline constexpr std::size_t DEFAULT_MAX_SENSORS = 1000;

// The checked configuration document, or core::ValidationError with the sentence for the user.
// Values that cannot be converted (a text of letters where a number belongs, a list where a
// record belongs) are refused with a sentence too, and so is a list of more than `max_sensors`
// sensors (the site's capacity).
core::Json clean(const core::Json& posted, std::size_t max_sensors = DEFAULT_MAX_SENSORS);

}  // namespace tollamere::gateway
