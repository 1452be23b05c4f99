// Test-only helpers: hex text for tables and OpenSSL's AES-128-ECB and CMAC as oracles for our
// own cipher code. Nothing under src/ may use OpenSSL's cryptography.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tmtest {

using Bytes = std::vector<std::uint8_t>;

// Whitespace is skipped, so tables can group digits freely. `hi` holds the first digit of a pair,
// or -1 while none is waiting: "2B" sets it to 2, then reads 11 and stores 2 * 16 + 11 = 43.
inline Bytes hex(std::string_view text) {
    Bytes out;
    int hi = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

// Takes arrays, spans and vectors alike, so results of different types can be compared as text.
// The digits are lower case: expected text must be too, or go through `hex` and back first.
template <class Range>
std::string to_hex(const Range& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

inline Bytes random_bytes(std::size_t n) {
    Bytes b(n);
    if (n) {
        // EXPECT, because ASSERT returns without a value and so cannot stand in a function that
        // returns one.
        EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
    }
    return b;
}

// One 16-byte block through OpenSSL's AES-128-ECB, without padding.
inline Bytes ossl_aes(std::span<const std::uint8_t> key, std::span<const std::uint8_t> block,
                      bool encrypt) {
    Bytes out(32);
    int len = 0, fin = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(
        EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0),
        1);
    // With padding on, encrypting would add a second block and decrypting would look for padding
    // that is not there. Without it, the final call adds nothing and the result is 16 bytes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &len, block.data(), 16), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + len, &fin), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(len + fin));
    return out;
}

inline Bytes ossl_cmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char cipher[] = "AES-128-CBC";
    // CMAC needs its block cipher named before it can start; the size 0 makes OpenSSL measure the
    // text itself.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("cipher", cipher, 0),
                           OSSL_PARAM_construct_end()};
    Bytes out(16);
    std::size_t len = 0;
    EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
    EXPECT_EQ(EVP_MAC_update(ctx, msg.data(), msg.size()), 1);
    EXPECT_EQ(EVP_MAC_final(ctx, out.data(), &len, out.size()), 1);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    out.resize(len);
    return out;
}

}  // namespace tmtest
