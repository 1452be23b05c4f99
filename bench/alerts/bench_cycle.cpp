// Alert engine benchmarks: one check cycle over 1,000 sensors when nothing changes (a quiet site,
// and a site where every sensor holds an active alert), and the cycle of an outage that raises
// 1,000 alerts at once (1,000 log rows, notifications only queued), followed by the clears.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "alerts/alerts.h"
#include "core/clock.h"
#include "core/log.h"
#include "history/history.h"
#include "registry/present.h"

using namespace tollamere;
namespace fs = std::filesystem;

namespace {

// Each Rig wipes and recreates this folder, so two rigs alive at once would delete each other's
// files.
const fs::path ROOT = fs::path(TM_BINARY_DIR) / "bench_alerts";
constexpr double T0 = 1'700'000'000;  // not in a periodic-save window
constexpr int SENSORS = 1000;

void quiet_log(std::string_view, void*) {}

// Builds the rows directly, without a sensor table. The last-seen time stays at T0 - 600 while the
// rig's clock moves on: after 40 checks of 15 s the rows are 1,200 s old, yet st still says what
// was set here.
std::vector<alarms::StatsRow> site(double temp_f, bool off = false) {
    std::vector<alarms::StatsRow> rows;
    rows.reserve(SENSORS);
    for (int i = 0; i < SENSORS; ++i) {
        alarms::StatsRow r;
        r.n = "S" + std::to_string(i);
        r.meta.lb = "Sensor " + std::to_string(i);
        r.meta.loc = "Hall " + std::to_string(i % 8);
        r.st = off ? "off" : "ok";
        r.ls = T0 - 600;
        r.iv = 300;
        r.rs = -90;
        r.pl = 99.5;
        r.bat = registry::Value::real(3.6);
        registry::ReadingValues::Builder b;
        b.set_real("temp_f", temp_f).set_real("hum", 45).set_real("battery_v", 3.6);
        r.v = b.build();
        // Against these limits 70 is inside and 99 is 4 above the high one. The humidity of 45
        // lies within 20 to 70, so only the temperature argument decides whether a limit is
        // crossed.
        r.eval.plim = {{35.0, 95.0}};
        r.eval.hlim = alarms::LimitPair{20.0, 70.0};
        rows.push_back(std::move(r));
    }
    return rows;
}

// The clock comes first because the history and the engine both keep working with its address and
// must be gone before it.
struct Rig {
    core::FakeClock clock{T0};
    std::unique_ptr<history::History> hist;
    std::unique_ptr<alerts::Alerts> engine;
    std::atomic<long> popups{0};

    Rig() {
        core::set_log_sink(quiet_log, nullptr);
        fs::remove_all(ROOT);
        fs::create_directories(ROOT);
        hist = std::make_unique<history::History>(ROOT / "history.db", [&] {
            history::HistoryOptions o;
            o.busy_timeout_ms = 30000;
            o.clock = &clock;
            return o;
        }());
        alerts::AlertsOptions opt;
        opt.clock = &clock;
        opt.secret_key_file = ROOT / "alerts_secret.key";
        engine = std::make_unique<alerts::Alerts>(
            ROOT / "alerts.json", *hist,
            [](std::string_view k, std::optional<double> v) { return registry::fmt(k, v, true); },
            [this](const std::string&, const std::string&, bool) {
                ++popups;
                return true;
            },
            "http://pc:8080", opt);
    }
    // The engine goes first: it was given the history, and its popup callback writes to popups,
    // which is declared last and would otherwise be destroyed before the engine. The log sink is
    // restored last, so that messages from the shutdown stay silent too.
    ~Rig() {
        engine.reset();
        hist.reset();
        core::set_log_sink(nullptr, nullptr);
    }
    // Moves the fake clock on before the check, so no two cycles see the same time; 1,000
    // iterations cover 15,000 simulated seconds.
    void check(const std::vector<alarms::StatsRow>& rows) {
        clock.advance(15);
        engine->check(rows, std::nullopt, {}, {});
    }
};

void BM_CycleQuietSite(benchmark::State& state) {
    Rig rig;
    auto rows = site(70);
    // The first check meets every sensor for the first time, so it is kept out of the timed loop.
    rig.check(rows);
    for (auto _ : state)
        rig.check(rows);
    state.counters["active"] = static_cast<double>(rig.engine->active().size());
}
BENCHMARK(BM_CycleQuietSite)->Unit(benchmark::kMillisecond);

void BM_CycleThousandActiveNoChange(benchmark::State& state) {
    Rig rig;
    auto rows = site(99);  // every sensor above its high limit, alert already active
    rig.check(rows);
    // Lets the work queued by the 1,000 raises finish, or it would run alongside the first timed
    // cycles.
    rig.engine->wait_idle();
    for (auto _ : state)
        rig.check(rows);
    state.counters["active"] = static_cast<double>(rig.engine->active().size());
}
BENCHMARK(BM_CycleThousandActiveNoChange)->Unit(benchmark::kMillisecond);

// The outage cycle alone is timed: 1,000 "signal lost" alerts raised, logged and queued. The
// recovery cycle that clears them again (1,000 log updates) runs untimed between iterations.
void BM_OutageRaisesThousand(benchmark::State& state) {
    Rig rig;
    auto ok = site(70);
    auto off = site(70, true);
    rig.check(ok);
    for (auto _ : state) {
        rig.check(off);
        state.PauseTiming();
        // SkipWithError marks the run as failed but does not leave the loop body, so the clears
        // below still run.
        if (rig.engine->active().size() != SENSORS) state.SkipWithError("not all raised");
        rig.engine->wait_idle();
        // Without this cycle the alerts would still be active and the next iteration would raise
        // nothing.
        rig.check(ok);
        rig.engine->wait_idle();
        state.ResumeTiming();
    }
    // A total over all iterations, not a figure per outage.
    state.counters["popups"] = static_cast<double>(rig.popups.load());
}
BENCHMARK(BM_OutageRaisesThousand)->Unit(benchmark::kMillisecond)->Iterations(5);

// The mirror image of the outage benchmark: raising is untimed and only the clearing cycle counts.
void BM_RecoveryClearsThousand(benchmark::State& state) {
    Rig rig;
    auto ok = site(70);
    auto off = site(70, true);
    rig.check(ok);
    for (auto _ : state) {
        state.PauseTiming();
        rig.check(off);
        rig.engine->wait_idle();
        state.ResumeTiming();
        rig.check(ok);
        state.PauseTiming();
        rig.engine->wait_idle();
        // The timer has to run again when the body ends, because the library stops it itself after
        // the last iteration.
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RecoveryClearsThousand)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
