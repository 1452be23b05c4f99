// stats rows: interval, offline, uptime and outages, signal, packet success, sparkline, gateway
// record, detail fields, key order; sensor_limits.
#include <gtest/gtest.h>

#include "alarm_fixtures.h"
#include "alarms/stats.h"
#include "core/number_text.h"

namespace {

using namespace tmtest;
using tollamere::alarms::sensor_limits;
using tollamere::alarms::signal_grade;
using tollamere::alarms::stats;
using tollamere::alarms::StatsRow;
using K = tollamere::registry::SensorKind;

// A whole number of seconds, so the whole-second offsets below stay exact and the expected times
// can be written as literals, such as 1699999400 for NOW - 600.
constexpr double NOW = 1'700'000'000;
constexpr double DAY = 86400;

// The keys come out in the object's own iteration order, so comparing the result with a list
// checks the order of the keys as well as their presence.
std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items())
        out.push_back(k);
    return out;
}

// Readings every `step` seconds from `from` ago to `to` ago.
std::vector<R> every(double step, double from, double to, const Json& v = {{"temp_f", 50}}) {
    // Oldest first, with both ends included when the span is a multiple of step: every(600, 6700,
    // 1900) gives nine readings, 6700 s to 1900 s old.
    std::vector<R> out;
    for (double ago = from; ago >= to; ago -= step)
        out.push_back(R{NOW - ago, v});
    return out;
}

// Evaluates the entry at the fixed time NOW, so ages in the tests are exact. With detail left at
// true the tests may dereference r.detail; callers that pass false must not.
StatsRow row(const World& w, const reg::SensorEntry& e, bool detail = true) {
    return stats(e, NOW, w.ctx(), detail);
}

TEST(Stats, IntervalOfflineAndUptime) {
    World w;
    // A single reading: no interval, 30 minutes to go offline, window starts at the reading.
    StatsRow r = row(w, entry("a", K::temp, {R{NOW - 1700, {{"temp_f", 50}}}}));
    EXPECT_FALSE(r.iv);
    EXPECT_EQ(r.st, "ok");
    EXPECT_EQ(r.up, 100.0);
    r = row(w, entry("a", K::temp, {R{NOW - 1900, {{"temp_f", 50}}}}));
    EXPECT_EQ(r.st, "off");
    EXPECT_EQ(r.ev, 1);

    // Silent for more than a day: the open outage covers the whole window.
    r = row(w, entry("b", K::temp, every(600, 3 * DAY, 2 * DAY)));
    // The newest report is two days old, so the last 86400 s hold none: 1440 minutes down and rx
    // 0. The 600 s spacing is still found, because it comes from readings older than the window.
    EXPECT_EQ(r.st, "off");
    EXPECT_EQ(r.up, 0.0);
    EXPECT_EQ(r.ev, 1);
    EXPECT_EQ(r.detail->down_min, 1440);
    EXPECT_EQ(r.detail->rx, 0);
    EXPECT_EQ(r.iv, 600);

    // 600 s reports, newest 1900 s ago: threshold 1800 s, the open outage starts 600 s later.
    r = row(w, entry("c", K::temp, every(600, 6700, 1900)));
    EXPECT_EQ(r.st, "off");
    ASSERT_FALSE(r.detail->off.empty());
    // The outage begins one 600 s interval after the last report, not at that report: 1900 - 600 =
    // 1300 s before NOW.
    EXPECT_EQ(r.detail->off.back(), (tollamere::alarms::Span{static_cast<std::int64_t>(NOW - 1300),
                                                             static_cast<std::int64_t>(NOW)}));

    // Same-time readings: a median gap of 0 is no interval.
    r = row(w, entry("d", K::temp, {R{NOW - 100, {{"temp_f", 1}}}, R{NOW - 100, {{"temp_f", 2}}}}));
    EXPECT_FALSE(r.iv);
    // At 100 s old the sensor is not offline, so its value decides: both readings lie below the 35
    // to 95 range that the limits test at the end expects for a temperature sensor.
    EXPECT_EQ(r.st, "lo");

    // A gap inside the day: 2 h without reports among 10-minute readings.
    auto list = every(600, DAY + 1200, 7 * 3600);
    // The last report before the gap is 7 h old and the next one 5 h old, which leaves 7200 s of
    // silence. The readings begin 1200 s before the day does, so the start of the window adds no
    // second outage.
    auto tail = every(600, 5 * 3600, 0);
    list.insert(list.end(), tail.begin(), tail.end());
    r = row(w, entry("e", K::temp, list));
    EXPECT_EQ(r.st, "ok");
    EXPECT_EQ(r.ev, 1);
    // 7200 s of silence less the 600 s in which the next report was not yet due.
    EXPECT_EQ(r.detail->off.front().to - r.detail->off.front().from, 6600);
    // 6600 of 86400 s is about 7.64 %, so the expected figure is 92.4.
    EXPECT_EQ(r.up, tollamere::core::round_half_even(100 * (1 - 6600 / DAY), 1));
}

TEST(Stats, SignalGrade) {
    // The pairs sit on both sides of the limits: -104 is still good and -105 fair, -114 is fair
    // and -115 poor. A low SNR of -8 spoils a strong -100. A missing SNR gives poor even at -90,
    // while a missing RSSI gives none whatever the SNR is.
    struct Case {
        OptNum rssi, snr;
        const char* want;
    } cases[] = {{-104, 1, "good"},         {-105, 1, "fair"},  {-114, -7, "fair"},
                 {-115, 5, "poor"},         {-100, -8, "poor"}, {-90, std::nullopt, "poor"},
                 {std::nullopt, 10, "none"}};
    for (const auto& c : cases)
        EXPECT_EQ(signal_grade(c.rssi, c.snr), c.want);

    World w;
    // Mean RSSI -104.5 rounds half to even to -104, which grades "good".
    StatsRow r = row(
        w, entry("s", K::temp,
                 {R{NOW - 20, {{"temp_f", 1}}, -104, 2}, R{NOW - 10, {{"temp_f", 1}}, -105, 3}}));
    // Rounding -104.5 away from zero would give -105, which the table above grades fair, so this
    // also shows that the grade uses the rounded mean.
    EXPECT_EQ(r.rs, -104);
    EXPECT_EQ(r.sn, 2.5);
    EXPECT_EQ(r.sig, "good");
    // Only the last 10 readings count; none with SNR grades "poor", none with RSSI "none".
    std::vector<R> rs;
    // The ten older readings have -130 and the ten newer ones -90. Averaging the whole list would
    // give -110 instead of -90.
    for (int i = 0; i < 20; ++i)
        rs.push_back(R{NOW - 100 + i, {{"temp_f", 1}}, i < 10 ? OptNum(-130) : OptNum(-90)});
    r = row(w, entry("s", K::temp, rs));
    EXPECT_EQ(r.rs, -90);
    EXPECT_FALSE(r.sn);
    EXPECT_EQ(r.sig, "poor");
    EXPECT_EQ(row(w, entry("s", K::temp, {R{NOW, {{"temp_f", 1}}}})).sig, "none");
}

TEST(Stats, PacketSuccessCountsEachFrameOnce) {
    World w;
    // Worked cases: 10, 11, 13, 13 holds three distinct frames out of the four from 10 to 13, so
    // 75 % and one lost. 10, 12, 10, 12, 14 holds three of five, so the repeats neither count
    // twice nor look like a restart. A counter that falls from 500 to 3, or leaps from 1 to
    // 100001, is expected to add no losses, and neither does the step from 2 to 9 after a fall.
    struct Case {
        std::vector<std::int64_t> fcnt;
        double pl;
        std::int64_t lost;
    } cases[] = {
        {{10, 11, 13, 13}, 75.0, 1}, {{10, 11, 14}, 60.0, 2},
        {{500, 3}, 100.0, 0},        {{7}, 100.0, 0},
        {{1, 100001}, 100.0, 0},     {{1, 2, 3, 4}, 100.0, 0},
        {{5, 6, 1, 2, 9}, 100.0, 0}, {{10, 12, 10, 12, 14}, 60.0, 2},
    };
    for (const auto& c : cases) {
        std::vector<R> rs;
        // Reports one minute apart from 1000 s ago keep the frames in the listed order and well
        // inside the day.
        for (std::size_t i = 0; i < c.fcnt.size(); ++i)
            rs.push_back(R{NOW - 1000 + 60.0 * i, {{"temp_f", 1}}, -90, 5, c.fcnt[i]});
        // Were this frame 0 counted, 10, 11, 14 would appear to start at 0 and show far more than
        // two losses.
        rs.insert(rs.begin(), R{NOW - DAY - 10, {{"temp_f", 1}}, -90, 5, 0});  // older than a day
        const StatsRow r = row(w, entry("p", K::temp, rs));
        EXPECT_EQ(r.pl, c.pl) << c.fcnt.size();
        EXPECT_EQ(r.detail->lost, c.lost) << c.fcnt.size();
    }
}

TEST(Stats, Sparkline) {
    World w;
    // Nothing in the window: an empty list.
    StatsRow r = row(w, entry("t", K::temp, {R{NOW - 2 * DAY, {{"temp_f", 1}}}}));
    EXPECT_EQ(r.to_json()["sp"], Json::array());
    // One reading in the middle of the day, one in the future.
    r = row(w, entry("t", K::temp,
                     {R{NOW - DAY / 2, {{"temp_f", 1.005}}}, R{NOW - DAY / 2 + 1, {{"temp_f", 2}}},
                      R{NOW + 50, {{"temp_f", 7}}}}));
    // The day is drawn as 32 points of 2700 s each. Half a day is 43200 s, so both readings, one
    // second apart, fall in point 43200 / 2700 = 16 and are averaged.
    ASSERT_TRUE(r.sp);
    EXPECT_EQ((*r.sp)[16], 1.5);  // (1.005 + 2) / 2 = 1.5025 -> 1.5
    // A reading stamped 50 s after NOW lands in the last point instead of being dropped or
    // indexing past the end.
    EXPECT_EQ((*r.sp)[31], 7.0);
    EXPECT_FALSE((*r.sp)[0]);
    // Readings without the kind's value give 32 empty points.
    r = row(w, entry("t", K::temp, {R{NOW - 10, {{"hum", 5}}}}));
    ASSERT_TRUE(r.sp);
    // This differs from the empty list above: here the window does hold a reading, just not one
    // with a temperature.
    EXPECT_EQ(r.to_json()["sp"], Json(std::vector<Json>(32, nullptr)));
    // Gas: the earlier GAS_KEYS key is drawn.
    r = row(w, entry("g", K::gas, {R{NOW - 10, {{"co", 9}, {"h2s", 3}}}}));
    EXPECT_EQ((*r.sp)[31], 3.0);
    // Corrosion spans 30 days.
    r = row(w, entry("c", K::corr_q,
                     {R{NOW - 20 * DAY, {{"cu_rate", 100}}}, R{NOW, {{"cu_rate", 100}}}}));
    EXPECT_EQ(r.detail->win, 30 * 86400);
    // Thirty days over 32 points is 81000 s a point. The older reading lies 10 days, or 864000 s,
    // into the window, and 864000 / 81000 = 10.67 falls in point 10.
    EXPECT_TRUE((*r.sp)[10]);
}

TEST(Stats, GatewayRecordHeardWhenTheProgramHeardTheSensor) {
    World w;
    // The stored record says heard is false, but a reading 600 s old, two of its 300 s intervals,
    // must turn it to true. The other fields, the null included, pass through unchanged.
    w.gw_info["s"] = {{"heard", false}, {"interval_s", 300}, {"probes", nullptr}};
    w.gw_info["old"] = {{"heard", false}, {"interval_s", 900}};
    StatsRow r = row(w, entry("s", K::temp, {R{NOW - 600, {{"temp_f", 1}}}}), false);
    EXPECT_EQ(r.to_json()["gw"],
              Json::parse(R"({"heard": true, "interval_s": 300, "probes": null})"));
    // 2800 s is slightly over three of the 900 s intervals, so the stored false stays.
    r = row(w, entry("old", K::temp, {R{NOW - 2800, {{"temp_f", 1}}}}), false);
    EXPECT_EQ((*r.gw)["heard"], false);
    r = row(w, entry("none", K::temp, {R{NOW, {{"temp_f", 1}}}}), false);
    // Without a gateway record the key is left out, not written as null.
    EXPECT_FALSE(r.to_json().contains("gw"));
}

TEST(Stats, KeyOrderOfRowAndDetail) {
    World w;
    w.gw_info["g"] = Json{{"heard", true}};
    // These lists are the expected output order, joined per kind: head, the kind's own evaluation
    // keys, meta, an optional gw, and with detail also det and the kind's tail. A key added to the
    // rows must be added here in the same place.
    const std::vector<std::string> head = {"n",  "k",  "st", "up",  "iv", "rs", "sn",   "sig",
                                           "pl", "ls", "ev", "bat", "sp", "v",  "flags"};
    const std::vector<std::string> meta = {"lb", "loc", "plan", "x",   "y",  "lx",
                                           "ly", "lc",  "lfx",  "lim", "rec"};
    const std::vector<std::string> det = {"win", "hist", "off", "rx", "lost", "down_min", "ivs"};
    auto cat = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (const auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        K kind;
        Json v;
        std::vector<std::string> eval, gw, tail;
    } cases[] = {
        {K::temp,
         {{"temp_f", 1}},
         {"badges", "main", "lo", "hi", "plim", "hlim", "lim_src"},
         {},
         {}},
        {K::gas, {{"h2s", 1}, {"o2", 20}}, {"badges", "gases", "main"}, {"gw"}, {"exp"}},
        {K::corr_q, Json::object(), {"badges", "main", "cls", "cu_cls", "ag_cls"}, {}, {"isa"}},
        {K::corr_er, Json::object(), {"badges", "main", "lvl"}, {}, {"er_th"}},
        {K::corr_node,
         {{"metal_code", 1}},
         {"badges", "metal", "mode", "main", "cls"},
         {},
         {"isa", "er_th"}},
    };
    for (const auto& c : cases) {
        // Only the name "g" has a gateway record, so this choice decides whether the row ends its
        // plain part with gw.
        const std::string name = c.gw.empty() ? "x" : "g";
        const StatsRow plain = row(w, entry(name, c.kind, {R{NOW - 60, c.v}}), false);
        EXPECT_EQ(keys_of(plain.to_json()), cat({head, c.eval, meta, c.gw}));
        const StatsRow full = row(w, entry(name, c.kind, {R{NOW - 60, c.v}}), true);
        const Json j = full.to_json();
        EXPECT_EQ(keys_of(j), cat({head, c.eval, meta, c.gw, det, c.tail}));
        if (c.kind == K::gas) {
            // The reading also holds o2, which must get no entry here.
            EXPECT_EQ(keys_of(j["exp"]), (std::vector<std::string>{"h2s"}));
        }
        if (c.kind == K::corr_node) {
            EXPECT_EQ(j["isa"],
                      Json::parse(R"({"cu": [300, 1000, 2000], "ag": [200, 1000, 2000]})"));
        }
    }
}

TEST(Stats, DetailListsAndValuesWithoutFlags) {
    World w;
    // The two-day-old reading is outside the window, so it is missing from hist and from rx. It
    // still serves as the predecessor for the first gap in ivs.
    const StatsRow r = row(
        w, entry("t", K::temp,
                 {R{NOW - 2 * DAY, {{"temp_f", 1}}},
                  R{NOW - 600.4, {{"temp_f", 2}, {"flags", {"dual"}}}, -80, 4.5, 1},
                  R{NOW - 0.6, {{"temp_f", 3}, {"battery_v", 3.1}, {"flags", {"sensor_alarm"}}}}}));
    const Json j = r.to_json();
    // The flags are taken out of the values, here and in hist, and reported apart. Only the newest
    // reading's flags show, so "dual" is gone.
    EXPECT_EQ(j["v"], Json::parse(R"({"temp_f": 3, "battery_v": 3.1})"));
    EXPECT_EQ(j["flags"], Json::array({"sensor_alarm"}));
    EXPECT_EQ(j["bat"], 3.1);
    EXPECT_EQ(j["hist"], Json::parse(R"([[1699999400, {"temp_f": 2}, -80.0, 4.5],
                                         [1699999999, {"temp_f": 3, "battery_v": 3.1}, null, null]])"));
    // Times and gaps are rounded to whole seconds: 172800 - 600.4 = 172199.6 becomes 172200, and
    // 600.4 - 0.6 = 599.8 becomes 600.
    EXPECT_EQ(j["ivs"], Json::parse("[[1699999400, 172200], [1699999999, 600]]"));
    EXPECT_EQ(j["rx"], 2);
    EXPECT_EQ(j["badges"], Json::array({"SENSOR ALARM"}));
}

TEST(SensorLimits, LimitsInForceOrEmpty) {
    World w;
    w.lim["t"] = Json::parse(R"({"hum": [30, 60]})");
    reg::SensorTable table;
    {
        // The table is filled under its lock, and the block ends so that the lock is released
        // before sensor_limits is called.
        std::lock_guard lk(table.lock);
        table.add("t", K::temp) = entry("t", K::temp, {R{NOW, {{"temp_f", 50}}}});
        table.add("g", K::gas) = entry("g", K::gas, {R{NOW, {{"h2s", 1}}}});
    }
    const auto ctx = w.ctx();
    // The humidity pair comes from the configured limits, while the temperature pair appears
    // although none was configured for this sensor.
    EXPECT_EQ(sensor_limits(table, "t", ctx, NOW).to_json(),
              Json::parse(R"({"plim": [[35.0, 95.0]], "hlim": [30.0, 60.0], "gases": {}})"));
    EXPECT_EQ(sensor_limits(table, "g", ctx, NOW).to_json(),
              Json::parse(R"({"plim": null, "hlim": null, "gases": {"h2s": [10.0, 15.0]}})"));
    // An unknown sensor gives an empty object, unlike a known one whose limits do not apply, which
    // keeps the keys with null.
    EXPECT_EQ(sensor_limits(table, "nobody", ctx, NOW).to_json(), Json::object());
}

}  // namespace
