// Two data folders of one user (two sites, or a site and its restored copy) started in turn by
// the built program under one home folder. Each came from an earlier release that kept its own
// secret keys beside its data; whichever starts first, neither may lose a session key or an
// alert secret to the other's key, and every uplink of every session must still verify.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "core/secret_box.h"
#include "net_harness.h"
#include "program_process.h"
#include "raw_http.h"
#include "test_util.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tmtest::Bytes;

namespace {

void send_udp(int port, const Bytes& d) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
    ::close(fd);
}

const std::string kMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

struct Site {
    std::string tag;        // "A" or "B"
    fs::path data;
    int port = 0, udp = 0;
    std::uint32_t abp_addr = 0, otaa_addr = 0;
    Bytes otaa_nwk, otaa_app;  // the OTAA session's keys (the ABP one uses tmtest::kNwk/kApp)
    std::string password;      // the e-mail password
    std::string otaa_eui() const { return "70B3D57ED0000" + tag + "01"; }
};

using tmtest::hex_text;

std::string addr_text(std::uint32_t a) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", a);
    return buf;
}

// A data folder as an earlier release left it: its own keys in the folder, an ABP and an OTAA
// session and an e-mail password sealed with them.
void lay_out(const Site& s) {
    fs::create_directories(s.data / "logs");
    tmtest::write_file(s.data / "settings.ini", "[app]\nweb_port = " + std::to_string(s.port) +
                                                    "\nkeep_pc_awake = no\n");
    const nlohmann::json gateway = {
        {"enabled", true},
        {"source", "lorawan"},
        {"lorawan", {{"udp_port", s.udp}}},
        {"sensors",
         {{{"name", "Freezer " + s.tag},
           {"model", "d22lb"},
           {"activation", "abp"},
           {"keys",
            {{"dev_addr", addr_text(s.abp_addr)},
             {"nwk_skey", hex_text(tmtest::kNwk)},
             {"app_skey", hex_text(tmtest::kApp)}}}},
          {{"name", "Lab " + s.tag},
           {"model", "d22lb"},
           {"activation", "otaa"},
           {"keys", {{"dev_eui", s.otaa_eui()}, {"app_key", "00112233445566778899AABBCCDDEEFF"}}}}}}};
    tmtest::write_file(s.data / "gateway.json", gateway.dump());
    tollamere::core::SecretBox sessions_key(s.data / "lorawan_secret.key");
    tollamere::core::SecretBox alerts_key(s.data / "alerts_secret.key");
    const nlohmann::json sessions = {
        {"abp:" + addr_text(s.abp_addr),
         {{"dev_addr", addr_text(s.abp_addr)},
          {"nwk_skey", sessions_key.protect(hex_text(tmtest::kNwk))},
          {"app_skey", sessions_key.protect(hex_text(tmtest::kApp))},
          {"fcnt_up", 10},
          {"fcnt_down", 0}}},
        {s.otaa_eui(),
         {{"dev_addr", addr_text(s.otaa_addr)},
          {"nwk_skey", sessions_key.protect(hex_text(s.otaa_nwk))},
          {"app_skey", sessions_key.protect(hex_text(s.otaa_app))},
          {"fcnt_up", 10},
          {"fcnt_down", 0},
          {"joined", 1.7e9},
          {"nonces", nlohmann::json::array({"0100"})}}}};
    tmtest::write_file(s.data / "lorawan_sessions.json", sessions.dump(1));
    const nlohmann::json alerts = {
        {"notify", {{"email", {{"user", "site" + s.tag}, {"password", alerts_key.protect(s.password)}}}}}};
    tmtest::write_file(s.data / "alerts.json", alerts.dump(1));
}

nlohmann::json get_json(int port, const std::string& path) {
    const auto r = tmtest::raw_request(port, "GET", path);
    if (r.status != 200) return nullptr;
    return nlohmann::json::parse(r.body, nullptr, false);
}

TEST(TwoSites, EachDataFolderKeepsItsSessionsAndSecretsWhicheverStartsFirst) {
    const fs::path root = tmtest::scratch_dir();
    const fs::path home = root / "home";
    fs::create_directories(home);
    Site a{"A", root / "siteA", tmtest::free_port(), tmtest::free_port(), 0x26011A01, 0x26011A02,
           tmtest::hex("0F0E0D0C0B0A09080706050403020100"),
           tmtest::hex("A0A1A2A3A4A5A6A7A8A9AAABACADAEAF"), "password of A"};
    Site b{"B", root / "siteB", tmtest::free_port(), tmtest::free_port(), 0x26011B01, 0x26011B02,
           tmtest::hex("1F1E1D1C1B1A19181716151413121110"),
           tmtest::hex("B0B1B2B3B4B5B6B7B8B9BABBBCBDBEBF"), "password of B"};
    lay_out(a);
    lay_out(b);

    std::uint32_t fcnt = 10;
    for (Site* s : {&a, &b, &a, &b}) {
        fcnt += 10;  // each start a new counter, so each stop must write it
        SCOPED_TRACE("site " + s->tag + ", counter " + std::to_string(fcnt));
        const auto log = [&] { return tmtest::read_file(s->data / "logs" / "tollamere.log"); };
        tmtest::ProgramProcess program(
            TM_TOLLAMERE_BIN,
            {.data = s->data,
             .args = {"--no-browser"},
             // One user: one configuration folder, where both sites' keys live.
             .env = {"XDG_CONFIG_HOME=" + (home / ".config").string()}});
        nlohmann::json gw;
        ASSERT_TRUE(tmtest::eventually(
            [&] {
                gw = get_json(s->port, "/api/gw");
                return gw.is_object() && gw["status"]["conn"] == "listening";
            },
            60s))
            << log();
        EXPECT_FALSE(gw["status"]["ns"].contains("unusable")) << gw["status"]["ns"].dump();

        // The e-mail password opens: the page shows the mask, not an empty text.
        const auto page = get_json(s->port, "/api/alerts/config");
        EXPECT_EQ(page["cfg"]["notify"]["email"]["password"], kMask) << log();
        EXPECT_FALSE(page.contains("unopened")) << page["unopened"].dump();
        // A save of the settings (the mask posted back keeps the stored password).
        const auto saved = tmtest::raw_request(
            s->port, "POST", "/api/alerts/config",
            {{"X-TM", "1"}, {"Content-Type", "application/json"}},
            nlohmann::json{{"notify", {{"email", {{"password", kMask}}}}}}.dump());
        EXPECT_EQ(saved.status, 200) << saved.body;

        // One uplink of each session, made with the keys the session file was given.
        send_udp(s->udp, tmtest::push_data(tmtest::kGw, tmtest::rxpk(tmtest::data_frame(
                                                                   tmtest::kNwk, tmtest::kApp,
                                                                   s->abp_addr, fcnt, 2, {}))));
        send_udp(s->udp, tmtest::push_data(tmtest::kGw, tmtest::rxpk(tmtest::data_frame(
                                                                   s->otaa_nwk, s->otaa_app,
                                                                   s->otaa_addr, fcnt, 2, {}))));
        nlohmann::json stats;
        EXPECT_TRUE(tmtest::eventually(
            [&] {
                gw = get_json(s->port, "/api/gw");
                if (!gw.is_object()) return false;
                stats = gw["status"]["ns"]["stats"];
                return stats["uplinks"] == 2 || stats["bad_mic"] != 0;
            },
            tmtest::WAIT_LIMIT));
        EXPECT_EQ(stats["uplinks"], 2) << stats.dump();
        EXPECT_EQ(stats["bad_mic"], 0) << gw["status"]["ns"]["events"].dump();
        program.signal(SIGTERM);
        EXPECT_EQ(program.exit_code(), 0);
        // Both sessions written with the new counter (the stop writes what the saver gathered).
        const auto f = nlohmann::json::parse(tmtest::read_file(s->data / "lorawan_sessions.json"),
                                             nullptr, false);
        EXPECT_TRUE(f.is_object() && f.size() == 2 &&
                    f["abp:" + addr_text(s->abp_addr)]["fcnt_up"] == fcnt &&
                    f[s->otaa_eui()]["fcnt_up"] == fcnt)
            << f.dump() << log();
        EXPECT_EQ(log().find("cannot be opened"), std::string::npos) << log();
        EXPECT_EQ(log().find("cannot be decrypted"), std::string::npos) << log();
    }
    // Each site has a key folder of its own; the earlier keys left the data folders.
    for (const Site* s : {&a, &b}) {
        EXPECT_FALSE(fs::exists(s->data / "lorawan_secret.key")) << s->tag;
        EXPECT_FALSE(fs::exists(s->data / "alerts_secret.key")) << s->tag;
        const std::string id = tmtest::read_file(s->data / "key_id.txt");
        ASSERT_FALSE(id.empty());
        EXPECT_TRUE(fs::exists(home / ".config" / "tollamere" / "keys" / id.substr(0, id.size() - 1) /
                               "lorawan_secret.key"));
    }
    EXPECT_NE(tmtest::read_file(a.data / "key_id.txt"), tmtest::read_file(b.data / "key_id.txt"));
}

// A data folder restored on another machine, started before its key folder was brought back:
// nothing it cannot open is dropped or overwritten, and the status says which and why. With the
// key folder put back (as the README says), everything opens again.
TEST(TwoSites, RestoredFolderKeepsWhatItCannotOpenUntilItsKeyIsBack) {
    const fs::path root = tmtest::scratch_dir();
    Site s{"C", root / "site", tmtest::free_port(), tmtest::free_port(), 0x26011C01, 0x26011C02,
           tmtest::hex("2F2E2D2C2B2A29282726252423222120"),
           tmtest::hex("C0C1C2C3C4C5C6C7C8C9CACBCCCDCECF"), "password of C"};
    lay_out(s);
    const fs::path old_pc = root / "old-pc-config", new_pc = root / "new-pc-config";
    const auto run = [&](const fs::path& config, const std::function<void()>& check) {
        tmtest::ProgramProcess program(TM_TOLLAMERE_BIN,
                                       {.data = s.data,
                                        .args = {"--no-browser"},
                                        .env = {"XDG_CONFIG_HOME=" + config.string()}});
        ASSERT_TRUE(tmtest::eventually(
            [&] {
                const auto gw = get_json(s.port, "/api/gw");
                return gw.is_object() && gw["status"]["conn"] == "listening";
            },
            60s))
            << tmtest::read_file(s.data / "logs" / "tollamere.log");
        check();
        program.signal(SIGTERM);
        EXPECT_EQ(program.exit_code(), 0);
    };
    run(old_pc, [] {});  // the earlier key moves to the old PC's key folder
    const std::string sessions = tmtest::read_file(s.data / "lorawan_sessions.json");
    const std::string alerts = tmtest::read_file(s.data / "alerts.json");

    run(new_pc, [&] {
        const auto gw = get_json(s.port, "/api/gw");
        std::vector<std::string> unusable;
        for (const auto& u : gw["status"]["ns"]["unusable"]) {
            unusable.push_back(u["key"]);
            EXPECT_NE(u["why"].get<std::string>().find("cannot be opened"), std::string::npos);
        }
        // The ABP session needs no key from the file (the sensor list gives its keys), so only
        // the OTAA session cannot be used here.
        EXPECT_EQ(unusable, (std::vector<std::string>{s.otaa_eui()}));
        const auto page = get_json(s.port, "/api/alerts/config");
        EXPECT_EQ(page["cfg"]["notify"]["email"]["password"], "");
        EXPECT_EQ(page["unopened"], nlohmann::json::array({"notify.email.password"}));
        // The log names each, and the key it tried.
        const std::string log = tmtest::read_file(s.data / "logs" / "tollamere.log");
        EXPECT_NE(log.find("notify.email.password cannot be decrypted with " + new_pc.string()),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("skipped LoRaWAN session \"" + s.otaa_eui() + "\""), std::string::npos)
            << log;
        // A save of the settings keeps the password it cannot open.
        const auto saved = tmtest::raw_request(
            s.port, "POST", "/api/alerts/config",
            {{"X-TM", "1"}, {"Content-Type", "application/json"}},
            nlohmann::json{{"notify", {{"email", {{"user", "changed"}}}}}}.dump());
        EXPECT_EQ(saved.status, 200) << saved.body;
    });
    // Every entry as it was; the one it could not open byte for byte (its line may move).
    const std::string after = tmtest::read_file(s.data / "lorawan_sessions.json");
    EXPECT_EQ(nlohmann::json::parse(after), nlohmann::json::parse(sessions)) << after;
    {
        const auto at = sessions.find("\"" + s.otaa_eui() + "\":");
        ASSERT_NE(at, std::string::npos) << sessions;
        const std::string line = sessions.substr(at, sessions.find('\n', at) - at);
        EXPECT_NE(after.find(line.back() == ',' ? line.substr(0, line.size() - 1) : line),
                  std::string::npos)
            << after;
    }
    const auto stored = nlohmann::json::parse(tmtest::read_file(s.data / "alerts.json"));
    EXPECT_EQ(stored["notify"]["email"]["password"],
              nlohmann::json::parse(alerts)["notify"]["email"]["password"]);
    EXPECT_EQ(stored["notify"]["email"]["user"], "changed");

    // The key folder brought back from the old PC.
    fs::copy(old_pc / "tollamere", new_pc / "tollamere",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    run(new_pc, [&] {
        const auto gw = get_json(s.port, "/api/gw");
        EXPECT_FALSE(gw["status"]["ns"].contains("unusable")) << gw["status"]["ns"].dump();
        EXPECT_EQ(get_json(s.port, "/api/alerts/config")["cfg"]["notify"]["email"]["password"],
                  kMask);
        send_udp(s.udp, tmtest::push_data(tmtest::kGw,
                                          tmtest::rxpk(tmtest::data_frame(
                                              s.otaa_nwk, s.otaa_app, s.otaa_addr, 11, 2, {}))));
        nlohmann::json stats;
        EXPECT_TRUE(tmtest::eventually(
            [&] {
                stats = get_json(s.port, "/api/gw")["status"]["ns"]["stats"];
                return stats["uplinks"] == 1 || stats["bad_mic"] != 0;
            },
            tmtest::WAIT_LIMIT));
        EXPECT_EQ(stats["uplinks"], 1) << stats.dump();
    });
}

}  // namespace
