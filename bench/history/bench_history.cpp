// History benchmarks: the writer against a bare insert loop, and the dashboard's queries on a
// year of history for 100 sensors (built once into the build folder and reused).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "core/clock.h"
#include "core/time_text.h"
#include "history/history.h"
#include "history/live_series.h"
#include "history/trend.h"
#include "registry/csv_log.h"
#include "history_fill.h"

using namespace tollamere;
namespace fs = std::filesystem;

namespace {

// Working folder for the databases and logs used here. It stays between runs; the two log sets
// mark themselves finished with a file named "done", so deleting the folder makes them be written
// again.
const fs::path ROOT = fs::path(TM_BINARY_DIR) / "bench_history";
// Falls 800 s into an hour (1700000000 = 472222 * 3600 + 800), so the first hourly bucket of any
// data set starting here is only partly filled.
constexpr std::int64_t T_START = 1700000000;

// Readings of `sensors` sensors interleaved in time order, as the demo's back-fill makes them.
std::vector<history::HistoryReport> interleaved(int sensors, int rows) {
    // With 60 sensors, row 61 is S1 at T_START + 301. Above 300 sensors the offset wraps, so S0
    // and S300 share a time, but no sensor gets the same time twice: the writers then have no
    // duplicates to ignore.
    std::vector<history::HistoryReport> out;
    out.reserve(rows);
    for (int i = 0; i < rows; ++i) {
        const int s = i % sensors;
        const std::int64_t ts = T_START + (i / sensors) * 300 + s % 300;
        out.push_back({"S" + std::to_string(s),
                       ts,
                       {{"temp_f", 70 + (i % 97) * 0.1},
                        {"hum", 40 + i % 13},
                        {"battery_v", 3.6},
                        {"rssi", -90.0 - i % 20},
                        {"snr", 7.5}}});
    }
    return out;
}

// Gives a path with no database behind it. The -wal and -shm files must go too, since SQLite would
// pair a leftover log with the new file. Removing a missing file is no error, so the first run
// passes. Close every connection to the old file before calling.
fs::path fresh(const std::string& name) {
    fs::create_directories(ROOT);
    auto p = ROOT / name;
    for (auto ext : {"", "-wal", "-shm"})
        fs::remove(p.string() + ext);
    return p;
}

void BM_Writer(benchmark::State& state) {
    const int sensors = static_cast<int>(state.range(0));
    const int rows = static_cast<int>(state.range(1));
    // Built once, outside the loop, so making the readings is never timed.
    auto data = interleaved(sensors, rows);
    for (auto _ : state) {
        state.PauseTiming();
        auto path = fresh("writer.db");
        auto h = std::make_unique<history::History>(path);
        // add_report takes its report by move, which empties the source, so each pass needs its
        // own copy, made while the timer is stopped.
        auto copy = data;
        state.ResumeTiming();
        for (auto& r : copy)
            h->add_report(std::move(r));
        // Timed on purpose: work that add_report leaves for later still counts towards the rows.
        h->flush(600);
        state.PauseTiming();
        // Closes the database before the next pass deletes its files in fresh(). The timer has to
        // be running again at the end of the body, because both the next pass and the end of the
        // loop begin by pausing it.
        h.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * rows);
}

// The same rows into the same schema with the same pragmas: one prepared statement per table,
// one transaction per 5,001 rows, one hourly upsert per value.
void BM_BareLoop(benchmark::State& state) {
    const int sensors = static_cast<int>(state.range(0));
    const int rows = static_cast<int>(state.range(1));
    auto data = interleaved(sensors, rows);
    for (auto _ : state) {
        state.PauseTiming();
        auto path = fresh("bare.db");
        { history::History schema(path); }
        // The History in the block above exists only to create the schema; it is gone before this
        // plain connection opens the file.
        sqlite3* db = nullptr;
        sqlite3_open(path.string().c_str(), &db);
        sqlite3_busy_timeout(db, 30000);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        sqlite3_stmt *ins_s, *sel_s, *rep, *hour;
        sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO sensors(name) VALUES (?)", -1, &ins_s,
                           nullptr);
        sqlite3_prepare_v2(db, "SELECT id FROM sensors WHERE name=?", -1, &sel_s, nullptr);
        sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO rep VALUES (?,?,?)", -1, &rep, nullptr);
        // A first value gives a row with n = 1 and sum, minimum and maximum all equal to it; later
        // ones merge. With 60 sensors, S0's first three temp_f values 70, 76 and 72.3 fall in one
        // hour and give n = 3, s = 218.3, mn = 70, mx = 76.
        sqlite3_prepare_v2(db,
                           "INSERT INTO hourly VALUES (?,?,?,1,?,?,?) ON CONFLICT(sid,hour,key) DO "
                           "UPDATE SET n=n+1, s=s+excluded.s, mn=MIN(mn,excluded.mn), "
                           "mx=MAX(mx,excluded.mx)",
                           -1, &hour, nullptr);
        // Name to row id, filled on first sight of a sensor. It lives for one pass only, because
        // the next pass starts from an empty database.
        std::unordered_map<std::string, std::int64_t> ids;
        state.ResumeTiming();
        for (std::size_t i = 0; i < data.size(); ++i) {
            // Opens a transaction at rows 0, 5001, 10002 and so on; the COMMIT below closes it at
            // rows 5000, 10001 and at the last row. 200,000 rows make 39 full transactions and one
            // of 4,961.
            if (i % 5001 == 0) sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            const auto& r = data[i];
            auto it = ids.find(r.sensor);
            if (it == ids.end()) {
                sqlite3_bind_text(ins_s, 1, r.sensor.c_str(), -1, SQLITE_STATIC);
                sqlite3_step(ins_s);
                sqlite3_reset(ins_s);
                sqlite3_bind_text(sel_s, 1, r.sensor.c_str(), -1, SQLITE_STATIC);
                sqlite3_step(sel_s);
                // The id has to be read before the reset below, which ends the access to the
                // result row.
                it = ids.emplace(r.sensor, sqlite3_column_int64(sel_s, 0)).first;
                sqlite3_reset(sel_s);
            }
            std::string text = history::report_text(r.values);
            sqlite3_bind_int64(rep, 1, it->second);
            sqlite3_bind_int64(rep, 2, r.ts);
            // SQLITE_STATIC makes SQLite keep the pointer without copying, so text must live until
            // the step is done. The binding left after the reset is replaced before the next step.
            sqlite3_bind_text(rep, 3, text.c_str(), -1, SQLITE_STATIC);
            sqlite3_step(rep);
            sqlite3_reset(rep);
            // Zero when OR IGNORE dropped the report. The hourly rows are then left alone;
            // otherwise a repeated report would be counted twice in n and s.
            if (sqlite3_changes(db))
                for (const auto& [k, v] : r.values) {
                    sqlite3_bind_int64(hour, 1, it->second);
                    sqlite3_bind_int64(hour, 2, r.ts / 3600);
                    sqlite3_bind_text(hour, 3, k.c_str(), -1, SQLITE_STATIC);
                    // Parameters 4 to 6 are the sum, minimum and maximum, all the same for a
                    // single value.
                    for (int c = 4; c <= 6; ++c)
                        sqlite3_bind_double(hour, c, v);
                    sqlite3_step(hour);
                    sqlite3_reset(hour);
                }
            if (i % 5001 == 5000 || i + 1 == data.size())
                sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
        state.PauseTiming();
        // Statements are finalized first because sqlite3_close refuses to close a connection that
        // still has some. The close stays untimed, as h.reset() does in BM_Writer.
        for (auto s : {ins_s, sel_s, rep, hour})
            sqlite3_finalize(s);
        sqlite3_close(db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * rows);
}

// The arguments are {sensors, rows}, and must match those of BM_BareLoop for the two to compare.
// Real time is used because the CPU time of the calling thread leaves out disk waits and work done
// on other threads.
BENCHMARK(BM_Writer)
    ->Args({60, 200000})
    ->Args({1000, 100000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_BareLoop)
    ->Args({60, 200000})
    ->Args({1000, 100000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// ---- a year of history: 100 sensors, a report every 5 minutes ----
constexpr int YEAR_SENSORS = 100;
constexpr std::int64_t YEAR_END = T_START + 365 * 86400;

// One database object shared by all callers in the process. Its clock stands still at YEAR_END, so
// "now" is the end of the data however late the benchmark runs.
history::History& year() {
    static std::unique_ptr<history::History> h;
    static core::FakeClock clock(static_cast<double>(YEAR_END));
    if (h) return *h;
    auto path = ROOT / "year.db";
    fs::create_directories(ROOT);
    bool ok = false;
    if (fs::exists(path)) {
        history::History probe(path);
        ok = probe.sensor_id("Y99").has_value() && probe.count("Y99", 0, 4e9) == 365 * 288;
    }
    if (!ok) {
        fresh("year.db");
        // Built directly (a fixture, not a measurement).
        tmtest::HistoryFill fill(path);
        // fill belongs to this block, so it is destroyed before History opens the same file below.
        for (int s = 0; s < YEAR_SENSORS; ++s) {
            fill.sensor("Y" + std::to_string(s));
            int i = 0;
            // Sensor s reports s seconds after each 5-minute mark. An outage drops 72 reports, yet
            // i still advances, so the sine carries on as if they had been sent. The second half
            // of the outage test spares the start of the data, where the remainder is also below
            // six hours.
            for (std::int64_t ts = T_START + s; ts < YEAR_END; ts += 300, ++i) {
                // A six-hour outage every 20 days, so the trends have gaps to find.
                if ((ts - T_START) % (20 * 86400) < 6 * 3600 && ts > T_START + 86400) continue;
                fill.add(ts, {{"temp_f", std::round((70 + 10 * std::sin(i / 50.0)) * 100) / 100},
                              {"hum", 40.0 + i % 13},
                              {"battery_v", 3.6},
                              {"rssi", -90.0 - i % 20},
                              {"snr", 7.5}});
            }
        }
    }
    history::HistoryOptions opt;
    opt.clock = &clock;
    h = std::make_unique<history::History>(path, opt);
    return *h;
}

void BM_SeriesYear(benchmark::State& state) {
    // Fetched before the loop, so opening or building the year is not timed.
    auto& h = year();
    for (auto _ : state)
        benchmark::DoNotOptimize(h.series("Y7", YEAR_END - 395 * 86400.0, YEAR_END));
}
void BM_SeriesDay(benchmark::State& state) {
    auto& h = year();
    for (auto _ : state)
        benchmark::DoNotOptimize(h.series("Y7", YEAR_END - 86400.0, YEAR_END));
}
void BM_Trend24x30d(benchmark::State& state) {
    // The window covers days 335 to 365, so the outages starting on days 340 and 360 both lie
    // inside it.
    auto& h = year();
    std::vector<std::string> names;
    for (int i = 0; i < 24; ++i)
        names.push_back("Y" + std::to_string(i));
    history::TrendSources src;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            history::trend_for(h, src, names, YEAR_END - 30 * 86400.0, YEAR_END));
}
void BM_SpanFirstCall(benchmark::State& state) {
    // Each pass opens a new object, so span() finds nothing kept from an earlier call. year.db is
    // opened without calling year(), so this relies on the year benchmarks registered ahead of it
    // having made the file.
    for (auto _ : state) {
        state.PauseTiming();
        history::History h(ROOT / "year.db");
        state.ResumeTiming();
        benchmark::DoNotOptimize(h.span());
    }
}
void BM_Span(benchmark::State& state) {
    auto& h = year();
    // Takes the cost of the first call out of the loop; BM_SpanFirstCall measures that one.
    h.span();
    for (auto _ : state)
        benchmark::DoNotOptimize(h.span());
}
// Outage gaps of one sensor over 13 months of 5-minute reports, with a jitter and a few outages.
void BM_OfflineGaps13Months(benchmark::State& state) {
    std::vector<std::int64_t> times;
    std::int64_t t = 1'700'000'000;
    for (int i = 0; i < 395 * 288; ++i) {
        // Steps vary from 297 to 303 s and average 300. Every 20,000th adds two hours: at i =
        // 19999 the step is 300 + 0 - 3 + 7200 = 7497 s. The 113,760 reports hold five such
        // outages.
        t += 300 + (i % 7) - 3 + (i % 20000 == 19999 ? 7200 : 0);
        times.push_back(t);
    }
    // The window reaches 60 s past the data at both ends, less than one reporting interval.
    const double t0 = static_cast<double>(times.front()) - 60, t1 = static_cast<double>(t) + 60;
    for (auto _ : state)
        benchmark::DoNotOptimize(tollamere::history::offline_gaps(times, t0, t1, 300.0, t1));
    state.counters["reports"] = static_cast<double>(times.size());
}

BENCHMARK(BM_OfflineGaps13Months)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeriesYear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SeriesDay)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Trend24x30d)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpanFirstCall)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Span)->Unit(benchmark::kMicrosecond);

// ---- the live series of 40 days for 24 sensors from the daily logs ----
struct LogSite {
    fs::path dir = ROOT / "logs";
    // Set to the time of the last log row, so the 40 days asked for lie wholly within the 41 days
    // of logs.
    core::FakeClock clock{static_cast<double>(T_START + 41 * 86400)};
    registry::SensorTable table;
    std::unique_ptr<history::LiveSeries> series;
    std::vector<std::string> names;
    LogSite() {
        for (int i = 0; i < 24; ++i)
            names.push_back("L" + std::to_string(i));
        if (!fs::exists(dir / "done")) {
            fs::remove_all(dir);
            fs::create_directories(dir);
            // One open stream per local date. A file gets its header when its date first appears,
            // and later rows of that date follow in the same stream.
            std::map<std::string, std::ofstream> files;
            for (std::int64_t ts = T_START; ts <= T_START + 41 * 86400; ts += 300)
                for (int s = 0; s < 48; ++s) {  // half the rows belong to sensors not asked for
                    // The date is taken in local time, as in the log_path functions below; the two
                    // must build the same file name or the series finds no log.
                    auto date = core::local_date_text(static_cast<double>(ts));
                    auto& f = files[date];
                    if (!f.is_open()) {
                        f.open(dir / ("tollamere_" + date + ".csv"), std::ios::binary);
                        f << registry::log_header();
                    }
                    // Written by hand, so the fields have to stay in the column order of
                    // registry::log_header().
                    f << core::local_time_text(static_cast<double>(ts)) << ",L" << s
                      << ",temp,71.5,45,,,,,,,,,,,,,,,,,,,3.6,,-97,7.5,12\r\n";
                }
            std::ofstream(dir / "done") << "1";
        }
        // The table's lock is held while sensors are added. Each of the 24 gets a single reading
        // without values at the clock's time, leaving the logs to supply the rest of the series.
        std::lock_guard lk(table.lock);
        for (const auto& n : names)
            table.add(n, registry::SensorKind::temp)
                .hist.emplace_back(clock.now(), registry::ReadingValues{}, registry::Value::null(),
                                   registry::Value::null(), std::nullopt);
        history::LiveSeriesSources src;
        src.sensors = &table;
        src.clock = &clock;
        // Captures this, so a LogSite must stay at its address for as long as series is in use.
        src.log_path = [this](double ts) {
            return dir / ("tollamere_" + core::local_date_text(ts) + ".csv");
        };
        series = std::make_unique<history::LiveSeries>(src);
    }
};

void BM_LiveSeries40d(benchmark::State& state) {
    static LogSite site;
    // Argument 0 gives every timed call a new LiveSeries. Argument 1 runs after it and keeps the
    // object from its last pass, which has already answered the same request.
    const bool cold = state.range(0) == 0;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            // Drops the old object, with whatever it kept from earlier calls, while the timer is
            // stopped.
            site.series.reset();
            LogSite* s = &site;
            history::LiveSeriesSources src;
            src.sensors = &s->table;
            src.clock = &s->clock;
            src.log_path = [s](double ts) {
                return s->dir / ("tollamere_" + core::local_date_text(ts) + ".csv");
            };
            site.series = std::make_unique<history::LiveSeries>(src);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(site.series->series_for(site.names, 40 * 86400));
    }
}
BENCHMARK(BM_LiveSeries40d)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- the import of 32 daily logs of 1,000 sensors reporting every 20 minutes (2.3 M rows) ----
// The logs are written once into the build folder; every iteration imports them into an empty
// database.
fs::path import_logs() {
    const fs::path dir = ROOT / "import_logs";
    if (fs::exists(dir / "done")) return dir;
    fs::remove_all(dir);
    fs::create_directories(dir);
    // 64 ready-made value sets per kind, so that writing 2.3 million rows does not build the
    // values anew each time.
    std::vector<registry::ReadingValues> gas, temp;
    for (int i = 0; i < 64; ++i) {
        registry::ReadingValues::Builder g;
        g.set_int("h2s", i % 3).set_real("co", 1.5 + i * 0.25).set_real("o2", 20.9);
        g.set_real("battery_v", 3.6);
        gas.push_back(g.build());
        registry::ReadingValues::Builder t;
        t.set_real("temp_f", 70 + i * 0.1).set_int("hum", 40 + i % 13).set_real("battery_v", 3.6);
        temp.push_back(t.build());
    }
    const double start = static_cast<double>(T_START);
    std::string day, text;
    auto dump = [&] {
        // On the first call no day has been started yet, so there is nothing to write.
        if (!day.empty())
            std::ofstream(dir / ("tollamere_" + day + ".csv"), std::ios::binary) << text;
    };
    for (double ts = start; ts < start + 32 * 86400; ts += 1200) {
        std::string d = core::local_date_text(ts);
        // The file follows the time of the round, not of the row: a round stays in one file even
        // if its last rows, up to 499.5 s later, pass midnight.
        if (d != day) {
            dump();
            day = d;
            text = registry::log_header();
        }
        for (int s = 0; s < 1000; ++s) {
            // The mask keeps the index within the 64 sets. A sensor moves on one set every 20
            // minutes and its neighbour is one ahead: in the first round S0 uses set 26 and S1 set
            // 27.
            const int v = static_cast<int>(ts / 1200 + s) & 63;
            const bool is_gas = s < 600;
            text +=
                registry::log_row(ts + s * 0.5, "S" + std::to_string(s),
                                  is_gas ? registry::SensorKind::gas : registry::SensorKind::temp,
                                  is_gas ? gas[v] : temp[v], registry::Value::integer(-97),
                                  registry::Value::real(7.5), 1);
        }
    }
    // The last day has no date change after it to write it out.
    dump();
    // Written last, after every log is closed, so an interrupted run leaves no mark and the next
    // one starts from an empty folder.
    std::ofstream(dir / "done") << "1";
    return dir;
}

void BM_Import32Days(benchmark::State& state) {
    const fs::path dir = import_logs();
    std::vector<std::string> cols(registry::LOG_COLS.begin(), registry::LOG_COLS.end());
    core::FakeClock clock{static_cast<double>(T_START + 40 * 86400)};
    std::int64_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto p = fresh("import.db");
        {
            // The inner block destroys the History while the timer is paused, so its files are
            // closed before fresh() deletes them on the next pass.
            history::HistoryOptions opt;
            opt.clock = &clock;
            history::History h(p, opt);
            state.ResumeTiming();
            // Overwritten on each pass: the counter shows the rows of one import, not the total.
            rows = h.import_csv(dir, cols).rows;
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_Import32Days)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
