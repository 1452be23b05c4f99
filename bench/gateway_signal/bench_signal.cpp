// The network server's status with a full gateway table, as a junk flood leaves it: 300 made-up
// gateways whose packets come from made-up DevAddrs on made-up frequencies, through the real
// sample and summary hooks, the sample store at its bound.
//   BM_StatusFullTable: one whole status (every gateway's signal summary); counters: its JSON
//     size and the program's resident memory with the table full.
//   BM_LockWaitBesideStatus: how long a call that needs the server's lock (as the receive
//     thread's do) waits while another thread asks the status without pause; the largest wait
//     is the longest the status holds the lock.
//   BM_JunkDatagramAtBound: the receive thread's work for junk packets with the store full.
// Targets: status holds the lock at most 1 ms, the whole status at most 20 ms, resident memory
// under 200 MB, the status JSON under 2 MB.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/json_text.h"
#include "gateway/signal.h"
#include "lorawan/frame_crypto.h"
#include "lorawan/net_server.h"
#include "lorawan/pf_protocol.h"

namespace lw = tollamere::lorawan;
namespace gw = tollamere::gateway;
using tollamere::core::Json;

namespace {

constexpr double kNow = 1.767e9;

double rss_mb() {
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

lw::Bytes junk_frame(std::uint32_t addr) {
    lw::Bytes f{0x40};
    for (int b = 0; b < 4; ++b) f.push_back(static_cast<std::uint8_t>(addr >> (8 * b)));
    f.insert(f.end(), {0x00, 0x01, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77});
    return f;
}

struct FullTable {
    tollamere::core::FakeClock clock{kNow};
    std::shared_ptr<lw::NetServer> ns;

    FullTable() {
        lw::NetServer::Options o;
        o.clock = &clock;
        o.log = [](std::string_view) {};
        o.transmit = [](const lw::UdpAddr&, lw::ByteView) {};
        o.sample = [this](lw::GatewayEntry& g, const lw::pf::RxPacket& rx, lw::ByteView,
                          const std::optional<std::string>& who) {
            gw::add_sample(g, rx, who, clock.now());
        };
        o.signal = gw::signal_summary;
        ns = std::make_shared<lw::NetServer>(
            lw::NetServerConfig{}, [] { return lw::DeviceList(); },
            [](const std::string&, std::optional<int>, const lw::Bytes&, const lw::UplinkMeta&) {},
            o);
        std::uint32_t addr = 0x00C0FFEE;
        // 12 rounds of one PUSH_DATA of 500 packets per gateway: 1.8 million packets offered.
        for (int round = 0; round < 12; ++round)
            for (std::size_t i = 0; i < lw::kMaxGateways; ++i) {
                std::string body = R"({"rxpk":[)";
                for (int j = 0; j < 500; ++j) {
                    if (j) body += ',';
                    char head[160];
                    std::snprintf(head, sizeof head,
                                  R"({"tmst":1,"freq":%.3f,"stat":1,"modu":"LORA","datr":"SF10BW125","rssi":-%d,"lsnr":%d.5,"data":")",
                                  902.0 + 0.001 * (addr % 997), 60 + static_cast<int>(addr % 60),
                                  static_cast<int>(addr % 20) - 10);
                    body += head;
                    body += lw::pf::base64_encode(junk_frame(addr++ * 2654435761u));
                    body += "\"}";
                }
                body += "]}";
                lw::Bytes d{2, 0, 1, 0};
                for (int b = 7; b >= 0; --b)
                    d.push_back(static_cast<std::uint8_t>((std::uint64_t{0xBAD0000} + i) >> (8 * b)));
                d.insert(d.end(), body.begin(), body.end());
                clock.advance(0.001);
                ns->handle(d, {"127.0.3." + std::to_string(i / lw::kMaxGatewaysPerSource), 40000});
            }
    }
};

FullTable& table() {
    static FullTable t;
    return t;
}

void BM_StatusFullTable(benchmark::State& state) {
    FullTable& t = table();
    for (auto _ : state) benchmark::DoNotOptimize(t.ns->status());
    state.counters["status_MB"] =
        static_cast<double>(tollamere::core::dump_api(t.ns->status()).size()) / 1e6;
    state.counters["rss_MB"] = rss_mb();
}
BENCHMARK(BM_StatusFullTable)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The receive thread's cost of junk at the bound: one PUSH_DATA of 50 packets from made-up
// DevAddrs to a gateway already in the full table (sample, cut of the store, MIC look-up that
// finds no session, the "unknown" event).
void BM_JunkDatagramAtBound(benchmark::State& state) {
    FullTable& t = table();
    std::uint32_t addr = 0x5EED;
    lw::Bytes d{2, 0, 1, 0};
    for (int b = 7; b >= 0; --b) d.push_back(static_cast<std::uint8_t>(std::uint64_t{0xBAD0000} >> (8 * b)));
    std::string body = R"({"rxpk":[)";
    for (int j = 0; j < 50; ++j) {
        if (j) body += ',';
        body += R"({"tmst":1,"freq":902.3,"stat":1,"modu":"LORA","datr":"SF10BW125","rssi":-90,"lsnr":2.5,"data":")";
        body += lw::pf::base64_encode(junk_frame(addr++ * 2654435761u));
        body += "\"}";
    }
    body += "]}";
    d.insert(d.end(), body.begin(), body.end());
    for (auto _ : state) {
        t.clock.advance(0.001);
        t.ns->handle(d, {"127.0.3.0", 40000});
    }
    state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_JunkDatagramAtBound)->Unit(benchmark::kMicrosecond);

// The signal summaries alone (what the status adds outside the lock), from one copy of the table.
void BM_SummariesOnly(benchmark::State& state) {
    const auto gws = table().ns->carry().gateways;
    for (auto _ : state)
        for (const auto& [eui, g] : gws) benchmark::DoNotOptimize(gw::signal_summary(g, kNow));
}
BENCHMARK(BM_SummariesOnly)->Unit(benchmark::kMillisecond);

// The copy of the table the status takes under the lock, as carry() takes it.
void BM_TableCopy(benchmark::State& state) {
    FullTable& t = table();
    for (auto _ : state) benchmark::DoNotOptimize(t.ns->carry());
}
BENCHMARK(BM_TableCopy)->Unit(benchmark::kMicrosecond);

void BM_LockWaitBesideStatus(benchmark::State& state) {
    FullTable& t = table();
    std::atomic<bool> done{false};
    std::thread web([&] {
        while (!done) benchmark::DoNotOptimize(t.ns->status());
    });
    std::vector<double> waits;
    waits.reserve(1 << 20);
    for (auto _ : state) {
        const auto a = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(t.ns->stats());  // takes the server's lock, copies a few counters
        const double us = std::chrono::duration<double, std::micro>(
                              std::chrono::steady_clock::now() - a).count();
        if (waits.size() < waits.capacity()) waits.push_back(us);
    }
    done = true;
    web.join();
    // On a shared machine a lock holder can be descheduled: the tail shows it, so the
    // percentiles are given beside the largest wait.
    std::sort(waits.begin(), waits.end());
    auto at = [&](double q) {
        return waits.empty() ? 0.0 : waits[static_cast<std::size_t>(q * static_cast<double>(waits.size() - 1))];
    };
    state.counters["wait_p99_us"] = at(0.99);
    state.counters["wait_p9999_us"] = at(0.9999);
    state.counters["wait_max_us"] = at(1.0);
}
BENCHMARK(BM_LockWaitBesideStatus)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// The signal file's save while the server runs, with three real gateways (downlink paths, 6000
// samples each) beside a table filled with made-up ones: one iteration is one save, asked for by
// a PUSH_DATA 301 s after the last. Meanwhile another thread takes the server's lock without
// pause (as the status and the receive thread do).
//   handle_max_ms: the longest the datagram that asks for the save took (the receive thread's
//     block); save_ms: from that datagram until the new file is in place;
//   wait_p9999_us, wait_max_us: the lock waits of the other thread during the saves.
// Targets: lock wait p99.99 under 1 ms; the receive thread never blocked over 5 ms by a save.
void BM_SignalSaveBesideLock(benchmark::State& state) {
    namespace fs = std::filesystem;
    tollamere::core::FakeClock clock{kNow};
    const fs::path dir = fs::temp_directory_path() / ("bench_signal_save_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    lw::NetServer::Options o;
    o.data_dir = dir;
    o.clock = &clock;
    o.log = [](std::string_view) {};
    o.transmit = [](const lw::UdpAddr&, lw::ByteView) {};
    o.bind_ip = "127.0.0.1";
    o.sample = [&clock](lw::GatewayEntry& g, const lw::pf::RxPacket& rx, lw::ByteView,
                        const std::optional<std::string>& who) { gw::add_sample(g, rx, who, clock.now()); };
    lw::NetServerConfig cfg;
    cfg.udp_port = 0;
    auto ns = std::make_shared<lw::NetServer>(
        cfg, [] { return lw::DeviceList(); },
        [](const std::string&, std::optional<int>, const lw::Bytes&, const lw::UplinkMeta&) {}, o);
    ns->start();
    auto datagram = [](std::uint64_t eui, int packets, std::uint32_t& addr, std::uint8_t ident) {
        lw::Bytes d{2, 0, 1, ident};
        for (int b = 7; b >= 0; --b) d.push_back(static_cast<std::uint8_t>(eui >> (8 * b)));
        if (ident == 2) return d;
        std::string body = R"({"rxpk":[)";
        for (int j = 0; j < packets; ++j) {
            if (j) body += ',';
            body += R"({"tmst":1,"freq":902.3,"stat":1,"modu":"LORA","datr":"SF10BW125","rssi":-90,"lsnr":2.5,"chan":3,"data":")";
            body += lw::pf::base64_encode(junk_frame(addr++ * 2654435761u));
            body += "\"}";
        }
        body += "]}";
        d.insert(d.end(), body.begin(), body.end());
        return d;
    };
    std::uint32_t addr = 1;
    for (std::size_t i = 0; i + 3 < lw::kMaxGateways; ++i) {
        clock.advance(0.01);
        ns->handle(datagram(0xBAD0000u + i, 60, addr, 0),
                   {"127.0.3." + std::to_string(i / lw::kMaxGatewaysPerSource), 40000});
    }
    for (int round = 0; round < 60; ++round)
        for (std::uint64_t k = 0; k < 3; ++k) {
            clock.advance(0.01);
            const lw::UdpAddr from{"127.0.5." + std::to_string(k + 1), 1700};
            ns->handle(datagram(0xAA555A0000000001u + k, 0, addr, 2), from);
            ns->handle(datagram(0xAA555A0000000001u + k, 100, addr, 0), from);
        }
    std::atomic<bool> done{false};
    std::vector<double> waits;
    waits.reserve(1 << 22);
    std::thread other([&] {
        while (!done) {
            const auto a = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(ns->stats());
            const double us = std::chrono::duration<double, std::micro>(
                                  std::chrono::steady_clock::now() - a).count();
            if (waits.size() < waits.capacity()) waits.push_back(us);
        }
    });
    const fs::path file = dir / "gateway_signal.json";
    auto inode = [&] {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    double handle_max = 0, save_sum = 0;
    const lw::Bytes ask = datagram(0xAA555A0000000001u, 1, addr, 0);
    for (auto _ : state) {
        const auto before = inode();
        clock.advance(301);
        for (std::uint64_t k = 0; k < 3; ++k)  // the real gateways keep their paths
            ns->handle(datagram(0xAA555A0000000001u + k, 0, addr, 2),
                       {"127.0.5." + std::to_string(k + 1), 1700});
        const auto a = std::chrono::steady_clock::now();
        ns->handle(ask, {"127.0.5.1", 1700});
        const auto b = std::chrono::steady_clock::now();
        while (inode() == before) std::this_thread::sleep_for(std::chrono::microseconds(200));
        handle_max = std::max(handle_max, std::chrono::duration<double, std::milli>(b - a).count());
        save_sum += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
    }
    done = true;
    other.join();
    ns->stop();
    fs::remove_all(dir);
    std::sort(waits.begin(), waits.end());
    auto at = [&](double q) {
        return waits.empty() ? 0.0 : waits[static_cast<std::size_t>(q * static_cast<double>(waits.size() - 1))];
    };
    state.counters["handle_max_ms"] = handle_max;
    state.counters["save_ms"] = state.iterations() ? save_sum / static_cast<double>(state.iterations()) : 0;
    state.counters["wait_p9999_us"] = at(0.9999);
    state.counters["wait_max_us"] = at(1.0);
}
BENCHMARK(BM_SignalSaveBesideLock)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
