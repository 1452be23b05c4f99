// The built program against real peers on loopback: a running instance, a second start, a
// foreign program on the port, a port that cannot be bound, and the ways to stop it. Each test
// has its own data folder and port; TOLLAMERE_UI_LOG keeps any browser from opening.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "raw_http.h"
#include "test_util.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

template <typename F>
bool eventually(F&& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class TwoProcess : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = tmtest::scratch_dir();
        port_ = tmtest::free_port();
        tmtest::write_file(data_ / "settings.ini",
                           "[app]\nweb_port = " + std::to_string(port_) + "\nkeep_pc_awake = no\n");
    }
    void TearDown() override {
        for (pid_t p : started_) {
            if (::waitpid(p, nullptr, WNOHANG) == 0) {
                ::kill(p, SIGKILL);
                ::waitpid(p, nullptr, 0);
            }
        }
    }

    // Starts the program with its output on a file (so its log goes to the log file).
    pid_t start(std::vector<std::string> args, const std::string& ui_log = "ui.log") {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view kv(*e);
            if (kv.starts_with("DISPLAY=") || kv.starts_with("WAYLAND_DISPLAY=") ||
                kv.starts_with("DBUS_SESSION_BUS_ADDRESS=") || kv.starts_with("TOLLAMERE_"))
                continue;
            env.emplace_back(kv);
        }
        env.push_back("TOLLAMERE_DATA=" + data_.string());
        env.push_back("TOLLAMERE_UI_LOG=" + (data_ / ui_log).string());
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
        const std::string out = (data_ / "console.txt").string();
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        started_.push_back(pid);
        return pid;
    }

    // The exit code, or nullopt when the process has not ended in time.
    static std::optional<int> exit_code(pid_t pid, std::chrono::milliseconds limit = 20s) {
        int st = 0;
        if (!eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, limit))
            return std::nullopt;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

    // Starts an instance and waits until it serves requests.
    pid_t start_serving(std::vector<std::string> args = {"--no-browser"}) {
        const pid_t pid = start(std::move(args), "first_ui.log");
        EXPECT_TRUE(eventually([&] {
            return tmtest::raw_request(port_, "GET", "/api/prefs").status == 200;
        })) << log();
        return pid;
    }

    std::string log() const { return tmtest::read_file(data_ / "logs" / "tollamere.log"); }
    std::string file(const char* name) const { return tmtest::read_file(data_ / name); }

    fs::path data_;
    int port_ = 0;
    std::vector<pid_t> started_;
};

// Something on the port that is not this program: answers every request with `reply`, or
// holds the connection without a word when `reply` is empty.
class ForeignServer {
public:
    ForeignServer(int port, std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::listen(fd_, 16);
        thread_ = std::thread([this] { run(); });
    }
    ~ForeignServer() {
        stop_ = true;
        thread_.join();
        for (int c : held_)
            ::close(c);
        ::close(fd_);
    }

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            if (reply_.empty()) {
                held_.push_back(c);
                continue;
            }
            std::string got;
            char buf[4096];
            pollfd q{c, POLLIN, 0};
            while (got.find("\r\n\r\n") == std::string::npos && ::poll(&q, 1, 2000) > 0) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            }
            if (!got.empty()) ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }
    std::string reply_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::vector<int> held_;
    std::thread thread_;
};

}  // namespace

TEST_F(TwoProcess, SecondStartHandsOverToTheRunningInstance) {
    const pid_t first = start_serving();
    const pid_t second = start({}, "second_ui.log");
    EXPECT_EQ(exit_code(second), 0);
    // The running instance opened its own dashboard, without the second start's fragment; the
    // second start opened nothing and created nothing.
    EXPECT_TRUE(eventually([&] { return !file("first_ui.log").empty(); }));
    EXPECT_NE(file("first_ui.log").find(" http://localhost:" + std::to_string(port_) + "\n"),
              std::string::npos);
    EXPECT_EQ(file("second_ui.log"), "");
    const std::string l = log();
    EXPECT_EQ(l.find("Running at"), l.rfind("Running at")) << l;  // one instance started

    // With --no-browser the second start asks nothing at all.
    const std::string before = file("first_ui.log");
    EXPECT_EQ(exit_code(start({"--no-browser", "--open", "x"}, "third_ui.log")), 0);
    EXPECT_EQ(file("first_ui.log"), before);
    EXPECT_EQ(file("third_ui.log"), "");

    ::kill(first, SIGTERM);
    EXPECT_EQ(exit_code(first), 0);
}

TEST_F(TwoProcess, ExitRequestNeedsThisPcAndTheHeader) {
    const pid_t pid = start_serving();
    auto refused = [&](const char* from, bool header) {
        auto r = tmtest::raw_request(
            port_, "POST", "/api/exit",
            header ? std::vector<std::pair<std::string, std::string>>{{"X-TM", "1"}}
                   : std::vector<std::pair<std::string, std::string>>{},
            "{}", from);
        return r.body == R"({"ok": false, "error": "Only on the Tollamere PC itself"})";
    };
    EXPECT_TRUE(refused("127.0.0.1", false));
    EXPECT_TRUE(refused("127.0.0.2", true));  // another PC, even with the header
    auto ok = tmtest::raw_request(port_, "POST", "/api/exit", {{"X-TM", "1"}}, "{}");
    EXPECT_EQ(ok.body, R"({"ok": true})");
    EXPECT_EQ(exit_code(pid), 0);
    EXPECT_NE(log().find("Exit Tollamere requested"), std::string::npos);
}

TEST_F(TwoProcess, SigtermShutsDownWithCodeZero) {
    const pid_t pid = start_serving();
    ::kill(pid, SIGTERM);
    EXPECT_EQ(exit_code(pid), 0);
    EXPECT_NE(log().find("Exit Tollamere requested"), std::string::npos);
    // The port is free again for the next start.
    EXPECT_NE(tmtest::raw_request(port_, "GET", "/").status, 200);
}

TEST_F(TwoProcess, ForeignHttpProgramOnThePortIsAnError) {
    // A plain web server, and one that even answers like our show request: neither carries
    // our Server mark, with or without --no-browser.
    const char* replies[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
        "HTTP/1.1 200 OK\r\nServer: SimpleHTTP/0.6\r\nContent-Type: application/json\r\n"
        "Content-Length: 12\r\nConnection: close\r\n\r\n{\"ok\": true}",
    };
    for (const char* reply : replies) {
        for (const bool quiet : {false, true}) {
            SCOPED_TRACE(std::string(reply) + (quiet ? " --no-browser" : ""));
            ForeignServer foreign(port_, reply);
            fs::remove(data_ / "logs" / "tollamere.log");
            EXPECT_EQ(exit_code(quiet ? start({"--no-browser"}) : start({})), 1);
            EXPECT_NE(log().find("port " + std::to_string(port_) + " is used by another program"),
                      std::string::npos)
                << log();
            EXPECT_EQ(file("ui.log"), "");
        }
    }
}

TEST_F(TwoProcess, SigtermUnderSlowAndIdleClientsEndsWithinFiveSeconds) {
    const pid_t pid = start_serving();
    // 64 clients sending a request head a byte at a time and 500 idle connections, from other
    // addresses; they keep at it while the program shuts down.
    std::vector<int> slow, all;
    auto connect_from = [&](const std::string& from) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(static_cast<uint16_t>(port_));
        dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
        all.push_back(fd);
        return fd;
    };
    for (int i = 0; i < 64; ++i) slow.push_back(connect_from("127.0.2." + std::to_string(i + 1)));
    for (int i = 0; i < 500; ++i) connect_from("127.0.3." + std::to_string(i / 10 + 1));
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        for (int k = 0; !done; ++k) {
            const std::string_view part = k == 0 ? "GET / HTTP/1.1\r\nX: " : "a";
            for (int fd : slow) ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(50ms);
        }
    });
    std::this_thread::sleep_for(300ms);
    const auto t0 = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
    EXPECT_EQ(exit_code(pid, 5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    done = true;
    trickle.join();
    for (int fd : all) ::close(fd);
    const std::string l = log();
    EXPECT_NE(l.find("stopped by SIGTERM"), std::string::npos) << l;
    EXPECT_NE(l.find("shutdown: history writer stopped"), std::string::npos) << l;
}

TEST_F(TwoProcess, StopSignalDuringAShutdownWaitsForIt) {
    const pid_t pid = start_serving();
    auto ok = tmtest::raw_request(port_, "POST", "/api/exit", {{"X-TM", "1"}}, "{}");
    EXPECT_EQ(ok.body, R"({"ok": true})");
    ASSERT_TRUE(eventually([&] { return log().find("Exit Tollamere requested") != std::string::npos; },
                           5s));
    ::kill(pid, SIGINT);
    EXPECT_EQ(exit_code(pid, 6s), 0);
    const std::string l = log();
    EXPECT_NE(l.find("stopped by SIGINT; the shutdown under way finishes first"), std::string::npos)
        << l;
    EXPECT_NE(l.find("shutdown: history writer stopped"), std::string::npos) << l;
}

TEST_F(TwoProcess, SilentListenerCountsAsAnInstanceStillStarting) {
    ForeignServer silent(port_, "");
    EXPECT_EQ(exit_code(start({"--open", "alerts"})), 0);  // after the 5 s wait
    EXPECT_NE(file("ui.log").find(" http://localhost:" + std::to_string(port_) + "/#alerts\n"),
              std::string::npos);
}

TEST_F(TwoProcess, PortThatCannotBeBoundIsAnError) {
    // Bound but not listening: loopback connections are refused, yet binding fails.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(exit_code(start({"--no-browser"})), 1);
    ::close(fd);
    const std::string l = log();
    EXPECT_NE(l.find("Tollamere: Tollamere can't start: port " + std::to_string(port_) +
                     " is used by another program."),
              std::string::npos)
        << l;
    EXPECT_NE(l.find("Address already in use"), std::string::npos);
    EXPECT_EQ(l.find("Running at"), std::string::npos);
}

TEST_F(TwoProcess, LogThatCannotBeOpenedStopsTheStart) {
    tmtest::write_file(data_ / "logs", "a file where the logs folder should be");
    EXPECT_EQ(exit_code(start({"--no-browser"})), 1);
    EXPECT_NE(file("console.txt").find("Tollamere can't write its log file"), std::string::npos)
        << file("console.txt");
}
