// Outage gaps and trend entries on fixtures with known outages.
#include <gtest/gtest.h>

#include "history/trend.h"
#include "history_fixture.h"

using namespace tollamere;
using history::Gap;
using history::offline_gaps;

namespace tollamere::history {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to sit in the namespace of Gap.
// Without it a failed comparison would print the raw bytes of each gap.
void PrintTo(const Gap& g, std::ostream* os) { *os << "[" << g.from << ", " << g.to << "]"; }
}  // namespace tollamere::history

namespace {

// Report times from `from` up to and including `to`, if the steps land on it: every(0, 3000, 600)
// ends at 3000, but every(13200, 20000, 300) ends at 19800. A `to` below `from` gives an empty
// list; step must be positive or the loop does not end.
std::vector<std::int64_t> every(std::int64_t from, std::int64_t to, std::int64_t step) {
    std::vector<std::int64_t> v;
    for (std::int64_t t = from; t <= to; t += step)
        v.push_back(t);
    return v;
}

}  // namespace

// Most cases come in pairs one second apart, around the longest silence still taken as ordinary:
// the larger of 900 s and three typical intervals. A gap starts one typical interval after the
// last report, not at that report, and ends at the next report or the window's end. With no report
// to count from, it starts at t0.
TEST(OfflineGaps, Rules) {
    const double far = 1e12;  // "now" far ahead: the window lies in the past
    struct Case {
        const char* what;
        std::vector<std::int64_t> times;
        double t0, t1;
        // Empty when the sensor's interval is not known. The limit is then 1800 s, as for 600 s,
        // until the reports themselves show another interval: after two steps of 1200 s it is 3600
        // s, so 3601 s is a gap.
        std::optional<double> iv;
        std::vector<Gap> want;
    } cases[] = {
        {"no reports", {}, 0, 5000, {}, {{0, 5000}}},
        {"window in the future", {}, far + 10, far + 20, {}, {}},
        {"first report at 1800 s", {1800, 2400}, 0, 2400, 600, {}},
        {"first report at 1801 s", {1801, 2401}, 0, 2401, 600, {{0, 1801}}},
        {"hourly, 10800 is ordinary", {0, 10800}, 0, 10800, 3600, {}},
        {"hourly, 10801 is a gap", {0, 10801}, 0, 10801, 3600, {{3600, 10801}}},
        {"no interval known: 1200 against 1800",
         {0, 1200, 2400, 6001},
         0,
         6001,
         {},
         {{3600, 6001}}},
        {"every 60 s: floor of 900 s", {0, 60, 120, 1020, 1921}, 0, 1921, 60, {{1080, 1921}}},
        {"trailing 1800 s with typ 600", every(0, 3000, 600), 0, 4800, 600, {}},
        {"trailing 1801 s", every(0, 3000, 600), 0, 4801, 600, {{3600, 4801}}},
        {"a gap does not widen typ",
         {0, 600, 1200, 5000, 7000},
         0,
         7000,
         {},
         {{1800, 5000}, {5600, 7000}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(offline_gaps(c.times, c.t0, c.t1, c.iv, far), c.want) << c.what;
    // recent {600, 1200}: typ is the upper middle value, so 3601 is ordinary (> 3 x 1200 needed).
    EXPECT_TRUE(offline_gaps({0, 600, 1800, 5400}, 0, 5400, {}, far).empty());
    // Only the last seven ordinary intervals count: after one 5000 and seven 600, typ is 600.
    std::vector<std::int64_t> t{0, 5000};
    for (int i = 1; i <= 7; ++i)
        t.push_back(5000 + 600 * i);
    // Gives t[8] = 9200 and t[9] = 11001. The 1801 s between them exceed 3 x 600, though they are
    // far below 3 x 5000, the interval passed in; the expected gap is therefore 9800 to 11001.
    t.push_back(t.back() + 1801);
    EXPECT_EQ(offline_gaps(t, 0, t.back(), 5000, far), (std::vector<Gap>{{t[8] + 600, t[9]}}));
}

// A report interval that changes is followed within a few reports; real outages stay gaps.
TEST(OfflineGaps, FollowsAChangedInterval) {
    const double far = 1e12;
    // Takes `a` by value, so the caller's list stays as it was. It does not sort: `b` has to start
    // after the end of `a` for the times to stay in order.
    auto join = [](std::vector<std::int64_t> a, const std::vector<std::int64_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The demo's thinned history: 1800 s steps with a jitter of up to 8 s, then every 300 s.
    std::vector<std::int64_t> demo;
    // The comma runs ++i before the jitter is worked out, so the first step uses i = 1 and is 1792
    // s, the next 1803 s, then 1808 s. Changing that order would move demo[1], which the expected
    // gap below ends at.
    for (std::int64_t t = 0, i = 0; i < 40; ++i, t += 1800 + (i % 3 == 0 ? 8 : i % 3 == 1 ? -8 : 3))
        demo.push_back(t);
    demo = join(demo, every(demo.back() + 300, demo.back() + 300 * 60, 300));
    // 21 intervals of 1800 s follow the 300 s stretch, the first from 6000 to 7800. That one
    // exceeds the 900 s limit and is a gap from 6300; the repeats after it count as the new
    // interval.
    const auto raised = join(every(0, 6000, 300), every(7800, 7800 + 1800 * 20, 1800));
    // One silence of 7200 s, from 6000 to 13200, after which the old 300 s rhythm returns. Nothing
    // repeats the long interval, so it stays an outage.
    const auto outage = join(every(0, 6000, 300), every(13200, 20000, 300));
    struct Case {
        const char* what;
        std::vector<std::int64_t> times;
        std::optional<double> iv;
        std::vector<Gap> want;
    } cases[] = {
        {"300 s raised to 1800 s: only the first long interval is a gap",
         raised,
         300,
         {{6300, 7800}}},
        {"demo: 1800 s stretch, then 300 s reports", demo, 300, {{300, demo[1]}}},
        {"a 2-hour outage among 5-minute reports", outage, 300, {{6300, 13200}}},
        {"a single long gap", {0, 600, 1200, 20000}, 600, {{1800, 20000}}},
        {"two equal outages in a row stay gaps",
         join(every(0, 3000, 300), {10200, 17400, 17700, 18000}),
         300,
         {{3300, 10200}, {10500, 17400}}},
        {"outages of differing lengths stay gaps",
         join(every(0, 3000, 300), {6600, 13800, 18800, 19100}),
         300,
         {{3300, 6600}, {6900, 13800}, {14100, 18800}}},
    };
    // The window ends at the last report, so no trailing silence can add a gap to the expected
    // ones.
    for (const auto& c : cases)
        EXPECT_EQ(offline_gaps(c.times, 0, static_cast<double>(c.times.back()), c.iv, far), c.want)
            << c.what;
}

// The window's edge is judged with the report before the window, as any interval inside it.
TEST(OfflineGaps, TheReportBeforeTheWindowJudgesItsEdge) {
    const double far = 1e12;
    struct Case {
        const char* what;
        std::vector<std::int64_t> times;
        double t0, t1;
        std::optional<double> iv;
        // The last report ahead of t0. The next is due one interval after it: 8800 + 3600 = 12400,
        // where the gap of a late report begins. If that moment lies before the window, as with
        // 5000 + 3600 = 8600, the gap is cut to start at t0.
        std::int64_t before;
        std::vector<Gap> want;
    } cases[] = {
        {"hourly, window opens 20 min after a report", {10000 + 2400, 10000 + 6000}, 10000, 17000,
         3600, 10000 - 1200, {}},
        {"hourly, the next report 4 h late: the outage from when it was due", {10000 + 12400},
         10000, 30000, 3600, 10000 - 1200, {{10000 + 2400, 10000 + 12400}}},
        {"an outage that began before the window shows from the window's start", {10000 + 12400},
         10000, 30000, 3600, 10000 - 5000, {{10000, 10000 + 12400}}},
        {"no interval known: 600 s, three of them are ordinary", {10000 + 1000}, 10000, 12000, {},
         10000 - 700, {}},
        {"hourly, no report in a 30-min window", {}, 10000, 11800, 3600, 10000 - 600, {}},
        {"hourly, silent for 4 h up to the window's end", {}, 20000, 23000, 3600, 23000 - 14400,
         {{20000, 23000}}},
    };
    // The sixth argument is written out here so that the seventh, the report before the window,
    // can follow it.
    for (const auto& c : cases)
        EXPECT_EQ(offline_gaps(c.times, c.t0, c.t1, c.iv, far, 3, c.before), c.want) << c.what;
}

// An hourly sensor whose window opens between two of its reports: no outage at the left edge,
// whatever the minute the chart is opened.
TEST(TrendFor, AnHourlySensorHasNoOutageAtTheWindowsEdge) {
    auto dir = tmtest::scratch_dir();
    const double day = histtest::utc(2024, 6, 1);
    core::FakeClock clock(day + 86400);
    history::HistoryOptions opt;
    opt.clock = &clock;
    history::History h(dir / "h.db", opt);
    std::vector<history::HistoryReport> b;
    // One report at eight minutes past each hour, from 00:08 to 23:08.
    for (std::int64_t t = static_cast<std::int64_t>(day) + 8 * 60; t < day + 86400; t += 3600)
        b.push_back(histtest::rep("C1", t, {{"cu_rate", 50}}));
    h.write(b);
    registry::SensorTable table;
    {
        // The lock covers filling the table, and the inner scope releases it before trend_for is
        // given the table.
        std::lock_guard lk(table.lock);
        auto& e = table.add("C1", registry::SensorKind::corr_q);
        // The times are 21:08, 22:08 and 23:08, the same as the last three stored reports, so the
        // table shows the hourly rhythm too.
        for (int i = 0; i < 3; ++i)
            e.hist.emplace_back(day + 86400 - 3 * 3600 + 8 * 60 + 3600 * i, registry::ReadingValues{},
                                registry::Value::null(), registry::Value::null(), std::nullopt);
    }
    history::TrendSources src;
    src.sensors = &table;
    src.clock = &clock;
    // The windows open at 18:00, 17:51, 17:31, 17:15 and 17:01, so the first report inside comes
    // between 7 and 53 minutes after the left edge. At 53 minutes the wait is longer than the 1800
    // s allowed when no interval is known.
    for (int minute : {0, 9, 29, 45, 59}) {
        const double t1 = day + 86400 - 60 * minute, t0 = t1 - 6 * 3600;
        const auto out = history::trend_for(h, src, {"C1"}, t0, t1);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]["gaps"], core::Json::array()) << "opened at minute " << minute;
        EXPECT_EQ(out[0]["uptime"], 100.0) << "opened at minute " << minute;
    }
}

TEST(TrendFor, EntryOnAFixtureWithAnOutage) {
    auto dir = tmtest::scratch_dir();
    const double t0 = histtest::utc(2024, 6, 1), t1 = t0 + 86400;
    core::FakeClock clock(t1 + 3600);
    history::HistoryOptions opt;
    opt.clock = &clock;
    history::History h(dir / "h.db", opt);
    std::vector<history::HistoryReport> b;
    // Every 600 s, silent from 06:00 to 09:00.
    for (std::int64_t t = static_cast<std::int64_t>(t0); t <= t1; t += 600)
        if (t < t0 + 6 * 3600 || t >= t0 + 9 * 3600)
            b.push_back(histtest::rep("T1", t, {{"temp_f", 70}, {"rssi", -90}}));
    h.write(b);
    histtest::RawDb alerts(dir / "h.db");
    // Ends exactly at t0 and is still counted: the window's left edge belongs to it.
    alerts.exec("INSERT INTO alerts(sensor, sev, start, end_ts) VALUES ('T1', 'alarm', " +
                std::to_string(t0 - 100) + ", " + std::to_string(t0) + ")");
    // Has no end and starts exactly at t1, and is counted as well. With the one above this makes
    // the 2 expected in "alerts".
    alerts.exec("INSERT INTO alerts(sensor, sev, start) VALUES ('T1', 'info', " +
                std::to_string(t1) + ")");
    // Over long before the window, so it must not be counted.
    alerts.exec("INSERT INTO alerts(sensor, sev, start, end_ts) VALUES ('T1', 'info', 1, 2)");

    registry::SensorTable table;
    {
        std::lock_guard lk(table.lock);
        auto& e = table.add("T1", registry::SensorKind::temp);
        for (int i = 0; i < 3; ++i)
            e.hist.emplace_back(t1 - 1200 + 600 * i, registry::ReadingValues{},
                                registry::Value::null(), registry::Value::null(), std::nullopt);
    }
    history::TrendSources src;
    src.sensors = &table;
    src.clock = &clock;
    src.meta_for = [](const std::string& n) { return core::Json{{"lb", n + "!"}, {"loc", ""}}; };
    src.unit_of = [](std::string_view k) { return k == "temp_f" ? "°F" : "dBm"; };
    // `probes` can be null, hence the test before the first probe's name is taken. This is how
    // "Supply air" reaches the stats of temp_f, while rssi keeps its key as its name.
    src.key_name = [](std::string_view k, const std::vector<std::string>* probes) {
        return probes && k == "temp_f" ? (*probes)[0] : std::string(k);
    };
    src.probes = [](const std::string&) { return std::vector<std::string>{"Supply air"}; };
    // The half second shows that alarm_s comes out in whole seconds, as 1800.
    src.time_in_alarm = [](const std::string&, double, double) { return 1800.5; };
    src.sensor_limits = [](const std::string&) {
        return core::Json{{"plim", core::Json::array()}, {"hlim", nullptr}, {"gases", nullptr}};
    };
    // "ghost" is neither in the table nor in the file. It still gets an entry, in the order asked
    // for.
    auto out = history::trend_for(h, src, {"T1", "ghost"}, t0, t1);
    ASSERT_EQ(out.size(), 2u);
    const auto& e = out[0];
    std::vector<std::string> keys;
    for (auto it = e.begin(); it != e.end(); ++it)
        keys.push_back(it.key());
    // The order of the keys is compared too, not just their presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"n", "k", "lb", "loc", "probes", "res", "keys", "pts",
                                              "stats", "gaps", "reports", "uptime", "alarm_s",
                                              "alerts", "plim", "hlim", "gases"}));
    EXPECT_EQ(e["k"], "temp");
    EXPECT_EQ(e["res"], "raw");
    // Sorted by name, although the reports give temp_f first.
    EXPECT_EQ(e["keys"], (core::Json{"rssi", "temp_f"}));
    EXPECT_EQ(e["gaps"], core::Json::parse("[[" + std::to_string(int64_t(t0) + 6 * 3600) + "," +
                                           std::to_string(int64_t(t0) + 9 * 3600) + "]]"));
    // 145 reports would fill the day with both ends included; the 18 from 06:00 to 08:50 are left
    // out.
    EXPECT_EQ(e["reports"], 127);
    EXPECT_EQ(e["uptime"], 87.5);  // 3 h of 24 h silent, counted from when the next report was due
    EXPECT_EQ(e["alarm_s"], 1800);
    EXPECT_EQ(e["alerts"], 2);
    EXPECT_EQ(e["stats"]["temp_f"]["name"], "Supply air");
    EXPECT_EQ(e["stats"]["temp_f"]["unit"], "°F");
    const auto& g = out[1];
    EXPECT_TRUE(g["k"].is_null());
    // The sensor_limits callback above would answer for any name, so the absence of plim shows
    // that limits are not added for a sensor the table lacks.
    EXPECT_FALSE(g.contains("plim"));
    // With no reports the whole window is one gap.
    EXPECT_EQ(g["uptime"], 0.0);
    EXPECT_EQ(g["reports"], 0);
    // The last argument caps the number of entries: 30 names give 24. Repeated names are not
    // merged, or there would be a single entry.
    EXPECT_EQ(
        history::trend_for(h, src, std::vector<std::string>(30, "T1"), t0, t1, 900, 24).size(),
        24u);
}
