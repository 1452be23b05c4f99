// The site report over 60 temperature sensors (two probes, humidity, battery) with the point
// budget the history gives each series (700): 30-day and 13-month windows. Measures the
// assembly, the layout and the PDF writing; the history's own queries are benchmarked with it.
#include <benchmark/benchmark.h>

#include <cmath>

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
                double v = 40 + 5 * std::sin(i / 30.0) + (k[0] == 'p' ? 3 : 0);
                arr.push_back(Json::array({t, v, v - 1, v + 1}));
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

}  // namespace

BENCHMARK_MAIN();
