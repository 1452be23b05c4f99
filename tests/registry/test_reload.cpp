// The reload at start: readings written by write_log come back through record; rows out of span
// are deferred; damaged files are passed over with one line each.
#include "registry/reload.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/csv.h"
#include "core/json_text.h"
#include "core/time_text.h"
#include "registry/csv_log.h"
#include "store_fixture.h"

using tmtest::Json;
using tmtest::StoreTest;
namespace reg = tollamere::registry;
using reg::Value;
using tollamere::core::DAY;

namespace {

class ReloadTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // Whole seconds, because the log keeps whole seconds.
        clock.set(*tollamere::core::parse_local_time("2023-11-14 16:00:00"));
        now = clock.now();
    }

    // Records a reading into the first store (which logs it), the way a live source would.
    void live(const std::string& name, const Json& fields, double ts, Value rssi = {},
              Value snr = {}, std::optional<std::int64_t> fcnt = {}) {
        ASSERT_TRUE(store->record(name, fields, rssi, snr, fcnt, ts)) << name;
    }

    // A fresh, empty store over the same folder, reloaded from the logs.
    std::size_t reload() {
        make_store();
        return reg::reload_history(*store, ctx, clock);
    }

    // name -> [ (ts, values JSON) ... ]
    std::map<std::string, std::vector<std::pair<double, std::string>>> snapshot() {
        std::map<std::string, std::vector<std::pair<double, std::string>>> out;
        std::lock_guard lk(store->table().lock);
        store->table().for_each([&](const reg::SensorEntry& e) {
            for (const auto& r : e.hist)
                out[e.name].emplace_back(r.ts(), tollamere::core::dump_api(r.values().to_json()));
        });
        return out;
    }

    void write_raw(int days_back, const std::string& text) {
        auto p = reg::log_path(ctx, now - days_back * DAY);
        std::filesystem::create_directories(p.parent_path());
        tmtest::write_file(p, text);
    }

    // One log row with the given cells placed under their header names.
    static std::string row(const std::map<std::string, std::string>& cells) {
        static const auto header = tollamere::core::csv_parse(reg::log_header()).at(0);
        tollamere::core::CsvRow r(header.size());
        for (const auto& [k, v] : cells) {
            auto it = std::find(header.begin(), header.end(), k);
            EXPECT_NE(it, header.end()) << k;
            r[it - header.begin()] = v;
        }
        return tollamere::core::csv_row(r);
    }

    double now = 0;
};

}  // namespace

TEST_F(ReloadTest, NoLogsNothingPrinted) {
    EXPECT_EQ(reload(), 0u);
    EXPECT_EQ(store->table().size(), 0u);
    EXPECT_TRUE(lines.empty());
}

TEST_F(ReloadTest, RoundTripThroughTheDailyLogs) {
    live("vendor", Json{{"TempC_SHT", 22.0}, {"Hum_SHT", 45.0}, {"BatV", 3.05}}, now - 3600,
         Value::integer(-97), Value::real(7.25), 12);
    live("vendor", Json{{"TempC_SHT", 21.5}, {"TempC_DS", 20.0}, {"Hum_SHT", 44.5}}, now - 60);
    live("dual",
         Json{{"kind", "temp"},
              {"temp_c", 20.0},
              {"probes_c", {20.0, nullptr, 18.5}},
              {"sensor_alarm", true},
              {"hum", 40.5},
              {"battery_v", 3.3}},
         now - 1.5 * DAY);
    // A name that needs quoting sends today's file through the full CSV reader; the other days
    // have no quotes and take the quick path.
    live("gas, \"north\"",
         Json{{"kind", "gas"},
              {"h2s", 1.5},
              {"o2", 20.9},
              {"battery_v", 3.6},
              {"cal_due", true},
              {"fault", true}},
         now - 30);
    live("corr", Json{{"kind", "corr_q"}, {"cu_A", 120.5}, {"cu_rate", 3.25}, {"temp_c", 25.0}},
         now - 20 * DAY);
    auto before = snapshot();
    lines.clear();
    queued.clear();

    EXPECT_EQ(reload(), 5u);
    auto after = snapshot();
    EXPECT_EQ(after, before);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Reloaded 5 readings for 4 sensors from logs");
    // Nothing is written or queued a second time.
    EXPECT_TRUE(queued.empty());

    std::lock_guard lk(store->table().lock);
    const auto& r = store->table().find("vendor")->hist.front();
    EXPECT_EQ(r.rssi(), -97.0);
    EXPECT_EQ(r.snr(), 7.25);
    EXPECT_EQ(r.fcnt(), 12);
}

TEST_F(ReloadTest, OutOfSpanSensorsComeBackWithTheirNewestRow) {
    // Last heard three days ago: comes back with exactly one reading, its newest.
    live("quiet", Json{{"TempC_SHT", 20.0}}, now - 4 * DAY);
    live("quiet", Json{{"TempC_SHT", 21.0}}, now - 3 * DAY);
    // Rows 5 days ago and in the last hour: only the recent ones.
    live("busy", Json{{"TempC_SHT", 20.0}}, now - 5 * DAY);
    live("busy", Json{{"TempC_SHT", 22.0}}, now - 1800);
    // Exactly at the span limit: in span.
    live("edge", Json{{"kind", "gas"}, {"co", 3}}, now - 2 * DAY);
    // A corrosion sensor with a row 20 days back is in span (31 days).
    live("corr", Json{{"kind", "corr_er"}, {"loss_nm", 5.5}}, now - 20 * DAY);
    // Rows older than 31 days back are not read at all.
    live("ancient", Json{{"kind", "corr_er"}, {"loss_nm", 1.0}}, now - 33 * DAY);

    EXPECT_EQ(reload(), 4u);  // corr, edge, busy's recent row, then quiet's newest
    auto s = snapshot();
    ASSERT_EQ(s["quiet"].size(), 1u);
    EXPECT_EQ(s["quiet"][0].first, now - 3 * DAY);
    ASSERT_EQ(s["busy"].size(), 1u);
    EXPECT_EQ(s["busy"][0].first, now - 1800);
    EXPECT_EQ(s["edge"].size(), 1u);
    EXPECT_EQ(s["corr"].size(), 1u);
    EXPECT_EQ(s.count("ancient"), 0u);
    // Deferred sensors come after the in-span ones.
    std::vector<std::string> order;
    store->table().for_each([&](const reg::SensorEntry& e) { order.push_back(e.name); });
    EXPECT_EQ(order, (std::vector<std::string>{"corr", "edge", "busy", "quiet"}));
}

TEST_F(ReloadTest, RowRulesNoneTextsFlagsAndFrameCounts) {
    const std::string header = reg::log_header();
    std::string text = header;
    const std::string at = "2023-11-14 15:00:00";
    // "None" is absent; frame count 123.0 reads as 123; the gas flags come back as fields.
    text += row({{"timestamp", at},
                 {"sensor", "g"},
                 {"kind", "gas"},
                 {"h2s", "None"},
                 {"co", "3"},
                 {"battery_v", "3.6"},
                 {"flags", "cal_due|fault"},
                 {"rssi_dBm", "-90.5"},
                 {"frame_count", "123.0"}});
    // A humidity that is not a number: the whole row is skipped.
    text += row(
        {{"timestamp", at}, {"sensor", "t"}, {"kind", "temp"}, {"temp_f", "70.0"}, {"hum", "wet"}});
    // No main temperature and no dual flag: dropped, not counted.
    text += row({{"timestamp", at}, {"sensor", "u"}, {"kind", "temp"}, {"hum", "40.0"}});
    // With the dual flag the row is handed over with a null main temperature (and the fake
    // normaliser, like the real one, finds no reading in it).
    text += row({{"timestamp", at},
                 {"sensor", "d"},
                 {"kind", "temp"},
                 {"probe3_f", "71.6"},
                 {"flags", "dual"}});
    // A bad time: skipped without a message.
    text +=
        row({{"timestamp", "yesterday"}, {"sensor", "x"}, {"kind", "temp"}, {"temp_f", "70.0"}});
    text += "\r\n";  // blank lines are passed over
    write_raw(0, text);

    EXPECT_EQ(reload(), 2u);
    std::lock_guard lk(store->table().lock);
    ASSERT_EQ(store->table().size(), 1u);
    const auto& r = store->table().find("g")->hist.back();
    EXPECT_EQ(r.fcnt(), 123);
    EXPECT_EQ(r.rssi(), -90.5);
    EXPECT_EQ(r.values().flag_list(), (std::vector<std::string>{"cal_due", "fault"}));
    EXPECT_EQ(r.values().number("co"), 3.0);
    EXPECT_FALSE(r.values().contains("h2s"));
}

TEST_F(ReloadTest, DamagedFilesAreSkippedWithOneLineEach) {
    live("a", Json{{"kind", "gas"}, {"co", 1}}, now - 7200);
    live("b", Json{{"kind", "gas"}, {"co", 2}}, now - 60);
    // Yesterday's file: binary garbage after its first good row.
    auto y = reg::log_path(ctx, now - DAY);
    std::string good =
        reg::log_header() +
        row({{"timestamp", "2023-11-13 12:00:00"}, {"sensor", "c"}, {"kind", "gas"}, {"co", "5"}});
    tmtest::write_file(y, good + std::string(64, '\0') + "2023-11-13 13:00:00,z,gas\r\n");
    // Three days back: a directory where the file should be.
    std::filesystem::create_directories(reg::log_path(ctx, now - 3 * DAY));
    // Four days back: a corrosion file that ends inside a quoted cell.
    write_raw(4, reg::log_header() +
                     row({{"timestamp", "2023-11-10 12:00:00"},
                          {"sensor", "q"},
                          {"kind", "corr_q"},
                          {"cu_A", "1"}}) +
                     "2023-11-10 13:00:00,\"r,corr_q,,,,,2,,,,,,,,,,,,,,,,,,,,\r\n");
    lines.clear();

    EXPECT_EQ(reload(), 4u);  // q, a, c, b
    auto s = snapshot();
    EXPECT_EQ(s.size(), 4u) << ::testing::PrintToString(s);
    EXPECT_EQ(s.count("z"), 0u);
    std::vector<std::string> skipped;
    for (const auto& l : lines)
        if (l.rfind("reload: skipped", 0) == 0) skipped.push_back(l);
    ASSERT_EQ(skipped.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_NE(skipped[0].find(reg::log_path(ctx, now - 4 * DAY).string()), std::string::npos);
    EXPECT_NE(skipped[0].find("quoted"), std::string::npos);
    EXPECT_NE(skipped[1].find(reg::log_path(ctx, now - 3 * DAY).string()), std::string::npos);
    EXPECT_NE(skipped[2].find(y.string()), std::string::npos);
    EXPECT_NE(skipped[2].find("NUL"), std::string::npos);
    EXPECT_EQ(lines.back(), "Reloaded 4 readings for 4 sensors from logs");
}

TEST_F(ReloadTest, CapacityFillsInOrderAndRefusedRowsStillCount) {
    for (int i = 0; i < 5; ++i)
        live("s" + std::to_string(i), Json{{"kind", "gas"}, {"co", i}}, now - 600 + i);
    live("old", Json{{"kind", "gas"}, {"co", 9}}, now - 5 * DAY);  // deferred
    ctx.settings.max_sensors = 3;
    EXPECT_EQ(reload(), 6u);
    EXPECT_EQ(store->table().size(), 3u);
    EXPECT_EQ(ctx.status.rejected.load(), 3);
    std::lock_guard lk(store->table().lock);
    EXPECT_TRUE(store->table().find("s2"));
    EXPECT_FALSE(store->table().find("s3"));
}

TEST_F(ReloadTest, LineEndsOfEveryKind) {
    auto r = [&](const char* name, const char* end) {
        std::string line = row(
            {{"timestamp", "2023-11-14 15:00:00"}, {"sensor", name}, {"kind", "gas"}, {"co", "1"}});
        return line.substr(0, line.size() - 2) + end;
    };
    write_raw(0, reg::log_header() + r("lf", "\n") + r("cr", "\r") + r("crlf", "\r\n") + "\n\r\n" +
                     r("last", ""));
    // A last line without its line end may be a row cut short by a power loss: it is passed
    // over, the others count.
    EXPECT_EQ(reload(), 3u);
    EXPECT_EQ(store->table().size(), 3u);
}

TEST_F(ReloadTest, HeaderWithoutKindOrSensorFailsEveryRow) {
    write_raw(0, "timestamp,sensor,temp_f\r\n2023-11-14 15:00:00,a,70.0\r\n");
    write_raw(1, "timestamp,kind,temp_f\r\n2023-11-13 15:00:00,gas,70.0\r\n");
    EXPECT_EQ(reload(), 0u);
    EXPECT_EQ(store->table().size(), 0u);
}

// Damage costs only the damaged rows: a row holding a NUL byte (an old name, or what a power
// cut leaves) and a row cut short mid-file are passed over, every row after them still comes
// back, and the file gets one line.
TEST_F(ReloadTest, DamagedRowsCostOnlyThemselves) {
    const std::string at = "2023-11-14 15:00:00";
    std::string text = reg::log_header();
    text += row({{"timestamp", at}, {"sensor", "before"}, {"kind", "gas"}, {"co", "1"}});
    text +=
        row({{"timestamp", at}, {"sensor", std::string("n\0ul", 4)}, {"kind", "gas"}, {"co", "2"}});
    text += "2023-11-14 15:00:01,torn,gas,,,\r\n";  // cut short, then ended by the next append
    text += std::string(32, '\0') + "\r\n";
    text += row({{"timestamp", at}, {"sensor", "after"}, {"kind", "gas"}, {"co", "3"}});
    text += row({{"timestamp", at}, {"sensor", "q,uoted"}, {"kind", "gas"}, {"co", "4"}});
    write_raw(0, text);
    lines.clear();
    EXPECT_EQ(reload(), 3u);
    auto s = snapshot();
    EXPECT_EQ(s.size(), 3u) << ::testing::PrintToString(s);
    EXPECT_EQ(s.count("after"), 1u);
    EXPECT_EQ(s.count("q,uoted"), 1u);
    std::vector<std::string> skipped;
    for (const auto& l : lines)
        if (l.rfind("reload: skipped", 0) == 0) skipped.push_back(l);
    ASSERT_EQ(skipped.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_NE(skipped[0].find("skipped 3 damaged rows"), std::string::npos) << skipped[0];
}

namespace {

// The daily log holds readings stamped while this PC's clock ran two hours ahead, and the program
// starts after the clock was put right. Those rows do not come back as the newest readings: a
// sensor with rows of the present comes back with those, and one whose only row lies in the
// future gets it back until its first reading, which then is its latest value and last-seen time.
TEST_F(ReloadTest, RowsStampedAheadOfThePresentDoNotHideNewReadings) {
    live("s", temp_c(20), now - 600);
    live("s", temp_c(30), now + 7200);
    live("ahead", temp_c(31), now + 7000);
    tollamere::core::ClockStepWatch watch(clock);
    make_store(&watch);
    EXPECT_EQ(reg::reload_history(*store, ctx, clock), 2u);
    auto latest = [&](const std::string& name) {
        std::lock_guard lk(store->table().lock);
        const auto* e = store->table().find(name);
        return std::pair{e->v.number("temp_f"), e->hist.back().ts()};
    };
    EXPECT_EQ(latest("s"), (std::pair{std::optional(68.0), now - 600}));
    EXPECT_EQ(latest("ahead"), (std::pair{std::optional(87.8), now + 7000}));
    clock.advance(60);
    ASSERT_TRUE(rec("ahead", temp_c(10)));
    EXPECT_EQ(latest("ahead"), (std::pair{std::optional(50.0), now + 60}));
    EXPECT_EQ(times("ahead"), (std::vector<double>{now + 60, now + 60}));
}

// The program was stopped while this PC's clock ran ahead, and the clock was put right before it
// started again: the readings that arrive then go on in today's log's order of arrival, and one
// on a second a row stamped ahead holds takes that second in the history, as the next reload
// (and the history import) choose it from the log.
TEST_F(ReloadTest, ReadingsAfterAStartGoOnInTheOrderOfArrivalOfTodaysLog) {
    live("s", temp_c(20), now - 600);
    live("s", temp_c(30), now + 30);
    live("s", temp_c(31), now + 31);
    tollamere::core::ClockStepWatch watch(clock);
    make_store(&watch);
    std::vector<double> taking;
    store->set_history_taking([&](const std::string&, double ts, const reg::ReadingValues&,
                                  std::optional<double>,
                                  std::optional<double>) { taking.push_back(ts); });
    EXPECT_EQ(reg::reload_history(*store, ctx, clock), 1u);  // the rows ahead wait
    ASSERT_TRUE(rec("s", temp_c(10)));
    clock.advance(30);
    ASSERT_TRUE(rec("s", temp_c(11)));  // on the second of the row stamped now + 30
    clock.advance(2);
    ASSERT_TRUE(rec("s", temp_c(12)));  // past the rows stamped ahead
    EXPECT_EQ(taking, (std::vector<double>{now, now + 30}));
}

}  // namespace
