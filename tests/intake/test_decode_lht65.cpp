// The raw temperature/humidity layout and the two helpers every temperature path shares: pick
// (first usable number among alternative field names) and c2f (Python's round on the exact
// double, checked against python3 itself).
#include <gtest/gtest.h>

#include <fstream>

#include "core/number_text.h"
#include "intake/decode_lht65.h"
#include "intake/normalize.h"
#include "intake_test_util.h"
#include "test_util.h"

namespace tollamere::intake {
namespace {

using tmtest::hex;
using tmtest::J;
using tmtest::T;
using tmtest::TJ;

// 0xCBE0 counts without its top two bits, so 0x0BE0 is 3040, or 3.04 V. Then 0x09C4 is 25.00 °C,
// 0x023F is 57.5 % and, because the next byte is 01, 0xFF38 is -2.00 °C from the second sensor.
const std::string FRAME = "CB E0 09 C4 02 3F 01 FF 38";

TEST(DecodeLht65, TableOfFrames) {
    // The seventh byte decides whether TempC_DS appears: 0x01 and 0x81 give it, 0x00 and 0x02 do
    // not. Seven bytes are enough for the other fields, and an eighth alone is half a value, so it
    // adds nothing. Extreme values such as 327.67 pass through here; rejecting them is left to
    // pick.
    const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
        {hex(FRAME), R"({"BatV": 3.04, "TempC_SHT": 25.0, "Hum_SHT": 57.5, "TempC_DS": -2.0})"},
        {hex("CB E0 09 C4 02 3F 81 FF 38"),
         R"({"BatV": 3.04, "TempC_SHT": 25.0, "Hum_SHT": 57.5, "TempC_DS": -2.0})"},
        {hex("CB E0 09 C4 02 3F 02 FF 38"),
         R"({"BatV": 3.04, "TempC_SHT": 25.0, "Hum_SHT": 57.5})"},
        {hex("CB E0 09 C4 02 3F 00 FF 38"),
         R"({"BatV": 3.04, "TempC_SHT": 25.0, "Hum_SHT": 57.5})"},
        {hex("CB E0 09 C4 02 3F 01"), R"({"BatV": 3.04, "TempC_SHT": 25.0, "Hum_SHT": 57.5})"},
        {hex("CB E0 09 C4 02 3F 01 FF"), R"({"BatV": 3.04, "TempC_SHT": 25.0, "Hum_SHT": 57.5})"},
        {hex("CB E0 09 C4 02 3F"), "{}"},
        {{}, "{}"},
        {hex("0B B8 80 00 00 00 01 7F FF"),
         R"({"BatV": 3.0, "TempC_SHT": -327.68, "Hum_SHT": 0.0, "TempC_DS": 327.67})"},
        {tmtest::cat(hex(FRAME), std::vector<std::uint8_t>(100, 0x55)),
         R"({"BatV": 3.04, "TempC_SHT": 25.0, "Hum_SHT": 57.5, "TempC_DS": -2.0})"},
    };
    for (const auto& [bytes, want] : cases)
        EXPECT_EQ(T(decode_lht65_raw(bytes)), TJ(want)) << bytes.size() << " bytes";
    // Below seven bytes the result is an empty object, even when the battery and temperature bytes
    // are present.
    for (std::size_t n = 0; n < 7; ++n)
        EXPECT_TRUE(decode_lht65_raw(std::vector<std::uint8_t>(n, 0xFF)).empty()) << n;
}

TEST(Pick, TableOfFields) {
    // The order is the priority: TempC_DS is consulted only when TempC_SHT is unusable.
    constexpr std::array<std::string_view, 2> SHT_DS = {"TempC_SHT", "TempC_DS"};
    struct Case {
        std::string fields;
        std::span<const std::string_view> keys;
        std::optional<double> want;
    };
    // Temperatures must lie strictly above -60, so -60 fails and -59.99 passes. That range is not
    // applied to other fields: a battery of 1200 and a humidity of 101 are accepted, while 327.67
    // is rejected for the battery too. Zero is a usable value, numeric text counts, and booleans,
    // NaN and infinities do not.
    const Case cases[] = {
        {R"({"TempC_SHT": 450.0, "TempC_DS": 21.5})", SHT_DS, 21.5},
        {R"({"TempC_SHT": 327.67, "TempC_DS": 20.0})", SHT_DS, 20.0},
        {R"({"TempC_SHT": -60, "TempC_DS": 400})", SHT_DS, std::nullopt},
        {R"({"TempC_SHT": -59.99})", SHT_DS, -59.99},
        {R"({"TempC_SHT": "21.5"})", SHT_DS, 21.5},
        {R"({"TempC_SHT": " 2.15e1 "})", SHT_DS, 21.5},
        {R"({"TempC_SHT": "n/a", "TempC_DS": 3})", SHT_DS, 3.0},
        {R"({"TempC_SHT": null, "TempC_DS": [21], "x": 1})", SHT_DS, std::nullopt},
        {R"({"TempC_SHT": true, "TempC_DS": {"v": 2}})", SHT_DS, std::nullopt},
        {R"({"TempC_SHT": NaN, "TempC_DS": Infinity})", SHT_DS, std::nullopt},
        {R"({"TempC_SHT": "nan", "TempC_DS": "inf"})", SHT_DS, std::nullopt},
        {R"({"BatV": 0})", BAT_KEYS, 0.0},
        {R"({"BatV": 1200})", BAT_KEYS, 1200.0},
        {R"({"BatV": 327.67, "battery_v": 3.1})", BAT_KEYS, 3.1},
        {R"({"Hum_SHT": 101, "humidity": 45})", HUM_KEYS, 101.0},
        {"[1, 2]", SHT_DS, std::nullopt},
        {"{}", SHT_DS, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pick(J(c.fields), c.keys), c.want) << c.fields;
}

TEST(C2f, TableOfValues) {
    // 21.25 °C is exactly 70.25 °F, a tie that goes to the even digit, 70.2. For 1e308 the
    // multiplication overflows, and the result is no value rather than infinity.
    const std::pair<std::optional<double>, std::optional<double>> cases[] = {
        {21.25, 70.2},
        {-40.0, -40.0},
        {0.0, 32.0},
        {22.3, 72.1},
        {std::nullopt, std::nullopt},
        {-327.68, -557.8},
        {1e308, std::nullopt},
        {-1e308, std::nullopt},
    };
    for (const auto& [c, f] : cases)
        EXPECT_EQ(c2f(c), f);
}

// Every hundredth of a degree from -60 to 130 °C, as sensors send them, against python3.
TEST(C2f, MatchesPythonRound) {
    auto dir = tmtest::scratch_dir();
    std::vector<std::string> ours;
    {
        // The inner scope closes the stream, so the file is complete on disk before Python opens
        // it.
        std::ofstream in(dir / "c.txt");
        for (int i = -6000; i <= 13000; ++i) {
            const double c = i / 100.0;
            in << core::py_repr(c) << "\n";
            // Dereferencing is sound because a finite input in this range cannot overflow.
            // Comparing repr texts compares the doubles themselves, as repr gives different
            // doubles different texts.
            ours.push_back(core::py_repr(*c2f(c)));
        }
    }
    const std::string py = tmtest::run_capture(
        tmtest::python3() +
        " -c \"import sys\nfor l in open(sys.argv[1]): print(repr(round(float(l)*9/5+32, 1)))\" " +
        (dir / "c.txt").string());
    std::istringstream lines(py);
    std::string line;
    std::size_t i = 0, bad = 0;
    while (std::getline(lines, line)) {
        // Stops before ours is indexed past its end if Python prints extra lines.
        ASSERT_LT(i, ours.size());
        // Every mismatch is counted, but only the first four are printed.
        if (line != ours[i] && ++bad < 5)
            ADD_FAILURE() << "row " << i << ": " << line << " vs " << ours[i];
        ++i;
    }
    // Without this check, a Python run that failed and printed nothing would pass with no
    // mismatches.
    EXPECT_EQ(i, ours.size());
    EXPECT_EQ(bad, 0u);
}

}  // namespace
}  // namespace tollamere::intake
