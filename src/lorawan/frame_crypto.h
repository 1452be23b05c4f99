// LoRaWAN 1.0.x frame security on top of our AES-128: AES-CMAC (RFC 4493), the message integrity
// code of data frames, the FRMPayload counter-mode cipher and the parsing of keys kept as
// hexadecimal text. Used by the built-in network server: join handling (CMAC of join request and
// join accept), uplink handling (MIC check, then payload decryption) and downlink building
// (payload encryption, then MIC).
//
// Every function is a pure transform of its arguments. Range errors (short key, counter or
// address beyond 32 bits, message or payload too long for its length or counter byte) throw
// std::out_of_range before any block is enciphered; nothing is truncated or wrapped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "lorawan/aes.h"

namespace tollamere::lorawan {

using Mic = std::array<std::uint8_t, 4>;

// Largest frame (MHDR to the end of FRMPayload) whose length fits the length byte of B0.
inline constexpr std::size_t kMaxMicMessage = 255;
// Largest FRMPayload whose blocks fit the one-byte counter of the A_i blocks.
inline constexpr std::size_t kMaxPayload = 255 * 16;

// The block shifted left by one bit (read as a big-endian 128-bit number) and the bit shifted
// out of its top (0 or 1). Branch-free: the CMAC subkeys are secret.
std::pair<Block, int> _sh1(const Block& b);

struct CmacSubkeys {
    Block k1;
    Block k2;
};

// K1 and K2 of RFC 4493 for `key`, derived from L = AES(key, 0^128).
CmacSubkeys cmac_subkeys(ByteView key);

// The full 16-byte AES-CMAC tag of `msg` (any length, empty included) under `key`.
Block cmac(ByteView key, ByteView msg);

// The MIC of a data frame: the first 4 bytes of the CMAC of B0 followed by `msg` (MHDR to the
// end of FRMPayload, at most 255 bytes) under the NwkSKey. `devaddr` and `fcnt` (the full 32-bit
// frame counter, never the 16-bit header field) must fit in 32 bits.
Mic mic_data(ByteView nwk, std::uint64_t devaddr, std::uint64_t fcnt, bool up, ByteView msg);

// The FRMPayload cipher: XOR with AES(key, A_i), i = 1 .. blocks. The same call enciphers and
// deciphers. `data` may hold at most 255 blocks; an empty `data` gives an empty result.
Bytes crypt_payload(ByteView key, std::uint64_t devaddr, std::uint64_t fcnt, bool up,
                    ByteView data);

// Compares a computed MIC with the one a frame carries without stopping at the first difference,
// so the time taken does not tell a forger how many leading bytes were right.
bool mic_equal(ByteView a, ByteView b);

// Key text to key bytes: pairs of hex digits (either case), ASCII white space allowed before,
// between and after pairs but not inside one. No value or empty text gives no value. Any number
// of pairs is accepted (AES rejects a key that is not 16 bytes at its use). Throws
// std::invalid_argument for any other character, white space inside a pair or an odd number of
// digits; the message never quotes the text, which is a secret.
std::optional<Bytes> hexkey(std::optional<std::string_view> s);

}  // namespace tollamere::lorawan
