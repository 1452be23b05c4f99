// The Verdimark ER node's 17-byte frame: engineering values, absent-value codes, cartridge tables,
// the validity of the rate, and frames that are short or longer than 17 bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "core/number_text.h"
#include "intake/decode_kd.h"
#include "intake_test_util.h"

namespace tollamere::intake {
namespace {

using tmtest::hex;
using tmtest::T;

struct NodeCase {
    std::string bytes;
    std::string
        expected;  // JSON map: every key given must match (all of them when "kind" is given)
};

TEST(DecodeNode, TableOfFrames) {
    const NodeCase cases[] = {
        {"01 01 02 25 00 00 04 D2 00 FA 08 66 08 B6 5A AA 03",
         R"({"kind": "corr_node", "version": 1, "metal_code": 1, "metal": "Copper 35 \u00b5m",
             "isa": 2, "isa_metal": "C", "life_used": 37, "loss_nm": 123.4, "a30": 250,
             "rate_nm": 14.71, "cart_c": 21.5, "temp_c": 22.3, "rh": 45.0, "battery_v": 3.4,
             "flags_raw": 3, "nflags": {"cartridge": true, "rate_valid": true,
             "fit_locked": false, "adc_fault": false, "sht_fault": false, "battery_low": false,
             "new_baseline": false, "boot": false}})"},
        {"01 09 00 FF FF FF FF FF 80 00 80 00 08 B6 FF A5 A0",
         R"({"kind": "corr_node", "version": 1, "metal_code": 9, "metal": "code 9", "isa": null,
             "isa_metal": null, "life_used": null, "loss_nm": null, "a30": null,
             "rate_nm": null, "cart_c": null, "temp_c": 22.3, "rh": null, "battery_v": 3.3,
             "flags_raw": 160, "nflags": {"cartridge": false, "rate_valid": false,
             "fit_locked": false, "adc_fault": false, "sht_fault": false, "battery_low": true,
             "new_baseline": false, "boot": true}})"},
        // Zinc: class byte 5 is out of range, no metal scale, film factor 1.0.
        {"01 04 05 10 00 00 00 64 00 78 08 66 08 B6 5A AA 03",
         R"({"isa": null, "isa_metal": null, "a30": 120, "rate_nm": 12.0})"},
        {"01 03 04 10 00 00 00 64 00 78 08 66 08 B6 5A AA 03",
         R"({"metal": "Silver 12.5 \u00b5m", "isa": 4, "isa_metal": "S", "rate_nm": 7.06})"},
        {"01 01 00 10 00 00 00 64 00 FA 08 66 08 B6 5A AA 01",
         R"({"isa": null, "a30": null, "rate_nm": null})"},
        {"01 00 02 10 00 00 00 64 00 FA 08 66 08 B6 5A AA 03",
         R"({"metal": "No cartridge", "isa_metal": null, "a30": 250, "rate_nm": null})"},
        {"01 0F 02 10 00 00 00 64 00 FA 08 66 08 B6 5A AA 03",
         R"({"metal": "Unknown cartridge", "a30": 250, "rate_nm": null})"},
        {"01 01 02 10 00 00 00 64 FF 38 08 66 08 B6 5A AA 03",
         R"({"a30": -200, "rate_nm": -11.76})"},
        // A valid-rate flag with the no-value reactivity: no rate.
        {"01 01 02 10 00 00 00 64 80 00 80 01 7F FF 5A 00 FF",
         R"({"a30": null, "rate_nm": null, "cart_c": -327.67, "temp_c": 327.67,
             "battery_v": 0.0, "flags_raw": 255, "loss_nm": 10.0})"},
        {"01 FF 02 10 00 00 00 64 00 FA 08 66 08 B6 5A AA 03 DE AD BE EF",
         R"({"metal_code": 255, "metal": "code 255", "isa_metal": null, "rate_nm": null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const core::Json got = decode_node(hex(c.bytes));
        const core::Json want = tmtest::J(c.expected);
        if (want.contains("kind")) {
            EXPECT_EQ(T(got), T(want));
        } else {
            for (const auto& [k, v] : want.items())
                EXPECT_EQ(T(got.at(k)), T(v)) << k;
        }
    }
}

TEST(DecodeNode, ShortFrameIsRefusedBeforeAnyRead) {
    for (std::size_t n = 0; n < 17; ++n)
        EXPECT_THROW(decode_node(std::vector<std::uint8_t>(n, 1)), std::invalid_argument) << n;
}

// The loss rate is the reactivity over ten film factors, rounded half-even to two places on the
// exact value (the decimal-text rounding): checked bit for bit for every reactivity up to 2000 in
// size and a spread over the rest of the range, for both film factors.
TEST(DecodeNode, RateRoundsLikeTheExactRounding) {
    std::size_t mismatches = 0;
    for (std::uint8_t code : {1, 4}) {  // film factor 1.7, 1.0
        const double film = code == 1 ? 1.7 : 1.0;
        for (int react = -32767; react <= 32767; react += std::abs(react) > 2000 ? 61 : 1) {
            std::vector<std::uint8_t> b = {1, code, 2, 10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 90, 150, 3};
            b[8] = static_cast<std::uint8_t>((react >> 8) & 0xFF);
            b[9] = static_cast<std::uint8_t>(react & 0xFF);
            b.push_back(0x03);  // cartridge in, rate valid
            const double got = decode_node(b).at("rate_nm").get<double>();
            const double want = core::round_half_even(react / (10.0 * film), 2);
            if (std::memcmp(&got, &want, sizeof got) != 0 && ++mismatches < 5)
                ADD_FAILURE() << "reactivity " << react << " film " << film << ": " << got
                              << " instead of " << want;
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace tollamere::intake
