#include "lorawan/frame_crypto.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tollamere::lorawan {

namespace {

constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;

void require_32bit(std::uint64_t v, const char* what) {
    if (v > kMax32)
        throw std::out_of_range(std::string("LoRaWAN ") + what + " " + std::to_string(v) +
                                " does not fit in 32 bits");
}

// The common head of B0 and A_i: tag byte, four zero bytes, direction, DevAddr and the full
// frame counter little-endian, a zero byte; byte 15 is left to the caller.
void frame_block(std::uint8_t* b, std::uint8_t tag, std::uint64_t devaddr, std::uint64_t fcnt,
                 bool up) {
    b[0] = tag;
    b[1] = b[2] = b[3] = b[4] = 0;
    b[5] = up ? 0x00 : 0x01;
    for (int i = 0; i < 4; ++i) {
        b[6 + i] = static_cast<std::uint8_t>(devaddr >> (8 * i));
        b[10 + i] = static_cast<std::uint8_t>(fcnt >> (8 * i));
    }
    b[14] = 0;
    b[15] = 0;
}

// Rb of RFC 4493 folded into the last byte when the shift carried out a 1, without a branch.
Block subkey_step(const Block& in) {
    auto [k, carry] = _sh1(in);
    k[15] ^= static_cast<std::uint8_t>(0x87 & -carry);
    return k;
}

// L = E(key, 0^128) comes with the cached round keys, so subkeys cost only the two shifts.
CmacSubkeys subkeys_of(const CachedKey& ck) {
    CmacSubkeys sk{subkey_step(ck.zero_cipher), {}};
    sk.k2 = subkey_step(sk.k1);
    return sk;
}

Block cmac_rk(const CachedKey& ck, ByteView msg) {
    CmacSubkeys sk = subkeys_of(ck);
    const std::size_t n = std::max<std::size_t>(1, (msg.size() + 15) / 16);
    ByteView last = msg.subspan(16 * (n - 1));
    Block m_last{};
    if (last.size() == 16) {
        for (int j = 0; j < 16; ++j)
            m_last[j] = last[j] ^ sk.k1[j];
    } else {
        if (!last.empty()) std::memcpy(m_last.data(), last.data(), last.size());
        m_last[last.size()] = 0x80;
        for (int j = 0; j < 16; ++j)
            m_last[j] ^= sk.k2[j];
    }
    Block tag{};
    encrypt_chain(ck, tag.data(), msg.data(), n - 1);
    encrypt_chain(ck, tag.data(), m_last.data(), 1);
    secure_wipe(&sk, sizeof sk);
    secure_wipe(m_last.data(), m_last.size());
    return tag;
}

// Digit value, or -1, computed without branching on the character (key text is secret):
// the masks are all ones exactly when c is in '0'..'9', or in 'A'..'F' after folding case.
int hex_digit(unsigned char ch) {
    unsigned c = ch;
    unsigned num = c ^ 48u;
    unsigned num_ok = (num - 10u) >> 8;  // 0xFF.. when num < 10
    unsigned alpha = (c & ~32u) - 55u;
    unsigned alpha_ok = ((alpha - 10u) ^ (alpha - 16u)) >> 8;  // 0xFF.. when 10 <= alpha < 16
    unsigned ok = (num_ok | alpha_ok) & 1u;
    unsigned value = ((num_ok & num) | (alpha_ok & alpha)) & 0xFu;
    return static_cast<int>(value | (0u - (ok ^ 1u)));  // all ones, i.e. -1, when not a digit
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::pair<Block, int> _sh1(const Block& b) {
    // As two big-endian 64-bit halves: the compiler makes each load and store one byte swap.
    std::uint64_t hi = 0, lo = 0;
    for (int i = 0; i < 8; ++i) {
        hi = hi << 8 | b[i];
        lo = lo << 8 | b[8 + i];
    }
    const int carry = static_cast<int>(hi >> 63);
    hi = hi << 1 | lo >> 63;
    lo <<= 1;
    Block out;
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<std::uint8_t>(hi >> (56 - 8 * i));
        out[8 + i] = static_cast<std::uint8_t>(lo >> (56 - 8 * i));
    }
    return {out, carry};
}

CmacSubkeys cmac_subkeys(ByteView key) {
    require_key_16(key);
    return round_key_cache().with_entry(key, [](const CachedKey& ck) { return subkeys_of(ck); });
}

Block cmac(ByteView key, ByteView msg) {
    require_key_16(key);
    return round_key_cache().with_entry(key, [&](const CachedKey& ck) { return cmac_rk(ck, msg); });
}

Mic mic_data(ByteView nwk, std::uint64_t devaddr, std::uint64_t fcnt, bool up, ByteView msg) {
    require_key_16(nwk);
    require_32bit(devaddr, "DevAddr");
    require_32bit(fcnt, "frame counter");
    if (msg.size() > kMaxMicMessage)
        throw std::out_of_range("LoRaWAN frame of " + std::to_string(msg.size()) +
                                " bytes is longer than the 255 a MIC can cover");
    std::uint8_t buf[16 + kMaxMicMessage];
    frame_block(buf, 0x49, devaddr, fcnt, up);
    buf[15] = static_cast<std::uint8_t>(msg.size());
    if (!msg.empty()) std::memcpy(buf + 16, msg.data(), msg.size());
    const ByteView input(buf, 16 + msg.size());
    const Block tag =
        round_key_cache().with_entry(nwk, [&](const CachedKey& ck) { return cmac_rk(ck, input); });
    return {tag[0], tag[1], tag[2], tag[3]};
}

Bytes crypt_payload(ByteView key, std::uint64_t devaddr, std::uint64_t fcnt, bool up,
                    ByteView data) {
    require_key_16(key);
    require_32bit(devaddr, "DevAddr");
    require_32bit(fcnt, "frame counter");
    if (data.size() > kMaxPayload)
        throw std::out_of_range("LoRaWAN payload of " + std::to_string(data.size()) +
                                " bytes needs more than 255 cipher blocks");
    Bytes out(data.begin(), data.end());
    if (data.empty()) return out;
    // The A_i blocks are independent, so they are enciphered a group at a time.
    constexpr std::size_t kGroup = 16;
    const std::size_t blocks = (data.size() + 15) / 16;
    std::uint8_t a[16 * kGroup], s[16 * kGroup];
    for (std::size_t i = 0; i < std::min(kGroup, blocks); ++i)
        frame_block(a + 16 * i, 0x01, devaddr, fcnt, up);
    round_key_cache().with_entry(key, [&](const CachedKey& ck) {
        for (std::size_t first = 0; first < blocks; first += kGroup) {
            const std::size_t n = std::min(kGroup, blocks - first);
            for (std::size_t i = 0; i < n; ++i)
                a[16 * i + 15] = static_cast<std::uint8_t>(first + i + 1);
            encrypt_blocks(ck, a, s, n);
            const std::size_t len = std::min(16 * n, data.size() - 16 * first);
            for (std::size_t j = 0; j < len; ++j)
                out[16 * first + j] ^= s[j];
        }
    });
    secure_wipe(s, 16 * std::min(kGroup, blocks));
    return out;
}

bool mic_equal(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= a[i] ^ b[i];
    return diff == 0;
}

std::optional<Bytes> hexkey(std::optional<std::string_view> s) {
    if (!s || s->empty()) return std::nullopt;
    const std::string_view text = *s;
    Bytes out;
    out.reserve(text.size() / 2);  // no reallocation, so no stray copy of key bytes
    std::size_t i = 0;
    while (i < text.size()) {
        if (is_ascii_space(text[i])) {
            ++i;
            continue;
        }
        const int hi = hex_digit(static_cast<unsigned char>(text[i]));
        if (hi < 0)
            throw std::invalid_argument("key text has a character that is not a hex digit at " +
                                        std::to_string(i));
        if (i + 1 >= text.size())
            throw std::invalid_argument("key text has an odd number of hex digits");
        const int lo = hex_digit(static_cast<unsigned char>(text[i + 1]));
        if (lo < 0) {
            throw std::invalid_argument(
                is_ascii_space(text[i + 1])
                    ? "key text has white space inside a digit pair at " + std::to_string(i + 1)
                    : "key text has a character that is not a hex digit at " +
                          std::to_string(i + 1));
        }
        out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
        i += 2;
    }
    return out;
}

}  // namespace tollamere::lorawan
