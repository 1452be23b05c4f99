// What the network server's files share: small byte and text helpers used by more than one
// stage (datagrams, joins, data uplinks, downlinks, status). Only the lorawan component's own
// sources include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "lorawan/aes.h"

namespace tollamere::lorawan::detail {

// The text with ASCII letters in upper case (EUIs and DevAddrs are compared this way).
std::string upper(std::string_view s);
// n bytes from the operating system's random source; throws std::system_error when it fails.
void os_random(void* out, std::size_t n);
// The exception's class name without its namespaces ("invalid_argument").
std::string type_name(const std::exception& e);

inline std::uint32_t le32(ByteView p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline void put_le32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace tollamere::lorawan::detail
