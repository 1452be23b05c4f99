// Uplinks through NetServer::handle for 1,000 ABP devices: PUSH_DATA parsing, gateway
// bookkeeping, candidate search, MIC with counter rebuild, duplicate and replay filters,
// decryption and the hand-over to a no-op, on one thread, with the session file written as the
// server writes it (the saver's writes beside the thread). Target: 20,000 uplinks/s.
//
// BM_ConfirmedBesideUnconfirmed: a started server with 1,000 ABP sessions whose replay memory is
// full takes 2,000 unconfirmed and 100 confirmed uplinks a second, in real time, on the thread
// that stands for the receive thread, while its saver writes the session file. Reported: the
// longest time one datagram held the thread (target: under 5 ms), the longest time from a
// confirmed uplink to its acknowledgement leaving (RX1 leaves a second), acknowledgements sent
// of those due, the session file's bytes a session, and the bytes a day the file's writes come to
// for 1,000 sensors every 5 minutes (one write a save interval, as the saver gathers them;
// goal: at most 1 GB).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lorawan/frame_crypto.h"
#include "lorawan/net_server.h"
#include "lorawan/pf_protocol.h"

namespace lw = tollamere::lorawan;

namespace {

constexpr int kDevices = 1000;
constexpr int kRounds = 40;

struct Fixture {
    std::shared_ptr<const std::vector<lw::DeviceEntry>> devices;
    std::vector<lw::Bytes> datagrams;  // round by round, every device once a round
    std::filesystem::path dir;

    Fixture() {
        auto devs = std::make_shared<std::vector<lw::DeviceEntry>>();
        std::vector<lw::Bytes> nwk(kDevices), app(kDevices);
        for (int i = 0; i < kDevices; ++i) {
            char addr[9], k1[33], k2[33];
            std::snprintf(addr, sizeof addr, "2601%04X", i);
            std::snprintf(k1, sizeof k1, "%08X2B7E151628AED2A6ABF71588", i * 7919);
            std::snprintf(k2, sizeof k2, "%08X000102030405060708090A0B", i * 104729);
            lw::DeviceEntry e;
            e.name = "sensor " + std::to_string(i);
            e.activation = "abp";
            e.dev_addr = addr;
            e.nwk_skey = k1;
            e.app_skey = k2;
            nwk[i] = *lw::hexkey(e.nwk_skey);
            app[i] = *lw::hexkey(e.app_skey);
            devs->push_back(std::move(e));
        }
        devices = devs;
        const lw::Bytes plain = {0x0C, 0xF4, 0x7F, 0xFF, 0x01, 0x02, 0x7F, 0xFF, 0x7F, 0xFF, 0x00};
        for (int r = 0; r < kRounds; ++r)
            for (int i = 0; i < kDevices; ++i) {
                const std::uint32_t addr = 0x26010000u + static_cast<std::uint32_t>(i);
                const auto fcnt = static_cast<std::uint32_t>(r);
                lw::Bytes f{0x40};
                for (int b = 0; b < 4; ++b) f.push_back(static_cast<std::uint8_t>(addr >> (8 * b)));
                f.insert(f.end(), {0x00, static_cast<std::uint8_t>(fcnt), static_cast<std::uint8_t>(fcnt >> 8), 2});
                const auto enc = lw::crypt_payload(app[i], addr, fcnt, true, plain);
                f.insert(f.end(), enc.begin(), enc.end());
                const auto mic = lw::mic_data(nwk[i], addr, fcnt, true, f);
                f.insert(f.end(), mic.begin(), mic.end());
                const std::string body =
                    R"({"rxpk":[{"tmst":)" + std::to_string(1000000u + 997u * static_cast<unsigned>(i)) +
                    R"(,"chan":2,"rfch":0,"freq":902.700000,"stat":1,"modu":"LORA","datr":"SF10BW125","codr":"4/5","lsnr":7.8,"rssi":-87,"size":)" +
                    std::to_string(f.size()) + R"(,"data":")" + lw::pf::base64_encode(f) + R"("}]})";
                lw::Bytes d{2, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(r), 0,
                            0xAA, 0x55, 0x5A, 0, 0, 0, 0, 1};
                d.insert(d.end(), body.begin(), body.end());
                datagrams.push_back(std::move(d));
            }
        char tmpl[] = "/tmp/tm_bench_ns_XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    ~Fixture() { std::filesystem::remove_all(dir); }

    std::shared_ptr<lw::NetServer> server() const {
        lw::NetServer::Options o;
        o.data_dir = dir;
        o.log = [](std::string_view) {};
        o.transmit = [](const lw::UdpAddr&, lw::ByteView) {};
        auto list = devices;
        return std::make_shared<lw::NetServer>(
            lw::NetServerConfig{}, [list] { return list; },
            [](const std::string& name, std::optional<int>, const lw::Bytes& payload,
               const lw::UplinkMeta&) {
                benchmark::DoNotOptimize(name.data());
                benchmark::DoNotOptimize(payload.data());
            },
            o);
    }
};

void BM_UplinksThroughHandle(benchmark::State& state) {
    static const Fixture fx;
    const lw::UdpAddr from{"127.0.0.1", 1700};
    auto ns = fx.server();
    std::size_t i = 0;
    for (auto _ : state) {
        if (i == fx.datagrams.size()) {
            // Every counter was used: a fresh server (no sessions) takes them all again.
            state.PauseTiming();
            ns->stop();
            std::filesystem::remove(fx.dir / lw::SESSIONS_FILE);
            ns = fx.server();
            i = 0;
            state.ResumeTiming();
        }
        ns->handle(fx.datagrams[i++], from);
    }
    ns->stop();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["uplinks/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UplinksThroughHandle)->MinTime(3.0)->Unit(benchmark::kMicrosecond);

lw::Bytes datagram(const lw::DeviceEntry& e, std::uint32_t addr, std::uint32_t fcnt, bool confirmed,
                   std::uint32_t tmst) {
    const lw::Bytes nwk = *lw::hexkey(e.nwk_skey), app = *lw::hexkey(e.app_skey);
    const lw::Bytes plain = {0x0C, 0xF4, 0x7F, 0xFF, 0x01, 0x02, 0x7F, 0xFF, 0x7F, 0xFF, 0x00};
    lw::Bytes f{static_cast<std::uint8_t>(confirmed ? 0x80 : 0x40)};
    for (int b = 0; b < 4; ++b) f.push_back(static_cast<std::uint8_t>(addr >> (8 * b)));
    f.insert(f.end(), {0x00, static_cast<std::uint8_t>(fcnt), static_cast<std::uint8_t>(fcnt >> 8), 2});
    const auto enc = lw::crypt_payload(app, addr, fcnt, true, plain);
    f.insert(f.end(), enc.begin(), enc.end());
    const auto mic = lw::mic_data(nwk, addr, fcnt, true, f);
    f.insert(f.end(), mic.begin(), mic.end());
    const std::string body = R"({"rxpk":[{"tmst":)" + std::to_string(tmst) +
                             R"(,"freq":902.700000,"stat":1,"modu":"LORA","datr":"SF10BW125","lsnr":7.8,"rssi":-87,"data":")" +
                             lw::pf::base64_encode(f) + R"("}]})";
    lw::Bytes d{2, 0, 1, 0, 0xAA, 0x55, 0x5A, 0, 0, 0, 0, 1};
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

void BM_ConfirmedBesideUnconfirmed(benchmark::State& state) {
    static const Fixture fx;
    using clock = std::chrono::steady_clock;
    constexpr int kSeconds = 10, kUnconfirmed = 2000, kConfirmed = 100;
    // Every session's replay memory full: frames 0 to 63 of each device first (not timed).
    std::vector<lw::Bytes> early;
    for (std::uint32_t f = 0; f < lw::kAbpRestartBelow; ++f)
        for (int i = 0; i < kDevices; ++i)
            early.push_back(datagram((*fx.devices)[i], 0x26010000u + static_cast<std::uint32_t>(i), f, false, 1000));
    std::vector<lw::Bytes> timed;  // in sending order: 20 unconfirmed, then 1 confirmed, ...
    std::vector<bool> is_confirmed;
    std::vector<std::uint32_t> fcnt(kDevices, lw::kAbpRestartBelow);
    for (int n = 0, dev = 0; n < (kUnconfirmed + kConfirmed) * kSeconds; ++n, dev = (dev + 1) % kDevices) {
        const bool c = n % 21 == 20;
        timed.push_back(datagram((*fx.devices)[dev], 0x26010000u + static_cast<std::uint32_t>(dev),
                                 fcnt[dev]++, c, static_cast<std::uint32_t>(n)));
        is_confirmed.push_back(c);
    }
    for (auto _ : state) {
        std::filesystem::remove(fx.dir / lw::SESSIONS_FILE);
        std::mutex mu;
        std::vector<std::pair<std::uint32_t, clock::time_point>> acks;  // tmst of the uplink, when sent
        lw::NetServer::Options o;
        o.data_dir = fx.dir;
        o.bind_ip = "127.0.0.1";
        o.log = [](std::string_view) {};
        o.transmit = [&](const lw::UdpAddr&, lw::ByteView d) {
            if (d.size() < 4 || d[3] != 3) return;
            const auto j = nlohmann::json::parse(d.begin() + 4, d.end());
            std::lock_guard lk(mu);
            acks.emplace_back(j["txpk"]["tmst"].get<std::uint32_t>() - 1000000u, clock::now());
        };
        auto list = fx.devices;
        lw::NetServerConfig cfg;
        cfg.udp_port = 0;
        auto ns = std::make_shared<lw::NetServer>(
            cfg, [list] { return list; },
            [](const std::string&, std::optional<int>, const lw::Bytes&, const lw::UplinkMeta&) {}, o);
        ns->start();
        const lw::UdpAddr from{"127.0.0.1", 1700};
        ns->handle(lw::Bytes{2, 0, 1, 2, 0xAA, 0x55, 0x5A, 0, 0, 0, 0, 1}, from);  // PULL_DATA
        for (const auto& d : early) ns->handle(d, from);
        std::vector<clock::time_point> confirmed_at(timed.size());
        double longest_ms = 0;
        int over_5ms = 0;
        const auto t0 = clock::now();
        const auto step = std::chrono::duration<double>(1.0 / (kUnconfirmed + kConfirmed));
        for (std::size_t n = 0; n < timed.size(); ++n) {
            std::this_thread::sleep_until(t0 + std::chrono::duration_cast<clock::duration>(step * static_cast<double>(n)));
            const auto a = clock::now();
            ns->handle(timed[n], from);
            const auto b = clock::now();
            confirmed_at[n] = a;
            const double ms = std::chrono::duration<double, std::milli>(b - a).count();
            longest_ms = std::max(longest_ms, ms);
            over_5ms += ms > 5;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::uintmax_t size = std::filesystem::file_size(fx.dir / lw::SESSIONS_FILE);
        ns->stop();
        double ack_ms = 0;
        std::size_t due = 0;
        for (bool c : is_confirmed) due += c;
        {
            std::lock_guard lk(mu);
            for (const auto& [n, when] : acks)
                if (n < timed.size())
                    ack_ms = std::max(ack_ms, std::chrono::duration<double, std::milli>(when - confirmed_at[n]).count());
            state.counters["acks_sent"] = static_cast<double>(acks.size());
        }
        state.counters["acks_due"] = static_cast<double>(due);
        state.counters["longest_block_ms"] = longest_ms;
        state.counters["blocks_over_5ms"] = over_5ms;
        state.counters["longest_ack_ms"] = ack_ms;
        state.counters["file_bytes_per_session"] = static_cast<double>(size) / kDevices;
        state.counters["file_MB_per_day"] =
            86400.0 / o.session_save_every_s * static_cast<double>(size) / 1e6;
    }
}
BENCHMARK(BM_ConfirmedBesideUnconfirmed)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// BM_JunkDatagram/<from a gateway without a record>/<DevAddr of a session>: one PUSH_DATA of 50
// made-up data frames (wrong MICs) through handle. A gateway without a record (its address has
// announced its share of new EUIs) has a few of its frames tried as the one that would earn it a
// place; one with a record has all of them handled. With the DevAddr of a configured ABP sensor
// every frame tried costs its MIC checks; with made-up DevAddrs none does.
void BM_JunkDatagram(benchmark::State& state) {
    const bool unplaced = state.range(0) != 0;
    const bool session_addr = state.range(1) != 0;
    auto list = std::make_shared<std::vector<lw::DeviceEntry>>();
    lw::DeviceEntry e;
    e.name = "Freezer";
    e.activation = "abp";
    e.dev_addr = "26011BDA";
    e.nwk_skey = "2B7E151628AED2A6ABF7158809CF4F3C";
    e.app_skey = "000102030405060708090A0B0C0D0E0F";
    list->push_back(e);
    lw::NetServer::Options o;
    o.log = [](std::string_view) {};
    o.transmit = [](const lw::UdpAddr&, lw::ByteView) {};
    const std::shared_ptr<const std::vector<lw::DeviceEntry>> devices = list;
    auto ns = std::make_shared<lw::NetServer>(
        lw::NetServerConfig{}, [devices] { return devices; },
        [](const std::string&, std::optional<int>, const lw::Bytes&, const lw::UplinkMeta&) {}, o);
    std::string body = R"({"rxpk":[)";
    for (std::uint32_t k = 0; k < 50; ++k) {
        const std::uint32_t addr = session_addr ? 0x26011BDAu : 0x11000000u + k * 7919u;
        lw::Bytes f{0x40};
        for (int b = 0; b < 4; ++b) f.push_back(static_cast<std::uint8_t>(addr >> (8 * b)));
        f.insert(f.end(), {0x00, static_cast<std::uint8_t>(k), 0, 2, 1, 2, 3, 4, 0xDE, 0xAD, 0xBE, 0xEF});
        if (k) body += ',';
        body += R"({"tmst":1000,"freq":902.3,"stat":1,"modu":"LORA","datr":"SF10BW125","rssi":-90,"lsnr":5,"data":")" +
                lw::pf::base64_encode(f) + R"("})";
    }
    body += "]}";
    const lw::UdpAddr from{"10.1.2.3", 1700};
    auto datagram = [&](std::uint32_t n) {
        lw::Bytes d{2, 0, 1, 0, 0xFA, 0xCE, 0, 0,
                    static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                    static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        d.insert(d.end(), body.begin(), body.end());
        return d;
    };
    // The address's share of new EUIs announced: each further one has no record.
    for (std::uint32_t n = 0; n < lw::kMaxNewGatewaysPerMinute; ++n) ns->handle(datagram(n), from);
    std::vector<lw::Bytes> sent;
    for (std::uint32_t n = 0; n < 1000; ++n)
        sent.push_back(datagram(unplaced ? 1000 + n : 0));
    std::size_t i = 0;
    for (auto _ : state) {
        try {
            ns->handle(sent[i++ % sent.size()], from);
        } catch (const std::exception&) {
        }
    }
    state.counters["datagrams/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JunkDatagram)->ArgsProduct({{0, 1}, {0, 1}})->MinTime(1.0)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
