// The built program killed (kill -9) while an ABP sensor's uplinks stream in over loopback UDP,
// then started again: every uplink that its journal recorded before the kill, sent again byte
// for byte, is refused; none is recorded twice, however far the session file lagged behind. And
// the program held up (SIGSTOP) while uplinks arrive: each keeps the time it reached the PC.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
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

// A data folder for one ABP D22-LB sensor "Crash-1" on the built-in network server.
void write_site(const fs::path& data, int web, int udp) {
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
}

TEST(NetworkServerCrash, RecordedUplinksAreNotTakenAgainAfterKill) {
    const fs::path data = tmtest::scratch_dir();
    const std::string config = data.string() + "-config";
    const int web = tmtest::free_port(), udp = tmtest::free_port();
    write_site(data, web, udp);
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
        ASSERT_TRUE(tmtest::eventually([&] { return journaled(data).count(kSent) == 1; },
                                       tmtest::WAIT_LIMIT));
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
    ASSERT_TRUE(tmtest::eventually([&] { return journaled(data).count(kSent + 1) == 1; },
                                   tmtest::WAIT_LIMIT))
        << "saved fcnt_up " << saved;
    const auto after = journaled(data);
    for (const auto& [fcnt, n] : after) EXPECT_EQ(n, 1) << "frame " << fcnt << " (saved fcnt_up " << saved << ")";
    EXPECT_EQ(after.size(), kSent + 1);
}

// The program held up (SIGSTOP, as a PC too busy to schedule it) while a sensor's uplinks arrive
// a second or more apart, then let go: each frame is journaled, logged and kept in the history
// with the time its datagram reached the PC, not the second the program got to it (the history
// keeps one reading per sensor and second, and would keep one of them).
TEST(NetworkServerStall, FramesTakenInLateKeepTheirArrivalTimes) {
    const fs::path data = tmtest::scratch_dir();
    const int web = tmtest::free_port(), udp = tmtest::free_port();
    write_site(data, web, udp);
    tmtest::UdpForwarder sock(udp);
    tmtest::ProgramProcess program(TM_TOLLAMERE_BIN,
                                   tmtest::ProgramRun{.data = data, .args = {"--no-browser"}});
    ASSERT_TRUE(tmtest::eventually([&] { return sock.pull(); }, 60s)) << program.log();
    constexpr std::uint32_t kSent = 3;
    program.signal(SIGSTOP);
    // Real time has to pass between the datagrams: the kernel stamps them as they arrive.
    for (std::uint32_t f = 1; f <= kSent; ++f) {
        if (f > 1) std::this_thread::sleep_for(1100ms);
        sock.send(push_data(f));
    }
    program.signal(SIGCONT);
    ASSERT_TRUE(
        tmtest::eventually([&] { return journaled(data).count(kSent) == 1; }, tmtest::WAIT_LIMIT))
        << program.log();

    std::vector<double> times;
    for (const auto& f : tollamere::gateway::journal_files(data / "uplinks"))
        tollamere::gateway::read_journal_file(f, [&](const tollamere::core::Json& r) {
            if (r.value("sensor", "") == "Crash-1") times.push_back(r["t"].get<double>());
            return true;
        });
    ASSERT_EQ(times.size(), kSent);
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 1.0);

    std::set<std::string> stamps;  // the daily log's time texts
    for (const auto& e : fs::directory_iterator(data / "logs"))
        if (e.path().extension() == ".csv") {
            std::istringstream in(tmtest::read_file(e.path()));
            for (std::string line; std::getline(in, line);)
                if (line.find(",Crash-1,") != std::string::npos)
                    stamps.insert(line.substr(0, line.find(',')));
        }
    EXPECT_EQ(stamps.size(), kSent);

    auto in_history = [&] {
        sqlite3* c = nullptr;
        int n = -1;
        if (sqlite3_open_v2((data / "history.db").c_str(), &c, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            sqlite3_busy_timeout(c, 10000);
            sqlite3_stmt* s = nullptr;
            if (sqlite3_prepare_v2(c, "SELECT COUNT(*) FROM rep", -1, &s, nullptr) == SQLITE_OK &&
                sqlite3_step(s) == SQLITE_ROW)
                n = sqlite3_column_int(s, 0);
            sqlite3_finalize(s);
        }
        sqlite3_close(c);
        return n;
    };
    EXPECT_TRUE(tmtest::eventually([&] { return in_history() == static_cast<int>(kSent); },
                                   tmtest::WAIT_LIMIT))
        << in_history();
}

}  // namespace
