// The rule catalogue: every rule as a table of rows and the conditions they must give, with the
// settings in force and a fixed cycle time; failures caught per row and rule.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "alerts/conditions.h"
#include "core/clock.h"
#include "core/time_text.h"
#include "registry/present.h"

namespace {

using namespace tollamere;
using alarms::GasEntry;
using alarms::LimitPair;
using alarms::StatsRow;
using alerts::AlertSettings;
using alerts::Conditions;
using registry::ReadingValues;
using registry::SensorKind;
using registry::Value;

// The calendar dates in the calibration table and the times in the expected texts are written out
// by hand, so they hold for this instant and the Chicago time zone. Ages are given as offsets from
// it, such as NOW - 60 for one minute ago.
const double NOW = core::FakeClock().now();  // 2023-11-14 16:13:20 in Chicago

// Each pair is stored as a real, whole numbers such as 90 included, and a key left out stays
// absent from the readings.
ReadingValues values(std::initializer_list<std::pair<const char*, double>> kv) {
    ReadingValues::Builder b;
    for (const auto& [k, v] : kv)
        b.set_real(k, v);
    return b.build();
}

StatsRow row(const std::string& name, SensorKind k = SensorKind::temp) {
    StatsRow r;
    r.n = name;
    r.k = k;
    r.meta.lb = name;
    r.ls = NOW - 60;
    return r;
}

// The engine's inputs around one call, with the defaults unless a test changes them.
struct Rig {
    // Starts as a full copy of the defaults, so a test can change one nested setting by its path.
    // run() merges it over fresh defaults and parses the result, which sends the changes through
    // the settings reader as well.
    core::Json doc = alerts::default_settings_json();
    std::set<std::string> active;  // ids that `was` reports active
    // Goes into the call and comes back out: the gateway rule moves it forward when something
    // newer was heard. It therefore has to live in the rig and not inside run(). Zero means no
    // gateway has been heard.
    double gw_last = 0;
    // One hour is longer than the 15 minutes the gateway may stay silent, so a gateway that was
    // never heard already counts as lost.
    double started = NOW - 3600;
    intake::GatewayLiveness gw;
    alarms::ExposureFn exposure;
    registry::CalibrationMap cal;

    // Settings are read again on each call, so one rig can be run several times with doc, active
    // or the rows changed in between. cfg, fmt and was are locals that live until conditions() has
    // returned.
    Conditions run(const std::vector<StatsRow>& rows, double now = NOW) {
        AlertSettings cfg =
            alerts::settings_from_json(alerts::merge(alerts::default_settings_json(), doc));
        alerts::FormatFn fmt = [](std::string_view k, std::optional<double> v) {
            return registry::fmt(k, v, true);
        };
        // Answers from the ids a test put into active, in place of the engine's memory of earlier
        // cycles. The limit rule asks it whether to apply the deadband.
        std::function<bool(std::string_view)> was = [this](std::string_view cid) {
            return active.count(std::string(cid)) != 0;
        };
        alerts::RuleInputs in{cfg, fmt, was, gw_last, started};
        return alerts::conditions(rows, gw, exposure, now, cal, in);
    }
};

// Lists the ids in the order of the map, so comparing the result with a vector checks which
// conditions came out and also their sequence.
std::vector<std::string> ids(const Conditions& c) {
    std::vector<std::string> out;
    for (const auto& [cid, cond] : c.map)
        out.push_back(cid);
    return out;
}

// Throws with the id in the message, so a missing condition fails the test by name instead of
// through a null pointer. The reference points into c: a temporary result of run() may be used
// within the same expression, but a reference kept for later lines needs a named Conditions.
const alerts::AlertCondition& get(const Conditions& c, const std::string& cid) {
    const alerts::AlertCondition* p = c.map.find(cid);
    if (!p) throw std::runtime_error("no condition " + cid);
    return *p;
}

// Minutes are used below 5400 s, hours below 172800 s, and days from there on. Figures are
// rounded: 5399 s is 89.98 minutes and reads 90 min, 172799 s reads 48.0 h, while 89.9 s is just
// under one and a half minutes and reads 1 min.
TEST(DurText, Boundaries) {
    struct Case {
        double s;
        const char* text;
    } cases[] = {{0, "0 min"},
                 {89.9, "1 min"},
                 {5399, "90 min"},
                 {5400, "1.5 h"},
                 {172799, "48.0 h"},
                 {172800, "2.0 days"},
                 {3 * 86400, "3.0 days"},
                 {25 * 60 + 0.7, "25 min"}};
    for (const auto& c : cases)
        EXPECT_EQ(alerts::dur_text(c.s), c.text) << c.s;
}

// The wait is inclusive: with after_min 30 an age of 20 min gives nothing and exactly 30 min gives
// the condition. A sensor never heard has no age to compare, so it is reported with a wait of 0
// and stays silent with a wait of 30.
TEST(OfflineRule, WaitAgeAndDetail) {
    struct Case {
        double after_min;
        std::optional<double> age_s;  // no value: never heard
        // The normal interval in seconds, shown in rounded minutes: 1800 gives 30 and 90 gives 2.
        // A missing interval, or one that comes to no whole minute such as 30 s, shows as a
        // question mark.
        std::optional<std::int64_t> iv;
        const char* detail;  // nullptr: no condition
    } cases[] = {
        {30, 20 * 60, 1800, nullptr},
        {30, 30 * 60, 1800, "No report for 30 min (normally every 30 min)."},
        {0, std::nullopt, std::nullopt, "Never reported."},
        {30, std::nullopt, std::nullopt, nullptr},
        {0, 25 * 60, 30, "No report for 25 min (normally every ? min)."},
        {0, 3 * 3600, 90, "No report for 3.0 h (normally every 2 min)."},
        {0, 3 * 86400, std::nullopt, "No report for 3.0 days (normally every ? min)."},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.doc["rules"]["offline"]["after_min"] = c.after_min;
        StatsRow r = row("Cold room");
        r.meta.loc = "Bay 2";
        r.st = "off";
        // A last report time of 0 is how a row says that the sensor was never heard.
        r.ls = c.age_s ? NOW - *c.age_s : 0;
        r.iv = c.iv;
        Conditions out = rig.run({r});
        // The sensor is listed as offline in each case, also while the wait still holds the
        // condition back. The list follows the row's state, not the outcome of the rule.
        EXPECT_EQ(out.offline.count("Cold room"), 1u);
        if (!c.detail) {
            EXPECT_TRUE(out.map.empty()) << c.after_min;
            continue;
        }
        const auto& cond = get(out, "Cold room|offline");
        EXPECT_EQ(cond.title, "Cold room (Bay 2): signal lost");
        EXPECT_EQ(cond.sev, "alarm");
        // The table leaves out the time of the last report. The closing full stop is cut and the
        // time added, so the 30 min case ends in "Last report 2023-11-14 15:43." A sensor never
        // heard has no such time and its text is compared as it stands.
        if (c.age_s) {
            std::string expect = std::string(c.detail).substr(0, std::string(c.detail).size() - 1) +
                                 ". Last report " + core::local_time_text(r.ls, "%Y-%m-%d %H:%M") +
                                 ".";
            EXPECT_EQ(cond.detail, expect);
        } else {
            EXPECT_EQ(cond.detail, c.detail);
        }
    }
}

TEST(OfflineRule, OfflineRowGetsNothingElseEvenWithTheRuleOff) {
    Rig rig;
    rig.doc["rules"]["offline"]["on"] = false;
    StatsRow r = row("Freezer");
    r.st = "off";
    // On a live row these inputs would set off other rules: 90 is above the limit of 40, 99 %
    // above 60, a FAULT badge is set and the signal is -130 dBm. An offline row gives none of
    // them, because its readings are old. Switching the rule off removes the condition but not the
    // entry in the offline list.
    r.v = values({{"temp_f", 90}, {"hum", 99}});
    r.eval.plim = {{30.0, 40.0}};
    r.eval.hlim = LimitPair{20.0, 60.0};
    r.eval.badges = {"FAULT"};
    r.rs = -130;
    Conditions out = rig.run({r});
    EXPECT_TRUE(out.map.empty());
    EXPECT_EQ(out.offline.count("Freezer"), 1u);
}

// A limit is broken only beyond it, so 40.0 against 40 gives nothing and 40.2 does. Once active,
// the high condition holds until the value has come down to 40 - 0.5: 39.6 keeps it and 39.5 ends
// it. The low side mirrors this around 32 + 0.5. Without an active condition, or with a deadband
// of 0, 39.6 and 39.9 are simply within limits.
TEST(LimitRule, DeadbandHoldOnlyWhileActive) {
    struct Case {
        double value;
        bool active;
        double deadband;
        bool hi, lo;
    } cases[] = {
        {40.0, false, 0.5, false, false}, {40.2, false, 0.5, true, false},
        {39.6, true, 0.5, true, false},   {39.5, true, 0.5, false, false},
        {39.6, false, 0.5, false, false}, {39.9, true, 0, false, false},
        {31.9, false, 0.5, false, true},  {32.4, true, 0.5, false, true},
        {32.5, true, 0.5, false, false},  {32.0, false, 0.5, false, false},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.doc["rules"]["deadband_f"] = c.deadband;
        // Both sides are marked active together, so an active case also shows that the hold on one
        // side does not bring up the other: 39.6 keeps hi, yet is far above 32.5 and gives no lo.
        if (c.active) rig.active = {"Fridge|temp_f|hi", "Fridge|temp_f|lo"};
        StatsRow r = row("Fridge");
        r.v = values({{"temp_f", c.value}});
        r.eval.plim = {{32.0, 40.0}};
        Conditions out = rig.run({r});
        EXPECT_EQ(out.map.contains("Fridge|temp_f|hi"), c.hi) << c.value << " " << c.active;
        EXPECT_EQ(out.map.contains("Fridge|temp_f|lo"), c.lo) << c.value << " " << c.active;
    }
    Rig rig;
    // The delay does not hold the condition back here. It is returned at once and carries the 5
    // minutes in delay_min, unlike the offline wait, which conditions() applies itself.
    rig.doc["rules"]["delay_min"] = 5;
    StatsRow r = row("Fridge");
    r.v = values({{"temp_f", 40.2}});
    r.eval.plim = {{32.0, 40.0}};
    Conditions delayed = rig.run({r});
    const auto& hi = get(delayed, "Fridge|temp_f|hi");
    EXPECT_EQ(hi.title, "Fridge: Temperature HIGH 40.2 \u00B0F");
    EXPECT_EQ(hi.detail, "High limit 40.0 \u00B0F.");
    EXPECT_EQ(hi.sev, "alarm");
    EXPECT_EQ(hi.val, 40.2);
    EXPECT_EQ(hi.delay_min, 5);
}

// Limit pairs belong to the temperature keys by position: the first to temp_f, the second to
// probe_f, the third to probe3_f. A reading without a pair is not checked, and an empty side of a
// pair is not compared.
TEST(LimitRule, ProbesAndTheirNames) {
    Rig rig;
    StatsRow r = row("Kiln");
    r.v = values({{"temp_f", 99}, {"probe_f", 99}, {"probe3_f", 99}});
    r.eval.plim = {{std::nullopt, 50.0}};  // one pair: only temp_f is compared, high side only
    EXPECT_EQ(ids(rig.run({r})), std::vector<std::string>{"Kiln|temp_f|hi"});

    r.eval.plim = {{0.0, 50.0}, {0.0, 50.0}, {0.0, 50.0}};
    Conditions plain = rig.run({r});
    EXPECT_EQ(get(plain, "Kiln|probe_f|hi").title, "Kiln: Probe 2 HIGH 99.0 \u00B0F");
    EXPECT_EQ(get(plain, "Kiln|probe3_f|hi").title, "Kiln: Probe 3 HIGH 99.0 \u00B0F");
    // Two names for three probes. The first two replace the standard wording, also for temp_f, and
    // the third falls back to its numbered name.
    r.gw = core::Json{{"probes", {"Air", "Product"}}};
    Conditions named = rig.run({r});
    EXPECT_EQ(get(named, "Kiln|temp_f|hi").title, "Kiln: Air HIGH 99.0 \u00B0F");
    EXPECT_EQ(get(named, "Kiln|probe_f|hi").title, "Kiln: Product HIGH 99.0 \u00B0F");
    EXPECT_EQ(get(named, "Kiln|probe3_f|hi").title, "Kiln: Probe 3 HIGH 99.0 \u00B0F");
}

// Humidity has a rule of its own: with the temperature limits switched off, 99 degrees against a
// limit of 50 gives nothing while humidity still reports. The reading is shown without decimals,
// 70.5 as 70, so the title can show the same figure as the limit although the comparison used the
// exact value.
TEST(HumidityRule, NoDeadbandIndependentOfLimits) {
    Rig rig;
    rig.doc["rules"]["limits"]["on"] = false;
    rig.active = {"Store|hum|hi"};
    StatsRow r = row("Store");
    r.v = values({{"temp_f", 99}, {"hum", 70.5}});
    r.eval.plim = {{0.0, 50.0}};
    r.eval.hlim = LimitPair{20.0, 70.0};
    Conditions out = rig.run({r});
    EXPECT_EQ(ids(out), std::vector<std::string>{"Store|hum|hi"});
    EXPECT_EQ(get(out, "Store|hum|hi").title, "Store: humidity HIGH 70% RH");
    EXPECT_EQ(get(out, "Store|hum|hi").detail, "High limit 70% RH.");
    // Equal to the limit is not above it, and having been active makes no difference.
    r.v = values({{"hum", 70}});
    EXPECT_TRUE(rig.run({r}).map.empty());
    r.v = values({{"hum", 69.9}});
    EXPECT_TRUE(rig.run({r}).map.empty());  // active, yet no hold
    r.v = values({{"hum", 10.5}});
    // Only the low side is set, so 10.5 is compared with 12.5 alone. A limit with a fraction keeps
    // it in the detail, while 70.0 above is printed as 70.
    r.eval.hlim = LimitPair{12.5, std::nullopt};
    EXPECT_EQ(get(rig.run({r}), "Store|hum|lo").detail, "Low limit 12.5% RH.");
}

TEST(GasRule, LevelsAndOxygenBand) {
    struct Case {
        const char* key;
        double v;
        // The level the row already carries decides whether there is a condition and how severe it
        // is: 0 gives none, 1 a warning, 2 an alarm. The setpoints supply the wording.
        int a;
        // For most gases the pair is the A1 and A2 setpoints; for oxygen it is the lower and upper
        // end of the band. Oxygen reads LOW when the value is under a lower end that is set. With
        // that end missing, 18.0 at level 2 reads HIGH and the gap is printed as a dash.
        std::optional<LimitPair> sp;
        const char* sev;
        const char* title;
        const char* detail;
        std::array<bool, 2> whole = {true, true};  // the setpoints as stored: 10, not 10.0
    } cases[] = {
        {"h2s", 12, 1, LimitPair{10.0, 15.0}, "warning", "Gas 1: H2S A1 WARNING 12.0 ppm",
         "A1 10 \u00B7 A2 15."},
        {"h2s", 16, 2, LimitPair{10.0, 15.0}, "alarm", "Gas 1: H2S A2 ALARM 16.0 ppm",
         "A1 10 \u00B7 A2 15."},
        // Fractions keep their decimal, also a whole one: the built-in 0.5, 1.0 of cl2, and a
        // pair from the settings file or a sensor's own mixed pair.
        {"cl2",
         1.2,
         2,
         LimitPair{0.5, 1.0},
         "alarm",
         "Gas 1: CL2 A2 ALARM 1.20 ppm",
         "A1 0.5 \u00B7 A2 1.0.",
         {false, false}},
        {"h2s",
         20,
         2,
         LimitPair{5.0, 10.0},
         "alarm",
         "Gas 1: H2S A2 ALARM 20.0 ppm",
         "A1 5.0 \u00B7 A2 10.",
         {false, true}},
        {"o2", 18.0, 2, LimitPair{19.5, 23.5}, "alarm", "Gas 1: O2 LOW 18.0 %vol",
         "Safe band 19.5 to 23.5 %vol."},
        {"o2", 24.0, 2, LimitPair{19.5, 23.5}, "alarm", "Gas 1: O2 HIGH 24.0 %vol",
         "Safe band 19.5 to 23.5 %vol."},
        {"o2", 18.0, 2, LimitPair{std::nullopt, 23.5}, "alarm", "Gas 1: O2 HIGH 18.0 %vol",
         "Safe band \u2013 to 23.5 %vol."},
        {"h2s", 1, 0, LimitPair{10.0, 15.0}, nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        Rig rig;
        StatsRow r = row("Gas 1", SensorKind::gas);
        // Temperature and humidity are far beyond the limits of 50 set below, so a gas row that
        // went through those two rules would show extra ids in the comparison.
        r.v = values({{c.key, c.v}, {"temp_f", 200}, {"hum", 100}});
        r.eval.plim = {{0.0, 50.0}};
        r.eval.hlim = LimitPair{0.0, 50.0};
        r.eval.gases = {GasEntry{c.key, Value::real(c.v), c.a, c.sp, false, c.whole}};
        Conditions out = rig.run({r});
        std::string cid = std::string("Gas 1|gas|") + c.key;
        if (!c.sev) {
            EXPECT_TRUE(out.map.empty());
            // The expected texts are null in such a case and must not reach the string comparisons
            // below.
            continue;
        }
        EXPECT_EQ(ids(out), std::vector<std::string>{cid});  // no temperature rules on gas
        const auto& cond = get(out, cid);
        EXPECT_EQ(cond.sev, c.sev);
        EXPECT_EQ(cond.title, c.title);
        EXPECT_EQ(cond.detail, c.detail);
        EXPECT_EQ(cond.val, c.v);
    }
}

// Averages are compared unrounded and must exceed the limit: 25.004 is over 25 even though the
// title prints 25.00, while 35.0 against 35 is not. The limit pair holds the 8-hour limit first
// and the 15-minute limit second. Where one is missing, that average is ignored however high it
// is, as with the 99.0 of h2s.
TEST(ExposureRule, LimitsStrictAndOptional) {
    Rig rig;
    StatsRow r = row("Gas 2", SensorKind::gas);
    // Shows that the exposure is fetched once for the row, not once per gas or per limit.
    int calls = 0;
    rig.exposure = [&](std::string_view name) {
        ++calls;
        EXPECT_EQ(name, "Gas 2");
        alarms::ExposureMap m;
        m.entries.push_back({"nh3", {25.004, 35.0, LimitPair{25.0, 35.0}}});  // STEL equal
        m.entries.push_back({"h2s", {99.0, 10.5, LimitPair{std::nullopt, 10.0}}});
        m.entries.push_back({"co", {35.0, 10.0, LimitPair{35.0, 200.0}}});  // TWA equal
        return m;
    };
    Conditions out = rig.run({r});
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ids(out), (std::vector<std::string>{"Gas 2|twa|nh3", "Gas 2|stel|h2s"}));
    EXPECT_EQ(get(out, "Gas 2|twa|nh3").title, "Gas 2: NH3 8-hour TWA 25.00 ppm");
    EXPECT_EQ(get(out, "Gas 2|twa|nh3").detail,
              "Exposure limit 25 ppm (8 h time-weighted average).");
    EXPECT_EQ(get(out, "Gas 2|stel|h2s").title, "Gas 2: H2S 15-minute STEL 10.50 ppm");
    EXPECT_EQ(get(out, "Gas 2|stel|h2s").detail, "Short-term limit 10 ppm.");

    // With no exposure source the rule gives no conditions, and the row raises nothing else.
    rig.exposure = nullptr;
    EXPECT_TRUE(rig.run({r}).map.empty());
}

// The row's state sets the severity: warn gives a warning, hi an alarm, ok nothing. The title ends
// in the class, or the level where there is no class, or neither. The state counts for this rule
// only on corrosion kinds, so a temperature sensor in state hi gets no corrosion condition.
TEST(CorrosionRule, SeverityFollowsState) {
    struct Case {
        SensorKind k;
        const char* st;
        const char* cls;
        const char* lvl;
        const char* sev;
        const char* title;
    } cases[] = {
        {SensorKind::corr_q, "warn", "G2", "", "warning", "Crystal 1: corrosion G2"},
        {SensorKind::corr_q, "hi", "G3", "", "alarm", "Crystal 1: corrosion G3"},
        {SensorKind::corr_er, "hi", "", "Severe", "alarm", "Crystal 1: corrosion Severe"},
        {SensorKind::corr_node, "warn", "", "", "warning", "Crystal 1: corrosion"},
        {SensorKind::corr_q, "ok", "G1", "", nullptr, nullptr},
        {SensorKind::temp, "hi", "", "", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        Rig rig;
        StatsRow r = row("Crystal 1", c.k);
        r.st = c.st;
        r.eval.cls = c.cls;
        r.eval.lvl = c.lvl;
        // The main figure becomes the value of the condition, whatever wording the title uses.
        r.eval.main = Value::real(812.5);
        Conditions out = rig.run({r});
        if (!c.sev) {
            EXPECT_FALSE(out.map.contains("Crystal 1|corr"));
            continue;
        }
        const auto& cond = get(out, "Crystal 1|corr");
        EXPECT_EQ(cond.sev, c.sev);
        EXPECT_EQ(cond.title, c.title);
        EXPECT_EQ(cond.val, 812.5);
    }
}

TEST(HealthRules, BadgesSignalLossBattery) {
    Rig rig;
    StatsRow r = row("Node");
    // The battery and the two humidity badges are passed over, since those matters have rules of
    // their own and would be reported twice. The others keep their full text in the id, where two
    // badges on one sensor stay apart, and appear in sentence case in the title.
    r.eval.badges = {"BATTERY LOW", "HUMIDITY HIGH", "HUMIDITY LOW", "ROOM SENSOR FAULT",
                     "CAL DUE"};
    r.rs = -116;
    // Compared before rounding: 89.95 is below 90 and is reported, although the title prints it as
    // 90.0%.
    r.pl = 89.95;
    r.bat = Value::real(2.8);
    Conditions out = rig.run({r});
    EXPECT_EQ(ids(out),
              (std::vector<std::string>{"Node|badge|ROOM SENSOR FAULT", "Node|badge|CAL DUE",
                                        "Node|signal", "Node|loss", "Node|battery"}));
    EXPECT_EQ(get(out, "Node|badge|ROOM SENSOR FAULT").title, "Node: Room sensor fault");
    EXPECT_EQ(get(out, "Node|badge|CAL DUE").title, "Node: Cal due");
    EXPECT_EQ(get(out, "Node|signal").title, "Node: weak signal -116 dBm");
    EXPECT_EQ(get(out, "Node|signal").detail,
              "Average of the last reports is below -115 dBm. Readings may start going missing.");
    EXPECT_EQ(get(out, "Node|loss").title, "Node: only 90.0% of reports received");
    EXPECT_EQ(get(out, "Node|loss").detail, "Below 90% over the last 24 h.");
    EXPECT_EQ(get(out, "Node|battery").title, "Node: battery low 2.80 V");
    EXPECT_EQ(get(out, "Node|battery").detail, "Below 2.9 V. Replace the battery soon.");
    EXPECT_EQ(get(out, "Node|battery").sev, "warning");

    // Equal to the setting gives nothing; settings as the file holds them show in the details.
    rig.doc["rules"]["weak_signal"]["rssi"] = -110;
    // The same limit as the default, now stored as a real, so the detail changes from 90% to
    // 90.0%.
    rig.doc["rules"]["packet_loss"]["pct"] = 90.0;
    r.eval.badges = {};
    // Signal and battery now sit exactly on their limits and give nothing; 80% of reports is the
    // one figure still below its limit. At -111, one step further, the signal condition comes
    // back.
    r.rs = -110;
    r.pl = 80;
    r.bat = Value::real(2.9);
    out = rig.run({r});
    EXPECT_EQ(ids(out), std::vector<std::string>{"Node|loss"});
    EXPECT_EQ(get(out, "Node|loss").detail, "Below 90.0% over the last 24 h.");
    r.rs = -111;
    EXPECT_EQ(get(rig.run({r}), "Node|signal").detail,
              "Average of the last reports is below -110 dBm. Readings may start going missing.");
}

TEST(CustomRules, MatchKindValueAndLimits) {
    Rig rig;
    // The second rule has its low limit above its high one, so 85 is over 50 and under 90 and
    // gives both sides. Its empty kind takes any sensor, its empty name is replaced by the key in
    // the title, and COLD* matches without regard to case. The gas rule finds no gas sensor here,
    // and the last rule is switched off.
    rig.doc["custom"] = core::Json::array({
        {{"id", "all"},
         {"name", "Warm"},
         {"match", "*"},
         {"kind", "any"},
         {"key", "temp_f"},
         {"lo", nullptr},
         {"hi", 80.0},
         {"sev", "warning"},
         {"delay_min", 2.0},
         {"on", true}},
        {{"id", "upper"},
         {"name", ""},
         {"match", "COLD*"},
         {"kind", ""},
         {"key", "temp_f"},
         {"lo", 90.0},
         {"hi", 50.0},
         {"sev", "alarm"},
         {"delay_min", 0.0},
         {"on", true}},
        {{"id", "gasonly"},
         {"name", "G"},
         {"match", "*"},
         {"kind", "gas"},
         {"key", "temp_f"},
         {"lo", nullptr},
         {"hi", 0.0},
         {"sev", "alarm"},
         {"delay_min", 0.0},
         {"on", true}},
        {{"id", "sig"},
         {"name", "Signal"},
         {"match", "*shelf*"},
         {"kind", "any"},
         {"key", "rssi"},
         {"lo", -100.0},
         {"hi", nullptr},
         {"sev", "info"},
         {"delay_min", 0.0},
         {"on", true}},
        {{"id", "off"},
         {"name", "Off"},
         {"match", "*"},
         {"kind", "any"},
         {"key", "temp_f"},
         {"lo", nullptr},
         {"hi", 0.0},
         {"sev", "alarm"},
         {"delay_min", 0.0},
         {"on", false}},
    });
    StatsRow cold = row("cold room 1");
    cold.meta.lb = "Cold room";
    cold.v = values({{"temp_f", 85}});
    // The pattern *shelf* fits the label and not the name T-7. The rssi key reads the row's signal
    // figure, which is not among the readings: -101 is below -100.
    StatsRow shelf = row("T-7");
    shelf.meta.lb = "Top SHELF";
    shelf.meta.loc = "cold store";       // the location is never matched
    shelf.v = values({{"temp_f", 80}});  // equal to hi: nothing
    shelf.rs = -101;
    Conditions out = rig.run({cold, shelf});
    // The order is rows first, then the rules as listed in the settings, and high before low
    // within a rule.
    EXPECT_EQ(ids(out),
              (std::vector<std::string>{"cold room 1|custom|all|hi", "cold room 1|custom|upper|hi",
                                        "cold room 1|custom|upper|lo", "T-7|custom|sig|lo"}));
    const auto& warm = get(out, "cold room 1|custom|all|hi");
    EXPECT_EQ(warm.title, "Cold room: Warm HIGH 85.0 \u00B0F");
    EXPECT_EQ(warm.detail, "Rule 'Warm': high 80.0 \u00B0F.");
    EXPECT_EQ(warm.delay_min, 2);
    EXPECT_EQ(warm.sev, "warning");
    EXPECT_EQ(get(out, "cold room 1|custom|upper|lo").title, "Cold room: temp_f LOW 85.0 \u00B0F");
    EXPECT_EQ(get(out, "T-7|custom|sig|lo").title, "Top SHELF (cold store): Signal LOW -101.0 dBm");
}

TEST(CalibrationRule, WindowWordsAndFallbacks) {
    // The due dates in the table are counted from this day. The check below ends the test at once
    // if the local date differs, as the cases would then fail for a reason that has nothing to do
    // with the rule.
    const std::string today = core::local_date_text(NOW);  // 2023-11-14
    ASSERT_EQ(today, "2023-11-14");
    struct Case {
        const char* due;
        // The maintenance record. Maker, model and serial number name the sensor, with the plain
        // word "sensor" when none is given. remind_days sets the window for this sensor and may be
        // text such as "10"; 0 or a missing entry falls back to the general setting.
        core::Json rec;
        // The last day of the window counts: with 7 days, 2023-11-21 warns and 2023-11-22, eight
        // days off, does not. The due day itself is still a warning, and the day after it becomes
        // an alarm.
        double days_before;
        const char* sev;
        const char* title;
        const char* detail;
    } cases[] = {
        {"2023-11-15",
         {{"maker", "Fumarel"}, {"model", "FX-2"}, {"serial", "A1"}},
         7,
         "warning",
         "Gas 3 (Plant): calibration due in 1 day (2023-11-15)",
         "Fumarel FX-2 S/N A1. Log the calibration in Sensor records when it is done."},
        {"2023-11-14",
         {{"cal_by", "Lab"}},
         7,
         "warning",
         "Gas 3 (Plant): calibration due today (2023-11-14)",
         "sensor \u00B7 calibrated by Lab. Log the calibration in Sensor records when it is done."},
        {"2023-11-21",
         {{"remind_days", 0}},
         7,
         "warning",
         "Gas 3 (Plant): calibration due in 7 days (2023-11-21)",
         "sensor. Log the calibration in Sensor records when it is done."},
        {"2023-11-22", {{"remind_days", 0}}, 7, nullptr, nullptr, nullptr},
        {"2023-11-22", {{"remind_days", 0}}, 0, nullptr, nullptr, nullptr},  // 0 falls back to 7
        {"2023-11-24",
         {{"remind_days", "10"}},
         7,
         "warning",
         "Gas 3 (Plant): calibration due in 10 days (2023-11-24)",
         "sensor. Log the calibration in Sensor records when it is done."},
        {"2023-11-13",
         {{"model", "FX-2"}},
         7,
         "alarm",
         "Gas 3 (Plant): calibration OVERDUE since 2023-11-13",
         "FX-2 was due for calibration 1 day ago. Log the calibration in Sensor records when it "
         "is done."},
        {"2023-11-11", core::Json::object(), 7, "alarm",
         "Gas 3 (Plant): calibration OVERDUE since 2023-11-11",
         "sensor was due for calibration 3 days ago. Log the calibration in Sensor records when "
         "it is done."},
        {"", core::Json::object(), 7, nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.doc["rules"]["calibration"]["days_before"] = c.days_before;
        // The title takes its location from this entry: the row has none, yet Plant appears.
        rig.cal["Gas 3"] = {"Gas 3", "Plant", std::make_shared<core::Json>(c.rec), {c.due, {}}};
        StatsRow r = row("Gas 3");
        r.st = "off";  // offline sensors still get their calibration condition
        Conditions out = rig.run({r});
        if (!c.sev) {
            EXPECT_FALSE(out.map.contains("Gas 3|cal")) << c.due;
            continue;
        }
        const auto& cond = get(out, "Gas 3|cal");
        EXPECT_EQ(cond.sev, c.sev) << c.due;
        EXPECT_EQ(cond.title, c.title);
        EXPECT_EQ(cond.detail, c.detail);
    }
}

TEST(GatewayRule, HeardTimesAndLimit) {
    const std::string desc = "network server disconnected";
    struct Case {
        // Zero means never heard, and the silence is then counted from the program start. That was
        // an hour ago, 3600 s against the 900 s allowed, so the condition is present.
        double gw_last_before;
        // No value means there is no gateway to watch. Otherwise it holds the last time heard, if
        // any, and the words that describe the fault in the title.
        intake::GatewayLiveness gw;
        // The silence must be longer than this: 900 s at 15 minutes gives nothing and 901 s does.
        // A newer time heard is stored before the silence is measured, so a gateway quiet for two
        // hours but heard 5 s ago is present again in the same call.
        double after_min;
        bool present;
        double gw_last_after;
    } cases[] = {
        {0, std::nullopt, 15, false, 0},                                        // nothing watched
        {NOW - 7200, std::nullopt, 15, false, NOW - 7200},                      // stands still
        {0, intake::SourceHeard{NOW - 10, std::nullopt}, 15, false, NOW - 10},  // demo source
        {0, intake::SourceHeard{std::nullopt, desc}, 15, true, 0},              // since start (1 h)
        {NOW - 900, intake::SourceHeard{std::nullopt, desc}, 15, false, NOW - 900},  // equal
        {NOW - 901, intake::SourceHeard{std::nullopt, desc}, 0, true, NOW - 901},    // 0 means 15
        {NOW - 7200, intake::SourceHeard{NOW - 5, desc}, 15, false, NOW - 5},        // update first
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.gw_last = c.gw_last_before;
        rig.gw = c.gw;
        rig.doc["rules"]["gateway"]["after_min"] = c.after_min;
        // The rule belongs to no sensor and needs no rows. Its condition is filed under * in place
        // of a sensor name.
        Conditions out = rig.run({});
        EXPECT_EQ(out.map.contains("*|gateway"), c.present) << c.gw_last_before;
        EXPECT_EQ(rig.gw_last, c.gw_last_after);
        if (!c.present) continue;
        const auto& cond = get(out, "*|gateway");
        EXPECT_EQ(cond.sensor, "*");
        EXPECT_EQ(cond.title, "No gateway: " + desc);
        std::string tail =
            "Check the gateway's power, network cable / Wi-Fi and that its server address points "
            "to this PC.";
        // The value from before the call can be used here, because in the cases that give a
        // condition nothing newer was heard.
        if (c.gw_last_before == 0)
            EXPECT_EQ(cond.detail, "No gateway has been heard since Tollamere started. " + tail);
        else
            EXPECT_EQ(cond.detail, "Nothing received from the LoRaWAN gateway since " +
                                       core::local_time_text(c.gw_last_before, "%Y-%m-%d %H:%M") +
                                       ". " + tail);
    }
}

TEST(Frame, OrderAndLastAddWins) {
    Rig rig;
    rig.cal["A"] = {
        "A", "", std::make_shared<core::Json>(core::Json::object()), {"2023-11-01", {}}};
    rig.gw = intake::SourceHeard{std::nullopt, "gateway not responding"};
    StatsRow a = row("A");
    a.v = values({{"temp_f", 99}, {"hum", 99}});
    a.eval.plim = {{0.0, 50.0}};
    a.eval.hlim = LimitPair{0.0, 50.0};
    a.bat = Value::real(2.0);
    StatsRow b = row("B");
    b.st = "off";
    Conditions out = rig.run({a, b});
    // Conditions come row by row, and calibration and gateway follow after the last row. That is
    // why the calibration of A stands behind the offline condition of B.
    EXPECT_EQ(ids(out), (std::vector<std::string>{"A|temp_f|hi", "A|hum|hi", "A|battery",
                                                  "B|offline", "A|cal", "*|gateway"}));

    alerts::ConditionMap m;
    m.add("x", {"s", "warning", "first", "", std::nullopt, 0});
    m.add("y", {"s", "warning", "y", "", std::nullopt, 0});
    // Adding an id again replaces its content but keeps its first place: x still comes before y
    // and now has the title "second".
    m.add("x", {"s", "alarm", "second", "", std::nullopt, 0});
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m.begin()->first, "x");
    EXPECT_EQ(m.begin()->second.title, "second");
}

// A rule that fails on one sensor is dropped for that sensor alone, says so in one line, and
// keeps that sensor's alerts of that rule; every other rule and sensor still counts.
TEST(Failures, CaughtPerRowAndRule) {
    Rig rig;
    // Fails for one sensor only. The other gets a TWA of 40 against a limit of 35, so its
    // condition proves that the failure did not end the rule for the rows after it.
    rig.exposure = [](std::string_view name) -> alarms::ExposureMap {
        if (name == "Bad gas") throw std::runtime_error("readings locked");
        alarms::ExposureMap m;
        m.entries.push_back({"co", {40.0, 10.0, LimitPair{35.0, 200.0}}});
        return m;
    };
    // "soon" cannot be read as a number of days. The calibration is due tomorrow, so with a
    // readable value this entry would give a warning.
    rig.cal["Bad cal"] = {"Bad cal",
                          "",
                          std::make_shared<core::Json>(core::Json{{"remind_days", "soon"}}),
                          {"2023-11-15", {}}};
    // There is no month 13, so the days left cannot be worked out. This entry stands between the
    // other two, and Good cal still has to be reached after it.
    rig.cal["Bad date"] = {
        "Bad date", "", std::make_shared<core::Json>(core::Json::object()), {"2023-13-45", {}}};
    rig.cal["Good cal"] = {
        "Good cal", "", std::make_shared<core::Json>(core::Json::object()), {"2023-11-15", {}}};
    StatsRow bad = row("Bad gas", SensorKind::gas);
    // A gas at level 1 and a battery at 2.0 V give this row two conditions from other rules, which
    // must survive the failed exposure lookup.
    bad.eval.gases = {GasEntry{"co", Value::real(50), 1, LimitPair{35.0, 200.0}, false}};
    bad.bat = Value::real(2.0);
    StatsRow good = row("Good gas", SensorKind::gas);
    Conditions out = rig.run({bad, good});

    EXPECT_EQ(ids(out), (std::vector<std::string>{"Bad gas|gas|co", "Bad gas|battery",
                                                  "Good gas|twa|co", "Good cal|cal"}));
    ASSERT_EQ(out.failures.size(), 3u);
    EXPECT_EQ(out.failures[0], "alerts: rule exposure skipped for Bad gas: readings locked");
    // For the calibration failures only the sensor, and in one case the setting at fault, are
    // pinned; the rest of the wording is left open.
    EXPECT_NE(out.failures[1].find("Bad cal"), std::string::npos);
    EXPECT_NE(out.failures[1].find("remind_days"), std::string::npos);
    EXPECT_NE(out.failures[2].find("Bad date"), std::string::npos);

    // keeps() tells the caller that a missing condition means "not known" and not "back to
    // normal". It covers the ids the failed rule could have given for that sensor, so both TWA and
    // STEL, but not the gas level, which was worked out as usual.
    EXPECT_TRUE(out.keeps("Bad gas|twa|co", "Bad gas"));
    EXPECT_TRUE(out.keeps("Bad gas|stel|h2s", "Bad gas"));
    EXPECT_FALSE(out.keeps("Bad gas|gas|co", "Bad gas"));
    EXPECT_FALSE(out.keeps("Good gas|twa|co", "Good gas"));
    EXPECT_TRUE(out.keeps("Bad cal|cal", "Bad cal"));
    // The same sensor, but an id of another rule: the calibration failure does not keep it.
    EXPECT_FALSE(out.keeps("Bad cal|offline", "Bad cal"));
    EXPECT_TRUE(out.keeps("Bad date|cal", "Bad date"));
}

}  // namespace
