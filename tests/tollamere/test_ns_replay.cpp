// The built program as a site's network server, attacked the way a captured radio frame and a
// power cut attack it: an independent end device and packet forwarder over loopback UDP, kill -9,
// a damaged session file, a start without the data folder's key. The journal is the judge: a
// frame is recorded once, whatever happens between its first arrival and its copy; a downlink
// counter goes on air once for a session's keys.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/secret_box.h"
#include "gateway/journal.h"
#include "loopback.h"
#include "net_harness.h"
#include "udp_forwarder.h"
#include "program_process.h"
#include "raw_http.h"
#include "test_util.h"

namespace fs = std::filesystem;
namespace lw = tollamere::lorawan;
using namespace std::chrono_literals;
using tmtest::Bytes;

namespace {

constexpr std::uint32_t kAbpAddr = 0x26011BDA;
constexpr std::uint32_t kOtaaAddr = 0x26011C02;
const Bytes kOtaaNwk = tmtest::hex("2F2E2D2C2B2A29282726252423222120");
const Bytes kOtaaApp = tmtest::hex("C0C1C2C3C4C5C6C7C8C9CACBCCCDCECF");
const char* const kOtaaEui = "70B3D57ED00000C1";
const char* const kOtaaAppKey = "00112233445566778899AABBCCDDEEFF";

using tmtest::hex_text;

// A D22-LB reading; `run` changes the temperature a little, so the journal tells the frames of
// two runs of one counter apart.
Bytes reading(int run) {
    return {0x0C, 0xE4, 0x00, static_cast<std::uint8_t>(0xD5 + run), 0x00, 0x00, 0x01, 0xFF, 0x38,
            0x7F, 0xFF};
}

Bytes abp_frame(std::uint32_t fcnt, int run, bool confirmed = false) {
    return tmtest::push_data(tmtest::kGw,
                             tmtest::rxpk(tmtest::data_frame(tmtest::kNwk, tmtest::kApp, kAbpAddr,
                                                             fcnt, 2, reading(run), {},
                                                             confirmed ? 0x80 : 0x40)));
}

Bytes otaa_frame(std::uint32_t fcnt) {
    return tmtest::push_data(tmtest::kGw, tmtest::rxpk(tmtest::data_frame(
                                              kOtaaNwk, kOtaaApp, kOtaaAddr, fcnt, 2, reading(0))));
}

// How many times the journal recorded each (sensor, counter, payload) of the network server.
using Key = std::tuple<std::string, std::uint32_t, std::string>;
std::map<Key, int> journaled(const fs::path& data) {
    std::map<Key, int> out;
    for (const auto& f : tollamere::gateway::journal_files(data / "uplinks"))
        tollamere::gateway::read_journal_file(f, [&](const tollamere::core::Json& r) {
            if (r.contains("gw") && r.contains("fcnt"))
                ++out[{r.value("sensor", ""), r["fcnt"].get<std::uint32_t>(), r.value("raw", "")}];
            return true;
        });
    return out;
}

std::string raw_of(int run) {
    std::string s = hex_text(reading(run));
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A data folder with one ABP and one OTAA sensor; the OTAA one joined under an earlier release,
// its session sealed with the folder's key.
struct Site {
    fs::path data = tmtest::scratch_dir();
    fs::path config = data.string() + "-config";
    int web = tmtest::free_port();
    int udp = tmtest::free_port();

    Site() {
        fs::create_directories(data / "logs");
        tmtest::write_file(data / "settings.ini", "[app]\nweb_port = " + std::to_string(web) +
                                                      "\nkeep_pc_awake = no\n");
        const nlohmann::json gw = {
            {"enabled", true},
            {"source", "lorawan"},
            {"lorawan", {{"region", "US915"}, {"sub_band", 2}, {"udp_port", udp}}},
            {"sensors",
             {{{"name", "Abp-1"},
               {"model", "d22lb"},
               {"activation", "abp"},
               {"keys",
                {{"dev_addr", "26011BDA"},
                 {"nwk_skey", hex_text(tmtest::kNwk)},
                 {"app_skey", hex_text(tmtest::kApp)}}}},
              {{"name", "Otaa-1"},
               {"model", "d22lb"},
               {"activation", "otaa"},
               {"keys", {{"dev_eui", kOtaaEui}, {"app_key", kOtaaAppKey}}}}}}};
        tmtest::write_file(data / "gateway.json", gw.dump());
        tollamere::core::SecretBox key(data / "lorawan_secret.key");
        const nlohmann::json sessions = {
            {kOtaaEui,
             {{"dev_addr", "26011C02"},
              {"nwk_skey", key.protect(hex_text(kOtaaNwk))},
              {"app_skey", key.protect(hex_text(kOtaaApp))},
              {"fcnt_up", -1},
              {"fcnt_down", 0},
              {"joined", 1.7e9},
              {"nonces", nlohmann::json::array({"0100"})}}}};
        tmtest::write_file(data / "lorawan_sessions.json", sessions.dump(1));
    }

    tmtest::ProgramRun run(const fs::path& config_home) const {
        return {.data = data, .args = {"--no-browser"}, .env = {"XDG_CONFIG_HOME=" + config_home.string()}};
    }
    tmtest::ProgramRun run() const { return run(config); }

    std::string log() const { return tmtest::read_file(data / "logs" / "tollamere.log"); }

    // Waits until the journal holds `n` records of the network server.
    bool wait_journaled(std::size_t n, std::chrono::seconds limit = tmtest::WAIT_LIMIT) const {
        return tmtest::eventually(
            [&] {
                std::size_t got = 0;
                for (const auto& [k, c] : journaled(data)) got += static_cast<std::size_t>(c);
                return got >= n;
            },
            limit);
    }
};

// Otaa-1's join request with `nonce`, signed with its AppKey.
Bytes otaa_join(std::uint16_t nonce) {
    Bytes p{0x00};
    for (const char* eui : {"70B3D57ED0000001", kOtaaEui}) {
        const Bytes be = tmtest::hex(eui);
        p.insert(p.end(), be.rbegin(), be.rend());
    }
    p.push_back(static_cast<std::uint8_t>(nonce >> 8));
    p.push_back(static_cast<std::uint8_t>(nonce));
    const auto mic = lw::cmac(tmtest::hex(kOtaaAppKey), p);
    p.insert(p.end(), mic.begin(), mic.begin() + 4);
    return tmtest::push_data(tmtest::kGw, tmtest::rxpk(p));
}

const char* const kGw2 = "AA555A0000000002";
const char* const kGw3 = "AA555A0000000003";

// The PHYPayloads of the downlinks (PULL_RESP) that reach the forwarder: as soon as `n` have
// come, or what came within `limit`.
std::vector<Bytes> downlinks(tmtest::UdpForwarder& fwd, std::size_t n,
                             std::chrono::milliseconds limit) {
    std::vector<Bytes> out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
        const Bytes d = fwd.receive();
        if (d.size() <= 4 || d[3] != 3) continue;
        const auto j = nlohmann::json::parse(d.begin() + 4, d.end(), nullptr, false);
        if (j.is_object() && j.contains("txpk"))
            out.push_back(lw::pf::base64_decode(j["txpk"].value("data", "")));
    }
    return out;
}

// The session that a join accept gives Otaa-1 for its request with `nonce`, worked out as the
// device does: the accept deciphered with AES encryption under the AppKey, the session keys
// enciphered from AppNonce, NetID and DevNonce.
struct JoinedSession {
    std::uint32_t addr = 0;
    Bytes nwk, app;
};
std::optional<JoinedSession> joined_by(const Bytes& accept, std::uint16_t nonce) {
    const Bytes app_key = tmtest::hex(kOtaaAppKey);
    if (accept.size() < 17 || accept[0] != 0x20 || (accept.size() - 1) % 16 != 0)
        return std::nullopt;
    Bytes plain;
    for (std::size_t i = 1; i < accept.size(); i += 16) {
        const lw::Block b = lw::aes_encrypt(app_key, lw::ByteView(accept).subspan(i, 16));
        plain.insert(plain.end(), b.begin(), b.end());
    }
    JoinedSession s;
    s.addr = plain[6] | plain[7] << 8 | plain[8] << 16 | static_cast<std::uint32_t>(plain[9]) << 24;
    lw::Block in{};
    std::copy(plain.begin(), plain.begin() + 6, in.begin() + 1);
    in[7] = static_cast<std::uint8_t>(nonce >> 8);  // the DevNonce's bytes in frame order
    in[8] = static_cast<std::uint8_t>(nonce);
    for (std::uint8_t kind : {1, 2}) {
        in[0] = kind;
        const lw::Block k = lw::aes_encrypt(app_key, in);
        (kind == 1 ? s.nwk : s.app) = Bytes(k.begin(), k.end());
    }
    return s;
}

// A day file name of the journal for now (UTC).
std::string journal_day_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char name[64];
    std::snprintf(name, sizeof name, "uplinks_%04d-%02d-%02d.jsonl", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday);
    return name;
}

// The ABP sensor's counter in the session file (-2: no such entry or no file).
std::int64_t abp_fcnt_in_file(const fs::path& data) {
    const auto j = nlohmann::json::parse(tmtest::read_file(data / "lorawan_sessions.json"), nullptr, false);
    if (!j.is_object() || !j.contains("abp:26011BDA")) return -2;
    return j["abp:26011BDA"].value("fcnt_up", std::int64_t{-2});
}

void expect_each_once(const std::map<Key, int>& j) {
    for (const auto& [k, n] : j)
        EXPECT_EQ(n, 1) << std::get<0>(k) << " frame " << std::get<1>(k) << " " << std::get<2>(k);
}

// After kill -9, a sensor's early frames sent again: neither those of the run it was in (it
// restarted within the last minute) nor those of the run before can pass for another restart,
// although the session file held none of their prints.
TEST(NetworkServerReplay, EarlyFramesOfEveryRunAreRefusedAgainAfterKill) {
    Site site;
    tmtest::UdpForwarder fwd(site.udp);
    std::vector<Bytes> run1, run2;
    for (std::uint32_t f = 0; f < 1300; ++f) run1.push_back(abp_frame(f, 0));
    for (std::uint32_t f = 0; f < 5; ++f) run2.push_back(abp_frame(f, 1));
    {
        tmtest::ProgramProcess program(TM_TOLLAMERE_BIN, site.run());
        ASSERT_TRUE(tmtest::eventually([&] { return fwd.pull(); }, 60s)) << site.log();
        fwd.send_all(run1);
        ASSERT_TRUE(site.wait_journaled(1300)) << site.log();
        // The sensor restarts, seconds after its first frames.
        fwd.send_all({run2.begin(), run2.begin() + 4});
        ASSERT_TRUE(site.wait_journaled(1304)) << site.log();
        program.kill();
    }
    const auto before = journaled(site.data);
    EXPECT_EQ(before.size(), 1304u);
    expect_each_once(before);

    tmtest::ProgramProcess program(TM_TOLLAMERE_BIN, site.run());
    ASSERT_TRUE(tmtest::eventually([&] { return fwd.pull(); }, 60s)) << site.log();
    // The current run's early frames and the previous run's, byte for byte, then the current
    // run's next frame.
    fwd.send_all({run2.begin(), run2.begin() + 4});
    fwd.send_all({run1.begin(), run1.begin() + 64});
    fwd.send(run2[4]);
    ASSERT_TRUE(tmtest::eventually(
        [&] {
            return journaled(site.data).count({"Abp-1", 4, raw_of(1)}) == 1;
        },
        tmtest::WAIT_LIMIT))
        << site.log();
    std::this_thread::sleep_for(1s);  // anything accepted wrongly would be journaled by now
    const auto after = journaled(site.data);
    EXPECT_EQ(after.size(), 1305u);
    expect_each_once(after);
}

// A sensor being commissioned: reset, joined again and sending at once; an ABP sensor rebooted a
// few seconds after its first frames, counting from 0 again. Each frame of the new session or
// run is a frame of its own: recorded and acknowledged, the restart said. Copies of one frame
// through three gateways count once; a copy of an earlier frame is not taken.
TEST(NetworkServerReplay, NewSessionOrRunWithinSecondsIsTakenAndCopiesCountOnce) {
    Site site;
    tmtest::UdpForwarder fwd(site.udp);
    tmtest::ProgramProcess program(TM_TOLLAMERE_BIN, site.run());
    ASSERT_TRUE(tmtest::eventually([&] { return fwd.pull(); }, 60s)) << site.log();
    for (const char* gw : {kGw2, kGw3})
        fwd.send(tmtest::pf_header(2, 1, gw));

    std::size_t acks = 0;
    // A confirmed frame sent through `gws`: acknowledged once, through the first, to `addr`.
    const auto confirmed = [&](const Bytes& phy, std::vector<const char*> gws, std::uint32_t addr) {
        for (const char* gw : gws)
            fwd.send(tmtest::push_data(gw, tmtest::rxpk(phy)));
        const auto got = downlinks(fwd, 1, tmtest::WAIT_LIMIT);
        ASSERT_EQ(got.size(), 1u) << "no acknowledgement of FCnt " << (phy[6] | phy[7] << 8)
                                  << " to DevAddr " << hex_text({phy[4], phy[3], phy[2], phy[1]});
        ASSERT_GE(got[0].size(), 12u);
        const Bytes& d = got[0];
        EXPECT_EQ(d[1] | d[2] << 8 | d[3] << 16 | static_cast<std::uint32_t>(d[4]) << 24, addr);
        EXPECT_TRUE(got[0][5] & 0x20) << "no ACK bit";
        ++acks;
    };
    const auto join = [&](std::uint16_t nonce) {
        fwd.send(otaa_join(nonce));
        const auto got = downlinks(fwd, 1, tmtest::WAIT_LIMIT);
        EXPECT_EQ(got.size(), 1u) << "no join accept\n" << site.log();
        return got.empty() ? std::nullopt : joined_by(got[0], nonce);
    };

    const auto first = join(0x3001);
    ASSERT_TRUE(first);
    for (std::uint32_t f = 0; f < 3; ++f)
        confirmed(
            tmtest::data_frame(first->nwk, first->app, first->addr, f, 2, reading(0), {}, 0x80),
            {tmtest::kGw}, first->addr);
    const auto second = join(0x3002);
    ASSERT_TRUE(second);
    ASSERT_NE(second->addr, first->addr);
    for (std::uint32_t f = 0; f < 3; ++f)
        confirmed(
            tmtest::data_frame(second->nwk, second->app, second->addr, f, 2, reading(1), {}, 0x80),
            {tmtest::kGw, kGw2, kGw3}, second->addr);

    std::vector<Bytes> run0;
    for (std::uint32_t f = 0; f < 3; ++f) {
        run0.push_back(
            tmtest::data_frame(tmtest::kNwk, tmtest::kApp, kAbpAddr, f, 2, reading(0), {}, 0x80));
        confirmed(run0.back(), {tmtest::kGw}, kAbpAddr);
    }
    for (std::uint32_t f = 0; f < 3; ++f)
        confirmed(
            tmtest::data_frame(tmtest::kNwk, tmtest::kApp, kAbpAddr, f, 2, reading(1), {}, 0x80),
            {tmtest::kGw, kGw2, kGw3}, kAbpAddr);
    // A frame of the first run caught on air and sent again.
    fwd.send(tmtest::push_data(kGw2, tmtest::rxpk(run0[1])));
    EXPECT_TRUE(downlinks(fwd, 1, 1500ms).empty()) << "a copy was acknowledged";

    ASSERT_TRUE(site.wait_journaled(12)) << site.log();
    std::this_thread::sleep_for(1s);  // anything taken twice would be journaled by now
    const auto j = journaled(site.data);
    EXPECT_EQ(j.size(), 12u);
    expect_each_once(j);
    for (const char* sensor : {"Otaa-1", "Abp-1"})
        for (int run : {0, 1})
            for (std::uint32_t f = 0; f < 3; ++f)
                EXPECT_EQ(j.count({sensor, f, raw_of(run)}), 1u)
                    << sensor << " run " << run << " frame " << f;
    EXPECT_EQ(acks, 12u);

    const auto gw =
        nlohmann::json::parse(tmtest::raw_request(site.web, "GET", "/api/gw").body, nullptr, false);
    EXPECT_EQ(gw["status"]["ns"]["stats"]["uplinks"], 12) << gw["status"]["ns"]["stats"].dump();
    std::size_t told = 0;
    for (const auto& e : gw["status"]["ns"]["events"])
        told += e.value("text", "") ==
                "Abp-1: frame counter restarted at 0 (last 2) - the sensor was restarted";
    EXPECT_EQ(told, 1u) << gw["status"]["ns"]["events"].dump();
}

// An OTAA sensor's frames recorded before a kill -9, while the session file still held none of
// them; the folder then ran for a long while on a PC without its key (the entry kept unopened,
// the file rewritten). With the key back, none of those frames is taken again.
TEST(NetworkServerReplay, SessionKeptUnopenedTakesInWhatWasRecordedBeforeItsFileWasRewritten) {
    Site site;
    tmtest::UdpForwarder fwd(site.udp);
    std::vector<Bytes> frames;
    for (std::uint32_t f = 0; f < 300; ++f) frames.push_back(otaa_frame(f));
    {
        tmtest::ProgramProcess program(TM_TOLLAMERE_BIN, site.run());
        ASSERT_TRUE(tmtest::eventually([&] { return fwd.pull(); }, 60s)) << site.log();
        fwd.send_all(frames);
        ASSERT_TRUE(site.wait_journaled(300)) << site.log();
        program.kill();
    }
    {
        // Another PC's configuration folder: the key is missing there.
        tmtest::ProgramProcess program(TM_TOLLAMERE_BIN, site.run(site.data.string() + "-other"));
        ASSERT_TRUE(tmtest::eventually([&] { return fwd.pull(); }, 60s)) << site.log();
        fwd.send(abp_frame(1, 0));
        ASSERT_TRUE(site.wait_journaled(301)) << site.log();
        program.signal(SIGTERM);
        EXPECT_EQ(program.exit_code(), 0);
    }
    // That run lasted longer than the time the catch-up used to look back from the file's last
    // write (the file's time stands for it).
    const auto file = site.data / "lorawan_sessions.json";
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::minutes(20));

    tmtest::ProgramProcess program(TM_TOLLAMERE_BIN, site.run());
    ASSERT_TRUE(tmtest::eventually([&] { return fwd.pull(); }, 60s)) << site.log();
    fwd.send_all(frames);
    fwd.send(otaa_frame(300));
    ASSERT_TRUE(site.wait_journaled(302)) << site.log();
    std::this_thread::sleep_for(1s);
    const auto after = journaled(site.data);
    EXPECT_EQ(after.size(), 302u);
    expect_each_once(after);
    EXPECT_NE(site.log().find("recorded uplinks after record"), std::string::npos) << site.log();
}

// Frames that carry no reading (MAC commands only, no port at all, a port the model does not
// report on) are accepted like any other: after kill -9 they are not accepted again.
TEST(NetworkServerReplay, FramesWithoutAReadingAreRefusedAgainAfterKill) {
    Site site;
    tmtest::UdpForwarder fwd(site.udp);
    const auto frame = [](std::uint32_t f, std::optional<int> port, const Bytes& body) {
        return tmtest::push_data(tmtest::kGw, tmtest::rxpk(tmtest::data_frame(
                                                  tmtest::kNwk, tmtest::kApp, kAbpAddr, f, port, body)));
    };
    const std::vector<Bytes> without = {
        frame(2, 0, {0x02}),           // FPort 0: a LinkCheckReq
        frame(3, std::nullopt, {}),    // no port, no payload
        frame(4, 9, reading(0)),       // a port a D22-LB does not report on
    };
    {
        tmtest::ProgramProcess program(TM_TOLLAMERE_BIN, site.run());
        ASSERT_TRUE(tmtest::eventually([&] { return fwd.pull(); }, 60s)) << site.log();
        fwd.send(abp_frame(1, 0));
        ASSERT_TRUE(site.wait_journaled(1)) << site.log();
        fwd.send_all(without, 20);
        EXPECT_TRUE(site.wait_journaled(4, tmtest::WAIT_LIMIT))
            << "frames without a reading are not journaled";
        program.kill();
    }
    tmtest::ProgramProcess program(TM_TOLLAMERE_BIN, site.run());
    ASSERT_TRUE(tmtest::eventually([&] { return fwd.pull(); }, 60s)) << site.log();
    fwd.send_all(without, 20);
    fwd.send(abp_frame(5, 0));
    ASSERT_TRUE(tmtest::eventually(
        [&] {
            return journaled(site.data).count({"Abp-1", 5, raw_of(0)}) == 1;
        },
        tmtest::WAIT_LIMIT))
        << site.log();
    std::this_thread::sleep_for(1s);
    const auto after = journaled(site.data);
    EXPECT_EQ(after.size(), 5u);
    expect_each_once(after);
}

// An ABP sensor's confirmed uplinks are acknowledged; the session file is then damaged (a hand
// edit) and set aside at the next start. The acknowledgements that follow never carry a
// downlink counter that went on air before: the counter comes back from the file's readable
// lines, else from the journal, else no downlink goes to the sensor at all.
TEST(NetworkServerReplay, DownlinkCounterIsNeverSentTwiceAfterTheSessionFileIsSetAside) {
    struct Damage {
        const char* what;
        std::function<std::string(std::string)> apply;
        bool journal_lost;
    };
    const auto torn = [](std::string t) {
        const auto at = t.find("\"abp:26011BDA\"");
        return at == std::string::npos ? t : t.insert(at + 20, "\x01{");
    };
    const std::vector<Damage> damages = {
        {"a trailing comma", [](std::string t) { return t.insert(t.rfind('}'), ","), t; }, false},
        {"the sensor's own line torn", torn, false},
        {"the sensor's own line torn and the journal lost", torn, true},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        Site site;
        tmtest::UdpForwarder fwd(site.udp);
        std::set<std::uint32_t> on_air;
        {
            tmtest::ProgramProcess program(TM_TOLLAMERE_BIN, site.run());
            ASSERT_TRUE(tmtest::eventually([&] { return fwd.pull(); }, 60s)) << site.log();
            for (std::uint32_t f = 1; f <= 20; ++f) {
                fwd.send(abp_frame(f, 0, true));
                for (auto c : fwd.downlink_counters(300ms)) EXPECT_TRUE(on_air.insert(c).second) << c;
            }
            ASSERT_TRUE(site.wait_journaled(20)) << site.log();
            for (auto c : fwd.downlink_counters(500ms)) EXPECT_TRUE(on_air.insert(c).second) << c;
            program.signal(SIGTERM);
            EXPECT_EQ(program.exit_code(), 0);
        }
        ASSERT_EQ(on_air.size(), 20u);
        const auto file = site.data / "lorawan_sessions.json";
        tmtest::write_file(file, damage.apply(tmtest::read_file(file)));
        if (damage.journal_lost) fs::remove_all(site.data / "uplinks");

        tmtest::ProgramProcess program(TM_TOLLAMERE_BIN, site.run());
        ASSERT_TRUE(tmtest::eventually([&] { return fwd.pull(); }, 60s)) << site.log();
        std::vector<std::uint32_t> later;
        for (std::uint32_t f = 21; f <= 25; ++f) {
            fwd.send(abp_frame(f, 0, true));
            for (auto c : fwd.downlink_counters(300ms)) later.push_back(c);
        }
        ASSERT_TRUE(site.wait_journaled(damage.journal_lost ? 5 : 25)) << site.log();
        for (auto c : fwd.downlink_counters(500ms)) later.push_back(c);
        EXPECT_EQ(later.size(), damage.journal_lost ? 0u : 5u) << site.log();
        for (auto c : later) EXPECT_FALSE(on_air.count(c)) << "FCntDown " << c << " sent again";
        if (damage.journal_lost) {
            // The status says why, once.
            const auto gw = nlohmann::json::parse(
                tmtest::raw_request(site.web, "GET", "/api/gw").body, nullptr, false);
            std::size_t told = 0;
            for (const auto& e : gw["status"]["ns"]["events"])
                told += e.value("text", "").find("no downlink goes to it until it has new session keys") !=
                        std::string::npos;
            EXPECT_EQ(told, 1u) << gw["status"]["ns"]["events"].dump();
        }
        // The file that could not be read is kept as it was.
        bool kept = false;
        for (const auto& e : fs::directory_iterator(site.data))
            kept = kept || e.path().filename().string().starts_with("lorawan_sessions.json.bad-");
        EXPECT_TRUE(kept);
    }
}

// An ABP sensor's confirmed uplinks acknowledged and an OTAA sensor joined twice, a clean stop,
// then a device's entry lost: one character of its dev_addr changed (the file still parses),
// or the whole file deleted. After the restart copies of the ABP frames are not
// recorded again, the acknowledgements carry no counter sent before, and copies of the join
// requests get no join accept.
TEST(NetworkServerReplay, CopiesAreRefusedAfterADevicesEntryIsLost) {
    struct Damage {
        const char* what;
        std::function<void(const fs::path&)> apply;
    };
    const auto edit_addr = [](const char* key) {
        return [key](const fs::path& file) {
            std::string t = tmtest::read_file(file);
            const auto at = t.find(key);
            ASSERT_NE(at, std::string::npos) << t;
            t[t.find("\"dev_addr\":\"", at) + 14] = 'Z';
            tmtest::write_file(file, t);
        };
    };
    const std::vector<Damage> damages = {
        {"one character of the ABP sensor's dev_addr changed", edit_addr("\"abp:26011BDA\":")},
        {"one character of the OTAA sensor's dev_addr changed", edit_addr("\"70B3D57ED00000C1\":")},
        {"the file deleted", [](const fs::path& file) { fs::remove(file); }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        Site site;
        tmtest::UdpForwarder fwd(site.udp);
        std::set<std::uint32_t> on_air;
        std::vector<Bytes> frames;
        {
            tmtest::ProgramProcess program(TM_TOLLAMERE_BIN, site.run());
            ASSERT_TRUE(tmtest::eventually([&] { return fwd.pull(); }, 60s)) << site.log();
            for (std::uint16_t nonce : {0x1111, 0x2222}) {
                fwd.send(otaa_join(nonce));
                EXPECT_EQ(fwd.downlink_counters(1500ms).size(), 1u) << "no join accept";
            }
            for (std::uint32_t f = 1; f <= 20; ++f) {
                frames.push_back(abp_frame(f, 0, true));
                fwd.send(frames.back());
                for (auto c : fwd.downlink_counters(300ms)) EXPECT_TRUE(on_air.insert(c).second) << c;
            }
            ASSERT_TRUE(site.wait_journaled(20)) << site.log();
            for (auto c : fwd.downlink_counters(500ms)) EXPECT_TRUE(on_air.insert(c).second) << c;
            program.signal(SIGTERM);
            EXPECT_EQ(program.exit_code(), 0);
        }
        ASSERT_EQ(on_air.size(), 20u);
        damage.apply(site.data / "lorawan_sessions.json");

        tmtest::ProgramProcess program(TM_TOLLAMERE_BIN, site.run());
        ASSERT_TRUE(tmtest::eventually([&] { return fwd.pull(); }, 60s)) << site.log();
        for (std::uint16_t nonce : {0x1111, 0x2222}) fwd.send(otaa_join(nonce));
        EXPECT_TRUE(fwd.downlink_counters(1500ms).empty()) << "a copy of a join request was accepted";
        fwd.send_all(frames, 20);
        std::vector<std::uint32_t> later;
        for (auto c : fwd.downlink_counters(500ms)) later.push_back(c);
        for (std::uint32_t f = 21; f <= 25; ++f) {
            fwd.send(abp_frame(f, 0, true));
            for (auto c : fwd.downlink_counters(300ms)) later.push_back(c);
        }
        ASSERT_TRUE(tmtest::eventually(
            [&] {
                return journaled(site.data).count({"Abp-1", 25, raw_of(0)}) == 1;
            },
            tmtest::WAIT_LIMIT))
            << site.log();
        for (auto c : fwd.downlink_counters(500ms)) later.push_back(c);
        const auto after = journaled(site.data);
        EXPECT_EQ(after.size(), 25u);
        expect_each_once(after);
        EXPECT_EQ(later.size(), 5u);
        for (auto c : later) EXPECT_FALSE(on_air.count(c)) << "FCntDown " << c << " sent again";
    }
}

// The same start, once a session file that still reads lacks what a device's entry says: its
// line deleted (while the other entries' positions lie past its records), its counters removed,
// the file rewritten as {} after the frames, an earlier release's line put back without its
// position, or the sensors renamed and the file deleted. Each device without a sound entry has
// its records looked for in the whole journal, by its DevEUI and DevAddr: copies of the ABP
// frames are not recorded again, no acknowledgement carries a counter sent before, and copies of
// the join requests get no join accept.
TEST(NetworkServerReplay, CopiesAreRefusedWhenASoundFileLacksADevicesEntry) {
    using nlohmann::json;
    const auto edit = [](const std::function<void(json&)>& change) {
        return [change](Site& site) {
            const fs::path file = site.data / "lorawan_sessions.json";
            json j = json::parse(tmtest::read_file(file));
            change(j);
            tmtest::write_file(file, j.dump());
        };
    };
    // The file's time 20 minutes after the frames.
    const auto later = [](Site& site) {
        const fs::path file = site.data / "lorawan_sessions.json";
        fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::minutes(20));
    };
    struct Damage {
        const char* what;
        std::function<void(Site&)> apply;
        const char* abp_name = "Abp-1";
    };
    const std::vector<Damage> damages = {
        {"the ABP sensor's line deleted", edit([](json& j) { j.erase("abp:26011BDA"); })},
        {"the OTAA sensor's line deleted", edit([](json& j) { j.erase(kOtaaEui); })},
        {"the ABP sensor's fcnt_up and fcnt_down removed",
         edit([](json& j) {
             j["abp:26011BDA"].erase("fcnt_up");
             j["abp:26011BDA"].erase("fcnt_down");
         })},
        {"the file rewritten as {} with a later time",
         [&](Site& site) {
             tmtest::write_file(site.data / "lorawan_sessions.json", "{}");
             later(site);
         }},
        {"an earlier release's line without its position, the file's time later",
         [&](Site& site) {
             edit([](json& j) {
                 j["abp:26011BDA"] = {{"dev_addr", "26011BDA"}, {"fcnt_up", 5}, {"fcnt_down", 2}};
             })(site);
             later(site);
         }},
        {"both sensors renamed and the file deleted",
         [](Site& site) {
             json gw = json::parse(tmtest::read_file(site.data / "gateway.json"));
             for (auto& sensor : gw["sensors"]) sensor["name"] = sensor["name"].get<std::string>() + "-b";
             tmtest::write_file(site.data / "gateway.json", gw.dump());
             fs::remove(site.data / "lorawan_sessions.json");
         },
         "Abp-1-b"},
    };
    // One first run for all of them: the OTAA sensor joins twice, then the ABP sensor's confirmed
    // uplinks are acknowledged; a clean stop. Each damage starts from a copy of that folder.
    Site site;
    tmtest::UdpForwarder fwd(site.udp);
    std::set<std::uint32_t> on_air;
    std::vector<Bytes> frames;
    {
        tmtest::ProgramProcess program(TM_TOLLAMERE_BIN, site.run());
        ASSERT_TRUE(tmtest::eventually([&] { return fwd.pull(); }, 60s)) << site.log();
        for (std::uint16_t nonce : {0x1111, 0x2222}) {
            fwd.send(otaa_join(nonce));
            ASSERT_EQ(fwd.downlink_counters(1500ms).size(), 1u) << "no join accept";
        }
        for (std::uint32_t f = 1; f <= 20; ++f) {
            frames.push_back(abp_frame(f, 0, true));
            fwd.send(frames.back());
            for (auto c : fwd.downlink_counters(300ms)) EXPECT_TRUE(on_air.insert(c).second) << c;
        }
        ASSERT_TRUE(site.wait_journaled(20)) << site.log();
        for (auto c : fwd.downlink_counters(500ms)) EXPECT_TRUE(on_air.insert(c).second) << c;
        program.signal(SIGTERM);
        ASSERT_EQ(program.exit_code(), 0);
    }
    ASSERT_EQ(on_air.size(), 20u);
    const fs::path snapshot = site.data.string() + "-after-first-run";
    fs::copy(site.data, snapshot, fs::copy_options::recursive);

    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        fs::remove_all(site.data);
        fs::copy(snapshot, site.data, fs::copy_options::recursive);
        damage.apply(site);

        tmtest::ProgramProcess program(TM_TOLLAMERE_BIN, site.run());
        ASSERT_TRUE(tmtest::eventually([&] { return fwd.pull(); }, 60s)) << site.log();
        for (std::uint16_t nonce : {0x1111, 0x2222}) fwd.send(otaa_join(nonce));
        EXPECT_TRUE(fwd.downlink_counters(1500ms).empty()) << "a copy of a join request was accepted";
        fwd.send_all(frames, 20);
        std::vector<std::uint32_t> acks;
        for (auto c : fwd.downlink_counters(500ms)) acks.push_back(c);
        for (std::uint32_t f = 21; f <= 25; ++f) {
            fwd.send(abp_frame(f, 0, true));
            for (auto c : fwd.downlink_counters(300ms)) acks.push_back(c);
        }
        ASSERT_TRUE(tmtest::eventually(
            [&] {
                return journaled(site.data).count({damage.abp_name, 25, raw_of(0)}) == 1;
            },
            tmtest::WAIT_LIMIT))
            << site.log();
        for (auto c : fwd.downlink_counters(500ms)) acks.push_back(c);
        const auto after = journaled(site.data);
        EXPECT_EQ(after.size(), 25u) << after.size() - 25 << " copies recorded\n" << site.log();
        expect_each_once(after);
        EXPECT_EQ(acks.size(), 5u);
        for (auto c : acks) EXPECT_FALSE(on_air.count(c)) << "FCntDown " << c << " sent again";
        program.signal(SIGTERM);
        EXPECT_EQ(program.exit_code(), 0);
    }
    fs::remove_all(snapshot);
}

// The journal's disk takes nothing (its day file is /dev/full) while 30 uplinks are accepted;
// the network server then writes their counters into its own file at once. Killed, the disk
// freed, started again: copies of the 30 are not recorded.
TEST(NetworkServerReplay, FramesTheJournalCouldNotTakeAreRefusedAgainAfterKill) {
    Site site;
    tmtest::UdpForwarder fwd(site.udp);
    std::vector<Bytes> frames;
    for (std::uint32_t f = 1; f <= 30; ++f) frames.push_back(abp_frame(f, 0));
    const fs::path day = site.data / "uplinks" / journal_day_now();
    {
        tmtest::ProgramProcess program(TM_TOLLAMERE_BIN, site.run());
        ASSERT_TRUE(tmtest::eventually([&] { return fwd.pull(); }, 60s)) << site.log();
        fs::create_directories(day.parent_path());
        fs::create_symlink("/dev/full", day);
        fwd.send_all(frames, 50);
        EXPECT_TRUE(tmtest::eventually([&] { return abp_fcnt_in_file(site.data) == 30; },
                                       tmtest::WAIT_LIMIT))
            << "the session file does not hold the counters the journal could not take: "
            << abp_fcnt_in_file(site.data) << "\n"
            << site.log();
        program.kill();
    }
    fs::remove(day);
    EXPECT_TRUE(journaled(site.data).empty());

    tmtest::ProgramProcess program(TM_TOLLAMERE_BIN, site.run());
    ASSERT_TRUE(tmtest::eventually([&] { return fwd.pull(); }, 60s)) << site.log();
    fwd.send_all(frames, 50);
    fwd.send(abp_frame(31, 0));
    ASSERT_TRUE(site.wait_journaled(1)) << site.log();
    std::this_thread::sleep_for(1s);
    const auto after = journaled(site.data);
    EXPECT_EQ(after.size(), 1u) << after.size() - 1 << " copies recorded";
    EXPECT_EQ(after.count({"Abp-1", 31, raw_of(0)}), 1u);
}

}  // namespace
