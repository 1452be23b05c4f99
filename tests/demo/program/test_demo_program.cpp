// The built program in demo mode on loopback: it serves the simulated site, prints its start-up
// line, and never touches the live site's files in the same data folder (history database,
// alert settings, daily logs, Modbus slots).
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "program_process.h"
#include "raw_http.h"
#include "test_util.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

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

}  // namespace
