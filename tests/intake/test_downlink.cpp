// Downlink builders: the Dragino report interval and the ER node's commands, their byte layouts
// and the sentences a user sees for a refused request.
#include <gtest/gtest.h>

#include "core/error.h"
#include "intake/downlink.h"
#include "intake/models.h"
#include "intake_test_util.h"

namespace tollamere::intake {
namespace {

using tmtest::hex;
using tmtest::J;

// The report interval must be one of the listed values, whereas the node's interval is checked
// against a range. WHOLE is for input that is not a number at all, or is text that is not an
// integer.
const std::string CHOOSE = "Choose a report interval from the list (1 minute to 24 hours)";
const std::string RANGE = "Interval must be 10 to 1440 minutes";
const std::string WHOLE = "Enter the interval as a whole number";

// The bytes, or the error text.
template <typename F>
std::string outcome(F build) {
    // Only ValidationError becomes text; any other exception escapes and fails the test.
    try {
        std::string s;
        for (auto b : build()) {
            // Room for two hex digits, a space and the terminating zero.
            char x[4];
            std::snprintf(x, sizeof x, "%02X ", b);
            s += x;
        }
        if (!s.empty()) s.pop_back();
        return s;
    } catch (const core::ValidationError& e) {
        return e.what();
    }
}

TEST(Downlink, DraginoReportInterval) {
    // After the command byte 01 come the seconds in three bytes, high byte first: 86400 is
    // 0x015180. A JSON number is truncated, so 600.9 becomes 600, but the text "600.0" is refused.
    // Numbers too large for an integer type get the list message, not an overflowed value.
    const std::pair<std::string, std::string> cases[] = {
        {"60", "01 00 00 3C"},
        {"1200", "01 00 04 B0"},
        {"86400", "01 01 51 80"},
        {"\"600\"", "01 00 02 58"},
        {"600.9", "01 00 02 58"},
        {"\" +600 \"", "01 00 02 58"},
        {"61", CHOOSE},
        {"0", CHOOSE},
        {"172800", CHOOSE},
        {"-60", CHOOSE},
        {"1e300", CHOOSE},
        {"18446744073709551615", CHOOSE},
        {"\"99999999999999999999\"", CHOOSE},
        {"\"600.0\"", WHOLE},
        {"\"ten\"", WHOLE},
        {"\"\"", WHOLE},
        {"null", WHOLE},
        {"true", WHOLE},
        {"[60]", WHOLE},
        {"NaN", WHOLE},
        {"\"+-60\"", WHOLE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] { return dragino_tdc(J(c.first)); }), c.second) << c.first;
    // Rebuilds the seconds from the three bytes, so each interval on offer is shown to be accepted
    // and to survive encoding.
    for (int s : DRAGINO_TDC) {
        auto b = dragino_tdc(s);
        EXPECT_EQ((b[1] << 16) | (b[2] << 8) | b[3], s);
    }
}

TEST(Downlink, NodeCommands) {
    struct Case {
        std::string cmd, minutes, want;
    };
    // Minutes take two bytes, so 1440 is 05 A0, and both ends of the range are allowed. Commands
    // other than interval ignore the minutes, even unusable ones, and names are case-sensitive.
    const Case cases[] = {
        {"interval", "10", "01 00 0A"},   {"interval", "1440", "01 05 A0"},
        {"interval", "60", "01 00 3C"},   {"interval", "\"60\"", "01 00 3C"},
        {"interval", "60.7", "01 00 3C"}, {"interval", "9", RANGE},
        {"interval", "1441", RANGE},      {"interval", "-100000", RANGE},
        {"interval", "null", WHOLE},      {"interval", "\"1h\"", WHOLE},
        {"reinstall", "null", "02 A5"},   {"reinstall", "\"x\"", "02 A5"},
        {"measure", "5", "03"},           {"reset", "60", "unknown command"},
        {"", "null", "unknown command"},  {"Measure", "null", "unknown command"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] { return node_downlink(c.cmd, J(c.minutes)); }), c.want)
            << c.cmd << " " << c.minutes;
    // The minutes argument may be left out.
    EXPECT_EQ(outcome([] { return node_downlink("measure"); }), "03");
}

}  // namespace
}  // namespace tollamere::intake
