// The JSON API under a full site: 1,000 sensors with two days of readings each in the live table
// and a year of history for 100 of them. Measures, through real HTTP on loopback (one request a
// connection, as the dashboard's fetches arrive):
//   - "/api/summary" latency at 1 and 16 concurrent clients (p50, p99 printed after the run),
//   - "/api/trend" of one sensor over 30 days, "/api/sensor" of one sensor,
//   - how long a reading waits for the table's lock while 50 clients poll the summary,
//   - the size of the summary's reply, plain and gzip-compressed,
//   - "/api/summary" latency while 32 clients of this PC keep asking for 13-month site reports
//     (the report lane builds a few, a few wait, the rest are refused and ask again).
// The history database is built once and kept in the build folder (bench_web_api.db).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "../../tests/registry/fake_normalize.h"
#include "../../tests/web/raw_http.h"
#include "alarms/context.h"
#include "alerts/alerts.h"
#include "core/app_context.h"
#include "core/clock.h"
#include "history/history.h"
#include "history/live_series.h"
#include "history/trend.h"
#include "registry/csv_log.h"
#include "registry/meta.h"
#include "registry/present.h"
#include "registry/reading_store.h"
#include "web/alert_routes.h"
#include "web/report_routes.h"
#include "web/sensor_routes.h"
#include "web/status_routes.h"
#include "web/summary_rows.h"
#include "web/trend_routes.h"
#include "web/web.h"

namespace tw = tollamere::web;
namespace core = tollamere::core;
namespace reg = tollamere::registry;
namespace alarms = tollamere::alarms;
namespace alerts = tollamere::alerts;
namespace history = tollamere::history;
using core::Json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int SENSORS = 1000;
constexpr int HIST_SENSORS = 100;
constexpr double LIVE_STEP_S = 300;       // two days at 5 minutes: 576 readings a sensor
constexpr double HIST_STEP_S = 900;       // a year at 15 minutes: 35,040 reports a sensor
constexpr double NOW = 1'760'000'000;

std::string name_of(int i) {
    char b[16];
    std::snprintf(b, sizeof b, "S%04d", i);
    return b;
}

Json reading(int i, double ts) {
    return Json{{"kind", "temp"}, {"temp_c", 20.0 + (i % 7) + std::sin(ts / 5000.0)}};
}

struct Site {
    fs::path dir;
    core::AppContext ctx;
    core::FakeClock clock;
    std::unique_ptr<reg::ReadingStore> store;
    std::unique_ptr<reg::MetaStore> meta;
    std::unique_ptr<alarms::AlarmContext> alarm_ctx;
    std::unique_ptr<history::History> hist;
    std::unique_ptr<alerts::Alerts> alerts;
    std::unique_ptr<history::LiveSeries> series;
    std::unique_ptr<tw::Web> web;
    std::thread server;

    Site() {
        dir = fs::path(TM_BINARY_DIR) / "bench_web_api";
        fs::create_directories(dir);
        ctx.here = dir;
        ctx.data = dir;
        ctx.settings.max_sensors = SENSORS;
        clock.set(NOW);
        store = std::make_unique<reg::ReadingStore>(ctx, tmtest::fake_normalize, clock);
        meta = std::make_unique<reg::MetaStore>(
            ctx, [](std::string_view) { return std::pair<core::OptNum, core::OptNum>{35.0, 95.0}; },
            clock);
        alarm_ctx = std::make_unique<alarms::AlarmContext>(
            ctx.settings, [this](std::string_view n) { return meta->meta_for(n); });
        const fs::path db = dir / "bench_web_api.db";
        const bool fresh = !fs::exists(db);
        hist = std::make_unique<history::History>(
            db, history::HistoryOptions{.busy_timeout_ms = 30000, .clock = &clock, .on_open = {}});
        if (fresh) fill_history();
        alerts::AlertsOptions opt;
        opt.clock = &clock;
        opt.secret_key_file = dir / "alerts_secret.key";
        opt.start_sender = false;
        alerts = std::make_unique<alerts::Alerts>(
            dir / "alerts.json", *hist,
            [](std::string_view k, std::optional<double> v) { return reg::fmt(k, v, true); },
            [](const std::string&, const std::string&, bool) { return false; }, "http://pc", opt);
        series = std::make_unique<history::LiveSeries>(history::LiveSeriesSources{
            &store->table(), [this](const std::string& n) { return meta->meta_for(n).to_json(); },
            [this](double ts) { return reg::log_path(ctx, ts); }, {}, &clock});
        for (double ts = NOW - 2 * 86400; ts <= NOW; ts += LIVE_STEP_S)
            for (int i = 0; i < SENSORS; ++i)
                store->record(name_of(i), reading(i, ts), reg::Value::integer(-80),
                              reg::Value::real(7.5), 1, ts, false);
        web = std::make_unique<tw::Web>(ctx, clock);
        tw::add_status_routes(*web, {ctx, *store, *alarm_ctx, *alerts, *hist, *series, *meta});
        history::TrendSources ts;
        ts.sensors = &store->table();
        ts.meta_for = [this](const std::string& n) { return meta->meta_for(n).to_json(); };
        ts.unit_of = [](std::string_view k) { return reg::unit_of(k, true); };
        ts.time_in_alarm = [this](const std::string& n, double a, double b) {
            return alerts->time_in_alarm(n, a, b);
        };
        ts.clock = &clock;
        tw::add_trend_routes(*web, {*hist, ts});
        tw::add_sensor_routes(*web, {store->table(), *alarm_ctx});
        tw::ReportRouteDeps rd;
        rd.all_names = [] { return std::vector<std::string>{name_of(0)}; };
        rd.sources.trends = [this, ts](const std::vector<std::string>& names, double t0,
                                       double t1) {
            return history::trend_for(*hist, ts, names, t0, t1, 700, 5000);
        };
        rd.sources.alert_rows = [](const std::vector<std::string>&, double, double, std::size_t) {
            return std::vector<alerts::AlertLogRow>{};
        };
        rd.sources.alert_count = [](const std::vector<std::string>&, double, double) {
            return std::size_t{0};
        };
        rd.sources.site = [] { return std::string("Bench site"); };
        rd.sources.now = [] { return NOW; };
        tw::add_report_routes(*web, std::move(rd));
        if (!web->bind(0, "127.0.0.1").empty()) std::abort();
        server = std::thread([this] { web->serve(); });
    }
    ~Site() {
        web->stop();
        server.join();
    }

    void fill_history() {
        std::vector<history::HistoryReport> batch;
        for (int i = 0; i < HIST_SENSORS; ++i) {
            for (double ts = NOW - 365 * 86400.0; ts <= NOW; ts += HIST_STEP_S) {
                history::HistoryReport r;
                r.sensor = name_of(i);
                r.ts = static_cast<std::int64_t>(ts);
                r.values = {{"temp_f", 68 + (i % 7) + std::sin(ts / 5000.0)}, {"battery_v", 3.6}};
                batch.push_back(std::move(r));
                if (batch.size() == 20000) {
                    hist->write(batch);
                    batch.clear();
                }
            }
        }
        if (!batch.empty()) hist->write(batch);
    }

    int port() const { return web->port(); }
};

Site& site() {
    static Site s;
    return s;
}

std::mutex lat_mu;
std::map<std::string, std::vector<double>> latencies_ms;

void keep(const std::string& what, std::vector<double>& mine) {
    std::lock_guard lk(lat_mu);
    auto& all = latencies_ms[what];
    all.insert(all.end(), mine.begin(), mine.end());
}

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void get_timed(benchmark::State& state, const std::string& path, const std::string& label,
               bool gzip = false) {
    const int port = site().port();
    std::vector<double> mine;
    size_t bytes = 0;
    for (auto _ : state) {
        const auto t = Clock::now();
        auto r = gzip ? tmtest::raw_request(port, "GET", path, {{"Accept-Encoding", "gzip"}})
                      : tmtest::raw_request(port, "GET", path);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        if (r.status != 200) state.SkipWithError("request failed");
        bytes = r.body.size();
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
    keep(label + (state.threads() > 1 ? "/" + std::to_string(state.threads()) + "clients"
                                      : "/1client"),
         mine);
}

void BM_Summary(benchmark::State& state) {
    get_timed(state, "/api/summary", "summary");
}
BENCHMARK(BM_Summary)->Threads(1)->Threads(16)->UseRealTime()->Iterations(200);

// As every browser asks: gzip-compressed replies.
void BM_SummaryGzip(benchmark::State& state) {
    get_timed(state, "/api/summary", "summary gzip", true);
}
BENCHMARK(BM_SummaryGzip)->Threads(1)->Threads(16)->UseRealTime()->Iterations(200);

// Readings keep arriving (20 a second, about six times a 1,000-sensor site's pace), so most
// requests find the rows changed and a new pass is made; concurrent requests share it.
void BM_SummaryWhileRecording(benchmark::State& state) {
    static std::atomic<bool> stop{false};
    static std::thread recorder;
    if (state.thread_index() == 0) {
        stop = false;
        recorder = std::thread([] {
            Site& s = site();
            double ts = NOW + 100;
            for (int i = 0; !stop.load(); ++i, ts += 0.05) {
                s.store->record(name_of(i % SENSORS), reading(i, ts), reg::Value::integer(-80),
                                reg::Value::real(7.5), 1, ts, false);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    get_timed(state, "/api/summary", "summary_while_recording");
    if (state.thread_index() == 0) {
        stop = true;
        recorder.join();
    }
}
BENCHMARK(BM_SummaryWhileRecording)->Threads(1)->Threads(16)->UseRealTime()->Iterations(100);

// One statistics pass over the whole table, as the summary's rows are made.
void BM_SummaryPass(benchmark::State& state) {
    Site& s = site();
    for (auto _ : state)
        benchmark::DoNotOptimize(tw::SummaryRows::make(s.store->table(), *s.alarm_ctx, NOW));
}
BENCHMARK(BM_SummaryPass)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_Trend30Days(benchmark::State& state) {
    // The clock stands still, so each request asks for a new range and no cache helps.
    get_timed(state, "/api/trend?n=S0001&t0=" + std::to_string(NOW - 30 * 86400) +
                         "&t1=" + std::to_string(NOW), "trend30d");
}
BENCHMARK(BM_Trend30Days)->UseRealTime()->Iterations(50);

void BM_Sensor(benchmark::State& state) {
    get_timed(state, "/api/sensor?n=S0500", "sensor");
}
BENCHMARK(BM_Sensor)->UseRealTime()->Iterations(200);

// A recorder adds readings at a steady pace while 50 clients poll the summary; how long does
// one record() (which takes the table's lock) take at worst?
void BM_RecordWhile50Poll(benchmark::State& state) {
    Site& s = site();
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    std::atomic<long> polls{0};
    for (int c = 0; c < 50; ++c)
        clients.emplace_back([&] {
            while (!stop.load()) {
                tmtest::raw_request(s.port(), "GET", "/api/summary");
                ++polls;
            }
        });
    std::vector<double> waits;
    double ts = NOW + 1;
    int i = 0;
    for (auto _ : state) {
        const auto t = Clock::now();
        ++i;
        s.store->record(name_of(i % SENSORS), reading(i, ts), reg::Value::integer(-80),
                        reg::Value::real(7.5), 1, ts, false);
        waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        ts += 0.01;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
    for (auto& t : clients)
        t.join();
    state.counters["polls"] = static_cast<double>(polls.load());
    state.counters["max_wait_ms"] = *std::max_element(waits.begin(), waits.end());
    keep("record_while_50_poll", waits);
}
BENCHMARK(BM_RecordWhile50Poll)->UseRealTime()->Iterations(1500);

// 32 clients of this PC ask for a 13-month report of 8 sensors with history, again and again
// (a refused one asks again after 50 ms) while this PC's dashboard polls the summary.
void BM_SummaryWhile32Reports(benchmark::State& state) {
    Site& s = site();
    std::string q = "/api/report.pdf?t0=" + std::to_string(static_cast<long long>(NOW - 395 * 86400.0));
    for (int i = 0; i < 8; ++i) q += "&n=" + name_of(i);
    std::atomic<bool> done{false};
    std::atomic<int> made{0}, refused{0}, other{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 32; ++c)
        clients.emplace_back([&] {
            while (!done) {
                const auto r = tmtest::raw_request(s.port(), "GET", q, {}, {}, "127.0.0.1", true, 300);
                if (r.status == 200) {
                    ++made;
                } else if (r.status == 503 && r.has_header("Retry-After")) {
                    ++refused;
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                } else {
                    ++other;
                }
            }
        });
    // Let the lane fill before timing.
    while (made + refused < 32) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<double> mine;
    for (auto _ : state) {
        const auto t = Clock::now();
        auto r = tmtest::raw_request(s.port(), "GET", "/api/summary", {{"Accept-Encoding", "gzip"}});
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        if (r.status != 200) state.SkipWithError("summary failed");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    done = true;
    for (auto& c : clients) c.join();
    state.counters["reports_made"] = made.load();
    state.counters["reports_refused"] = refused.load();
    state.counters["reports_failed"] = other.load();
    keep("summary/while32reports", mine);
}
BENCHMARK(BM_SummaryWhile32Reports)->UseRealTime()->Iterations(300);

void BM_SummarySize(benchmark::State& state) {
    Site& s = site();
    std::string plain;
    for (auto _ : state)
        plain = tmtest::raw_request(s.port(), "GET", "/api/summary").body;
    const auto gz = tmtest::raw_request(s.port(), "GET", "/api/summary",
                                        {{"Accept-Encoding", "gzip"}});
    // What gzip at the default level makes of it, whether or not the server compressed.
    z_stream z{};
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, plain.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(plain.data());
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    const auto gz_len = z.total_out;
    deflateEnd(&z);
    state.counters["plain_bytes"] = static_cast<double>(plain.size());
    state.counters["gzip_bytes"] = static_cast<double>(gz_len);
    state.counters["served_gzip"] = gz.head.find("Content-Encoding: gzip") != std::string::npos;
    state.counters["served_bytes_with_accept_gzip"] = static_cast<double>(gz.body.size());
}
BENCHMARK(BM_SummarySize)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    site();  // built before any timing
    benchmark::RunSpecifiedBenchmarks();
    for (const auto& [what, v] : latencies_ms)
        std::printf("%-28s n=%-6zu p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms\n", what.c_str(),
                    v.size(), pct(v, 0.50), pct(v, 0.99), pct(v, 1.0));
    benchmark::Shutdown();
    return 0;
}
