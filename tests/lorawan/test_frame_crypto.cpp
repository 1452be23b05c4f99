/*
 * Checks the CMAC, the frame MIC, the payload cipher and the key text parser against published
 * examples and against OpenSSL. The expected MICs and keystreams are built from blocks laid out
 * here by hand and run through OpenSSL, so a mistake in the tested code cannot also slip into the
 * expected value. Random keys and messages widen the fixed tables, and further cases pin down
 * which arguments are refused and with which exception.
 */
#include "lorawan/frame_crypto.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "oracle.h"

namespace lw = tollamere::lorawan;
using tmtest::Bytes;
using tmtest::hex;
using tmtest::to_hex;

namespace {

// The B0 / A_i layout written out independently of the code: tag, 4 zeros, direction,
// DevAddr and FCnt little-endian, 0, last byte.
Bytes lorawan_block(std::uint8_t tag, bool up, std::uint32_t devaddr, std::uint32_t fcnt,
                    std::uint8_t last) {
    // The direction byte is 0 for uplinks and 1 for downlinks, so the two never share a block.
    Bytes b = {tag, 0, 0, 0, 0, static_cast<std::uint8_t>(up ? 0 : 1)};
    // Low byte first: 0x26011BDA goes in as DA 1B 01 26.
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(devaddr >> (8 * i)));
    // All 32 bits of the counter go in: 0x10000 becomes 00 00 01 00, which differs from counter 0.
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(fcnt >> (8 * i)));
    b.push_back(0);
    // The last byte is the message length in a MIC block (tag 0x49) and the block number, from 1,
    // in a cipher block (tag 0x01). It brings the total to 16 bytes.
    b.push_back(last);
    return b;
}

const Bytes kRfcKey = hex("2b7e151628aed2a6abf7158809cf4f3c");

// The two subkeys cover both branches of the derivation. The enciphered zero block starts with 7d,
// top bit clear, so k1 is that block shifted left once (6f becomes de at the end). k1 starts with
// fb, top bit set, so k2 is the shift with 0x87 mixed into its last byte: de becomes bc, and bc ^
// 87 = 3b.
TEST(Cmac, Rfc4493Subkeys) {
    const lw::Block zero{};
    EXPECT_EQ(to_hex(lw::aes_encrypt(kRfcKey, zero)), "7df76b0c1ab899b33e42f047b91b546f");
    const lw::CmacSubkeys sk = lw::cmac_subkeys(kRfcKey);
    EXPECT_EQ(to_hex(sk.k1), "fbeed618357133667c85e08f7236a8de");
    EXPECT_EQ(to_hex(sk.k2), "f7ddac306ae266ccf90bc11ee46d513b");
}

TEST(Cmac, Rfc4493Examples) {
    const Bytes msg64 =
        hex("6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
            "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");
    struct Case {
        std::size_t len;
        const char* tag;
    };
    // Length 0 is a block of padding alone, 16 and 64 end on a full block and use k1, and 40
    // leaves 8 bytes over, which are padded and use k2.
    for (Case c :
         {Case{0, "bb1d6929e95937287fa37d129b756746"}, Case{16, "070a16b46b4d4144f79bdd9dd04a287c"},
          Case{40, "dfa66747de9ae63030ca32611497c827"},
          Case{64, "51f0bebf7e3b9d92fc49741779363cfe"}})
        EXPECT_EQ(to_hex(lw::cmac(kRfcKey, lw::ByteView(msg64).first(c.len))), c.tag) << c.len;
}

TEST(Cmac, RandomKeysAndLengthsMatchOpenSsl) {
    // Every length from empty to past four blocks covers both padding paths and the chaining.
    for (int round = 0; round < 5; ++round) {
        // Of these lengths 16, 32, 48, 64 and 80 end on a full block; 0 and the rest need padding.
        for (std::size_t len = 0; len <= 80; ++len) {
            const auto key = tmtest::random_bytes(16);
            const auto msg = tmtest::random_bytes(len);
            ASSERT_EQ(to_hex(lw::cmac(key, msg)), to_hex(tmtest::ossl_cmac(key, msg)))
                << "len " << len;
        }
    }
}

// The second call has a full 16-byte message, so it is the empty key that is refused.
TEST(Cmac, ShortKeyIsRefused) {
    EXPECT_THROW(lw::cmac(tmtest::random_bytes(15), Bytes{}), std::out_of_range);
    EXPECT_THROW(lw::cmac(Bytes{}, tmtest::random_bytes(16)), std::out_of_range);
}

TEST(Sh1, ShiftsOneBitAndReportsTheCarry) {
    struct Case {
        const char* in;
        const char* out;
        int carry;
    };
    // The rows cover a bit that leaves the block (carry 1) and bits that cross from one byte into
    // the next: a final ff becomes 01 fe, and 7f 80 at the front becomes ff 00 with no carry.
    for (Case c :
         {Case{"80000000000000000000000000000000", "00000000000000000000000000000000", 1},
          Case{"ff000000000000000000000000000001", "fe000000000000000000000000000002", 1},
          Case{"7f8000000000000000000000000000ff", "ff0000000000000000000000000001fe", 0},
          Case{"00000000000000000000000000000080", "00000000000000000000000000000100", 0}}) {
        lw::Block b;
        const Bytes in = hex(c.in);
        std::copy_n(in.begin(), 16, b.begin());
        const auto [out, carry] = lw::_sh1(b);
        EXPECT_EQ(to_hex(out), c.out) << c.in;
        EXPECT_EQ(carry, c.carry) << c.in;
    }
}

TEST(MicData, MatchesCmacOverB0AndFrame) {
    struct Case {
        bool up;
        std::uint32_t devaddr;
        std::uint32_t fcnt;
        std::size_t len;
    };
    // The rows include a counter above 16 bits, the largest address and counter, an empty message,
    // and 255 bytes, the longest length that fits the last byte of B0.
    for (Case c : {Case{true, 0x01020304, 0, 0}, Case{false, 0x01020304, 1, 12},
                   Case{true, 0x26011BDA, 0x10000, 64}, Case{false, 0xFFFFFFFF, 0xFFFFFFFF, 255},
                   Case{true, 0, 0x12345678, 33}}) {
        const auto key = tmtest::random_bytes(16);
        const auto msg = tmtest::random_bytes(c.len);
        Bytes b0 = lorawan_block(0x49, c.up, c.devaddr, c.fcnt, static_cast<std::uint8_t>(c.len));
        Bytes input = b0;
        input.insert(input.end(), msg.begin(), msg.end());
        const Bytes tag = tmtest::ossl_cmac(key, input);
        // The MIC is the first 4 bytes of the 16-byte tag, in the order CMAC gives them.
        EXPECT_EQ(to_hex(lw::mic_data(key, c.devaddr, c.fcnt, c.up, msg)),
                  to_hex(Bytes(tag.begin(), tag.begin() + 4)))
            << "up " << c.up << " len " << c.len;
    }
}

TEST(MicData, UsesTheFullCounterAndTheDirection) {
    const auto key = tmtest::random_bytes(16);
    const auto msg = tmtest::random_bytes(20);
    const auto base = lw::mic_data(key, 0x260B1234, 0, true, msg);
    // 0 and 0x10000 share their low 16 bits, the only part of the counter a frame carries. A MIC
    // over those bits alone would be equal here and could not tell the two counters apart.
    EXPECT_NE(base, lw::mic_data(key, 0x260B1234, 0x10000, true, msg));
    EXPECT_NE(base, lw::mic_data(key, 0x260B1234, 0, false, msg));
}

TEST(FrameCrypto, OutOfRangeArgumentsAreRefused) {
    const auto key = tmtest::random_bytes(16);
    const auto msg = tmtest::random_bytes(10);
    // One past the 32-bit range. Cut down to 32 bits it would turn into 0 and pass as a valid
    // address or counter, so the check has to see the wide value.
    const std::uint64_t two32 = std::uint64_t{1} << 32;
    EXPECT_THROW(lw::mic_data(key, 1, two32, true, msg), std::out_of_range);
    EXPECT_THROW(lw::mic_data(key, two32, 1, true, msg), std::out_of_range);
    EXPECT_THROW(lw::mic_data(key, 1, static_cast<std::uint64_t>(-1), true, msg),
                 std::out_of_range);
    // A length of 256 does not fit the single length byte of B0.
    EXPECT_THROW(lw::mic_data(key, 1, 1, true, tmtest::random_bytes(256)), std::out_of_range);
    EXPECT_THROW(lw::mic_data(tmtest::random_bytes(15), 1, 1, true, msg), std::out_of_range);
    EXPECT_THROW(lw::crypt_payload(key, 1, two32, true, msg), std::out_of_range);
    EXPECT_THROW(lw::crypt_payload(key, two32, 1, true, msg), std::out_of_range);
    EXPECT_THROW(lw::crypt_payload(tmtest::random_bytes(8), 1, 1, true, msg), std::out_of_range);
    EXPECT_THROW(lw::crypt_payload(key, 1, 1, true, tmtest::random_bytes(lw::kMaxPayload + 1)),
                 std::out_of_range);
    // The largest values that fit are fine.
    EXPECT_NO_THROW(lw::mic_data(key, two32 - 1, two32 - 1, false, tmtest::random_bytes(255)));
    EXPECT_EQ(lw::crypt_payload(key, 1, 1, true, tmtest::random_bytes(lw::kMaxPayload)).size(),
              lw::kMaxPayload);
}

TEST(CryptPayload, IsCounterModeOverAiBlocks) {
    // Blocks are enciphered side by side in groups: lengths around 2, 4 and 16 blocks and the
    // longest payload check every way a group can be split.
    for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 33u, 51u, 64u, 65u, 242u, 256u, 257u, 4080u}) {
        for (bool up : {true, false}) {
            const auto key = tmtest::random_bytes(16);
            const auto plain = tmtest::random_bytes(len);
            const std::uint32_t devaddr = 0x26011BDA, fcnt = 0x00012345;
            Bytes expected = plain;
            for (std::size_t i = 0; 16 * i < len; ++i) {
                // Numbering starts at 1, so the first 16 bytes are mixed with the enciphered block
                // A_1.
                const Bytes s = tmtest::ossl_aes(
                    key, lorawan_block(0x01, up, devaddr, fcnt, static_cast<std::uint8_t>(i + 1)),
                    true);
                // The last keystream block is cut to the payload: of 17 bytes, the second block
                // covers only one, and the output keeps the input's length.
                for (std::size_t j = 0; j < 16 && 16 * i + j < len; ++j)
                    expected[16 * i + j] ^= s[j];
            }
            const Bytes enc = lw::crypt_payload(key, devaddr, fcnt, up, plain);
            EXPECT_EQ(to_hex(enc), to_hex(expected)) << "len " << len << " up " << up;
            // XOR with the same keystream undoes itself, so the same call with the same direction
            // deciphers.
            EXPECT_EQ(to_hex(lw::crypt_payload(key, devaddr, fcnt, up, enc)), to_hex(plain));
        }
    }
}

TEST(CryptPayload, DirectionsHaveDifferentKeystreams) {
    const auto key = tmtest::random_bytes(16);
    // Enciphering zeros yields the bare keystream, so this compares the keystreams themselves.
    const Bytes zeros(32, 0);
    EXPECT_NE(lw::crypt_payload(key, 7, 9, true, zeros),
              lw::crypt_payload(key, 7, 9, false, zeros));
}

// The unequal cases differ in the lowest bit of the last byte, in the top bit of the first byte,
// and in length alone, where a matching prefix is not enough.
TEST(MicEqual, ComparesWholeValues) {
    const Bytes a = hex("01020304");
    EXPECT_TRUE(lw::mic_equal(a, hex("01020304")));
    EXPECT_FALSE(lw::mic_equal(a, hex("01020305")));
    EXPECT_FALSE(lw::mic_equal(a, hex("81020304")));
    EXPECT_FALSE(lw::mic_equal(a, hex("010203")));
}

TEST(Hexkey, ParsesKeyText) {
    struct Case {
        const char* text;
        const char* bytes;
    };
    // Either case is accepted, even mixed, and whitespace may stand around and between pairs of
    // digits. Text of blanks alone is a key that is present but has no bytes.
    for (Case c : {Case{"000102030405060708090A0B0C0D0E0F", "000102030405060708090a0b0c0d0e0f"},
                   Case{"2b7e151628aed2a6abf7158809cf4f3c", "2b7e151628aed2a6abf7158809cf4f3c"},
                   Case{"Ab cD", "abcd"}, Case{" \t\n\v\f\r0f\r\n", "0f"}, Case{"   ", ""},
                   Case{"fF", "ff"}}) {
        const auto key = lw::hexkey(std::string_view(c.text));
        ASSERT_TRUE(key.has_value()) << c.text;
        EXPECT_EQ(to_hex(*key), c.bytes) << c.text;
    }
    // No text and empty text both mean no key at all, unlike the blanks above.
    EXPECT_FALSE(lw::hexkey(std::nullopt).has_value());
    EXPECT_FALSE(lw::hexkey(std::string_view("")).has_value());
}

TEST(Hexkey, RefusesMalformedText) {
    // "0 f" fails because the space splits a pair; "abc" and "a" leave a digit without a partner.
    for (const char* text : {"0g", "g0", "0 f", "abc", "a", "00:11", "0x10", "\xff\xfe", "zz"})
        EXPECT_THROW(lw::hexkey(std::string_view(text)), std::invalid_argument) << text;
    // The text is a secret: the error says where, never what.
    try {
        // Only the last character is wrong, so a message that quoted the text would show the
        // "2b7e" searched for below.
        lw::hexkey(std::string_view("2b7e151628aed2a6abf7158809cf4f3g"));
        // Without this line, a parser that accepted the text would let the test pass, since the
        // check sits in the handler.
        ADD_FAILURE() << "accepted a key with a 'g'";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).find("2b7e"), std::string::npos) << e.what();
    }
}

TEST(Hexkey, EveryByteValueRoundTrips) {
    // All 256 byte values, in both cases, through the branch-free digit decoder.
    std::string upper, lower;
    for (int b = 0; b < 256; ++b) {
        char buf[3];
        // Two digits and the terminator fill the three bytes of `buf` exactly.
        std::snprintf(buf, sizeof buf, "%02X", b);
        upper += buf;
        std::snprintf(buf, sizeof buf, "%02x", b);
        lower += buf;
    }
    for (const std::string& text : {upper, lower}) {
        const auto bytes = lw::hexkey(std::string_view(text));
        // Stops here if there is no key, as the next lines dereference it.
        ASSERT_TRUE(bytes.has_value());
        ASSERT_EQ(bytes->size(), 256u);
        for (int b = 0; b < 256; ++b)
            EXPECT_EQ((*bytes)[b], b);
    }
    // And no other character passes as a digit.
    for (int c = 0; c < 256; ++c) {
        // Hex digits are valid, and whitespace has its own rules, covered above.
        if (std::isxdigit(c) || std::isspace(c)) continue;
        // The character is put in second place after a valid digit. As the text is a std::string,
        // its length survives even for character 0, which is therefore tested like the others.
        const std::string text = std::string("0") + static_cast<char>(c);
        EXPECT_THROW(lw::hexkey(std::string_view(text)), std::invalid_argument) << c;
    }
}

}  // namespace
