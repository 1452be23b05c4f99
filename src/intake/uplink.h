// parse_uplink: one uplink message of a LoRaWAN network server (The Things Network v3 or
// ChirpStack v4, as JSON) -> the sensor name, FPort, decoded fields and the reception data of the
// best gateway. Decodes the raw payload itself when the server's fields do not name their kind.
// Used by the MQTT client for every message it receives. Keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "registry/reading_values.h"

namespace tollamere::intake {

struct Uplink {
    std::string name;                  // never empty: "unknown" when the message names no device
    std::optional<int> port;           // FPort
    core::Json fields;                 // DecodedFields, always an object (possibly empty)
    registry::Value rssi;              // dBm of the best gateway, integer or real as sent; or null
    registry::Value snr;               // dB of that gateway; or null
    std::optional<std::int64_t> fcnt;  // uplink frame counter

    // What the message held that cannot be taken as sent: a decoded value no sensor can send
    // (left out of the reading, see impossible_value) or a frame counter that is not a whole
    // number (stored as none). `field` names the member, `text` says it for the log.
    struct Problem {
        std::string field;
        std::string text;
        bool operator==(const Problem&) const = default;
    };
    std::vector<Problem> problems;
};

// A message of a shape the parser cannot read. The MQTT client skips such a message.
class UplinkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What one message may bring: a larger body, or decoded fields with more keys (those of nested
// objects counted too), is skipped, so one oversized uplink cannot hold up the ones behind it.
inline constexpr size_t MESSAGE_BYTES_MAX = 256 * 1024;
inline constexpr size_t FIELDS_KEYS_MAX = 1000;

// Reads a parsed message. Throws UplinkError for a message of an unexpected shape (not an object;
// a device or uplink part that is not an object; a gateway list that is not a list of objects or
// whose rssi values are not all numbers; a raw payload that is not Base64 text; a device name that
// is not text) and passes on any failure of the payload decoders.
Uplink parse_uplink(const core::Json& msg);

// The same for a message body as received: parse_uplink(core::parse_json(body)), but reads only
// the members parse_uplink looks at (a fast read-only parse; a body that the fast parser does not
// take, such as one with NaN words or integers past 64 bits, goes the slow way). The work grows
// with the body's length, not with the square of an object's width. Throws UplinkError for a
// body above MESSAGE_BYTES_MAX (and, on the slow way, one holding any object of more than
// FIELDS_KEYS_MAX members), core::JsonError for a body that is not JSON, and what parse_uplink
// throws.
Uplink parse_uplink_text(std::string_view body);

// Standard Base64 (RFC 4648) with characters outside the alphabet skipped first. Throws
// UplinkError when what remains does not decode (a length that is not a whole number of quads,
// padding inside the text).
std::vector<std::uint8_t> decode_base64(std::string_view text);

}  // namespace tollamere::intake
