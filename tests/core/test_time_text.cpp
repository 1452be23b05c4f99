// Local-time texts against Python's datetime in America/Chicago, across both DST changes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/time_text.h"
#include "test_util.h"

namespace core = tollamere::core;
using nlohmann::json;

namespace {

// ctest sets TZ; a direct run of the program gets the same zone.
const bool kTzSet = (setenv("TZ", "America/Chicago", 0), true);

// Passes the zone along with the code, so Python's answers do not hang on a TZ already in the
// environment, which setenv with overwrite 0 leaves as it is.
json python_json(const std::string& code, const json& input) {
    return tmtest::python_json(code, input, "TZ=America/Chicago ");
}

// 2026-03-08 02:00 CST -> 03:00 CDT and 2026-11-01 02:00 CDT -> 01:00 CST.
constexpr double kSpring = 1772956800;  // 2026-03-08 08:00:00 UTC
// The wall clock reads 01:59:59 at kFall - 1 and 01:00:00 at kFall, so the hour before this
// instant is written a second time after it.
constexpr double kFall = 1793516400;    // 2026-11-01 07:00:00 UTC

}  // namespace

TEST(TimeText, TimestampsAreWrittenAsPythonWritesThem) {
    ASSERT_TRUE(kTzSet);
    // The fractions probe rounding: Python rounds to the nearest microsecond before the text drops
    // the fraction, so 1741356309.9999994 stays at 08:05:09 while .9999996 carries over to
    // 08:05:10. The negative stamps tell rounding down from cutting towards zero: -0.5 is
    // 17:59:59, not 18:00:00.
    const std::vector<double> stamps = {
        0,
        -0.5,
        1741356309.9,
        1741356309.9999994,
        1741356309.9999996,
        1741356309.0000005,
        kSpring - 0.25,
        kSpring,
        kFall - 3600.5,
        kFall - 1,
        kFall,
        kFall + 1800,
        1767247199.7,  // 23:59:59.7 on 2025-12-31
        4102444800.0,
        -86400.123456,
    };
    // The third value is the midnight that began the local day, taken with the offset in force at
    // midnight and not at the stamp. For kFall, which reads 01:00:00, it lies 7200 s back, not
    // 3600.
    const json expected = python_json(R"(
import json, sys, datetime
out = []
for ts in json.load(open(sys.argv[1])):
    d = datetime.datetime.fromtimestamp(ts)
    out.append([d.strftime("%Y-%m-%d %H:%M:%S"), d.strftime("%Y-%m-%d"),
                d.replace(hour=0, minute=0, second=0, microsecond=0).timestamp()])
print(json.dumps(out))
)",
                                      stamps);
    for (size_t i = 0; i < stamps.size(); ++i) {
        const double ts = stamps[i];
        EXPECT_EQ(core::local_time_text(ts), expected[i][0].get<std::string>()) << ts;
        EXPECT_EQ(core::local_date_text(ts), expected[i][1].get<std::string>()) << ts;
        EXPECT_EQ(core::local_midnight(ts), expected[i][2].get<double>()) << ts;
    }
    EXPECT_EQ(core::local_time_text(1741356309.9, "%H:%M"), "08:05");
    // Python raises an exception for both of these stamps, so they cannot go through the table
    // above; here the answer is an empty text.
    EXPECT_EQ(core::local_time_text(std::nan("")), "");
    EXPECT_EQ(core::local_time_text(1e300), "");
}

TEST(TimeText, TextsAreReadAsPythonReadsThem) {
    ASSERT_TRUE(kTzSet);
    const std::string f = "%Y-%m-%d %H:%M:%S";
    // Python settles the skipped hour with the offset from before the change: 02:30 on 2026-03-08
    // counts as CST and gives kSpring + 1800, which the clock shows as 03:30. The repeated 01:30
    // gives kFall - 1800. Other rows cover field widths and white space; "2026111" splits into
    // 2026, 11 and 1, because the month takes two digits when it can.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2026-11-01 01:30:00", f},  // repeated hour: the first (CDT) instant
        {"2026-11-01 00:59:59", f},
        {"2026-11-01 01:00:00", f},
        {"2026-11-01 01:59:59", f},
        {"2026-11-01 02:00:00", f},
        {"2026-03-08 02:30:00", f},  // skipped hour
        {"2026-03-08 02:00:00", f},
        {"2026-03-08 01:59:59", f},
        {"2026-03-08 03:00:00", f},
        {"2025-03-07 14:05:09", f},
        {"2028-02-29 12:00:00", f},
        {"2026-02-29 12:00:00", f},
        {"2026-04-31 00:00:00", f},
        {"2026-1-1 0:0:0", f},
        {"2026-01- 1 00:00:00", f},
        {"2026-01-01  00:00:00", f},
        {"2026-01-01\t00:00:00", f},
        {"2026-01-01 00:00:60", f},
        {"2026-01-01 00:00:61", f},
        {"2026-01-01 24:00:00", f},
        {"2026-13-01 00:00:00", f},
        {"2026-00-10 00:00:00", f},
        {"0000-01-01 00:00:00", f},
        {"2026-01-01 00:00:00 ", f},
        {" 2026-01-01 00:00:00", f},
        {"2026-01-01", f},
        {"", f},
        {"2026-01-01 00:00:0x", f},
        {"26-01-01 00:00:00", f},
        {"2026-001-01 00:00:00", f},
        {"2026111", "%Y%m%d"},
        {"20261231", "%Y%m%d"},
        {"07/03/2025 14:05", "%d/%m/%Y %H:%M"},
        {"100%", "%H%%"},
        {"T10", "t%H"},
        {"2026", "%Y %j"},
    };
    // Starting from an array matters for push_back below: on an object, a braced pair of strings
    // would be taken as key and value instead of a two-element array.
    json in = json::array();
    for (const auto& [text, fmt] : cases)
        in.push_back({text, fmt});
    const json expected = python_json(R"(
import json, sys, datetime
out = []
for text, fmt in json.load(open(sys.argv[1])):
    try:
        out.append(datetime.datetime.strptime(text, fmt).timestamp())
    except ValueError:
        out.append(None)
print(json.dumps(out))
)",
                                      in);
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& [text, fmt] = cases[i];
        // %j is not supported here; Python's answer for it is not compared.
        if (fmt.find("%j") != std::string::npos) {
            EXPECT_FALSE(core::parse_local_time(text, fmt.c_str()).has_value());
            continue;
        }
        const auto got = core::parse_local_time(text, fmt.c_str());
        // A null marks a text that Python refused with ValueError, so the parser must give no
        // value for it either.
        if (expected[i].is_null())
            EXPECT_FALSE(got.has_value()) << json(text) << " gave " << got.value_or(0);
        else
            EXPECT_EQ(got, expected[i].get<double>()) << json(text);
    }
}

TEST(TimeText, WrittenTimesReadBackExceptInTheRepeatedHour) {
    // Quarter-hour steps from 00:00 CDT up to, but not including, 03:00 CST. They are whole
    // seconds, so the text loses nothing but the offset.
    for (double ts = kFall - 7200; ts < kFall + 7200; ts += 900) {
        const auto back = core::parse_local_time(core::local_time_text(ts));
        ASSERT_TRUE(back.has_value());
        // The second pass through 01:xx reads as the first (one hour earlier).
        const bool repeated = ts >= kFall && ts < kFall + 3600;
        // For example, kFall + 900 is written as 01:15:00 and reads back as 01:15 CDT, which is
        // kFall - 2700.
        EXPECT_EQ(*back, repeated ? ts - 3600 : ts) << ts;
    }
}
