// The built program killed (kill -9) while an ABP sensor's uplinks stream in over loopback UDP,
// then started again: every uplink that its journal recorded before the kill, sent again byte
// for byte, is refused; none is recorded twice, however far the session file lagged behind.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gateway/journal.h"
#include "lorawan/frame_crypto.h"
#include "loopback.h"
#include "program_process.h"
#include "udp_forwarder.h"
#include "test_util.h"

namespace fs = std::filesystem;
namespace lw = tollamere::lorawan;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kAddr = 0x26011BDA;
const char* const kNwkHex = "2B7E151628AED2A6ABF7158809CF4F3C";
const char* const kAppHex = "000102030405060708090A0B0C0D0E0F";
const lw::Bytes kGwEui = {0xAA, 0x55, 0x5A, 0, 0, 0, 0, 1};

// A PUSH_DATA carrying the D22-LB reading of frame `fcnt`.
std::vector<std::uint8_t> push_data(std::uint32_t fcnt) {
    static const lw::Bytes plain = {0x0C, 0xE4, 0x00, 0xD5, 0x00, 0x00, 0x01, 0xFF, 0x38, 0x7F, 0xFF};
    const lw::Bytes nwk = *lw::hexkey(kNwkHex), app = *lw::hexkey(kAppHex);
    lw::Bytes f{0x40};
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(kAddr >> (8 * i)));
    f.insert(f.end(), {0x00, static_cast<std::uint8_t>(fcnt), static_cast<std::uint8_t>(fcnt >> 8), 2});
    const lw::Bytes enc = lw::crypt_payload(app, kAddr, fcnt, true, plain);
    f.insert(f.end(), enc.begin(), enc.end());
    const lw::Mic mic = lw::mic_data(nwk, kAddr, fcnt, true, f);
    f.insert(f.end(), mic.begin(), mic.end());
    std::string data;  // base64
    static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < f.size(); i += 3) {
        const std::uint32_t n = f[i] << 16 | (i + 1 < f.size() ? f[i + 1] << 8 : 0) |
                                (i + 2 < f.size() ? f[i + 2] : 0);
        data += b64[n >> 18 & 63];
        data += b64[n >> 12 & 63];
        data += i + 1 < f.size() ? b64[n >> 6 & 63] : '=';
        data += i + 2 < f.size() ? b64[n & 63] : '=';
    }
    const nlohmann::ordered_json rx = {{"tmst", 1000000}, {"freq", 902.3}, {"stat", 1},
                                       {"modu", "LORA"},  {"datr", "SF10BW125"}, {"rssi", -80},
                                       {"lsnr", 7.5},     {"size", f.size()},  {"data", data}};
    const std::string body = nlohmann::ordered_json{{"rxpk", {rx}}}.dump();
    std::vector<std::uint8_t> d{2, 0, 7, 0};
    d.insert(d.end(), kGwEui.begin(), kGwEui.end());
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

// How many times the journal recorded each frame counter of the sensor.
std::map<std::uint32_t, int> journaled(const fs::path& data) {
    std::map<std::uint32_t, int> out;
    for (const auto& f : tollamere::gateway::journal_files(data / "uplinks"))
        tollamere::gateway::read_journal_file(f, [&](const tollamere::core::Json& r) {
            if (r.value("sensor", "") == "Crash-1" && r.contains("fcnt"))
                ++out[r["fcnt"].get<std::uint32_t>()];
            return true;
        });
    return out;
}

TEST(NetworkServerCrash, RecordedUplinksAreNotTakenAgainAfterKill) {
    const fs::path data = tmtest::scratch_dir();
    const std::string config = data.string() + "-config";
    const int web = tmtest::free_port(), udp = tmtest::free_port();
    tmtest::write_file(data / "settings.ini", "[app]\nweb_port = " + std::to_string(web) +
                                                  "\nkeep_pc_awake = no\n");
    const nlohmann::json gw = {
        {"enabled", true},
        {"source", "lorawan"},
        {"lorawan", {{"region", "US915"}, {"sub_band", 2}, {"udp_port", udp}}},
        {"sensors",
         {{{"name", "Crash-1"},
           {"model", "d22lb"},
           {"activation", "abp"},
           {"keys", {{"dev_addr", "26011BDA"}, {"nwk_skey", kNwkHex}, {"app_skey", kAppHex}}}}}}};
    tmtest::write_file(data / "gateway.json", gw.dump());
    const tmtest::ProgramRun run{.data = data,
                                 .args = {"--no-browser"},
                                 .env = {"XDG_CONFIG_HOME=" + config}};
    tmtest::UdpForwarder sock(udp);
    constexpr std::uint32_t kSent = 120;
    std::map<std::uint32_t, std::vector<std::uint8_t>> frames;
    for (std::uint32_t f = 1; f <= kSent + 1; ++f) frames[f] = push_data(f);
    {
        tmtest::ProgramProcess first(TM_TOLLAMERE_BIN, run);
        ASSERT_TRUE(tmtest::eventually([&] { return sock.pull(); }, 60s)) << first.log();
        // 50 uplinks a second, as a busy site's sensors send them.
        for (std::uint32_t f = 1; f <= kSent; ++f) {
            sock.send(frames[f]);
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(tmtest::eventually([&] { return journaled(data).count(kSent) == 1; }, 30s));
        first.kill();
    }
    const auto before = journaled(data);
    ASSERT_EQ(before.size(), kSent);
    std::int64_t saved = -1;
    if (fs::exists(data / "lorawan_sessions.json"))
        saved = nlohmann::json::parse(tmtest::read_file(data / "lorawan_sessions.json"))
                    .at("abp:26011BDA")
                    .value("fcnt_up", std::int64_t{-1});

    tmtest::ProgramProcess second(TM_TOLLAMERE_BIN, run);
    ASSERT_TRUE(tmtest::eventually([&] { return sock.pull(); }, 60s)) << second.log();
    // The captured frames after what the session file held, then one new frame.
    for (std::uint32_t f = static_cast<std::uint32_t>(saved + 1); f <= kSent + 1; ++f) {
        sock.send(frames[f]);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(tmtest::eventually([&] { return journaled(data).count(kSent + 1) == 1; }, 30s))
        << "saved fcnt_up " << saved;
    const auto after = journaled(data);
    for (const auto& [fcnt, n] : after) EXPECT_EQ(n, 1) << "frame " << fcnt << " (saved fcnt_up " << saved << ")";
    EXPECT_EQ(after.size(), kSent + 1);
}

}  // namespace
