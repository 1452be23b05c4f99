// ReadingHistory keeps one summary per reading, index for index, through every way the store and
// others change a history; the summary answers what the reading itself answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>

#include "registry/sensor_table.h"

namespace {

namespace reg = tollamere::registry;
using reg::SensorKind;

constexpr SensorKind KINDS[] = {SensorKind::temp, SensorKind::corr_q, SensorKind::corr_er,
                                SensorKind::corr_node, SensorKind::gas};

// The remainder of i picks the shape, so consecutive numbers mix integers, reals, text, null and
// empty sets in one history.
reg::ReadingValues values_for(int i) {
    reg::ReadingValues::Builder b;
    switch (i % 6) {
        case 0:
            b.set_real("temp_f", 40 + i * 0.1).set_real("hum", 50);
            break;
        case 1:
            b.set_int("h2s", i).set_real("o2", 20.9);
            break;
        case 2:
            b.set_real("temp_f", 41.5).set_int("co", 3);
            break;  // two kinds, two values
        case 3:
            b.set_real("a30", 1.5).set_real("cu_rate", 1.5);
            break;  // two kinds, one value
        case 4:
            b.set_text("temp_f", "bad").set_null("loss_nm");
            break;
        default:
            break;  // no values at all
    }
    return b.build();
}

// The test for 7 comes first, so 77 has no counter although 11 divides it too. 22 gives the large
// value and 5 gives 15.
std::optional<std::int64_t> fcnt_for(int i) {
    if (i % 7 == 0) return std::nullopt;
    if (i % 11 == 0) return std::int64_t(1) << 40;  // past 32 bits
    return i * 3;
}

// ASSERT needs a void function and leaves only this helper, so a caller carries on after a failure
// here.
void expect_consistent(const reg::ReadingHistory& h) {
    for (std::size_t i = 0; i < h.size(); ++i) {
        ASSERT_EQ(h.summary(i).ts, h[i].ts()) << i;
        ASSERT_EQ(h.summaries()[i].ts, h[i].ts()) << i;
        ASSERT_EQ(h.fcnt(i), h[i].fcnt()) << i;
        // The expected value is worked out afresh from the full reading, so a summary left at the
        // wrong index shows up as a mismatch.
        for (SensorKind k : KINDS)
            ASSERT_EQ(h.series(i, k), reg::series_value(k, h[i].values())) << i;
    }
}

TEST(ReadingHistory, SummariesFollowEveryChange) {
    reg::ReadingHistory h;
    // The fixed seed repeats the same sequence of changes on every run, so a failure can be
    // reproduced.
    std::mt19937 rng(3);
    int next = 0;
    for (int step = 0; step < 3000; ++step) {
        const int op = static_cast<int>(rng() % 10);
        const int i = next++;
        // An empty history always gets an append, which keeps the remainders by h.size() below
        // from dividing by zero.
        if (op < 6 || h.empty()) {
            h.emplace_back(double(i), values_for(i), reg::Value::integer(-90), reg::Value::null(),
                           fcnt_for(i));
        } else if (op == 6) {
            // The + 1 lets the place be end() too. Times are not kept in order here, since only
            // the match between index and summary matters.
            const auto at = h.begin() + static_cast<std::ptrdiff_t>(rng() % (h.size() + 1));
            h.emplace(at, double(i), values_for(i), reg::Value::null(), reg::Value::real(2.5),
                      fcnt_for(i));
        } else if (op == 7) {
            h.pop_front();
        } else if (op == 8) {
            const std::size_t a = rng() % h.size();
            // b runs from a to size() inclusive: with 10 readings and a = 4 it is 4 to 10, so both
            // an empty range and one reaching the end occur.
            const std::size_t b = a + rng() % (h.size() - a + 1);
            h.erase(h.begin() + static_cast<std::ptrdiff_t>(a),
                    h.begin() + static_cast<std::ptrdiff_t>(b));
        } else if (step % 500 == 0) {
            // This needs op 9 on a multiple of 500; on other steps op 9 changes nothing, so the
            // history has time to grow.
            h.clear();
        }
        // Each check walks the whole history, so it runs only now and then. As 50 divides 500, a
        // clear is checked in its own step.
        if (step % 50 == 0) expect_consistent(h);
    }
    // The last step is 2999, so this covers the changes made since the check at 2950.
    expect_consistent(h);
}

TEST(ReadingHistory, SeriesValueOfEachKind) {
    struct Case {
        // The number handed to values_for. Set 1 holds both h2s 1 and o2 20.9, and its gas series
        // is 1.0; in set 4 the text under temp_f gives no temperature.
        int values;
        std::optional<double> temp, corr_q, corr_node, gas;
    } cases[] = {
        {0, 40.0, {}, {}, {}}, {1, {}, {}, {}, 1.0}, {2, 41.5, {}, {}, 3.0},
        {3, {}, 1.5, 1.5, {}}, {4, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        reg::ReadingHistory h;
        h.emplace_back(1.0, values_for(c.values), reg::Value::null(), reg::Value::null(),
                       std::nullopt);
        EXPECT_EQ(h.series(0, SensorKind::temp), c.temp) << c.values;
        EXPECT_EQ(h.series(0, SensorKind::corr_q), c.corr_q) << c.values;
        EXPECT_EQ(h.series(0, SensorKind::corr_node), c.corr_node) << c.values;
        EXPECT_EQ(h.series(0, SensorKind::gas), c.gas) << c.values;
        // None of the five sets has a value for this kind, so it needs no column in the table.
        EXPECT_EQ(h.series(0, SensorKind::corr_er), std::nullopt) << c.values;
    }
}

}  // namespace
