// The uplink journal and signal health on the network server's receive thread: journaling one
// uplink (numbering, the ring, one appended line), answering a logger from the day files after
// a restart, taking a signal sample and summarising a full gateway record for the status.
// Files go below $TM_TEST_TMP (or the system's temporary folder).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include "core/clock.h"
#include "core/json_text.h"
#include "gateway/journal.h"
#include "gateway/signal.h"
#include "lorawan/net_server.h"

namespace {

namespace gw = tollamere::gateway;
namespace fs = std::filesystem;
using tollamere::core::Json;

// A line of /proc/self/status in kB ("VmRSS:", "VmHWM:"); 0 where it cannot be read.
double vm_kb(const char* key) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    double v = 0;
    const std::size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, n) == 0) v = std::atof(line + n);
    std::fclose(f);
    return v;
}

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

// A site's journal as the network server writes it: 1,000 ABP sensors each sending every 10
// minutes for `days` days from a UTC midnight, one file a day, each uplink through one of
// `gateways` gateways. Written once below the benchmark folder (as `name`, with a note of its
// making) and kept for the next run; the folder of its day files is returned.
constexpr int kSensors = 1000;
constexpr double kSiteStart = 1'767'225'600.0;  // a UTC midnight

fs::path site_journal(const std::string& name, int days, int gateways) {
    const char* base = std::getenv("TM_TEST_TMP");
    const fs::path root =
        fs::path(base ? base : fs::temp_directory_path().string()) / "bench_journal" / name;
    const fs::path jdir = root / "uplinks", made = root / "made";
    if (!fs::exists(made)) {
        fs::remove_all(root);
        fs::create_directories(jdir);
        const double t0 = kSiteStart;
        std::int64_t seq = 0;
        for (int day = 0; day < days; ++day) {
            char name[64];
            const std::time_t secs = static_cast<std::time_t>(t0) + day * 86400;
            std::tm tm{};
            gmtime_r(&secs, &tm);
            std::snprintf(name, sizeof name, "uplinks_%04d-%02d-%02d.jsonl", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday);
            std::FILE* f = std::fopen((jdir / name).c_str(), "w");
            for (int slot = 0; slot < 144; ++slot)
                for (int i = 0; i < kSensors; ++i) {
                    const double t = t0 + day * 86400.0 + slot * 600.0 + i * 0.5;
                    char addr[9], gw[17];
                    std::snprintf(addr, sizeof addr, "2601%04X", i);
                    std::snprintf(gw, sizeof gw, "AA555A%010X", 1 + i % gateways);
                    Json u{{"sensor", "sensor " + std::to_string(i)},
                           {"model", "d22lb"},
                           {"dev_eui", ""},
                           {"port", 2},
                           {"raw", "0ce400d5000001ff387fff"},
                           {"fcnt", day * 144 + slot},
                           {"rssi", -87 - i % 30},
                           {"snr", 7.8},
                           {"freq", 902.7},
                           {"datr", "SF10BW125"},
                           {"gw", gw},
                           {"mic", "a1b2c3d4"},
                           {"dev_addr", addr},
                           {"seq", ++seq},
                           {"t", t},
                           {"utc", "2026-01-01T00:00:00.000Z"},
                           {"status", "ok"},
                           {"note", ""},
                           {"fields", {{"kind", "temp"}, {"temp_c", 3.2}, {"battery_v", 3.02}}}};
                    const std::string line = gw::Journal::line_of(u) + "\n";
                    std::fwrite(line.data(), 1, line.size(), f);
                }
            std::fclose(f);
        }
        std::FILE* m = std::fopen(made.c_str(), "w");
        std::fclose(m);
    }
    return jdir;
}

// The site's sensors as the network server's device list.
tollamere::lorawan::DevicesFn site_devices() {
    auto devices = std::make_shared<std::vector<tollamere::lorawan::DeviceEntry>>();
    for (int i = 0; i < kSensors; ++i) {
        tollamere::lorawan::DeviceEntry e;
        char addr[9], k1[33], k2[33];
        std::snprintf(addr, sizeof addr, "2601%04X", i);
        std::snprintf(k1, sizeof k1, "%08X2B7E151628AED2A6ABF71588", i * 7919);
        std::snprintf(k2, sizeof k2, "%08X000102030405060708090A0B", i * 104729);
        e.name = "sensor " + std::to_string(i);
        e.activation = "abp";
        e.dev_addr = addr;
        e.nwk_skey = k1;
        e.app_skey = k2;
        devices->push_back(std::move(e));
    }
    return [devices] { return tollamere::lorawan::DeviceList(devices); };
}

// Seconds a plain read of `files` takes: the floor of what a start that reads them can take.
double plain_read_s(const std::vector<fs::path>& files) {
    const auto r0 = std::chrono::steady_clock::now();
    std::vector<char> buf(1 << 20);
    for (const auto& f : files) {
        std::FILE* in = std::fopen(f.c_str(), "r");
        while (in && std::fread(buf.data(), 1, buf.size(), in) > 0) {
        }
        if (in) std::fclose(in);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
}

// From here on VmHWM is the peak resident size (Linux: writing 5 to clear_refs resets it);
// returns the resident size now, in kB.
double reset_peak() {
    if (std::FILE* c = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", c);
        std::fclose(c);
    }
    return vm_kb("VmRSS:");
}

std::shared_ptr<tollamere::lorawan::NetServer> site_server(
    tollamere::lorawan::NetServer::Options o) {
    o.log = [](std::string_view) {};
    return std::make_shared<tollamere::lorawan::NetServer>(
        tollamere::lorawan::NetServerConfig{.udp_port = 0}, site_devices(),
        [](const std::string&, std::optional<int>, const tollamere::lorawan::Bytes&,
           const tollamere::lorawan::UplinkMeta&) {},
        std::move(o));
}

// A network server's start with no session file to go by (deleted, or every entry lost) over
// a full journal: 1,000 ABP sensors each sending every 10 minutes for the 35 days the journal
// keeps (about 5 million records, 2.2 GB; TM_BENCH_JOURNAL_DAYS changes the days). Reported:
// the time until the server could open its port (the benchmark's time), the peak memory the
// start added (peak_MB), the records it took in, and the time a plain read of the day files
// takes (read_files_s), which is what the start aims at. The journal is written once and kept
// below the benchmark folder ("start35", with a note of its size) for the next run.
void BM_NetServerStartWithoutSessionFile(benchmark::State& state) {
    const char* env = std::getenv("TM_BENCH_JOURNAL_DAYS");
    const int days = env ? std::max(1, std::atoi(env)) : 35;
    const fs::path jdir = site_journal("start" + std::to_string(days), days, 1);
    const fs::path root = jdir.parent_path();
    std::error_code ec;
    std::uintmax_t bytes = 0;
    for (const auto& f : gw::journal_files(jdir))
        bytes += fs::file_size(f, ec);
    const double read_s = plain_read_s(gw::journal_files(jdir));
    const fs::path data = root / "data";
    double peak_mb = 0;
    std::size_t taken = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(data);
        fs::create_directories(data);
        const double rss0 = reset_peak();
        state.ResumeTiming();
        tollamere::lorawan::NetServer::Options o;
        o.data_dir = data;
        o.recorded = [jdir, &taken](tollamere::lorawan::RecordRange r,
                                    const tollamere::lorawan::RecordSink& each) {
            taken = 0;
            gw::each_recorded(jdir, r, [&](const tollamere::lorawan::RecordedFrame& f) {
                ++taken;
                each(f);
            });
        };
        o.journal_position = [seq = static_cast<std::int64_t>(days) * 144 * kSensors] { return seq; };
        auto ns = site_server(std::move(o));
        state.PauseTiming();
        peak_mb = std::max(peak_mb, (vm_kb("VmHWM:") - rss0) / 1024.0);
        ns.reset();
        state.ResumeTiming();
    }
    state.counters["records_taken"] = static_cast<double>(taken);
    state.counters["journal_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["peak_MB"] = peak_mb;
    state.counters["read_files_s"] = read_s;
}
BENCHMARK(BM_NetServerStartWithoutSessionFile)->Unit(benchmark::kMillisecond)->Iterations(2);

// A network server's start with a sound session file but no "gateway_signal.json" (lost, or an
// installation's first start with the built-in server): it rebuilds its gateways' signal
// history from the newest eight day files. range(0) days of the site's journal (8: every file
// the rebuild reads, about 1.15 million records, 520 MB), its uplinks spread over three
// gateways. Reported: the time until the server could open its port, the peak memory the start
// added (peak_MB), the samples the gateways then hold, the time a plain read of the files the
// rebuild reads takes (read_files_s), the time the journal's streaming read of them takes
// (journal_read_s, each_recorded, every record of those files) and that of the rebuild alone
// (rebuild_s).
void BM_NetServerStartRebuildsSignalHistory(benchmark::State& state) {
    const int days = std::min(static_cast<int>(state.range(0)), static_cast<int>(gw::SEED_FILES));
    const fs::path jdir = site_journal("signal" + std::to_string(days), days, 3);
    const fs::path data = jdir.parent_path() / "data";
    tollamere::core::FakeClock clock(kSiteStart + days * 86400.0);
    const auto position = [seq = static_cast<std::int64_t>(days) * 144 * kSensors] { return seq; };
    auto recorded = [jdir](tollamere::lorawan::RecordRange r,
                           const tollamere::lorawan::RecordSink& each) {
        gw::each_recorded(jdir, r, each);
    };
    {
        // The first start reads the whole journal once and writes the session file, whose
        // entries from then on say how far they go.
        fs::remove_all(data);
        fs::create_directories(data);
        tollamere::lorawan::NetServer::Options o;
        o.data_dir = data;
        o.clock = &clock;
        o.recorded = recorded;
        o.journal_position = position;
        site_server(std::move(o)).reset();
    }
    auto files = gw::journal_files(jdir);
    if (files.size() > gw::SEED_FILES)
        files.erase(files.begin(), files.end() - static_cast<std::ptrdiff_t>(gw::SEED_FILES));
    std::error_code ec;
    std::uintmax_t bytes = 0;
    for (const auto& f : files)
        bytes += fs::file_size(f, ec);
    const double read_s = plain_read_s(files);
    // The journal's streaming read of the same files (the journal holds no others), what a
    // start takes to read every record.
    const auto j0 = std::chrono::steady_clock::now();
    std::size_t frames = 0;
    gw::each_recorded(jdir, {.all = true},
                      [&](const tollamere::lorawan::RecordedFrame&) { ++frames; });
    const double journal_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - j0).count();
    // The rebuild alone, without the rest of the start.
    const auto s0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(
        gw::seed_from_journal(jdir, clock.now(), tollamere::lorawan::kMaxGateways));
    const double rebuild_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
    double peak_mb = 0;
    std::size_t samples = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(data / tollamere::lorawan::SIGNAL_FILE, ec);
        const double rss0 = reset_peak();
        state.ResumeTiming();
        tollamere::lorawan::NetServer::Options o;
        o.data_dir = data;
        o.clock = &clock;
        o.recorded = recorded;
        o.journal_position = position;
        o.seed = [jdir, &clock] {
            return gw::seed_from_journal(jdir, clock.now(), tollamere::lorawan::kMaxGateways);
        };
        auto ns = site_server(std::move(o));
        state.PauseTiming();
        peak_mb = std::max(peak_mb, (vm_kb("VmHWM:") - rss0) / 1024.0);
        samples = 0;
        for (const auto& [eui, g] : ns->carry().gateways)
            samples += g.sig.size();
        ns.reset();
        state.ResumeTiming();
    }
    state.counters["samples"] = static_cast<double>(samples);
    state.counters["files_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["journal_read_s"] = journal_s;
    state.counters["rebuild_s"] = rebuild_s;
    state.counters["journal_frames"] = static_cast<double>(frames);
    state.counters["peak_MB"] = peak_mb;
    state.counters["read_files_s"] = read_s;
}
BENCHMARK(BM_NetServerStartRebuildsSignalHistory)
    ->Arg(2)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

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
