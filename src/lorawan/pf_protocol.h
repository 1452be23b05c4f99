// The Semtech UDP packet-forwarder protocol, version 2, as the built-in network server speaks it:
// the 4- and 12-byte headers, the acknowledgements, the `rxpk` records of a PUSH_DATA taken in
// as typed values, the `txpk_ack` verdict and the PULL_RESP that carries one `txpk`. Values
// from a gateway are typed here, at the door: a number that is not finite, a timestamp that is
// no 32-bit unsigned integer or a text where a number belongs becomes "none", so nothing later
// trips over what a gateway sent. Pure functions; used by NetServer, its tests and fuzzers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"
#include "lorawan/aes.h"

namespace tollamere::lorawan::pf {

inline constexpr std::uint8_t VERSION = 2;
inline constexpr std::uint8_t PUSH_DATA = 0;
inline constexpr std::uint8_t PUSH_ACK = 1;
inline constexpr std::uint8_t PULL_DATA = 2;
inline constexpr std::uint8_t PULL_RESP = 3;
inline constexpr std::uint8_t PULL_ACK = 4;
inline constexpr std::uint8_t TX_ACK = 5;

// Largest text from a gateway (or about one) that reaches an event: printable, at most this many
// characters.
inline constexpr std::size_t kMaxText = 200;

// The text with control characters removed, invalid UTF-8 repaired and cut to `max_chars` code
// points. Everything a gateway or a configuration says goes through it before it is shown.
std::string printable(std::string_view text, std::size_t max_chars = kMaxText);

struct Header {
    std::uint8_t version;
    std::uint16_t token;  // bytes 1..2, kept as sent (big-endian read)
    std::uint8_t ident;
};

// Bytes 0..3 of a datagram; none when it is shorter than 4 bytes.
std::optional<Header> read_header(ByteView d);

// The 4-byte PUSH_ACK / PULL_ACK answering `h`.
std::array<std::uint8_t, 4> ack_for(const Header& h, std::uint8_t ack_ident);

// The gateway EUI of a 12-byte header, 16 upper-case hex digits.
std::string gateway_eui(ByteView d);

// One received packet of a PUSH_DATA, typed.
struct RxPacket {
    bool lora = true;           // `modu` "LORA" or missing
    bool crc_ok = true;         // `stat` 1 or missing
    std::optional<std::uint32_t> tmst;
    std::optional<double> freq;  // MHz
    std::optional<double> rssi;   // dBm, the channel RSSI
    std::optional<double> rssis;  // dBm, the signal RSSI some gateways add
    bool rssis_given = false;     // the member is there, even when null (then no RSSI at all)
    std::optional<double> lsnr;  // dB
    std::optional<std::string> datr;
    std::optional<std::int64_t> chan;
    Bytes phy;  // decoded `data`
    // Why a LoRa packet with a good CRC cannot be used (no `data`, bad base64); empty when fine.
    std::string bad;
};

// What a PUSH_DATA body holds. Throws std::invalid_argument (with a sentence) for a body that is
// not a JSON object. An `rxpk` that is no list gives no packets and is named in `bad` (the
// `stat` is still read); an entry that is no object, and a LoRa packet with a good CRC whose
// `data` is missing or no base64, is a packet marked `bad`. `stat` is kept only when it is an
// object.
struct PushData {
    std::optional<core::Json> stat;
    std::vector<RxPacket> rxpk;
    std::string bad;  // why `rxpk` could not be read; empty when fine
};
PushData parse_push_data(std::string_view body);

// The `error` text of a TX_ACK body, cut to kMaxText printable characters; empty when the body is
// empty, no JSON or lacks the field. Never throws.
std::string tx_ack_error(std::string_view body);

// RFC 4648 base64 with padding. decode throws std::invalid_argument for any character outside
// the alphabet, a bad length or bad padding.
std::string base64_encode(ByteView data);
Bytes base64_decode(std::string_view text);

// A number from a gateway: finite numbers only, else none.
std::optional<double> finite_number(const core::Json& v);

struct TxRequest {
    std::uint32_t tmst;  // concentrator time to transmit at
    double freq_mhz;
    int power_dbm;
    std::string datr;
};

// The PULL_RESP datagram: version 2, `token` big-endian, identifier 3, then the JSON object
// {"txpk": {...}} in the packet forwarder's member order, ", " and ": " as separators.
Bytes pull_resp(std::uint16_t token, const TxRequest& tx, ByteView phy);

}  // namespace tollamere::lorawan::pf
