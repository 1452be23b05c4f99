// libFuzzer target: any bytes as an MQTT message body, through the road the MQTT client really
// takes (parse_uplink_text: the fast read-only parse, falling back to the full parser). It may
// refuse a message with an exception but must never crash or read out of bounds, and whenever
// both roads take a body they must give the same reading as the full parser's road.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "intake/uplink.h"

namespace {

using tollamere::intake::Uplink;

std::optional<Uplink> fast_road(std::string_view body) {
    try {
        return tollamere::intake::parse_uplink_text(body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Uplink> full_road(std::string_view body) {
    try {
        return tollamere::intake::parse_uplink(tollamere::core::parse_json(body));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Reception values compare by number (an integer 0 and a real -0.0 are the same reading).
bool same_value(const tollamere::registry::Value& a, const tollamere::registry::Value& b) {
    if (a.is_null() || b.is_null()) return a.is_null() == b.is_null();
    return a.number() == b.number();
}

// Fields compare by their text: a NaN value equals itself there, as it must here.
std::string text(const tollamere::core::Json& v) {
    try {
        return tollamere::core::dump_api(v);
    } catch (const std::exception&) {
        return v.dump();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto fast = fast_road(body);
    if (!fast) return 0;
    if (fast->name.empty() || !fast->fields.is_object()) std::abort();
    const auto full = full_road(body);
    if (!full) return 0;  // the full parser is stricter in a few places (nesting, BOM)
    if (fast->name != full->name || fast->port != full->port || fast->fcnt != full->fcnt ||
        text(fast->fields) != text(full->fields) || !same_value(fast->rssi, full->rssi) ||
        !same_value(fast->snr, full->snr))
        std::abort();
    return 0;
}
