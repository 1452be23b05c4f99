// The built program in demo mode on loopback: it serves the simulated site, prints its start-up
// line, and never touches the live site's files in the same data folder (history database,
// alert settings, daily logs, Modbus slots).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "raw_http.h"
#include "test_util.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

template <typename F>
bool eventually(F&& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

pid_t spawn_program(const fs::path& data, std::vector<std::string> args) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view kv(*e);
        if (kv.starts_with("DISPLAY=") || kv.starts_with("WAYLAND_DISPLAY=") ||
            kv.starts_with("DBUS_SESSION_BUS_ADDRESS=") || kv.starts_with("TOLLAMERE_"))
            continue;
        env.emplace_back(kv);
    }
    env.push_back("TOLLAMERE_DATA=" + data.string());
    env.push_back("TOLLAMERE_UI_LOG=" + (data / "ui.log").string());
    args.insert(args.begin(), TM_TOLLAMERE_BIN);
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = (data / "console.txt").string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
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

    const pid_t pid = spawn_program(data, {"--demo", "25", "--no-browser"});
    nlohmann::json summary;
    const bool served = eventually(
        [&] {
            auto r = tmtest::raw_request(port, "GET", "/api/summary");
            if (r.status != 200) return false;
            summary = nlohmann::json::parse(r.body, nullptr, false);
            return summary.is_object() && summary["rows"].size() == 25;
        },
        120s);
    const std::string log = tmtest::read_file(data / "logs" / "tollamere.log");
    EXPECT_TRUE(served) << log;
    EXPECT_NE(log.find("Demo: 19 temperature, 2 crystal corrosion, 1 ER corrosion, 3 gas sensors"),
              std::string::npos)
        << log;
    auto ok = tmtest::raw_request(port, "POST", "/api/exit", {{"X-TM", "1"}}, "{}");
    EXPECT_EQ(ok.body, R"({"ok": true})");
    int st = 0;
    if (!eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 30s)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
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
