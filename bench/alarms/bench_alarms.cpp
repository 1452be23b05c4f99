// One pass of statistics rows over a full site: 1,000 sensors (800 temperature, 200 gas) with
// two days of 2-minute readings each, built under the sensor table's lock as the alert loop and
// the Modbus image build them. The time of one pass is the lock hold time of that pass.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>

#include "alarms/context.h"
#include "alarms/stats.h"
#include "core/settings.h"
#include "registry/sensor_table.h"

namespace {

using namespace tollamere;
using registry::SensorKind;
using registry::Value;

constexpr double NOW = 1'700'000'000;
constexpr int SENSORS = 1000;
constexpr double STEP = 120;
constexpr int READINGS = static_cast<int>(2 * 86400 / STEP);

struct Site {
    core::Settings settings;
    alarms::AlarmContext ctx{settings, [](std::string_view name) {
                                 registry::PublicMeta m;
                                 m.lb = std::string(name);
                                 return m;
                             }};
    registry::SensorTable table;

    Site() {
        std::lock_guard lk(table.lock);
        for (int s = 0; s < SENSORS; ++s) {
            const bool gas = s % 5 == 4;
            auto& e =
                table.add("sensor-" + std::to_string(s), gas ? SensorKind::gas : SensorKind::temp);
            for (int i = 0; i < READINGS; ++i) {
                registry::ReadingValues::Builder b;
                if (gas) {
                    b.set_real("h2s", (i % 50) * 0.1)
                        .set_real("o2", 20.9)
                        .set_real("battery_v", 3.6);
                    b.flags_here();
                } else {
                    b.set_real("temp_f", 40 + (i % 30) * 0.1)
                        .set_real("hum", 50 + (i % 7))
                        .set_real("battery_v", 3.1);
                }
                const double ts = NOW - (READINGS - i) * STEP + (s % 60);
                // One frame in 200 lost.
                e.hist.emplace_back(ts, b.build(), Value::integer(-90 - i % 20),
                                    Value::real(5.5 - (i % 10)), std::int64_t(i + i / 200));
            }
            e.v = e.hist.back().values();
        }
    }
};

Site& site() {
    static Site s;
    return s;
}

void BM_StatsPass(benchmark::State& state) {
    Site& s = site();
    std::vector<alarms::StatsRow> rows;
    rows.reserve(SENSORS);
    for (auto _ : state) {
        rows.clear();
        {
            std::lock_guard lk(s.table.lock);
            s.table.for_each([&](const registry::SensorEntry& e) {
                rows.push_back(alarms::stats(e, NOW, s.ctx));
            });
        }
        benchmark::DoNotOptimize(rows.data());
    }
    state.counters["sensors"] = SENSORS;
    state.counters["readings/sensor"] = READINGS;
}
BENCHMARK(BM_StatsPass)->Unit(benchmark::kMillisecond);

// The dashboard's single-sensor answer: one row with detail, as JSON.
void BM_StatsDetailJson(benchmark::State& state) {
    Site& s = site();
    for (auto _ : state) {
        std::lock_guard lk(s.table.lock);
        const auto* e = s.table.find("sensor-4");
        benchmark::DoNotOptimize(alarms::stats(*e, NOW, s.ctx, true).to_json());
    }
}
BENCHMARK(BM_StatsDetailJson)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
