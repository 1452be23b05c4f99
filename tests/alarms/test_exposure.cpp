// twa sample-and-hold averages and gas_exposure over the live table.
#include <gtest/gtest.h>

#include "alarm_fixtures.h"
#include "alarms/exposure.h"

namespace {

using namespace tmtest;
using tollamere::alarms::gas_exposure;
using tollamere::alarms::twa;
using K = tollamere::registry::SensorKind;

constexpr double NOW = 1'700'000'000;

// Each pair is seconds before NOW and a value. List them oldest first, since the order is kept in
// the history.
std::vector<R> points(const std::vector<std::pair<double, double>>& ago_val,
                      const char* key = "h2s") {
    std::vector<R> out;
    for (auto [ago, v] : ago_val)
        out.push_back(R{NOW - ago, Json{{key, v}}});
    return out;
}

TEST(Twa, SampleAndHoldOverTheWholeWindow) {
    // Each value is held until the next reading, for two hours at most, and the sum is divided by
    // the whole window, covered or not: 10 x 1800 / 28800 = 0.625. At three hours' age, 10 counts
    // for two hours of eight, giving 2.5. A reading exactly 4560 s old is beyond 900 + 3600, so
    // the short window has no value at all. Results are rounded to three decimals, which is why
    // exact comparison works.
    struct Case {
        const char* what;
        std::vector<std::pair<double, double>> ago_val;
        OptNum twa8, stel;
    } cases[] = {
        {"one reading 30 min ago", {{1800, 10}}, 0.625, 10.0},
        {"held 2 h at most", {{3 * 3600, 10}}, 2.5, std::nullopt},
        {"held into the window", {{2700, 4}}, 0.375, 4.0},
        {"look-back ends 1 h before the window", {{4560, 4}}, 0.633, std::nullopt},
        {"same time: the later counts", {{600, 4}, {600, 8}}, 0.167, 5.333},
        {"zero is a value", {{600, 0}}, 0.0, 0.0},
        {"after now adds nothing", {{-60, 10}}, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        const auto e = entry("g", K::gas, points(c.ago_val));
        EXPECT_EQ(twa(e.hist, "h2s", NOW, 28800), c.twa8) << c.what;
        EXPECT_EQ(twa(e.hist, "h2s", NOW, 900), c.stel) << c.what;
    }
    std::vector<std::pair<double, double>> steady;
    // Starts an hour before the eight-hour window, so a value is already held when the window
    // opens and the average is exactly 5.
    for (double ago = 9 * 3600; ago >= 0; ago -= 600)
        steady.push_back({ago, 5});
    const auto e = entry("g", K::gas, points(steady));
    EXPECT_EQ(twa(e.hist, "h2s", NOW, 28800), 5.0);
    EXPECT_EQ(twa(e.hist, "h2s", NOW, 900), 5.0);
    // The 10 is held for two hours and the 2 for one; the gap between them adds nothing: (10 x 2 +
    // 2 x 1) / 8 = 2.75. A gas that was never read gives nullopt, not 0.
    const auto co = entry("g", K::gas, points({{6 * 3600, 10}, {3600, 2}}, "co"));
    EXPECT_EQ(twa(co.hist, "co", NOW, 28800), 2.75);
    EXPECT_EQ(twa(co.hist, "h2s", NOW, 28800), std::nullopt);
}

TEST(Twa, ReadingsWithoutTheGasArePassedOver) {
    // Neither the co reading nor the null ends the hold of the 8. If the reading at 450 s did, the
    // average would be 4.
    const auto e = entry(
        "g", K::gas,
        {R{NOW - 900, {{"h2s", 8}}}, R{NOW - 450, {{"co", 1}}}, R{NOW - 300, {{"h2s", nullptr}}}});
    EXPECT_EQ(twa(e.hist, "h2s", NOW, 900), 8.0);
}

TEST(GasExposure, ToxicGasesOfTheLatestValuesInOrder) {
    reg::SensorTable table;
    {
        std::lock_guard lk(table.lock);
        auto& g = table.add("gas1", K::gas);
        g = entry("gas1", K::gas,
                  {R{NOW - 1800, {{"co", 10}, {"h2s", 10}, {"o2", 20.9}, {"lel", 1}}}});
        table.add("t1", K::temp) = entry("t1", K::temp, {R{NOW - 60, {{"temp_f", 50}}}});
    }
    // The block above has released the table's lock, which gas_exposure takes itself.
    const auto m = gas_exposure(table, "gas1", NOW);
    // Oxygen and lel are left out, and h2s precedes co although the reading lists co first. The
    // h2s limits have no eight-hour value, hence the null.
    EXPECT_EQ(m.to_json(), Json::parse(R"({
        "h2s": {"twa": 0.625, "stel": 10.0, "lim": [null, 10.0]},
        "co": {"twa": 0.625, "stel": 10.0, "lim": [35.0, 200.0]}})"));
    std::vector<std::string> keys;
    // Kept in a variable because items() only refers to the object; looping over a temporary's
    // items would leave them dangling.
    const Json mj = m.to_json();
    for (const auto& [k, v] : mj.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"h2s", "co"}));
    std::vector<std::string> entry_keys;
    const Json ej = m.entries.front().second.to_json();
    for (const auto& [k, v] : ej.items())
        entry_keys.push_back(k);
    EXPECT_EQ(entry_keys, (std::vector<std::string>{"twa", "stel", "lim"}));
    // A sensor of another kind and an unknown name both give an empty result, not an error.
    EXPECT_TRUE(gas_exposure(table, "t1", NOW).empty());
    EXPECT_TRUE(gas_exposure(table, "nobody", NOW).empty());
}

}  // namespace
