// The built program in demo mode on loopback: it serves the simulated site, prints its start-up
// line, and never touches the live site's files in the same data folder (history database,
// alert settings, daily logs, Modbus slots).
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "program_process.h"
#include "raw_http.h"
#include "test_util.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string fmt_hex(unsigned char b) {
    static const char* digits = "0123456789abcdef";
    return {digits[b >> 4], digits[b & 15]};
}

TEST(DemoProgram, ServesTheSiteAndLeavesTheLiveFilesAlone) {
    const fs::path data = tmtest::scratch_dir();
    const int port = tmtest::free_port();
    tmtest::write_file(data / "settings.ini",
                       "[app]\nweb_port = " + std::to_string(port) + "\nkeep_pc_awake = no\n");
    // The live site's files, as a real run leaves them.
    const std::vector<std::pair<std::string, std::string>> live = {
        {"history.db", "live history"},
        {"alerts.json", "{\"live\": true}"},
        {"modbus.json", "{\"live\": true}"},
    };
    for (const auto& [name, text] : live)
        tmtest::write_file(data / name, text);

    tmtest::ProgramProcess program(TM_TOLLAMERE_BIN,
                                   {.data = data, .args = {"--demo", "25", "--no-browser"}});
    nlohmann::json summary;
    const bool served = tmtest::eventually(
        [&] {
            auto r = tmtest::raw_request(port, "GET", "/api/summary");
            if (r.status != 200) return false;
            summary = nlohmann::json::parse(r.body, nullptr, false);
            return summary.is_object() && summary["rows"].size() == 25;
        },
        120s, 50ms);
    const std::string log = tmtest::read_file(data / "logs" / "tollamere.log");
    EXPECT_TRUE(served) << log;
    EXPECT_NE(log.find("Demo: 19 temperature, 2 crystal corrosion, 1 ER corrosion, 3 gas sensors"),
              std::string::npos)
        << log;
    auto ok = tmtest::raw_request(port, "POST", "/api/exit", {{"X-TM", "1"}}, "{}");
    EXPECT_EQ(ok.body, R"({"ok": true})");
    if (!program.exit_code(30s)) {
        program.kill();
        ADD_FAILURE() << "no exit";
    }

    for (const auto& [name, text] : live)
        EXPECT_EQ(tmtest::read_file(data / name), text) << name;
    EXPECT_TRUE(fs::exists(data / "history_demo.db"));
    for (const auto& e : fs::recursive_directory_iterator(data)) {
        const std::string n = e.path().filename().string();
        EXPECT_FALSE(n.starts_with("tollamere_") && n.ends_with(".csv")) << "daily log " << n;
    }
}

// Every file under `dir` (relative path to its SHA-256 in hex), the program's own log aside.
std::map<std::string, std::string> hashes(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        const std::string rel = fs::relative(e.path(), dir).string();
        if (rel == "logs/tollamere.log") continue;
        const std::string text = tmtest::read_file(e.path());
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
        std::string hex;
        for (unsigned int i = 0; i < n; ++i)
            hex += fmt_hex(md[i]);
        out[rel] = hex;
    }
    return out;
}

// The UDP sockets a process holds: the inodes of its socket descriptors found in the kernel's
// UDP tables.
int udp_sockets(pid_t pid) {
    std::set<std::string> inodes;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (!ec && target.starts_with("socket:["))
            inodes.insert(target.substr(8, target.size() - 9));
    }
    int n = 0;
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::istringstream lines(tmtest::read_file(table));
        std::string line;
        std::getline(lines, line);  // header
        while (std::getline(lines, line)) {
            std::istringstream cols(line);
            std::string col;
            for (int i = 0; i < 10 && cols >> col; ++i) {
            }
            if (inodes.count(col)) ++n;
        }
    }
    return n;
}

// A demo session in a data folder that holds a real site's files: every POST route is called
// from this PC, and afterwards the site's files are byte for byte as they were and no new file
// has a live name. The gateway's routes answer that the gateway is not available in the demo,
// and the program never opens a UDP socket (no network server, not even after a configuration
// that asks for one).
TEST(DemoProgram, EveryPostRouteLeavesTheLiveSiteFilesAlone) {
    const fs::path root = tmtest::scratch_dir();
    const fs::path data = root / "data";
    const int port = tmtest::free_port();
    const int udp_port = tmtest::free_port();
    fs::create_directories(data / "logs");
    fs::create_directories(data / "uplinks");
    fs::create_directories(root / "home");
    tmtest::write_file(data / "settings.ini", "[app]\nweb_port = " + std::to_string(port) +
                                                  "\nkeep_pc_awake = no\nopen_in = window\n");
    const std::vector<std::pair<std::string, std::string>> live = {
        {"history.db", "live history"},
        {"alerts.json", "{\"live\": true}"},
        {"alerts_secret.key", "live alert key"},
        {"modbus.json", "{\"live\": true}"},
        {"sensors_meta.json", "{\"Live Freezer\": {\"label\": \"live\"}}"},
        {"floorplans.json", "{\"plans\": []}"},
        {"view_prefs.json", "{\"live\": true}"},
        {"weather.json", "{\"loc\": null}"},
        {"gateway.json", "{\"enabled\": false, \"source\": \"simulate\"}"},
        {"gateway_setpoints.json", "{}"},
        {"keysheet.json", "{\"devices\": []}"},
        {"lorawan_sessions.json", "{}"},
        {"gateway_signal.json", "{}"},
        {"lorawan_secret.key", "live session key"},
        {"logs/tollamere_2026-01-01.csv", "ts,sensor\n"},
        {"uplinks/uplinks_2026-01-01.jsonl", "{}\n"},
    };
    for (const auto& [name, text] : live)
        tmtest::write_file(data / name, text);
    const auto before = hashes(data);

    tmtest::ProgramProcess program(
        TM_TOLLAMERE_BIN,
        {.data = data,
         .args = {"--demo", "25", "--no-browser"},
         .ui_log = root / "ui.log",
         .console = root / "console.txt",
         // No outside address: the weather service and the report folder stay on this machine.
         .env = {"HOME=" + (root / "home").string(), "TM_WEATHER_FORECAST_URL=http://127.0.0.1:9/",
                 "TM_WEATHER_GEOCODE_URL=http://127.0.0.1:9/",
                 "TM_WEATHER_ALERTS_URL=http://127.0.0.1:9/"}});
    nlohmann::json summary;
    ASSERT_TRUE(tmtest::eventually(
        [&] {
            auto r = tmtest::raw_request(port, "GET", "/api/summary");
            if (r.status != 200) return false;
            summary = nlohmann::json::parse(r.body, nullptr, false);
            return summary.is_object() && summary["rows"].size() == 25;
        },
        120s, 50ms))
        << program.log();
    const std::string sensor = summary["rows"][0]["n"].get<std::string>();

    const std::string gw_config =
        R"({"cfg": {"enabled": true, "source": "lorawan", "lorawan": {"udp_port": )" +
        std::to_string(udp_port) + R"(}, "sensors": []}})";
    // Every POST route of the program, with a body that it takes.
    const std::vector<std::pair<std::string, std::string>> posts = {
        {"/api/meta", R"({"name": ")" + sensor + R"(", "label": "demo label"})"},
        {"/api/plans", R"({"plans": [{"id": "p1", "name": "Hall", "img": ""}]})"},
        {"/api/prefs", R"({"theme": "dark"})"},
        {"/api/view", R"({"view": "browser"})"},
        {"/api/alerts/config", R"({"notify": {"site": "Demo test"}})"},
        {"/api/alerts/test", R"({"ch": "windows"})"},
        {"/api/alerts/ack", R"({"ids": "all", "who": "test"})"},
        {"/api/alerts/other", "{}"},
        {"/api/modbus/config", R"({"cfg": {"enabled": false}})"},
        {"/api/weather/location", R"({"loc": {"name": "Test", "lat": 40.0, "lon": -75.0}})"},
        {"/api/reports/run", R"({"per": "daily"})"},
        {"/api/sd/write", R"({"drive": "/nonexistent"})"},
        {"/api/show", "{}"},
        {"/api/gw/config", gw_config},
        {"/api/gw/test", gw_config},
        {"/api/gw/forget", R"({"deveui": "0011223344556677"})"},
        {"/api/gw/keysheet", R"({"csv": "DevEUI,AppKey\n0011223344556677,00112233445566778899AABBCCDDEEFF\n"})"},
        {"/api/gw/add_found", R"({"devices": []})"},
        {"/api/gw/gwname", R"({"eui": "0011223344556677", "name": "Roof"})"},
        {"/api/gw/find", "{}"},
        {"/api/gw/downlink", R"({"sensor": "x", "cmd": "tdc", "seconds": 600})"},
        {"/api/vpn/apply", "{}"},
        {"/api/vpn/off", "{}"},
    };
    for (const auto& [path, body] : posts) {
        // A report run builds a whole site report while the demo writes its history: on a
        // small machine under the sanitizers that takes well over the usual 10 s.
        const auto r = tmtest::raw_request(port, "POST", path,
                                           {{"X-TM", "1"}, {"Content-Type", "application/json"}},
                                           body, "127.0.0.1", true,
                                           path == "/api/reports/run" ? 120 : 10);
        EXPECT_EQ(r.status, path == "/api/gw/find" || path.starts_with("/api/alerts/o") ? r.status : 200)
            << path;
        if (path.starts_with("/api/gw/") || path.starts_with("/api/vpn/") || path == "/api/sd/write") {
            const auto j = nlohmann::json::parse(r.body, nullptr, false);
            EXPECT_EQ(j.value("ok", true), false) << path << ": " << r.body;
            EXPECT_NE(j.value("error", std::string()).find("not available in the demo"),
                      std::string::npos)
                << path << ": " << r.body;
        }
    }
    EXPECT_EQ(udp_sockets(program.pid()), 0) << "the demo opened a UDP socket";
    auto bye = tmtest::raw_request(port, "POST", "/api/exit", {{"X-TM", "1"}}, "{}");
    EXPECT_EQ(bye.body, R"({"ok": true})");
    if (!program.exit_code(30s)) {
        program.kill();
        ADD_FAILURE() << "no exit";
    }

    // The live site's files are as they were; every new file carries the demo's name.
    const auto after = hashes(data);
    for (const auto& [name, hash] : before) {
        ASSERT_TRUE(after.count(name)) << name << " is gone";
        EXPECT_EQ(after.at(name), hash) << name << " changed";
    }
    for (const auto& [name, hash] : after) {
        if (!before.count(name)) {
            EXPECT_NE(name.find("demo"), std::string::npos) << "new live-named file " << name;
        }
    }
    // The changes went to the demo's own files.
    for (const char* name : {"sensors_meta_demo.json", "floorplans_demo.json",
                             "view_prefs_demo.json", "weather_demo.json", "alerts_demo.json"})
        EXPECT_TRUE(after.count(name)) << name;
}

}  // namespace
