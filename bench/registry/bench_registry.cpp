// Throughput of ReadingStore::record (no daily log, no history hand-off), the memory that 1.4
// million held readings take, and the reload of 32 days of daily logs.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/app_context.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/number_text.h"
#include "core/time_text.h"
#include "registry/csv_log.h"
#include "registry/gas_info.h"
#include "registry/reading_store.h"
#include "registry/reload.h"

namespace reg = tollamere::registry;
namespace core = tollamere::core;
using core::Json;

namespace {

constexpr int SENSORS = 1000;
constexpr double STEP = 120.0;  // three-gas sensors every 2 minutes: the worst case
constexpr double T0 = 1'700'000'000.0;

// Takes the second number of statm, the resident pages, and turns it into MiB: 25,600 pages of
// 4,096 bytes give 100. If the file can't be opened or parsed, the result is 0.
double rss_mb() {
    long pages = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// Roughly what the real normalize does for the two forms: read fields, build one block.
reg::Normalized bench_normalize(const Json& f) {
    reg::Normalized out;
    reg::ReadingValues::Builder b;
    auto kind = f.find("kind");
    // Anything whose kind is not gas, including a missing kind, takes the temperature branch.
    if (kind != f.end() && *kind == "gas") {
        // A gas that is absent or null is left out of the block, and a negative reading is raised
        // to zero: -0.3 is stored as 0.
        for (auto g : reg::GAS_KEYS) {
            auto it = f.find(g);
            if (it != f.end() && !it->is_null()) b.set_real(g, std::max(0.0, it->get<double>()));
        }
        auto bat = f.find("battery_v");
        // Unlike a missing gas, a missing battery is still handed to the builder, as a JSON null.
        b.set_json("battery_v", bat != f.end() ? *bat : Json());
        b.flags_here();
        // A flag is added only when its field is present and truthy. The gas rows of
        // typical_fields carry none of these three names, so the benchmarks measure readings
        // without flags.
        for (const char* w : {"cal_due", "fault", "event"}) {
            auto it = f.find(w);
            if (it != f.end() && tollamere::core::json_truthy(*it)) b.add_flag(w);
        }
        out.kind = reg::SensorKind::gas;
    } else {
        auto t = f.find("temp_c");
        // A reading without a temperature returns the default Normalized early, before a values
        // block is built.
        if (t == f.end() || t->is_null()) return out;
        // Celsius becomes Fahrenheit rounded to one decimal: 20.3 gives 68.54, stored as 68.5.
        b.set_real("temp_f", core::round_half_even(t->get<double>() * 9.0 / 5.0 + 32.0, 1));
        auto h = f.find("hum");
        b.set_json("hum", h != f.end() ? *h : Json());
        auto bat = f.find("battery_v");
        b.set_json("battery_v", bat != f.end() ? *bat : Json());
        b.set_null("probe_f").set_null("probe3_f").flags_here();
        out.kind = reg::SensorKind::temp;
    }
    out.values = b.build();
    return out;
}

// Typical fields: gas mostly at zero with an occasional blip, oxygen steady; temperatures that
// drift by tenths.
std::vector<Json> typical_fields(int n, bool gas) {
    std::vector<Json> out;
    // The fixed seed gives the same rows on each run, so results can be compared. Adding, removing
    // or reordering a draw changes the rows that follow.
    unsigned seed = 12345;
    // The state wraps at 32 bits. The result is taken from its upper half, 0 to 32767, because the
    // low bits of such a generator repeat after short periods.
    auto rnd = [&] { return (seed = seed * 1103515245u + 12345u) >> 16 & 0x7FFF; };
    for (int i = 0; i < n; ++i) {
        if (gas) {
            // About one row in 20 gets a value from 0.0 to 2.9. The second draw happens only for
            // those rows.
            double h2s = rnd() % 20 == 0 ? (rnd() % 30) / 10.0 : 0.0;
            double co = rnd() % 25 == 0 ? double(rnd() % 10) : 0.0;
            double o2 = rnd() % 10 == 0 ? 20.8 : 20.9;
            out.push_back({{"kind", "gas"},
                           {"h2s", h2s},
                           {"co", co},
                           {"o2", o2},
                           {"battery_v", 3.6},
                           {"alarm", false}});
        } else {
            out.push_back({{"kind", "temp"},
                           {"temp_c", 20.0 + (rnd() % 40) / 10.0},
                           {"hum", 40.0 + (rnd() % 100) / 10.0},
                           {"battery_v", 3.05}});
        }
    }
    return out;
}

// The names are made up front so that building strings is not timed. Stores are constructed from
// ctx and clock, so the Fixture is declared before them and outlives them. A sensor count above
// SENSORS would index past the names.
struct Fixture {
    core::AppContext ctx;
    core::FakeClock clock{T0};
    std::vector<std::string> names;
    Fixture() {
        ctx.data = std::filesystem::temp_directory_path() / "tm_bench_registry";
        for (int i = 0; i < SENSORS; ++i)
            names.push_back("site-sensor-" + std::to_string(i));
    }
};

// The store alone: the normaliser hands back ready values (one reference-count increment).
void BM_RecordStoreOnly(benchmark::State& state) {
    Fixture fx;
    std::vector<reg::Normalized> ready;
    for (const auto& f : typical_fields(256, true))
        ready.push_back(bench_normalize(f));
    std::size_t k = 0;
    // This normaliser ignores its input and hands out the ready rows in a circle; the mask works
    // because there are 256 of them, a power of two.
    reg::ReadingStore store(
        fx.ctx, [&](const Json&) { return ready[k++ & 255]; }, fx.clock);
    const Json fields = Json::object();
    const long sensors = state.range(0);
    long i = 0;
    for (auto _ : state) {
        // Integer division gives the round, and all sensors of a round share its time. With 1,000
        // sensors, i = 2500 is sensor 500 in round 2, at T0 + 240 s.
        const double ts = T0 + static_cast<double>(i / sensors) * STEP;
        fx.clock.set(ts);
        benchmark::DoNotOptimize(store.record(fx.names[i % sensors], fields,
                                              reg::Value::integer(-97), reg::Value::real(7.5),
                                              i / sensors, ts, false));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
// A fixed count makes both cases record the same number of readings. With 1,000 sensors that is
// 3,000 rounds, a little over four days of simulated time; with 10 it is 300,000 rounds, over 400
// days, so each sensor gets a far longer series.
BENCHMARK(BM_RecordStoreOnly)->Arg(1000)->Arg(10)->Iterations(3'000'000);

// record with a normaliser that reads JSON fields and builds the values, as the real one does.
void BM_RecordWithNormalize(benchmark::State& state) {
    Fixture fx;
    auto fields = typical_fields(256, true);
    // Apart from the normaliser and its input, the calls match BM_RecordStoreOnly, so the
    // difference between the two results is the cost of normalising.
    reg::ReadingStore store(fx.ctx, bench_normalize, fx.clock);
    const long sensors = state.range(0);
    long i = 0;
    for (auto _ : state) {
        const double ts = T0 + static_cast<double>(i / sensors) * STEP;
        fx.clock.set(ts);
        benchmark::DoNotOptimize(store.record(fx.names[i % sensors], fields[i & 255],
                                              reg::Value::integer(-97), reg::Value::real(7.5),
                                              i / sensors, ts, false));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordWithNormalize)->Arg(1000)->Arg(10)->Iterations(3'000'000);

// The bench normaliser alone (JSON field reading and one values block), to tell its share.
void BM_NormalizeOnly(benchmark::State& state) {
    auto fields = typical_fields(256, true);
    long i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(bench_normalize(fields[i++ & 255]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NormalizeOnly);

// One daily-log append as a network-server uplink makes it: a temperature reading with its
// reception data, rows of one day going to one file (the file stays open between rows).
void BM_WriteLogRow(benchmark::State& state) {
    core::AppContext ctx;
    // The process id keeps two runs at once from writing into the same folder. It is emptied
    // first, so leftovers from an earlier process with that id don't count.
    ctx.data = std::filesystem::temp_directory_path() / ("tm_bench_csv_" + std::to_string(getpid()));
    std::filesystem::remove_all(ctx.data);
    reg::ReadingValues::Builder b;
    b.set_real("temp_f", 38.5).set_real("hum", 61.2).set_real("battery_v", 3.05);
    const auto vals = b.build();
    long i = 0;
    // The time stamps run through 3,600 seconds and start again, so they stay within an hour of T0
    // however many rows are written.
    for (auto _ : state)
        reg::write_log(ctx, T0 + static_cast<double>(i++ % 3600), "freezer-0042",
                       reg::SensorKind::temp, vals, reg::Value::integer(-97), reg::Value::real(7.5),
                       i);
    state.SetItemsProcessed(state.iterations());
    std::filesystem::remove_all(ctx.data);
}
BENCHMARK(BM_WriteLogRow)->Iterations(200'000);

// 1.44 million held readings: 1,000 sensors every 2 minutes over the 2-day span, 800 three-gas
// sensors and 200 temperature sensors, with the real normaliser's kind of values.
void BM_Memory1_4M(benchmark::State& state) {
    for (auto _ : state) {
        Fixture fx;
        auto gas = typical_fields(4096, true);
        auto temp = typical_fields(4096, false);
        // Taken after the names and sample rows exist, so their memory is not charged to the
        // table.
        const double before = rss_mb();
        auto store = std::make_unique<reg::ReadingStore>(fx.ctx, bench_normalize, fx.clock);
        // Two days in steps of 120 s make 1,440 rounds, which with 1,000 sensors gives the 1.44
        // million readings.
        const int rounds = static_cast<int>(2 * core::DAY / STEP);
        std::size_t n = 0;
        for (int r = 0; r < rounds; ++r) {
            const double ts = T0 + r * STEP;
            fx.clock.set(ts);
            for (int s = 0; s < SENSORS; ++s) {
                // The first 800 sensors are gas. Each moves on 7 rows a round, and a temperature
                // sensor 13, so neighbouring readings of a sensor come from different rows: sensor
                // 5 uses row 5, then 12, then 19.
                const Json& f = s < 800 ? gas[(r * 7 + s) & 4095] : temp[(r * 13 + s) & 4095];
                store->record(fx.names[s], f, reg::Value::integer(-100 + s % 30),
                              reg::Value::real(-2.5 + (s % 20) * 0.5), r, ts, false);
            }
        }
        // Counts what the table still holds, not what was recorded, so the bytes per reading stay
        // right if the store has dropped old ones.
        std::size_t held = 0;
        {
            std::lock_guard lk(store->table().lock);
            store->table().for_each([&](const reg::SensorEntry& e) { held += e.hist.size(); });
        }
        n = held;
        // Must be read while the store is still alive, or its memory might already have been given
        // back.
        const double after = rss_mb();
        state.counters["readings"] = static_cast<double>(n);
        state.counters["rss_mb"] = after;
        state.counters["table_mb"] = after - before;
        // Converts MiB back to bytes: a growth of 100 MiB over 1.44 million readings would be
        // about 73 bytes each. This includes value blocks and container overhead, which the sizeof
        // below leaves out.
        state.counters["bytes_per_reading"] = (after - before) * 1048576.0 / static_cast<double>(n);
        state.counters["sizeof_Reading"] = sizeof(reg::Reading);
    }
}
BENCHMARK(BM_Memory1_4M)->Iterations(1)->Unit(benchmark::kMillisecond);

// The reload of 32 daily logs of 1,000 sensors reporting every 20 minutes (about 2.3 million
// rows), of which the last two days are in span for the temperature and gas sensors and all 31
// days for the corrosion ones.
void BM_Reload32Days(benchmark::State& state) {
    Fixture fx;
    // Old logs in this folder would be reloaded with the new ones and change the row count.
    std::filesystem::remove_all(fx.ctx.data);
    const double now = T0;
    {
        // This block prepares the files outside the timing, and its end frees the sample values
        // and the day's text before the reload starts.
        std::vector<reg::ReadingValues> gas, temp, corr;
        for (const auto& f : typical_fields(64, true))
            gas.push_back(bench_normalize(f).values);
        for (const auto& f : typical_fields(64, false))
            temp.push_back(bench_normalize(f).values);
        for (int i = 0; i < 64; ++i) {
            reg::ReadingValues::Builder b;
            b.set_real("cu_A", 100 + i * 0.5).set_real("cu_rate", 3.25).set_real("temp_f", 70.1);
            corr.push_back(b.flags_here().build());
        }
        const double start = now - 32 * core::DAY;
        std::string day, text;
        // Both ends are included: 32 days of 72 steps plus one make 2,305 rounds, or 2.305 million
        // rows.
        for (double ts = start; ts <= now; ts += 1200) {
            std::string d = core::local_date_text(ts);
            // When the local date changes, the finished day is written in one go and a new text
            // starts with the header. On the first round day is empty, so there is nothing to
            // write yet.
            if (d != day) {
                if (!day.empty()) {
                    std::ofstream(reg::log_path_for_date(fx.ctx, day), std::ios::binary) << text;
                }
                day = d;
                text = reg::log_header();
                std::filesystem::create_directories(fx.ctx.log_folder());
            }
            for (int s = 0; s < SENSORS; ++s) {
                // Gives a row from 0 to 63, so all three sample lists must hold 64 entries. A
                // sensor moves on one row each round.
                const int v = static_cast<int>(ts / 1200 + s) & 63;
                const auto kind = s < 600   ? reg::SensorKind::gas
                                  : s < 900 ? reg::SensorKind::temp
                                            : reg::SensorKind::corr_q;
                const auto& vals = kind == reg::SensorKind::gas    ? gas[v]
                                   : kind == reg::SensorKind::temp ? temp[v]
                                                                   : corr[v];
                // Rows of a round are half a second apart. The last sensor comes 499.5 s after the
                // first, well within the 1,200 s step, so rounds don't overlap.
                text += reg::log_row(ts + s * 0.5, fx.names[s], kind, vals,
                                     reg::Value::integer(-97), reg::Value::real(7.5), 1);
            }
        }
        // No date change follows the last day, so its text has to be written here.
        std::ofstream(reg::log_path_for_date(fx.ctx, day), std::ios::binary) << text;
    }
    // Log messages go to a sink that does nothing while the reload runs, so printing them does not
    // add to the time. The null sink set afterwards ends this.
    core::set_log_sink([](std::string_view, void*) {}, nullptr);
    fx.clock.set(now);
    std::size_t count = 0;
    for (auto _ : state) {
        // Each iteration needs a new store, so that the reload fills an empty table; making and
        // destroying it is part of the time.
        reg::ReadingStore store(fx.ctx, bench_normalize, fx.clock);
        count = reg::reload_history(store, fx.ctx, fx.clock);
    }
    core::set_log_sink(nullptr, nullptr);
    state.counters["rows_reloaded"] = static_cast<double>(count);
    std::filesystem::remove_all(fx.ctx.data);
}
BENCHMARK(BM_Reload32Days)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
