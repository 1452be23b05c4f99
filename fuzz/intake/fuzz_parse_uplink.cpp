// libFuzzer target: any bytes as an MQTT message body. parse_uplink may refuse a message with an
// exception (the client logs and skips it) but must never crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "core/json_text.h"
#include "intake/uplink.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        auto msg = tollamere::core::parse_json(
            std::string_view(reinterpret_cast<const char*>(data), size));
        auto u = tollamere::intake::parse_uplink(msg);
        if (u.name.empty() || !u.fields.is_object()) __builtin_trap();
    } catch (const std::exception&) {
    }
    return 0;
}
