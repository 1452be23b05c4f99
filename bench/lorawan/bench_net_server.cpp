// Uplinks through NetServer::handle for 1,000 ABP devices: PUSH_DATA parsing, gateway
// bookkeeping, candidate search, MIC with counter rebuild, duplicate and replay filters,
// decryption and the hand-over to a no-op, on one thread, with the session file written as the
// server writes it (at most once a second while uplinks arrive). Target: 20,000 uplinks/s.
#include <benchmark/benchmark.h>

#include <cstdio>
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

}  // namespace

BENCHMARK_MAIN();
