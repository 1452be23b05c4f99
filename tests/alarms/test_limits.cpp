// limits_for patterns, isa_class thresholds and gas_state setpoints.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "alarm_fixtures.h"
#include "alarms/limits.h"

namespace {

using namespace tmtest;
using tollamere::alarms::gas_state;
using tollamere::alarms::ISA_AG;
using tollamere::alarms::isa_class;
using tollamere::alarms::ISA_CU;
using tollamere::alarms::LimitPair;
using tollamere::alarms::limits_for;
using tollamere::core::parse_settings;

TEST(LimitsFor, FallbackPairFromApplicationSettings) {
    World w;
    EXPECT_EQ(limits_for(w.ctx(), "any"), (LimitPair{35.0, 95.0}));
    // "none" switches a bound off altogether; the built-in 95 does not come back.
    w.settings = parse_settings("[app]\nhigh_alarm_f = none\nlow_alarm_f = 30\n");
    EXPECT_EQ(limits_for(w.ctx(), "any"), (LimitPair{30.0, std::nullopt}));
}

TEST(LimitsFor, FirstMatchingPatternWinsWithoutRegardToCase) {
    World w;
    // The order of the lines is part of the test. "lab-?" stands before both bracket patterns and
    // takes every single-character ending, and "*" comes last to catch what is left.
    w.settings = parse_settings(
        "[limits]\nfreezer* = -10, 10\ncold room 1 = 36, 40\nlab-? = 1, 2\nlab-[0-4] = 3, 4\n"
        "lab-[!0-4] = 5, 6\novens = , 200\n* = 33, 41\n");
    const auto ctx = w.ctx();
    // A pattern has to match the whole name: "Cold Room 12" is not "cold room 1", and "lab-10" has
    // one character too many for "lab-?", so both end at "*". The empty low in the "ovens" line
    // means no low limit.
    struct Case {
        const char* name;
        LimitPair want;
    } cases[] = {
        {"Freezer 2", {-10.0, 10.0}},
        {"Fridge 1", {33.0, 41.0}},
        {"COLD ROOM 1", {36.0, 40.0}},
        {"Cold Room 12", {33.0, 41.0}},
        {"LAB-7", {1.0, 2.0}},
        {"lab-10", {33.0, 41.0}},
        {"lab-3x", {33.0, 41.0}},
        {"lab-30", {33.0, 41.0}},
        {"ovens", {std::nullopt, 200.0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(limits_for(ctx, c.name), c.want) << c.name;
        // The overload that takes the settings directly must agree with the one that goes through
        // a context.
        EXPECT_EQ(limits_for(w.settings, c.name), c.want) << c.name;
    }
    // Without the single-character rule first, the bracket sets decide.
    w.settings = parse_settings("[limits]\nlab-[0-4] = 3, 4\nlab-[!0-4] = 5, 6\n");
    EXPECT_EQ(limits_for(w.ctx(), "lab-3"), (LimitPair{3.0, 4.0}));
    EXPECT_EQ(limits_for(w.ctx(), "lab-5"), (LimitPair{5.0, 6.0}));
}

TEST(IsaClass, ThresholdsBelongToTheNextClass) {
    // The class is the number of thresholds reached, so 300 already belongs to class 1. Past the
    // last threshold the class is 3 even in a shorter table: 50 against {10, 40} gives 3, not 2.
    // Negative rates are class 0, and no rate gives no class.
    const std::vector<double> er = {10, 40, 80}, er2 = {10, 40};
    struct Case {
        OptNum rate;
        std::span<const double> table;
        std::optional<int> want;
    } cases[] = {
        {0, ISA_CU, 0},    {299.9, ISA_CU, 0}, {300, ISA_CU, 1}, {999, ISA_CU, 1},
        {1000, ISA_CU, 2}, {2500, ISA_CU, 3},  {-5, ISA_CU, 0},  {std::nullopt, ISA_CU, {}},
        {200, ISA_AG, 1},  {9.9, er, 0},       {10, er, 1},      {79.9, er, 2},
        {80, er, 3},       {50, er2, 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isa_class(c.rate, c.table), c.want) << (c.rate ? *c.rate : -1);
}

TEST(GasState, SetpointsAndOxygenBand) {
    const tollamere::core::Settings s;
    // Oxygen is judged as a band with inclusive ends and goes straight from 0 to 2 on either side.
    // A pair passed as own replaces the built-in one entirely: 40 for co gives 0, because the null
    // low is not filled in with the default 35. A gas without setpoints is 0 at any value.
    struct Case {
        const char* key;
        double val;
        std::optional<LimitPair> own;
        int want;
    } cases[] = {
        {"h2s", 9.99, {}, 0},
        {"h2s", 10, {}, 1},
        {"h2s", 14.9, {}, 1},
        {"h2s", 15, {}, 2},
        {"o2", 19.5, {}, 0},
        {"o2", 19.4, {}, 2},
        {"o2", 23.5, {}, 0},
        {"o2", 23.6, {}, 2},
        {"o2", 0, {}, 2},
        {"co", 40, LimitPair{std::nullopt, 50.0}, 0},
        {"co", 50, LimitPair{std::nullopt, 50.0}, 2},
        {"xyz", 1e9, {}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gas_state(s, c.key, c.val, c.own), c.want) << c.key << " " << c.val;
}

}  // namespace

namespace {

using tollamere::core::LimitEntry;

// Replacing the limit list later (demo mode does) swaps entries and lower-cased patterns as one:
// the new patterns match regardless of case, the settings' entries no longer apply, and a reader
// on another thread sees either list whole, never the patterns of one beside the values of the
// other.
TEST(LimitsFor, ReplacedListKeepsPatternsAndValuesTogether) {
    World w;
    w.settings = parse_settings("[limits]\ncooler* = 33, 41\n* = 0, 100\n");
    auto ctx = w.ctx();
    // The two lists are chosen so that each lookup has one possible answer per list. Only the
    // first has a freezer entry; with the second that name falls back to the application's 35 and
    // 95.
    const std::vector<LimitEntry> a = {{"Walk-in Freezer*", -20.0, 5.0},
                                       {"MCC Room*", std::nullopt, 104.0}};
    const std::vector<LimitEntry> b = {{"MCC ROOM*", 1.0, 2.0}};
    ctx.replace_limits(a);
    EXPECT_EQ(limits_for(ctx, "walk-in freezer 03"), (LimitPair{-20.0, 5.0}));
    EXPECT_EQ(limits_for(ctx, "MCC Room Corrosion 01"), (LimitPair{std::nullopt, 104.0}));
    // The old settings would have answered 33 and 41 here, or 0 and 100 through "*".
    EXPECT_EQ(limits_for(ctx, "Cooler 01"), (LimitPair{35.0, 95.0})) << "old entries dropped";
    EXPECT_EQ(ctx.limits()->entries.size(), ctx.limits()->lower_patterns.size());

    std::atomic<bool> done{false};
    std::atomic<int> mixed{0};
    // The two lookups may see different lists, since a swap can fall between them, so each is
    // checked by itself. Any other pair would mean that a pattern was matched against the values
    // of the other list. Mismatches are counted and checked once the thread has ended.
    std::thread reader([&] {
        while (!done.load()) {
            const auto p = limits_for(ctx, "mcc room 01");
            const auto f = limits_for(ctx, "Walk-in Freezer 01");
            if (!(p == LimitPair{std::nullopt, 104.0} || p == LimitPair{1.0, 2.0})) ++mixed;
            if (!(f == LimitPair{-20.0, 5.0} || f == LimitPair{35.0, 95.0})) ++mixed;
        }
    });
    for (int i = 0; i < 2000; ++i)
        ctx.replace_limits(i % 2 ? a : b);
    done = true;
    reader.join();
    EXPECT_EQ(mixed.load(), 0);
    // An empty list is a replacement too: the settings' "*" entry does not return, and the
    // application's pair applies.
    ctx.replace_limits({});
    EXPECT_EQ(limits_for(ctx, "MCC Room 01"), (LimitPair{35.0, 95.0}));
}

}  // namespace
