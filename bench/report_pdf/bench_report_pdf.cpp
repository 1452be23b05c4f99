// The site report over 60 temperature sensors (two probes, humidity, battery) with the point
// budget the history gives each series (700): 30-day and 13-month windows. Measures the
// assembly, the layout and the PDF writing; the history's own queries are benchmarked with it.
// The series look like real readings (noise, one decimal, a battery flat for days), so the
// chart drawing's work is what a site's report asks of it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>

#include "core/clock.h"
#include "history/history.h"
#include "history/trend.h"
#include "history_fill.h"
#include "registry/sensor_table.h"
#include "report_pdf/site_assembly.h"

namespace rp = tollamere::report_pdf;
using tollamere::core::Json;

namespace {

Json trends(const std::vector<std::string>& names, double t0, double t1) {
    Json out = Json::array();
    const int n = 700;
    for (const auto& name : names) {
        Json pts = Json::object();
        for (const char* k : {"temp_f", "probe_f", "hum", "battery_v"}) {
            Json arr = Json::array();
            for (int i = 0; i < n; ++i) {
                double t = t0 + (t1 - t0) * i / n;
                // Readings as sensors give them: a daily swing, noise, one decimal; the
                // battery flat for days at a time.
                double v = 40 + 5 * std::sin(i / 30.0) + (k[0] == 'p' ? 3 : 0) +
                           0.6 * std::sin(i * 12.9898 + name.size()) * std::cos(i * 4.1414);
                if (k[0] == 'b') v = 3.6 - 0.01 * (i / 200);
                const double q = k[0] == 'b' ? 100 : 10;
                auto r = [q](double x) { return std::round(x * q) / q; };
                arr.push_back(Json::array({t, r(v), r(v - 0.4), r(v + 0.5)}));
            }
            pts[k] = arr;
        }
        Json stats = Json::object();
        for (const char* k : {"temp_f", "probe_f", "hum", "battery_v"})
            stats[k] = {{"n", 4320}, {"avg", 40.0}, {"min", 35.0}, {"max", 45.0},
                        {"min_t", t0 + 1000}, {"max_t", t0 + 5000}};
        out.push_back({{"n", name}, {"k", "temp"}, {"lb", "Freezer " + name}, {"loc", "Dock"},
                       {"res", "1 h"}, {"pts", pts}, {"stats", stats},
                       {"gaps", Json::array({Json::array({t0 + 86400, t0 + 90000})})},
                       {"reports", 4320}, {"uptime", 99.5}, {"alarm_s", 600}, {"alerts", 2},
                       {"plim", Json::array({Json::array({35, 45})})}});
    }
    return out;
}

void site_report(benchmark::State& state) {
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i) names.push_back("s" + std::to_string(i));
    const double t1 = 1773464400, t0 = t1 - state.range(0) * 86400.0;
    rp::SiteReportSources src;
    src.trends = trends;
    src.site = [] { return std::string("Bench site"); };
    std::size_t bytes = 0;
    for (auto _ : state) bytes = rp::make_site_report(src, names, t0, t1).size();
    state.counters["pdf_bytes"] = double(bytes);
}
BENCHMARK(site_report)->Arg(30)->Arg(396)->Unit(benchmark::kMillisecond)->Iterations(2);

// ---- the same report from a real history: what the user waits for -------------------------
// 60 temperature sensors with two probes, humidity and battery reporting every 10 minutes for
// 396 days, written once into the build folder (a fixture, not a measurement), then the report
// as the program makes it: trend_for over the history, assembly, layout and the PDF.
namespace fs = std::filesystem;
const fs::path ROOT = fs::path(TM_BINARY_DIR) / "bench_report_pdf";
constexpr int kSensors = 60;
constexpr std::int64_t kEnd = 1773464400, kStart = kEnd - 396 * 86400;

tollamere::history::History& site_history() {
    static std::unique_ptr<tollamere::history::History> h;
    static tollamere::core::FakeClock clock(static_cast<double>(kEnd));
    if (h) return *h;
    const auto path = ROOT / "site.db";
    fs::create_directories(ROOT);
    bool ok = false;
    if (fs::exists(path)) {
        tollamere::history::History probe(path);
        ok = probe.sensor_id("T59").has_value() && probe.count("T59", 0, 4e9) > 50000;
    }
    if (!ok) {
        fs::remove(path);
        fs::remove(path.string() + "-wal");
        fs::remove(path.string() + "-shm");
        tmtest::HistoryFill fill(path);
        for (int s = 0; s < kSensors; ++s) {
            fill.sensor("T" + std::to_string(s));
            unsigned seed = 17u + s;
            int i = 0;
            for (std::int64_t ts = kStart + s * 7; ts < kEnd; ts += 600, ++i) {
                // A four-hour outage every 25 days: the charts get gaps to shade.
                if ((ts - kStart) % (25 * 86400) < 4 * 3600 && ts > kStart + 86400) continue;
                seed = seed * 1103515245u + 12345u;
                const double noise = double((seed >> 16) % 11) / 10.0 - 0.5;
                const double f = std::round((36 + 4 * std::sin(i / 72.0) + noise) * 10) / 10;
                fill.add(ts, {{"temp_f", f},
                              {"probe_f", f + 3},
                              {"hum", 45.0 + (i / 7) % 11},
                              {"battery_v", 3.6 - 0.01 * (i / 8000)},
                              {"rssi", -90.0 - i % 20}});
            }
        }
    }
    tollamere::history::HistoryOptions opt;
    opt.clock = &clock;
    h = std::make_unique<tollamere::history::History>(path, opt);
    return *h;
}

void site_report_from_history(benchmark::State& state) {
    auto& h = site_history();
    std::vector<std::string> names;
    for (int i = 0; i < kSensors; ++i) names.push_back("T" + std::to_string(i));
    const double t1 = kEnd, t0 = t1 - state.range(0) * 86400.0;
    // The live table gives each sensor its kind, as in the program.
    static tollamere::registry::SensorTable table;
    {
        std::lock_guard lk(table.lock);
        for (const auto& n : names)
            if (!table.find(n)) table.add(n, tollamere::registry::SensorKind::temp);
    }
    tollamere::history::TrendSources ts;
    ts.sensors = &table;
    rp::SiteReportSources src;
    src.trends = [&](const std::vector<std::string>& n, double a, double b) {
        return tollamere::history::trend_for(h, ts, n, a, b, 700, 5000);
    };
    src.site = [] { return std::string("Bench site"); };
    std::size_t bytes = 0;
    for (auto _ : state) bytes = rp::make_site_report(src, names, t0, t1).size();
    state.counters["pdf_bytes"] = double(bytes);
}
BENCHMARK(site_report_from_history)
    ->Arg(30)
    ->Arg(396)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
