// The import of the daily CSV logs, pruning and the "history-import" service.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/time_text.h"
#include "history/history_import.h"
#include "history_fixture.h"

using namespace tollamere;
using history::History;
using histtest::RawDb;

namespace {

const std::vector<std::string> LOG_COLS{
    "temp_f",  "hum",  "probe_f", "probe3_f", "cu_A",    "ag_A",    "cu_rate",
    "ag_rate", "days", "rh",      "life",     "loss_nm", "rate_nm", "h2s",
    "cl2",     "nh3",  "co",      "o2",       "lel",     "clo2",    "battery_v"};

const std::string HEADER =
    "timestamp,sensor,kind,temp_f,hum,probe_f,probe3_f,cu_A,ag_A,cu_rate,ag_rate,days,rh,life,"
    "loss_nm,rate_nm,h2s,cl2,nh3,co,o2,lel,clo2,battery_v,flags,rssi_dBm,snr_dB,frame_count\r\n";

// A log row: time, sensor, temp_f, hum, rssi (the other cells empty).
std::string row(const std::string& t, const std::string& s, const std::string& temp,
                const std::string& hum, const std::string& rssi) {
    std::string r = t + "," + s + ",temp," + temp + "," + hum;
    for (int i = 0; i < 19; ++i)
        r += ",";
    return r + ",," + rssi + ",,\r\n";
}

double local(const char* text) {
    return *core::parse_local_time(text);
}

}  // namespace

TEST(HistoryImport, ImportRestartImportAgainStoresNoDuplicates) {
    auto dir = tmtest::scratch_dir();
    auto logs = dir / "logs";
    std::filesystem::create_directories(logs);
    tmtest::write_file(logs / "tollamere_2024-04-30.csv",
                       HEADER + row("2024-04-30 10:00:00", "T1", "71.5", "45", "-97") +
                           row("2024-04-30 10:05:00", "T1", "None", "", "") +
                           row("2024-04-30T10:10:00", "T1", "1", "1", "") +  // no readable time
                           row("", "T1", "1", "1", "") + "2024-04-30 10:15:00\r\n" +  // no sensor
                           row("2024-04-30 10:20:00", "T1", "abc", "46", "") + "\r\n");
    tmtest::write_file(logs / "tollamere_2024-05-01.csv",
                       HEADER + row("2024-05-01 08:00:00", "T1", "70", "40", "") +
                           row("2024-05-01 08:00:01", "T2", "69", "41", ""));
    tmtest::write_file(logs / "notes.csv", HEADER + row("2024-05-01 08:00:00", "X", "1", "", ""));
    tmtest::write_file(logs / "tollamere_2024-05-01.csv.bak",
                       HEADER + row("2024-05-01 08:00:00", "X", "1", "", ""));
    core::FakeClock clock(local("2024-05-01 12:00:00"));
    history::HistoryOptions opt;
    opt.clock = &clock;
    {
        histtest::LogCapture log;
        History h(dir / "h.db", opt);
        // The live road already stored one of today's readings, at a fraction of a second.
        h.add("T1", local("2024-05-01 08:00:00") + 0.75, nullptr);
        ASSERT_TRUE(h.flush(tmtest::WAIT_LIMIT_S));
        auto r = h.import_csv(logs, LOG_COLS);
        EXPECT_EQ(r.files, 2);
        EXPECT_EQ(r.rows, 5);
        EXPECT_EQ(r.inserted, 4);
        EXPECT_TRUE(log.contains("history: imported 4 readings from the CSV logs"));
        EXPECT_EQ(h.sensor_id("X"), std::nullopt);
        auto raw = h.raw("T1", 0, 2e9);
        ASSERT_EQ(raw.size(), 4u);
        EXPECT_EQ(raw[0].first, local("2024-04-30 10:00:00"));
        EXPECT_EQ(raw[0].second, (history::Values{{"temp_f", 71.5}, {"hum", 45}, {"rssi", -97}}));
        EXPECT_TRUE(raw[1].second.empty());
        EXPECT_EQ(raw[2].second, (history::Values{{"hum", 46}}));
        EXPECT_TRUE(raw[3].second.empty());  // the live report won; its values stay
    }
    RawDb db(dir / "h.db");
    EXPECT_EQ(db.rows("SELECT k FROM meta"),
              (std::vector<std::string>{"csv:tollamere_2024-04-30.csv"}));
    {
        History h(dir / "h.db", opt);
        auto r = h.import_csv(logs, LOG_COLS);
        EXPECT_EQ(r.files, 1);  // only today's, still unmarked
        EXPECT_EQ(r.rows, 2);
        EXPECT_EQ(r.inserted, 0);
    }
    EXPECT_EQ(db.one("SELECT COUNT(*) FROM rep"), "5");
    EXPECT_EQ(db.one("SELECT SUM(n) FROM hourly WHERE key = 'hum'"), "3");
}

TEST(HistoryImport, AFailingFileIsReportedAndTheNextStillImports) {
    auto dir = tmtest::scratch_dir();
    auto logs = dir / "logs";
    std::filesystem::create_directories(logs / "tollamere_2024-01-01.csv");  // cannot be read
    tmtest::write_file(logs / "tollamere_2024-01-02.csv",
                       HEADER + row("2024-01-02 00:00:00", "T1", "1", "", ""));
    histtest::LogCapture log;
    History h(dir / "h.db");
    auto r = h.import_csv(logs, LOG_COLS);
    EXPECT_EQ(r.failed, 1);
    EXPECT_EQ(r.inserted, 1);
    EXPECT_TRUE(log.contains("history import " + (logs / "tollamere_2024-01-01.csv").string()));
    EXPECT_EQ(h.import_csv(dir / "no-such-folder", LOG_COLS).rows, 0);
}

// When clocks go back, the repeated hour's local times are read as their first occurrence; two
// rows with the same text are one report.
TEST(HistoryImport, FallBackHourReadsAsFirstOccurrence) {
    auto dir = tmtest::scratch_dir();
    tmtest::write_file(dir / "tollamere_2024-11-03.csv",
                       HEADER + row("2024-11-03 01:30:00", "T1", "1", "", "") +
                           row("2024-11-03 01:30:00", "T1", "2", "", ""));
    History h(dir / "h.db");
    EXPECT_EQ(h.import_csv(dir, LOG_COLS).inserted, 1);
    auto raw = h.raw("T1", 0, 2e9);
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].first, histtest::utc(2024, 11, 3, 6, 30));  // CDT, UTC-5
    EXPECT_EQ(raw[0].second, (history::Values{{"temp_f", 1}}));
}

// The rows of a log are in order of arrival. A row stamped well before the one above it arrived
// after this PC's clock was set back; until the rows pass the latest stamp from before, each
// takes the second of a row of the file stamped ahead, as the live path chose. A report the
// history already holds stays (it is the same reading, stored live).
TEST(HistoryImport, RowsArrivingAfterTheClockWentBackTakeTheirSeconds) {
    auto dir = tmtest::scratch_dir();
    const std::string day = "2024-01-02 10:00:";
    tmtest::write_file(dir / "tollamere_2024-01-02.csv",
                       HEADER + row(day + "00", "T1", "1", "", "") +
                           row(day + "20", "T1", "2", "", "") +  // the clock ran ahead
                           row(day + "21", "T1", "3", "", "") +
                           row(day + "05", "T1", "4", "", "") +  // and was put right
                           row(day + "20", "T1", "5", "", "") +  // takes the second of 2
                           row(day + "22", "T1", "6", "", "") +  // past the ahead stamps
                           row(day + "22", "T1", "7", "", "") +  // a second held: dropped
                           row(day + "21", "T2", "8", "", "") + row(day + "30", "T2", "9", "", ""));
    History h(dir / "h.db");
    const auto t0 = static_cast<std::int64_t>(core::parse_local_time(day + "00").value());
    h.add("T2", static_cast<double>(t0 + 30), nullptr);  // held before the import
    ASSERT_TRUE(h.flush(tmtest::WAIT_LIMIT_S));
    EXPECT_EQ(h.import_csv(dir, LOG_COLS).rows, 9);
    std::vector<std::pair<std::int64_t, double>> got;
    for (const auto& [t, v] : h.raw("T1", 0, 2e9))
        got.emplace_back(t - t0, v.empty() ? -1 : v[0].second);
    EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, double>>{
                       {0, 1}, {5, 4}, {20, 5}, {21, 3}, {22, 6}}));
    const auto t2 = h.raw("T2", 0, 2e9);
    ASSERT_EQ(t2.size(), 2u);
    EXPECT_EQ(t2[1].second, history::Values{});
}

// A kill took the live path's choice with the writer's queue: the history holds a reading
// stamped ahead on a second that a later row of the log takes. The import puts that row there;
// where the history holds the taking reading itself (stored live, with a value the log has no
// column for), it stays as it is.
TEST(HistoryImport, ARowThatTakesItsSecondReplacesAnotherHeldReadingOnly) {
    auto dir = tmtest::scratch_dir();
    const std::string day = "2024-01-02 10:00:";
    tmtest::write_file(dir / "tollamere_2024-01-02.csv",
                       HEADER + row(day + "00", "T1", "1", "", "") +
                           row(day + "20", "T1", "2", "", "") +  // the clock ran ahead
                           row(day + "21", "T3", "7", "", "") +
                           row(day + "05", "T1", "4", "", "") +  // and was put right
                           row(day + "20", "T1", "5", "", "") +  // takes the second of 2
                           row(day + "21", "T3", "8", "", "") +  // takes the second of 7
                           row(day + "22", "T1", "6", "", ""));
    History h(dir / "h.db");
    const auto t0 = static_cast<std::int64_t>(core::parse_local_time(day + "00").value());
    ASSERT_EQ(h.write({histtest::rep("T1", t0 + 20, {{"temp_f", 2}}),
                       histtest::rep("T3", t0 + 21, {{"temp_f", 8}, {"class", 3}})}),
              2);
    EXPECT_EQ(h.import_csv(dir, LOG_COLS).rows, 7);
    std::vector<std::pair<std::int64_t, double>> got;
    for (const auto& [t, v] : h.raw("T1", 0, 2e9))
        got.emplace_back(t - t0, v.empty() ? -1 : v[0].second);
    EXPECT_EQ(got,
              (std::vector<std::pair<std::int64_t, double>>{{0, 1}, {5, 4}, {20, 5}, {22, 6}}));
    const auto t3 = h.raw("T3", 0, 2e9);
    ASSERT_EQ(t3.size(), 1u);
    EXPECT_EQ(t3[0].second, (history::Values{{"temp_f", 8}, {"class", 3}}));
}

TEST(HistoryPrune, CutOffAndKeepDaysThatKeepEverything) {
    auto dir = tmtest::scratch_dir();
    core::FakeClock clock(1717200000);
    history::HistoryOptions opt;
    opt.clock = &clock;
    History h(dir / "h.db", opt);
    std::vector<history::HistoryReport> batch;
    for (std::int64_t ts = 1714500001; ts < 1714700000; ts += 100)
        batch.push_back(histtest::rep("s", ts, {{"v", 1}}));
    batch.push_back(histtest::rep("s", 1714607999, {{"v", 1}}));
    batch.push_back(histtest::rep("s", 1714608000, {{"v", 1}}));
    ASSERT_EQ(h.write(batch), 2002);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double keep : {0.0, -1.0, nan, std::numeric_limits<double>::infinity()})
        EXPECT_EQ(h.prune(keep), 0) << keep;
    EXPECT_EQ(h.span().reports, 2002);
    EXPECT_EQ(h.prune(30), 1081);  // chunked over several transactions
    auto times = h.report_times("s", 0, 2e9);
    EXPECT_EQ(times.front(), 1714608000);
    EXPECT_EQ(h.span().reports, 2002 - 1081);
    EXPECT_EQ(h.span().first, 1714608000);
    RawDb db(dir / "h.db");
    EXPECT_EQ(db.one("SELECT MIN(hour) FROM hourly"), "476280");
}

TEST(HistoryPrune, KeepDaysSetting) {
    using core::Json;
    struct Case {
        Json section;
        double keep;
    } cases[] = {
        {Json::object(), 0},
        {Json{{"keep_days", 0}}, 0},
        {Json{{"keep_days", "abc"}}, 0},
        {Json{{"keep_days", false}}, 0},
        {Json{{"keep_days", -5}}, 0},
        {Json{{"keep_days", "30"}}, 30},
        {Json{{"keep_days", 0.5}}, 0.5},
        {Json(nullptr), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(history::keep_days_from(c.section), c.keep) << c.section.dump();
}

TEST(HistoryImportService, ImportsThenPrunesAndStopsPromptly) {
    auto dir = tmtest::scratch_dir();
    tmtest::write_file(dir / "tollamere_2024-01-02.csv",
                       HEADER + row("2024-01-02 00:00:00", "T1", "1", "", "") +
                           row("2024-01-03 00:00:00", "T1", "1", "", ""));
    core::FakeClock clock(local("2024-02-01 00:00:00"));
    history::HistoryOptions opt;
    opt.clock = &clock;
    History h(dir / "h.db", opt);
    core::Status status;
    history::HistoryImport svc(h, {dir, LOG_COLS, &status, [] { return 29.5; }});
    svc.start();
    ASSERT_TRUE(svc.wait_first_pass(30));
    svc.stop();
    EXPECT_EQ(h.report_times("T1", 0, 2e9),
              (std::vector<std::int64_t>{static_cast<std::int64_t>(local("2024-01-03 00:00:00"))}));

    // In demo mode nothing is imported.
    auto dir2 = dir / "demo";
    std::filesystem::create_directories(dir2);
    std::filesystem::copy(dir / "tollamere_2024-01-02.csv", dir2);
    History d(dir2 / "h.db", opt);
    status.demo = true;
    history::HistoryImport demo(d, {dir2, LOG_COLS, &status, nullptr});
    demo.start();
    ASSERT_TRUE(demo.wait_first_pass(30));
    EXPECT_EQ(d.span().reports, 0);
}
