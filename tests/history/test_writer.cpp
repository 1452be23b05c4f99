// The history file, its writer and the id cache, against a real SQLite file.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "history_fixture.h"
#include "registry/reading_values.h"

using namespace tollamere;
using history::History;
using history::HistoryReport;
using histtest::RawDb;
using histtest::rep;

namespace {

registry::ReadingValues values_fixture() {
    registry::ReadingValues::Builder b;
    b.set_real("temp_f", 72.53)
        .set_int("hum", 45)
        .set_real("battery_v", 3.6)
        .set_text("note", "12.5")
        .set_null("probe_f")
        .set_int("flags_raw", 3)
        .set_real("x", 1.23456)
        .set_real("half", 1.03125)
        .set_real("up", 0.12345)
        .set_real("bad", std::numeric_limits<double>::quiet_NaN())
        .set_real("inf", std::numeric_limits<double>::infinity())
        .add_flag("dual");
    return b.build();
}

}  // namespace

TEST(HistoryWriter, SchemaAndHourlyAggregatesAfterABatch) {
    auto dir = tmtest::scratch_dir();
    {
        History h(dir / "history.db");
        auto vals = values_fixture();
        h.add("T-1", 7199.4, &vals, -97.0, 7.25);
        h.add("T-1", 7200.0, &vals, std::nullopt, std::nullopt);
        h.add("T-1", 7200.7, &vals);    // same whole second: dropped, hourly untouched
        h.add("t-1", 3600.0, nullptr);  // another sensor (case counts); empty report
        ASSERT_TRUE(h.flush(tmtest::WAIT_LIMIT_S));
        EXPECT_EQ(h.sensor_id("T-1"), 1);
        EXPECT_EQ(h.sensor_id("t-1"), 2);
        EXPECT_EQ(h.sensor_id("nobody"), std::nullopt);
    }
    RawDb db(dir / "history.db");
    EXPECT_EQ(db.one("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(db.rows("SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name "
                      "NOT LIKE 'sqlite%' ORDER BY name"),
              (std::vector<std::string>{"alerts", "hourly", "ix_a", "meta", "rep", "sensors"}));
    EXPECT_EQ(db.rows("SELECT sid, ts, v FROM rep ORDER BY sid, ts"),
              (std::vector<std::string>{
                  "1|7199|{\"temp_f\":72.53,\"hum\":45.0,\"battery_v\":3.6,\"x\":1.2346,"
                  "\"half\":1.0312,\"up\":0.1235,\"rssi\":-97.0,\"snr\":7.25}",
                  "1|7200|{\"temp_f\":72.53,\"hum\":45.0,\"battery_v\":3.6,\"x\":1.2346,"
                  "\"half\":1.0312,\"up\":0.1235}",
                  "2|3600|{}"}));
    EXPECT_EQ(db.rows("SELECT hour, key, n, s, mn, mx FROM hourly WHERE key IN ('hum','rssi') "
                      "ORDER BY hour, key"),
              (std::vector<std::string>{"1|hum|1|45.0|45.0|45.0", "1|rssi|1|-97.0|-97.0|-97.0",
                                        "2|hum|1|45.0|45.0|45.0"}));
    // A restart keeps everything and knows the names again.
    History again(dir / "history.db");
    EXPECT_EQ(again.sensor_id("t-1"), 2);
    EXPECT_EQ(again.count("T-1", 0, 1e10), 2);
}

// A reading that arrived after this PC's clock was set back takes the second of the report
// stamped ahead (in the same batch or an earlier one), and the hour's aggregates are those of
// the reports that stay; an ordinary report on a held second is still dropped.
TEST(HistoryWriter, AReadingAfterAStepBackTakesItsSecond) {
    auto dir = tmtest::scratch_dir();
    History h(dir / "h.db");
    auto vals = [](double t) {
        registry::ReadingValues::Builder b;
        b.set_real("temp_f", t);
        return b.build();
    };
    h.add("s", 7200.2, vals(70));
    h.add("s", 7201.0, vals(71));
    ASSERT_TRUE(h.flush(tmtest::WAIT_LIMIT_S));
    h.add_taking("s", 7200.9, vals(60), -90.0);  // replaces 70 from an earlier batch
    h.add("s", 7202.0, vals(72));
    h.add_taking("s", 7202.5, vals(62));  // replaces 72 in its own batch
    h.add("s", 7202.7, vals(99));         // an ordinary report on a held second: dropped
    h.add_taking("s", 7203.0, vals(63));  // a second nobody held
    ASSERT_TRUE(h.flush(tmtest::WAIT_LIMIT_S));
    RawDb db(dir / "h.db");
    EXPECT_EQ(db.rows("SELECT ts, v FROM rep ORDER BY ts"),
              (std::vector<std::string>{"7200|{\"temp_f\":60.0,\"rssi\":-90.0}",
                                        "7201|{\"temp_f\":71.0}", "7202|{\"temp_f\":62.0}",
                                        "7203|{\"temp_f\":63.0}"}));
    EXPECT_EQ(db.rows("SELECT hour, key, n, s, mn, mx FROM hourly ORDER BY hour, key"),
              (std::vector<std::string>{"2|rssi|1|-90.0|-90.0|-90.0",
                                        "2|temp_f|4|256.0|60.0|71.0"}));
    EXPECT_EQ(h.span().reports, 4);
}

TEST(HistoryWriter, WholeSecondIsCutTowardMinusInfinityLikeTheLog) {
    auto dir = tmtest::scratch_dir();
    History h(dir / "h.db");
    for (double ts : {1000.5, 1001.5, 1002.9999996, -0.5, 1717200000.999})
        h.add("s", ts, nullptr);
    ASSERT_TRUE(h.flush(tmtest::WAIT_LIMIT_S));
    EXPECT_EQ(h.report_times("s", -10, 2e9),
              (std::vector<std::int64_t>{-1, 1000, 1001, 1003, 1717200000}));
}

TEST(HistoryWriter, BurstIsWrittenInBoundedBatchesAndFlushWaitsForIt) {
    auto dir = tmtest::scratch_dir();
    History h(dir / "h.db");
    for (int i = 0; i < 12000; ++i)
        h.add_report(rep("s" + std::to_string(i % 60), 1000 + i, {{"v", double(i)}}));
    ASSERT_TRUE(h.flush(tmtest::WAIT_LIMIT_S));
    EXPECT_EQ(h.queued(), 0u);
    EXPECT_EQ(h.span().reports, 12000);
}

// A batch that fails must leave no row behind, and the id cache must not keep the name that the
// rolled-back transaction registered: otherwise a later name could share its id.
TEST(HistoryWriter, RolledBackBatchLeavesNoIdInTheCache) {
    auto dir = tmtest::scratch_dir();
    History h(dir / "h.db");
    RawDb other(dir / "h.db");
    other.exec(
        "CREATE TRIGGER boom BEFORE INSERT ON rep WHEN NEW.ts = 666 BEGIN SELECT RAISE(ABORT, "
        "'refused'); END");
    std::vector<HistoryReport> batch{rep("A", 1, {{"v", 1}}), rep("B", 666, {{"v", 2}})};
    EXPECT_THROW(h.write(batch), history::DbError);
    EXPECT_EQ(h.sensor_id("A"), std::nullopt);
    EXPECT_EQ(other.one("SELECT COUNT(*) FROM sensors") + other.one("SELECT COUNT(*) FROM rep") +
                  other.one("SELECT COUNT(*) FROM hourly"),
              "000");
    other.exec("INSERT INTO sensors(name) VALUES ('Z')");  // takes the id A had for a moment
    EXPECT_EQ(h.write({rep("A", 1, {{"v", 1}})}), 1);
    EXPECT_EQ(h.sensor_id("A"), 2);
    EXPECT_EQ(other.one("SELECT s.name FROM rep r JOIN sensors s ON s.id = r.sid"), "A");
}

// The writer retries a failed batch report by report and drops only the one that fails.
TEST(HistoryWriter, WriterDropsOnlyTheFailingReport) {
    auto dir = tmtest::scratch_dir();
    histtest::LogCapture log;
    History h(dir / "h.db");
    RawDb other(dir / "h.db");
    other.exec(
        "CREATE TRIGGER boom BEFORE INSERT ON rep WHEN NEW.ts = 666 BEGIN SELECT RAISE(ABORT, "
        "'refused'); END");
    h.add_report(rep("A", 1, {{"v", 1}}));
    h.add_report(rep("B", 666, {{"v", 2}}));
    h.add_report(rep("C", 2, {{"v", 3}}));
    ASSERT_TRUE(h.flush(tmtest::WAIT_LIMIT_S));
    EXPECT_EQ(other.rows("SELECT s.name FROM rep r JOIN sensors s ON s.id = r.sid ORDER BY 1"),
              (std::vector<std::string>{"A", "C"}));
    EXPECT_TRUE(log.contains("history write: dropped the report of B at 666"));
}

// Another connection holds the write lock past the busy time-out: the writer keeps the batch,
// merges what arrives meanwhile, and stores all of it once the lock is free.
TEST(HistoryWriter, BusyDatabaseLosesNothing) {
    auto dir = tmtest::scratch_dir();
    histtest::LogCapture log;
    history::HistoryOptions opt;
    opt.busy_timeout_ms = 50;
    History h(dir / "h.db", opt);
    RawDb other(dir / "h.db");
    other.exec("BEGIN IMMEDIATE");
    other.exec("INSERT INTO meta VALUES ('x', 'y')");
    for (int i = 0; i < 100; ++i)
        h.add_report(rep("s", i, {{"v", double(i)}}));
    ASSERT_TRUE(log.wait_for("kept for the next attempt"));
    for (int i = 100; i < 150; ++i)
        h.add_report(rep("s", i, {{"v", double(i)}}));
    EXPECT_FALSE(h.flush(0.2));
    other.exec("COMMIT");
    ASSERT_TRUE(h.flush(tmtest::WAIT_LIMIT_S));
    EXPECT_EQ(h.count("s", 0, 1000), 150);
    RawDb check(dir / "h.db");
    EXPECT_EQ(check.one("SELECT SUM(n), SUM(s) FROM hourly"), "150|11175.0");
}

TEST(HistoryWriter, ShutdownFlushesWhatWasQueued) {
    auto dir = tmtest::scratch_dir();
    {
        History h(dir / "h.db");
        for (int i = 0; i < 500; ++i)
            h.add_report(rep("s", i, {{"v", 1}}));
        h.shutdown(10);
        h.shutdown(10);  // a second call does nothing
    }
    RawDb db(dir / "h.db");
    EXPECT_EQ(db.one("SELECT COUNT(*) FROM rep"), "500");
}

TEST(HistoryWriter, ConnectionsArePerThread) {
    auto dir = tmtest::scratch_dir();
    History h(dir / "h.db");
    history::Db* mine = &h.db();
    EXPECT_EQ(mine, &h.db());
    history::Db* theirs = nullptr;
    std::thread([&] { theirs = &h.db(); }).join();
    EXPECT_NE(mine, theirs);
}

TEST(HistoryWriter, UnopenableFileFailsConstruction) {
    auto dir = tmtest::scratch_dir();
    EXPECT_THROW(History(dir / "missing" / "h.db"), history::DbError);
}

TEST(ReportText, RoundTripsAndReadsForeignJson) {
    history::Values v{{"a", 45.0}, {"b", 1e-05}, {"c\"q", -0.5}};
    auto text = history::report_text(v);
    EXPECT_EQ(text, R"({"a":45.0,"b":1e-05,"c\"q":-0.5})");
    EXPECT_EQ(history::parse_report_text(text), v);
    EXPECT_EQ(history::parse_report_text(R"({ "a" : 1, "t": "x", "b": 2.5 })"),
              (history::Values{{"a", 1.0}, {"b", 2.5}}));
    EXPECT_TRUE(history::parse_report_text("not json").empty());
    EXPECT_TRUE(history::parse_report_text("{}").empty());
}

// The history's folder removed (rm -rf) or moved away (renamed) under a running History: a
// reader never reads the file that went nor leaves an empty one at the path, and the writer
// makes history.db again at its path, with its schema, holding the readings added since.
// The folder above the history's own gone too: the history's folder is not made on whatever
// disk now holds that path, so the file cannot be opened, and the status says so while the
// readings wait; once the folder above is back the file is made again, takes them, and the
// entry goes (what the file lacks stays as a note).
TEST(HistoryWriter, AFileThatCannotBeMadeAgainIsSaidUntilItIs) {
    const auto dir = tmtest::scratch_dir();
    const auto above = dir / "data", path = above / "hist" / "history.db";
    std::filesystem::create_directories(path.parent_path());
    histtest::LogCapture logs;
    core::StoreHealth health;
    History h(path, {.health = &health});
    registry::ReadingValues::Builder b;
    const auto vals = b.set_real("temp_f", 70.5).build();
    h.add("a", 1000, &vals);
    ASSERT_TRUE(h.flush());
    std::filesystem::remove_all(above);
    h.add("a", 1001, &vals);
    // The writer's next batch finds the path gone and tries to make the file again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!health.problem("history") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto said = health.problem("history");
    ASSERT_TRUE(said);
    EXPECT_NE(said->error.find("cannot open " + path.string()), std::string::npos) << said->error;
    EXPECT_EQ(said->held, 1u);
    EXPECT_EQ(health.remade_json(), core::Json::array());  // it cannot write: no note says it does
    std::filesystem::create_directories(above);
    ASSERT_TRUE(h.flush(30));
    EXPECT_FALSE(health.problem("history"));
    EXPECT_EQ(health.remade_json().size(), 1u);
    EXPECT_EQ(h.count("a", 0, 1e9), 1);
}

TEST(HistoryWriter, FileGoneFromItsPathIsMadeAgainThere) {
    for (const bool renamed : {false, true}) {
        SCOPED_TRACE(renamed ? "renamed" : "removed");
        const auto dir = tmtest::scratch_dir();
        const auto folder = dir / "data", moved = dir / "moved", path = folder / "history.db";
        std::filesystem::create_directories(folder);
        histtest::LogCapture logs;
        core::StoreHealth health;
        History h(path, {.health = &health});
        registry::ReadingValues::Builder b;
        const auto vals = b.set_real("temp_f", 70.5).build();
        for (int t = 0; t < 5; ++t)
            h.add("before-" + std::to_string(t % 2), 1000 + t, &vals);
        ASSERT_TRUE(h.flush(tmtest::WAIT_LIMIT_S));
        ASSERT_EQ(h.count("before-0", 0, 1e9), 3);

        if (renamed)
            std::filesystem::rename(folder, moved);
        else
            std::filesystem::remove_all(folder);
        // This thread's connection looks at the path at most once a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        EXPECT_THROW(h.count("before-0", 0, 1e9), history::DbError);
        EXPECT_FALSE(std::filesystem::exists(path));  // no empty file without the schema

        for (int t = 0; t < 7; ++t)
            h.add("after-" + std::to_string(t % 3), 2000 + t, &vals);
        h.add("before-1", 2100, &vals);
        ASSERT_TRUE(h.flush(tmtest::WAIT_LIMIT_S));
        {
            RawDb db(path);
            EXPECT_EQ(db.rows("SELECT name, ts FROM rep JOIN sensors ON sid = id ORDER BY ts"),
                      (std::vector<std::string>{"after-0|2000", "after-1|2001", "after-2|2002",
                                                "after-0|2003", "after-1|2004", "after-2|2005",
                                                "after-0|2006", "before-1|2100"}));
            EXPECT_EQ(db.one("SELECT COUNT(*) FROM sqlite_master WHERE name = 'alerts'"), "1");
        }
        // The readers now read the new file.
        EXPECT_EQ(h.count("after-0", 0, 1e9), 3);
        EXPECT_EQ(h.count("before-0", 0, 1e9), 0);
        EXPECT_EQ(h.count("before-1", 0, 1e9), 1);
        EXPECT_EQ(h.span().reports, 8);
        if (renamed) {
            RawDb old(moved / "history.db");
            EXPECT_EQ(old.one("SELECT COUNT(*) FROM rep"), "5");
        }
        // It writes: no failure, but a note of what the file made again lacks.
        EXPECT_FALSE(health.problem("history"));
        const auto notes = health.remade_json();
        ASSERT_EQ(notes.size(), 1u) << notes.dump();
        EXPECT_EQ(notes[0]["store"], "history");
        EXPECT_NE(notes[0]["note"].get<std::string>().find(
                      path.string() + " was removed or replaced while in use; the history "
                                      "writes to it again at its path"),
                  std::string::npos)
            << notes.dump();
        std::size_t lines = 0;
        for (const auto& l : logs.lines())
            lines += l.find("was removed or replaced while in use") != std::string::npos;
        EXPECT_EQ(lines, 1u);
        // It goes on writing there.
        h.add("after-0", 3000, &vals);
        ASSERT_TRUE(h.flush(tmtest::WAIT_LIMIT_S));
        EXPECT_EQ(h.count("after-0", 0, 1e9), 4);
    }
}
