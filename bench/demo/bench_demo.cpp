// Demo benchmarks on the real clock, a real reading store and a real demo history database:
//   StartUp/<n>      the start-up with its memory history (what delays the first dashboard view)
//   FullHistory/<n>  start-up, then the whole 13-month long history through the history writer,
//                    with the live emitter running; reports the emitter's worst lateness, the
//                    rows written and the process's peak resident memory.
// Run: bench_demo --benchmark_filter=FullHistory/60 (FullHistory/1000 takes minutes).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/clock.h"
#include "core/log.h"
#include "demo/demo.h"
#include "history/history.h"
#include "intake/normalize.h"
#include "registry/reading_store.h"

using namespace tollamere;
namespace fs = std::filesystem;

namespace {

const fs::path ROOT = fs::path(TM_BINARY_DIR) / "bench_demo";

// Returns a path with no database behind it. The write-ahead log and shared-memory files go as
// well, since SQLite could otherwise apply an old log to the new database. Removing a file that
// does not exist is no error, so a first run works too.
fs::path fresh(const std::string& name) {
    fs::create_directories(ROOT);
    auto p = ROOT / name;
    for (auto ext : {"", "-wal", "-shm"})
        fs::remove(p.string() + ext);
    return p;
}

// Peak resident set size of this process, in MiB (VmHWM).
double peak_rss_mib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    // The label is 6 characters long; stod skips the blanks after it and stops at the unit, so
    // "VmHWM:  204800 kB" gives 200. A missing file or line gives 0.
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// Wires the demo to the store and the store to the history: a live frame goes through record(), is
// normalized, and reaches hist->add() by the store's callback. The members are destroyed in
// reverse order, so each goes before those it uses. The callbacks capture this, so a Site must
// stay where it was built.
struct Site {
    core::AppContext ctx;
    std::unique_ptr<history::History> hist;
    std::unique_ptr<registry::ReadingStore> store;
    std::unique_ptr<demo::Demo> demo;

    Site(const fs::path& db, demo::DemoOptions opt = {}) {
        hist = std::make_unique<history::History>(db);
        store = std::make_unique<registry::ReadingStore>(
            ctx, [](const core::Json& f) { return intake::normalize(f); },
            core::SystemClock::instance(),
            [this](const std::string& n, double ts, const registry::ReadingValues& v,
                   std::optional<double> rssi, std::optional<double> snr) {
                hist->add(n, ts, v, rssi, snr);
            });
        // The demo also gets the history directly, besides the path through the store.
        demo = std::make_unique<demo::Demo>(
            demo::DemoDeps{&core::SystemClock::instance(), &ctx.status, hist.get(),
                           [this](const std::string& name, const core::Json& f, std::int64_t rssi,
                                  double snr, std::int64_t fcnt, double ts) {
                               store->record(name, f, registry::Value::integer(rssi),
                                             registry::Value::real(snr), fcnt, ts, false);
                           },
                           [](const core::Json& f) { return intake::normalize(f); },
                           {},
                           {}},
            opt);
    }
};

// Nothing puts the old sink back, so logging stays off for the rest of the process.
void quiet() {
    core::set_log_sink([](std::string_view, void*) {}, nullptr);
}

void BM_StartUp(benchmark::State& state) {
    quiet();
    for (auto _ : state) {
        Site s(fresh("startup.db"));
        const auto t0 = std::chrono::steady_clock::now();
        // The benchmark's own time also covers building and stopping the site; start_s is the
        // figure for this call alone.
        s.demo->start(state.range(0));
        state.counters["start_s"] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The demo stops first, so that it no longer feeds the history while that shuts down.
        s.demo->stop();
        s.hist->shutdown(0);
    }
}
BENCHMARK(BM_StartUp)->Arg(60)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FullHistory(benchmark::State& state) {
    quiet();
    for (auto _ : state) {
        // The argument is part of the file name, so the runs for 60 and 1000 each leave their own
        // database behind.
        Site s(fresh("full_" + std::to_string(state.range(0)) + ".db"));
        const auto t0 = std::chrono::steady_clock::now();
        s.demo->start(state.range(0));
        const double start_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The order matters: the demo must first have handed over its long history before a flush
        // can cover all of it. Both times count from t0, so history_s includes start_s.
        s.demo->wait_history(3600);
        s.hist->flush(3600);
        const double all_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.counters["start_s"] = start_s;
        state.counters["history_s"] = all_s;
        // Read after the flush. The emitter is still running, so a few live rows may be counted
        // too.
        state.counters["rows"] = static_cast<double>(s.hist->span().reports);
        state.counters["emitter_late_s"] = s.demo->max_late_s();
        state.counters["first_pass_late_s"] = s.demo->first_pass_late_s();
        // The peak belongs to the whole process and never falls, so a run that follows another one
        // in the same process reports at least the earlier peak. Filter to a single benchmark for
        // a figure of its own.
        state.counters["peak_rss_MiB"] = peak_rss_mib();
        s.demo->stop();
        s.hist->shutdown(5);
    }
}
// A single iteration, since each one builds the entire history again from an empty database.
BENCHMARK(BM_FullHistory)->Arg(60)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
