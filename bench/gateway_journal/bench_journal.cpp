// The uplink journal and signal health on the network server's receive thread: journaling one
// uplink (numbering, the ring, one appended line), answering a logger from the day files after
// a restart, taking a signal sample and summarising a full gateway record for the status.
// Files go below $TM_TEST_TMP (or the system's temporary folder).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core/clock.h"
#include "core/json_text.h"
#include "gateway/journal.h"
#include "gateway/signal.h"

namespace {

namespace gw = tollamere::gateway;
namespace fs = std::filesystem;
using tollamere::core::Json;

fs::path bench_dir(const char* name) {
    const char* base = std::getenv("TM_TEST_TMP");
    fs::path d = fs::path(base ? base : fs::temp_directory_path().string()) / "bench_journal" / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// An uplink as the network-server intake hands it over, with a decoded D22-LB reading.
Json uplink(int i) {
    return Json{{"sensor", "Freezer " + std::to_string(i % 1000)}, {"model", "d22lb"},
                {"dev_eui", "A1B2C3D4E5F60708"}, {"port", 2}, {"raw", "0b8c00e6000000011800fa"},
                {"fcnt", 1000 + i}, {"rssi", -97}, {"snr", 7.5}, {"freq", 902.3},
                {"datr", "SF9BW125"}, {"gw", "AA555A0000000001"}};
}
const Json FIELDS = {{"kind", "temp"}, {"temp_c", -18.2}, {"probes_c", {-18.2, 2.3}},
                     {"battery_v", 3.02}, {"sensor_alarm", false}, {"_gw", "Freezer"}};

void BM_JournalAddOneUplink(benchmark::State& state) {
    gw::Journal j(bench_dir("add"));
    int i = 0;
    for (auto _ : state) j.add(uplink(i++), "ok", "", FIELDS);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JournalAddOneUplink);

// After a restart the ring is empty: a logger's next request is answered from the files.
void BM_SinceFromFilesAfterRestart(benchmark::State& state) {
    const fs::path d = bench_dir("since");
    const int n = static_cast<int>(state.range(0));
    {
        // Ten days of records, one file a day.
        tollamere::core::FakeClock clock(1'767'225'600.0);
        gw::Journal::Options o;
        o.clock = &clock;
        gw::Journal j(d, o);
        for (int i = 0; i < n; ++i) {
            clock.advance(864000.0 / n);
            j.add(uplink(i), "ok", "", FIELDS);
        }
    }
    // The first request after the restart reads every line; range(1) 1 repeats it on the same
    // journal, which then passes over the files it has read to their end.
    const bool again = state.range(1) != 0;
    auto j = std::make_unique<gw::Journal>(d);
    for (auto _ : state) {
        if (!again) {
            state.PauseTiming();
            j = std::make_unique<gw::Journal>(d);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(j->since(n - 2000, 2000));
    }
    state.SetItemsProcessed(state.iterations() * n);  // lines in the files
}
BENCHMARK(BM_SinceFromFilesAfterRestart)->Args({100000, 0})->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);

// What a network server reads of the journal before its UDP port opens: the records after the
// session file's position (range(0) 1: the file was written a minute before the stop), or, with
// no file to go by (an older file), the newest two day files whole, or (range(0) 2: an entry of
// the file lost) every day file. The
// journal holds two days of a busy site's uplinks: TM_BENCH_JOURNAL_RECORDS of them (default
// 400,000, about 160 MB; 3,500,000 make the 1.4 GB of a site at its bound).
void BM_StartReadsTheJournal(benchmark::State& state) {
    const char* env = std::getenv("TM_BENCH_JOURNAL_RECORDS");
    const long n = env ? std::atol(env) : 400000;
    static fs::path d;
    static long made = 0;
    if (made != n) {
        d = bench_dir("start");
        tollamere::core::FakeClock clock(1'767'225'600.0);
        gw::Journal j(d, {.clock = &clock, .sync_s = 0});
        for (long i = 0; i < n; ++i) {
            clock.advance(172800.0 / static_cast<double>(n));
            Json u = uplink(static_cast<int>(i));
            u["mic"] = "a1b2c3d4";
            if (i % 10 == 0) u["fcnt_down"] = i / 10;
            j.add(u, "ok", "", FIELDS);
        }
        made = n;
    }
    tollamere::lorawan::RecordRange range;
    if (state.range(0) == 1) range.after_seq = n - 600;  // a minute of 10 uplinks a second
    if (state.range(0) == 2) range.all = true;  // a session entry was lost: every day file
    std::size_t got = 0;
    for (auto _ : state) got = gw::recorded_frames(d, range).size();
    state.counters["records_read"] = static_cast<double>(got);
    std::error_code ec;
    std::uintmax_t bytes = 0;
    for (const auto& f : gw::journal_files(d)) bytes += fs::file_size(f, ec);
    state.counters["journal_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_StartReadsTheJournal)->Arg(1)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SignalSample(benchmark::State& state) {
    tollamere::lorawan::GatewayEntry g;
    tollamere::lorawan::pf::RxPacket rx;
    rx.rssi = -97;
    rx.lsnr = 7.5;
    rx.datr = "SF9BW125";
    rx.freq = 902.3;
    rx.chan = 3;
    const std::optional<std::string> who = "Freezer 12";
    double t = 1.7e9;
    for (auto _ : state) gw::add_sample(g, rx, who, t += 30);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignalSample);

void BM_SignalSummaryFullGateway(benchmark::State& state) {
    tollamere::lorawan::GatewayEntry g;
    const double now = 1.7e9;
    for (int i = 0; i < 6000; ++i)
        g.sig.push_back(*tollamere::lorawan::sample_from_json(Json::array(
            {now - 6000 * 14 + i * 14, -80 - i % 40, 7.5 - i % 20, 7 + i % 6,
             902.3 + (i % 8) * 0.2, "S" + std::to_string(i % 200), i % 8})));
    for (auto _ : state) benchmark::DoNotOptimize(gw::signal_summary(g, now));
}
BENCHMARK(BM_SignalSummaryFullGateway)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
