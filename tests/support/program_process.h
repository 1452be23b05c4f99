// The built program as a child process, for tests that run it for real: started with its data
// folder, a file for what a browser start would open (so no browser ever opens) and a file for its
// console output, in an environment cleaned of any desktop session and of our own variables; its
// exit code collected with a time limit; and always ended and reaped, even when the test fails
// half way.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "test_util.h"

extern char** environ;

namespace tmtest {

// Polls `done` every `step` until it holds or `limit` has passed; whether it held.
template <typename F>
bool eventually(F&& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

struct ProgramRun {
    std::filesystem::path data;  // TOLLAMERE_DATA
    std::vector<std::string> args = {};
    std::filesystem::path ui_log = {};   // TOLLAMERE_UI_LOG; empty: data / "ui.log"
    std::filesystem::path console = {};  // stdout and stderr, appended; empty: data / "console.txt"
    std::vector<std::string> env = {};   // more NAME=value pairs
    // No TOLLAMERE_UI_LOG: the program opens its dashboard as on a real PC, so the test gives it
    // stand-in browsers in `bin`.
    bool real_desktop = false;
    std::filesystem::path bin = {};  // put first on PATH: stand-ins for the programs found there
};

class ProgramProcess {
public:
    // Starts `program` (a path) as `run` says; a start that fails is a test failure, and the
    // object then stands for a process that ended at once.
    ProgramProcess(std::string program, ProgramRun run) : run_(std::move(run)) {
        if (run_.ui_log.empty()) run_.ui_log = run_.data / "ui.log";
        if (run_.console.empty()) run_.console = run_.data / "console.txt";
        std::vector<std::string> env;
        bool has_path = false;
        for (char** e = environ; *e; ++e) {
            const std::string_view kv(*e);
            if (kv.starts_with("DISPLAY=") || kv.starts_with("WAYLAND_DISPLAY=") ||
                kv.starts_with("DBUS_SESSION_BUS_ADDRESS=") || kv.starts_with("TOLLAMERE_") ||
                kv.starts_with("XDG_CONFIG_HOME="))
                continue;
            if (kv.starts_with("PATH=") && !run_.bin.empty()) {
                env.push_back("PATH=" + run_.bin.string() + ":" + std::string(kv.substr(5)));
                has_path = true;
                continue;
            }
            env.emplace_back(kv);
        }
        if (!has_path && !run_.bin.empty())
            env.push_back("PATH=" + run_.bin.string() + ":/usr/bin:/bin");
        // The secret keys go to the per-user configuration folder: one of the test's own, never
        // the account's, unless the test names one.
        bool has_config_home = false;
        for (const auto& e : run_.env) has_config_home |= e.starts_with("XDG_CONFIG_HOME=");
        if (!has_config_home) env.push_back("XDG_CONFIG_HOME=" + run_.data.string() + ".config");
        env.push_back("TOLLAMERE_DATA=" + run_.data.string());
        if (!run_.real_desktop) env.push_back("TOLLAMERE_UI_LOG=" + run_.ui_log.string());
        env.insert(env.end(), run_.env.begin(), run_.env.end());
        std::vector<std::string> args = run_.args;
        args.insert(args.begin(), std::move(program));
        std::vector<char*> argv, envp;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string out = run_.console.string();
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
            pid_ = -1;
            code_ = 127;
        }
    }
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;
    ~ProgramProcess() { kill(); }

    void signal(int sig) const {
        if (!code_ && pid_ > 0) ::kill(pid_, sig);
    }

    // The exit code (128 + the signal for a process a signal ended), or nullopt when it has not
    // ended within `limit`.
    std::optional<int> exit_code(std::chrono::milliseconds limit = WAIT_LIMIT) {
        if (!code_) {
            int st = 0;
            if (eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, limit))
                code_ = code_of(st);
        }
        return code_;
    }

    // Ends it with SIGKILL unless it has ended, and reaps it; its exit code.
    int kill() {
        if (!code_) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
            code_ = code_of(st);
        }
        return *code_;
    }

    // Its process id (for looking at its sockets under /proc); -1 when it did not start.
    pid_t pid() const { return pid_; }

    // What it wrote to its console, and its log file.
    std::string output() const { return read_file(run_.console); }
    std::string log() const { return read_file(run_.data / "logs" / "tollamere.log"); }

    // Whether its log holds `text` within `limit`.
    bool wait_for_log(std::string_view text, std::chrono::milliseconds limit) const {
        return eventually([&] { return log().find(text) != std::string::npos; }, limit);
    }

private:
    static int code_of(int status) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    ProgramRun run_;
    pid_t pid_ = -1;           // never -1 while code_ is empty: kill(-1) would reach every process
    std::optional<int> code_;  // set once reaped
};

}  // namespace tmtest
