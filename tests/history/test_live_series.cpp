// The dashboard's live series from memory and the daily logs, and the parsed-log cache.
#include <gtest/gtest.h>

#include "core/time_text.h"
#include "history/live_series.h"
#include "history_fixture.h"
#include "registry/csv_log.h"

using namespace tollamere;

namespace {

const std::string HEADER =
    "timestamp,sensor,kind,temp_f,hum,probe_f,probe3_f,cu_A,ag_A,cu_rate,ag_rate,days,rh,life,"
    "loss_nm,rate_nm,h2s,cl2,nh3,co,o2,lel,clo2,battery_v,flags,rssi_dBm,snr_dB,frame_count\r\n";

std::string row(double ts, const std::string& s, const std::string& temp, const std::string& hum) {
    std::string r = core::local_time_text(ts) + "," + s + ",temp," + temp + "," + hum;
    for (int i = 0; i < 19; ++i)
        r += ",";
    return r + ",,,,\r\n";
}

struct Site {
    std::filesystem::path dir = tmtest::scratch_dir();
    core::FakeClock clock{*core::parse_local_time("2024-06-10 12:00:00")};
    registry::SensorTable table;
    history::LiveSeries series{
        {&table,
         [](const std::string& n) {
             return core::Json{{"lb", n}};
         },
         [this](double ts) { return dir / ("tollamere_" + core::local_date_text(ts) + ".csv"); },
         {},
         &clock}};
    void memory(const std::string& name, registry::SensorKind kind, double from, double to,
                double step, bool hum_zero = false) {
        std::lock_guard lk(table.lock);
        auto* e = table.find(name);
        if (!e) e = &table.add(name, kind);
        for (double t = from; t <= to; t += step) {
            registry::ReadingValues::Builder b;
            b.set_real("temp_f", 70.5);
            if (hum_zero) b.set_int("hum", 0);
            e->hist.emplace_back(t, b.build(), registry::Value::null(), registry::Value::null(),
                                 std::nullopt);
        }
    }
    // A log file per day from `days` days ago to today, one row every `step` seconds.
    void logs(const std::string& name, int days, double step, int bad_at = -1) {
        const double now = clock.now();
        std::map<std::string, std::string> files;
        int i = 0;
        for (double t = now - days * 86400.0; t <= now; t += step, ++i) {
            auto& text = files[core::local_date_text(t)];
            if (text.empty()) text = HEADER;
            text += row(t, name, i == bad_at ? "abc" : "71.0", "");
        }
        for (const auto& [date, text] : files)
            tmtest::write_file(dir / ("tollamere_" + date + ".csv"), text);
    }
};

}  // namespace

TEST(LiveSeries, MemoryPointsKeysAndTimes) {
    Site s;
    const double now = s.clock.now();
    s.memory("T1", registry::SensorKind::temp, now - 3000.5, now, 1000, true);
    s.memory("Q1", registry::SensorKind::corr_q, now - 100, now, 100);
    auto out = s.series.series_for({"T1", "ghost", "Q1", "T1"}, 3600);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(core::dump_api(out[0]),
              "{\"n\": \"T1\", \"k\": \"temp\", \"lb\": \"T1\", \"keys\": [\"temp_f\", \"hum\"], "
              "\"pts\": {\"temp_f\": [[1718035800, 70.5], [1718036800, 70.5], [1718037800, 70.5], "
              "[1718038800, 70.5]], \"hum\": [[1718035800, 0], [1718036800, 0], [1718037800, 0], "
              "[1718038800, 0]]}}");  // 1718035799.5 is sent as ...800 (halves to even)
    EXPECT_EQ(out[1]["keys"], core::Json::array());  // corr_q keys have no data here
    EXPECT_EQ(s.series.files_parsed(), 0u);          // short windows read no log
}

TEST(LiveSeries, LogsWinWhenTheyHoldMoreAndAreThinned) {
    Site s;
    const double now = s.clock.now();
    s.memory("T1", registry::SensorKind::temp, now - 2 * 86400, now, 3600);
    s.logs("T1", 7, 300, 9);  // one bad cell early in the first day
    auto out = s.series.series_for({"T1"}, 7 * 86400);
    ASSERT_EQ(out.size(), 1u);
    const auto& pts = out[0]["pts"]["temp_f"];
    EXPECT_EQ(pts.size(), 673u);  // 2017 rows in the window, every third sent
    EXPECT_TRUE(out[0]["pts"]["temp_f"][3][1].is_null());  // the bad cell's row kept, no value
    EXPECT_EQ(pts[4][1], 71.0);
    EXPECT_EQ(out[0]["keys"], (core::Json{"temp_f"}));
    const auto parsed = s.series.files_parsed();
    EXPECT_EQ(parsed, 8u);
    // Unchanged past days come from the cache; a changed file is read again.
    s.series.series_for({"T1"}, 7 * 86400);
    EXPECT_EQ(s.series.files_parsed(), parsed);
    tmtest::write_file(s.dir / ("tollamere_" + core::local_date_text(now) + ".csv"),
                       HEADER + row(now, "T1", "72", "") + row(now, "T1", "73", ""));
    s.series.series_for({"T1"}, 7 * 86400);
    EXPECT_EQ(s.series.files_parsed(), parsed + 1);
}
