/*
 * Translates between the datagrams of the UDP packet forwarder protocol and the server's own
 * structures. On the way in, read_header takes the first four bytes, gateway_eui the eight after
 * them, and parse_push_data or tx_ack_error the JSON body; received frames are decoded from base64
 * one by one. On the way out, ack_for and pull_resp build the replies. Nothing here keeps state
 * between calls, so the functions can be called in any order.
 */
#include "lorawan/pf_protocol.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/number_text.h"
#include "core/utf8.h"

namespace tollamere::lorawan::pf {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of one base64 character, or -1 for anything else, '=' and white space included,
// which makes base64_decode throw.
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The range is tested before the cast, so 4294967296 gives no value instead of wrapping to 0.
// Negative numbers and floats, even 5.0, give none either.
std::optional<std::uint32_t> u32_integer(const core::Json& v) {
    if (v.is_number_unsigned()) {
        const auto x = v.get<std::uint64_t>();
        if (x <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(x);
    } else if (v.is_number_integer()) {
        const auto x = v.get<std::int64_t>();
        if (x >= 0 && x <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(x);
    }
    return std::nullopt;
}

// Problems are noted in the packet's bad text instead of thrown, so one broken element does not
// cost the others in the same datagram.
RxPacket read_rxpk(const core::Json& o) {
    RxPacket p;
    if (!o.is_object()) {
        p.bad = "rxpk element is not an object";
        return p;
    }
    if (auto it = o.find("modu"); it != o.end()) p.lora = it->is_string() && *it == "LORA";
    if (auto it = o.find("stat"); it != o.end()) {
        // Both 1 and 1.0 count as a good CRC; any other value, number or not, does not. Without
        // the member the default of RxPacket stands.
        p.crc_ok = it->is_number() && !it->is_number_float() && it->get<std::int64_t>() == 1;
        if (it->is_number_float()) p.crc_ok = it->get<double>() == 1.0;
    }
    // Such a packet goes back without radio values or payload and with no bad text: it is not
    // malformed, just not a LoRa frame with a good CRC.
    if (!p.lora || !p.crc_ok) return p;
    if (auto it = o.find("tmst"); it != o.end()) p.tmst = u32_integer(*it);
    if (auto it = o.find("freq"); it != o.end()) p.freq = finite_number(*it);
    if (auto it = o.find("rssi"); it != o.end()) p.rssi = finite_number(*it);
    // rssis_given tells a member that is present but not a usable number, such as null, from one
    // that is missing.
    if (auto it = o.find("rssis"); it != o.end()) {
        p.rssis_given = true;
        p.rssis = finite_number(*it);
    }
    if (auto it = o.find("lsnr"); it != o.end()) p.lsnr = finite_number(*it);
    if (auto it = o.find("datr"); it != o.end() && it->is_string())
        p.datr = printable(it->get_ref<const std::string&>(), 32);
    if (auto it = o.find("chan"); it != o.end() && it->is_number_integer())
        p.chan = it->get<std::int64_t>();
    auto d = o.find("data");
    if (d == o.end() || !d->is_string()) {
        p.bad = "packet without data";
        return p;
    }
    try {
        p.phy = base64_decode(d->get_ref<const std::string&>());
    } catch (const std::invalid_argument& e) {
        p.bad = e.what();
    }
    return p;
}

}  // namespace

// The limit counts characters, not bytes. Control characters and the line and paragraph separators
// are dropped without counting; an invalid sequence becomes one U+FFFD and does count.
std::string printable(std::string_view text, std::size_t max_chars) {
    std::string out;
    out.reserve(std::min(text.size(), max_chars * 2));
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size() && n < max_chars;) {
        const core::Utf8Char c = core::utf8_decode_at(text, i);
        const std::size_t len = c.len;
        if (!c.valid) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            ++n;
        } else if (c.cp >= 0x20 && c.cp != 0x7F && !(c.cp >= 0x80 && c.cp < 0xA0) &&
                   c.cp != 0x2028 && c.cp != 0x2029) {
            out.append(text.substr(i, len));
            ++n;
        }
        i += len;
    }
    return out;
}

// The token is read high byte first: 0x12 0x34 gives 0x1234. The version byte is handed on
// unchecked for the caller to judge.
std::optional<Header> read_header(ByteView d) {
    if (d.size() < 4) return std::nullopt;
    return Header{d[0], static_cast<std::uint16_t>(d[1] << 8 | d[2]), d[3]};
}

std::array<std::uint8_t, 4> ack_for(const Header& h, std::uint8_t ack_ident) {
    return {VERSION, static_cast<std::uint8_t>(h.token >> 8),
            static_cast<std::uint8_t>(h.token & 0xFF), ack_ident};
}

// A datagram shorter than 12 bytes gives fewer than 16 digits, or none, rather than reading past
// its end.
std::string gateway_eui(ByteView d) {
    std::string s;
    for (std::size_t i = 4; i < 12 && i < d.size(); ++i) {
        s += kHex[d[i] >> 4];
        s += kHex[d[i] & 15];
    }
    return s;
}

std::optional<double> finite_number(const core::Json& v) {
    if (!v.is_number()) return std::nullopt;
    const double x = v.get<double>();
    if (!std::isfinite(x)) return std::nullopt;
    return x;
}

// An empty body is a valid, empty result. A body that is not a JSON object throws
// std::invalid_argument, while an rxpk of the wrong type only sets bad, so a stat in the same body
// is still delivered.
PushData parse_push_data(std::string_view body) {
    PushData out;
    if (body.empty()) return out;
    core::Json j;
    try {
        j = core::parse_json(body);
    } catch (const core::JsonError& e) {
        throw std::invalid_argument(std::string("PUSH_DATA is not JSON: ") + e.what());
    }
    if (!j.is_object()) throw std::invalid_argument("PUSH_DATA is not a JSON object");
    if (auto it = j.find("stat"); it != j.end() && it->is_object()) out.stat = std::move(*it);
    if (auto it = j.find("rxpk"); it != j.end() && !it->is_null()) {
        if (!it->is_array()) {
            out.bad = "rxpk is not a list";
        } else {
            out.rxpk.reserve(it->size());
            for (const auto& o : *it) out.rxpk.push_back(read_rxpk(o));
        }
    }
    return out;
}

// Returns the error text as the gateway wrote it, made printable. An empty, unreadable or
// differently shaped body gives an empty string, the same as a reply that names no error.
std::string tx_ack_error(std::string_view body) {
    if (body.empty()) return {};
    try {
        const core::Json j = core::parse_json(body);
        if (!j.is_object()) return {};
        const auto a = j.find("txpk_ack");
        if (a == j.end() || !a->is_object()) return {};
        const auto e = a->find("error");
        if (e == a->end() || !e->is_string()) return {};
        return printable(e->get_ref<const std::string&>());
    } catch (const std::exception&) {
        return {};
    }
}

std::string base64_encode(ByteView data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += kB64[v & 63];
    }
    // One or two bytes left over are filled up with zero bits and '=': the single byte 0xFF
    // becomes 63 and 48, written "/w==".
    if (data.size() - i == 1) {
        const std::uint32_t v = data[i] << 16;
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += "==";
    } else if (data.size() - i == 2) {
        const std::uint32_t v = data[i] << 16 | data[i + 1] << 8;
        out += kB64[v >> 18];
        out += kB64[(v >> 12) & 63];
        out += kB64[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

Bytes base64_decode(std::string_view text) {
    // Some forwarders leave the padding off; the length then tells how many bytes remain.
    std::size_t n = text.size();
    std::size_t pad = 0;
    while (n > 0 && text[n - 1] == '=' && pad < 2) {
        --n;
        ++pad;
    }
    // Padding may be missing but not incomplete: "/w" and "/w==" pass, "/w=" does not. A third '='
    // is left in the text and fails as a character.
    if (pad && (n + pad) % 4 != 0) throw std::invalid_argument("invalid base64 padding");
    // A single character left over carries 6 bits, too few for a byte.
    if (n % 4 == 1) throw std::invalid_argument("invalid base64 length");
    Bytes out;
    out.reserve(n * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int v = b64_value(text[i]);
        if (v < 0) throw std::invalid_argument("invalid base64 character");
        // Old bits may run off the top of acc, since at most 12 are pending at a time. For "/w"
        // acc is 0xFF0 with 12 bits, which yields 0xFF; the 4 left at the end are ignored.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// The frame is sent at the gateway's own tmst counter, not at once. The size member counts the raw
// bytes, not the base64 text: 12 bytes give size 12 and 16 characters of data.
Bytes pull_resp(std::uint16_t token, const TxRequest& tx, ByteView phy) {
    std::string json = "{\"txpk\": {\"imme\": false, \"tmst\": " + std::to_string(tx.tmst) +
                       ", \"freq\": " + core::py_repr(tx.freq_mhz) +
                       ", \"rfch\": 0, \"powe\": " + std::to_string(tx.power_dbm) +
                       ", \"modu\": \"LORA\", \"datr\": \"" + printable(tx.datr, 32) +
                       "\", \"codr\": \"4/5\", \"ipol\": true, \"size\": " +
                       std::to_string(phy.size()) + ", \"data\": \"" + base64_encode(phy) +
                       "\", \"ncrc\": true}}";
    Bytes out;
    out.reserve(4 + json.size());
    out.push_back(VERSION);
    out.push_back(static_cast<std::uint8_t>(token >> 8));
    out.push_back(static_cast<std::uint8_t>(token & 0xFF));
    out.push_back(PULL_RESP);
    for (char c : json) out.push_back(static_cast<std::uint8_t>(c));
    return out;
}

}  // namespace tollamere::lorawan::pf
