// The Dragino stored-readings packet (FPort 3): 11-byte entries in reverse probe order, skipped
// empty or probe-less entries, and payloads of any length.
#include <gtest/gtest.h>

#include "intake/datalog.h"
#include "intake_test_util.h"

namespace tollamere::intake {
namespace {

using tmtest::hex;
using tmtest::T;
using tmtest::TJ;

// Read from the end, 0x6553F100 is the time 1700000000, 0x40 sets poll and leaves noack clear,
// 0x00D5 (213) is probe 1 at 21.3, 0x00C8 (200) is probe 2 at 20.0, and 0x7FFF means probe 3 is
// absent.
const std::string ENTRY = "7F FF 00 C8 00 D5 40 65 53 F1 00";

std::string result_text(const std::vector<StoredReading>& r) {
    core::Json a = core::Json::array();
    for (const auto& s : r)
        a.push_back(core::Json::array({s.ts, s.fields}));
    return T(a);
}

// The defaults match ENTRY's flag byte, 0x40. The battery is null because an entry holds no
// voltage, and temp must repeat the first value in probes.
std::string fields(const std::string& probes, bool noack = false, bool poll = true,
                   const std::string& temp = "21.3") {
    return R"({"kind": "temp", "temp_c": )" + temp + R"(, "probes_c": )" + probes +
           R"(, "battery_v": null, "sensor_alarm": false, "stored": true, "noack": )" +
           (noack ? "true" : "false") + R"(, "poll": )" + (poll ? "true" : "false") + "}";
}

TEST(DraginoDatalog, TableOfPackets) {
    struct Case {
        std::string model;
        std::vector<std::uint8_t> bytes;
        std::string expected;
    };
    // The long d22lb payload adds an all-zero entry, an entry whose probe 1 is 0x7FFF, and two
    // leftover bytes; none of them yields a reading. Flag byte 0x80 gives noack without poll, and
    // time 0xFFFFFFFF must stay positive.
    const Case cases[] = {
        {"d22lb", hex(ENTRY), "[[1700000000, " + fields("[21.3, 20.0]") + "]]"},
        {"d23lb", hex(ENTRY), "[[1700000000, " + fields("[21.3, 20.0, null]") + "]]"},
        {"d20lb", hex(ENTRY), "[[1700000000, " + fields("[21.3]") + "]]"},
        {"d22lb",
         hex(ENTRY + " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 7F FF 40 65 53 F1 00 01 02"),
         "[[1700000000, " + fields("[21.3, 20.0]") + "]]"},
        {"d22lb", tmtest::head(hex(ENTRY), 10), "[]"},
        {"d22lb", {}, "[]"},
        {"d20lb", hex(ENTRY + " 00 D5 00 D5 00 D5 80 00 00 00 05 00 00 00 00 00 00 00 00 00 00"),
         "[[1700000000, " + fields("[21.3]") + "], [5, " + fields("[21.3]", true, false) + "]]"},
        {"d20lb", hex("00 00 00 00 FF 38 3F FF FF FF FF"),
         "[[4294967295, " + fields("[-20.0]", false, false, "-20.0") + "]]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model + " / " + std::to_string(c.bytes.size()) + " bytes");
        EXPECT_EQ(result_text(dragino_datalog(c.bytes, c.model)), TJ(c.expected));
    }
}

TEST(DraginoDatalog, AnyLengthAndModelsWithoutProbes) {
    for (std::size_t n = 0; n <= 60; ++n) {
        // Filler 0x11 is neither zero nor the no-probe code, so each whole entry counts: 60 bytes
        // give 5 readings and 5 spare bytes.
        std::vector<std::uint8_t> b(n, 0x11);
        EXPECT_EQ(dragino_datalog(b, "d23lb").size(), n / 11) << n;
    }
    // A known model without probes is refused just like an unknown name.
    EXPECT_THROW(dragino_datalog(hex(ENTRY), "lht65n"), std::out_of_range);
    EXPECT_THROW(dragino_datalog(hex(ENTRY), "abc"), std::out_of_range);
}

}  // namespace
}  // namespace tollamere::intake
