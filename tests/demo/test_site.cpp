// The demo site model: the kind counts, the weighted choice of types, the names, the limit list,
// and that the same sensor count gives the same site at every start.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <set>

#include "demo/site.h"

namespace {

using namespace tollamere::demo;
using tollamere::registry::SensorKind;

// A fixed start time instead of the clock, so outage times can be compared exactly with NOW plus
// an offset.
constexpr double NOW = 1'765'000'000.5;

// Each call seeds its own DemoRandom with DEMO_SEED, so two calls with equal arguments begin from
// the same generator state. A generator shared between calls would make the second site differ
// from the first.
std::vector<DemoSensor> site(long long n, double now = NOW) {
    DemoRandom rng(DEMO_SEED);
    return build_site(n, now, rng);
}

// The counts are checked twice per case: as kind_counts returns them, and by counting the kinds in
// the built site.
TEST(DemoSite, KindCountsAndStartupLine) {
    // Each row adds up to n and fits shares of 76, 8, 4 and 12 % rounded to the nearest whole
    // number: for 60 these are 45.6, 4.8, 2.4 and 7.2, giving 46, 5, 2 and 7.
    struct Case {
        long long n;
        KindCounts want;  // temp, crystal, ER, gas
    } cases[] = {{0, {0, 0, 0, 0}},      {1, {1, 0, 0, 0}},       {5, {4, 0, 0, 1}},
                 {10, {8, 1, 0, 1}},     {25, {19, 2, 1, 3}},     {60, {46, 5, 2, 7}},
                 {100, {76, 8, 4, 12}},  {1000, {760, 80, 40, 120}}};
    for (const auto& c : cases) {
        EXPECT_EQ(kind_counts(c.n), c.want) << c.n;
        const auto plans = site(c.n);
        ASSERT_EQ(plans.size(), static_cast<std::size_t>(c.n));
        // All temperature records first, then crystal, ER and gas, in blocks of the counts.
        KindCounts got;
        // The block order is checked through the numeric values of SensorKind, so it rests on the
        // enum listing temp, corr_q, corr_er and gas in ascending order. Equal neighbours pass; a
        // step back to a lower kind fails.
        SensorKind last = SensorKind::temp;
        for (const auto& p : plans) {
            EXPECT_GE(static_cast<int>(p.kind), static_cast<int>(last)) << p.name;
            last = p.kind;
            switch (p.kind) {
                case SensorKind::temp: ++got.temp; break;
                case SensorKind::corr_q: ++got.corr_q; break;
                case SensorKind::corr_er: ++got.corr_er; break;
                case SensorKind::gas: ++got.gas; break;
                default: ADD_FAILURE() << p.name;
            }
        }
        EXPECT_EQ(got, c.want) << c.n;
    }
    EXPECT_EQ(startup_line(kind_counts(60)),
              "Demo: 46 temperature, 5 crystal corrosion, 2 ER corrosion, 7 gas sensors");
    EXPECT_EQ(startup_line(kind_counts(0)),
              "Demo: 0 temperature, 0 crystal corrosion, 0 ER corrosion, 0 gas sensors");
}

// Compares field by field so that a failure names the field that differs. Floating-point values
// are compared without tolerance, because a repeated build must give the same bits. For gases the
// addresses are compared: both sensors must point at the same table, not at two equal ones.
void expect_same(const DemoSensor& a, const DemoSensor& b) {
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.kind, b.kind);
    EXPECT_EQ(a.iv_s, b.iv_s);
    EXPECT_EQ(a.rssi, b.rssi);
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.fcnt, b.fcnt);
    EXPECT_EQ(a.phase, b.phase);
    EXPECT_EQ(a.cfg, b.cfg);
    EXPECT_EQ(a.hot, b.hot);
    EXPECT_EQ(a.hum, b.hum);
    EXPECT_EQ(a.cu, b.cu);
    EXPECT_EQ(a.ag, b.ag);
    EXPECT_EQ(a.days0, b.days0);
    EXPECT_EQ(a.life0, b.life0);
    EXPECT_EQ(a.rate, b.rate);
    EXPECT_EQ(a.loss0, b.loss0);
    EXPECT_EQ(a.gases.data(), b.gases.data());
    EXPECT_EQ(a.spike, b.spike);
    EXPECT_EQ(a.cal, b.cal);
    EXPECT_EQ(a.area, b.area);
}

// Two starts with the same n build the same site. The first names and their types are pinned
// too, so a change of generator, distribution or draw order cannot pass unnoticed.
TEST(DemoSite, SameCountGivesTheSameSite) {
    for (long long n : {60LL, 1000LL}) {
        const auto a = site(n), b = site(n);
        // ASSERT, because the loop indexes b with the positions of a.
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i)
            expect_same(a[i], b[i]);
        // insert reports false in second when the name is already there, so this proves names
        // unique across the whole site, not just within one kind.
        std::set<std::string> names;
        for (const auto& p : a)
            EXPECT_TRUE(names.insert(p.name).second) << "duplicate " << p.name;
    }
    // Outage windows are measured from the start time: a later start moves them, nothing else.
    const auto a = site(60), later = site(60, NOW + 3600);
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].out.size(), later[i].out.size());
        for (std::size_t k = 0; k < a[i].out.size(); ++k)
            EXPECT_DOUBLE_EQ(later[i].out[k].start - a[i].out[k].start, 3600);
        // The frame counter comes from the generator alone, so moving the start by an hour must
        // leave it unchanged.
        EXPECT_EQ(a[i].fcnt, later[i].fcnt);
    }
    // Each entry is name/interval in seconds/frame counter, so one string pins the type choice,
    // the numbering and two drawn values of a sensor.
    const auto s = site(60);
    std::vector<std::string> first;
    for (std::size_t i = 0; i < 3; ++i)
        first.push_back(s[i].name + "/" + std::to_string(s[i].iv_s) + "/" + std::to_string(s[i].fcnt));
    EXPECT_EQ(first, (std::vector<std::string>{"Oven Line 01/600/7221", "Warehouse 01/900/5059",
                                                "Server Room 01/600/5538"}));
}

// A type stands in the pool as often as its weight says. Up to one full pool no type may exceed
// its weight; a longer list starts the pool again.
TEST(DemoSite, WeightedPoolIsDrawnWithoutReplacementThenRepeats) {
    std::map<std::string_view, int> weight;
    for (const auto& t : TEMP_TYPES)
        weight[t.area] = t.weight;
    // 100 stays within one pool, 200 uses it up exactly twice, and 37 stops part way. Only at 200
    // is the exact count known: a type of weight 12 must then appear 24 times.
    for (std::size_t n : {100u, 200u, 37u}) {
        DemoRandom rng(5);
        std::map<std::string_view, int> seen;
        for (const TempType* r : pick_weighted(TEMP_TYPES, n, rng))
            ++seen[r->area];
        for (const auto& [area, k] : seen) {
            if (n == 200)
                EXPECT_EQ(k, 2 * weight[area]) << area;
            else
                EXPECT_LE(k, weight[area]) << area;
        }
    }
    // The pool is shuffled even for n = 0: the draws are taken all the same.
    DemoRandom a(DEMO_SEED), b(DEMO_SEED);
    // Both generators start from the same seed, so their next words could only be equal if the
    // empty pick had drawn nothing from a.
    EXPECT_TRUE(pick_weighted(GAS_TYPES, 0, a).empty());
    EXPECT_NE(a.word(), b.word());
}

// The number depends on the whole text passed in: "MCC Room" starts at 01 although "MCC Room
// Corrosion" was already numbered.
TEST(DemoSite, NamesCountPerExactStem) {
    Namer nm;
    EXPECT_EQ(nm.next("Cooler"), "Cooler 01");
    EXPECT_EQ(nm.next("Boiler Room"), "Boiler Room 01");
    EXPECT_EQ(nm.next("Boiler Room"), "Boiler Room 02");
    EXPECT_EQ(nm.next("MCC Room Corrosion"), "MCC Room Corrosion 01");
    EXPECT_EQ(nm.next("MCC Room"), "MCC Room 01");
    // These calls use up 01 to 97. The next is 98, the one after it is dropped, and 100 then shows
    // that two digits are a minimum width, not a limit.
    for (int i = 0; i < 97; ++i)
        nm.next("Warehouse");
    EXPECT_EQ(nm.next("Warehouse"), "Warehouse 98");
    nm.next("Warehouse");
    EXPECT_EQ(nm.next("Warehouse"), "Warehouse 100");

    // In a whole site the gas sensors of "Boiler Room" continue the temperature sensors' numbers.
    const auto s = site(1000);
    int temp_boiler = 0;
    std::string first_gas_boiler;
    for (const auto& p : s) {
        // The kind is tested first because cfg is followed only for temperature sensors; gas
        // sensors carry their area in the sensor itself.
        if (p.kind == SensorKind::temp && p.cfg->area == "Boiler Room") ++temp_boiler;
        if (p.kind == SensorKind::gas && p.area == "Boiler Room" && first_gas_boiler.empty())
            first_gas_boiler = p.name;
    }
    // With no such temperature sensor the expected gas name would be number 01, which would not
    // show that the numbering continues.
    ASSERT_GT(temp_boiler, 0);
    EXPECT_EQ(first_gas_boiler, fmt::format("Boiler Room {:02d}", temp_boiler + 1));
}

TEST(DemoSite, PlanValuesLieInTheirRanges) {
    const auto s = site(1000);
    int weak = 0, past = 0, current = 0, hot = 0;
    std::map<int, int> iv;
    for (const auto& p : s) {
        // Signal strength has two separate bands, -117 to -106 for weak sensors and -95 to -62 for
        // the others. A value in the gap, such as -100, takes the else branch and fails there.
        const bool is_weak = p.rssi <= -106;
        weak += is_weak;
        if (is_weak)
            EXPECT_GE(p.rssi, -117);
        else
            EXPECT_TRUE(p.rssi >= -95 && p.rssi <= -62) << p.rssi;
        EXPECT_TRUE(p.fcnt >= 100 && p.fcnt <= 9000);
        EXPECT_TRUE(p.phase >= 0 && p.phase <= 6.28);
        for (const auto& o : p.out) {
            // An outage still going on is recognised by its end, set exactly ten days after the
            // start time; any other end makes it a past one.
            if (o.end == NOW + 10 * tollamere::core::DAY) {
                ++current;
                EXPECT_TRUE(NOW - o.start >= 40 * 60 && NOW - o.start <= 200 * 60);
            } else {
                ++past;
                EXPECT_TRUE(NOW - o.start >= 7200 && NOW - o.start <= 79200);
                // With the line above this puts every past outage fully before NOW: begun at least
                // 7200 s ago and lasting at most 5400 s, it ended at least 1800 s ago.
                EXPECT_TRUE(o.end - o.start >= 20 * 60 && o.end - o.start <= 90 * 60);
            }
        }
        switch (p.kind) {
            case SensorKind::temp:
                ++iv[p.iv_s];
                hot += p.hot;
                EXPECT_TRUE(p.hum >= 30 && p.hum <= 65);
                break;
            case SensorKind::corr_q:
                EXPECT_EQ(p.iv_s, 3600);
                EXPECT_TRUE(p.days0 >= 20 && p.days0 <= 160);
                EXPECT_TRUE(p.life0 >= 30 && p.life0 <= 98);
                break;
            case SensorKind::corr_er:
                EXPECT_EQ(p.iv_s, 3600);
                EXPECT_TRUE(p.loss0 >= 50 && p.loss0 <= 900);
                EXPECT_TRUE(p.life0 >= 40 && p.life0 <= 97);
                break;
            default:
                EXPECT_TRUE(p.iv_s == 120 || p.iv_s == 300);
                EXPECT_FALSE(p.gases.empty());
        }
    }
    // About 12 % weak, 8 % past outages, 0.8 % current ones, 2 % hot, 600 s half of the time.
    EXPECT_NEAR(weak, 120, 40);
    EXPECT_NEAR(past, 80, 30);
    EXPECT_LE(current, 25);
    // The share applies to the 760 temperature sensors only: 2 % of them is about 15. Likewise
    // half of 760 gives the 380 expected below for 600 s.
    EXPECT_NEAR(hot, 15, 13);
    EXPECT_NEAR(iv[600], 380, 60);
    // Only temperature sensors were counted in iv, so this means four different intervals among
    // them.
    EXPECT_EQ(iv.size(), 4u);
}

TEST(DemoSite, LimitListHasOneEntryPerTemperatureType) {
    // The order of the list is part of what is checked. A pattern is the type's name with a
    // trailing star, which covers the numbered names, and a missing low limit is an empty
    // optional, not zero.
    const auto l = demo_limits();
    ASSERT_EQ(l.size(), 10u);
    EXPECT_EQ(l[0].pattern, "Walk-in Freezer*");
    EXPECT_EQ(l[0].low_f, -20.0);
    EXPECT_EQ(l[0].high_f, 5.0);
    EXPECT_EQ(l[2].pattern, "MCC Room*");
    EXPECT_FALSE(l[2].low_f.has_value());
    EXPECT_EQ(l[2].high_f, 104.0);
    EXPECT_FALSE(l[5].low_f.has_value());  // Boiler Room
    EXPECT_FALSE(l[6].low_f.has_value());  // Oven Line
}

}  // namespace
