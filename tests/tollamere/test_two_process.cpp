// The built program against real peers on loopback: a running instance, a second start, a
// foreign program on the port, a port that cannot be bound, and the ways to stop it. Each test
// has its own data folder and port; TOLLAMERE_UI_LOG keeps any browser from opening.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <deque>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/app_context.h"
#include "registry/csv_log.h"
#include "registry/reading_values.h"

#include "open_from.h"
#include "program_process.h"
#include "raw_http.h"
#include "test_util.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class TwoProcess : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = tmtest::scratch_dir();
        port_ = tmtest::free_port();
        tmtest::write_file(data_ / "settings.ini",
                           "[app]\nweb_port = " + std::to_string(port_) + "\nkeep_pc_awake = no\n");
    }

    // Starts the program with its output on a file (so its log goes to the log file).
    tmtest::ProgramProcess& start(std::vector<std::string> args,
                                  const std::string& ui_log = "ui.log") {
        return started_.emplace_back(
            TM_TOLLAMERE_BIN,
            tmtest::ProgramRun{.data = data_, .args = std::move(args), .ui_log = data_ / ui_log});
    }

    // Starts an instance and waits until it serves requests.
    tmtest::ProgramProcess& start_serving(std::vector<std::string> args = {"--no-browser"}) {
        auto& program = start(std::move(args), "first_ui.log");
        EXPECT_TRUE(tmtest::eventually(
            [&] { return tmtest::raw_request(port_, "GET", "/api/prefs").status == 200; },
            tmtest::WAIT_LIMIT))
            << log();
        return program;
    }

    std::string log() const { return tmtest::read_file(data_ / "logs" / "tollamere.log"); }
    std::string file(const char* name) const { return tmtest::read_file(data_ / name); }

    fs::path data_;
    int port_ = 0;
    std::deque<tmtest::ProgramProcess> started_;  // ended and reaped with the fixture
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
    auto& first = start_serving();
    auto& second = start({}, "second_ui.log");
    EXPECT_EQ(second.exit_code(), 0);
    // The running instance opened its own dashboard, without the second start's fragment; the
    // second start opened nothing and created nothing.
    EXPECT_TRUE(
        tmtest::eventually([&] { return !file("first_ui.log").empty(); }, tmtest::WAIT_LIMIT));
    EXPECT_NE(file("first_ui.log").find(" http://localhost:" + std::to_string(port_) + "\n"),
              std::string::npos);
    EXPECT_EQ(file("second_ui.log"), "");
    const std::string l = log();
    EXPECT_EQ(l.find("Running at"), l.rfind("Running at")) << l;  // one instance started
    // The second start says where the running copy is, instead of seeming to do nothing.
    const std::string at = "Tollamere is already running at http://localhost:" +
                           std::to_string(port_);
    EXPECT_NE(l.find(at + "; showing it there\n"), std::string::npos) << l;
    // Also on the standard error it was started with, though its output is not a terminal (and
    // so goes to the log).
    EXPECT_NE(second.output().find(at + "; showing it there\n"), std::string::npos)
        << second.output();

    // With --no-browser the second start asks nothing at all, and says that it ends.
    const std::string before = file("first_ui.log");
    EXPECT_EQ(start({"--no-browser", "--open", "x"}, "third_ui.log").exit_code(), 0);
    EXPECT_EQ(file("first_ui.log"), before);
    EXPECT_EQ(file("third_ui.log"), "");
    EXPECT_NE(log().find(at + "; this start ends\n"), std::string::npos) << log();
    EXPECT_NE(second.output().find(at + "; this start ends\n"), std::string::npos)
        << second.output();

    first.signal(SIGTERM);
    EXPECT_EQ(first.exit_code(), 0);
}

// Stand-in browsers on PATH that note each start and, like Chrome, make the profile folder they
// are given.
fs::path stand_in_browsers(const fs::path& dir) {
    fs::remove_all(dir);  // nothing a run before left
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    const std::string note = (dir / "started.txt").string();
    for (const char* name : {"google-chrome", "xdg-open"}) {
        tmtest::write_file(
            bin / name,
            "#!/bin/sh\n"
            "for a; do case \"$a\" in --user-data-dir=*) mkdir -p \"${a#--user-data-dir=}\";; "
            "esac; done\n"
            "echo \"$0 $*\" >> '" +
                note + "'\n");
        fs::permissions(bin / name, fs::perms::owner_all);
    }
    return bin;
}

// A machine without a display: no browser is started (none could appear, and it would leave its
// profile folder behind), the program says once where to open the dashboard, and a second start
// says on its own standard error that a copy runs. Both with no display variables at all and
// with ones that point where no display server listens.
TEST_F(TwoProcess, NoDisplayOpensNoWindowAndSaysWhereToLook) {
    const fs::path bin =
        stand_in_browsers(data_.parent_path() / (data_.filename().string() + ".desk"));
    const fs::path started = bin.parent_path() / "started.txt";
    const fs::path runtime = bin.parent_path() / "runtime";  // holds no display socket
    fs::create_directories(runtime);
    const std::vector<std::vector<std::string>> envs = {
        {},
        {"DISPLAY=:" + std::to_string(60000 + ::getpid() % 5000),
         "WAYLAND_DISPLAY=" + (runtime / "wayland-9").string()},
    };
    const std::string sentence = "open http://localhost:" + std::to_string(port_) + " in a browser";
    for (const auto& env : envs) {
        SCOPED_TRACE(env.size());
        fs::remove_all(data_ / "logs");
        auto& first = started_.emplace_back(
            TM_TOLLAMERE_BIN,
            tmtest::ProgramRun{.data = data_, .env = env, .real_desktop = true, .bin = bin});
        ASSERT_TRUE(first.wait_for_log(sentence, tmtest::WAIT_LIMIT)) << log();
        // This PC's address for the others, by name (and by IP where it has a network).
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        EXPECT_NE(log().find("(other PCs: "), std::string::npos) << log();
        EXPECT_NE(log().find("http://" + std::string(host) + ":" + std::to_string(port_) + ")"),
                  std::string::npos)
            << log();

        const fs::path console = data_ / "second_console.txt";
        fs::remove(console);
        tmtest::ProgramProcess second(
            TM_TOLLAMERE_BIN,
            {.data = data_, .console = console, .env = env, .real_desktop = true, .bin = bin});
        EXPECT_EQ(second.exit_code(), 0);
        EXPECT_NE(second.output().find("already running"), std::string::npos) << second.output();

        first.signal(SIGTERM);
        EXPECT_EQ(first.exit_code(), 0);
        const std::string l = log();
        EXPECT_EQ(l.find(sentence), l.rfind(sentence)) << l;  // once, the show request included
        EXPECT_FALSE(fs::exists(started)) << tmtest::read_file(started);
        for (const auto& e : fs::directory_iterator(data_))
            EXPECT_FALSE(e.path().filename().string().starts_with("chrome_window")) << e.path();
    }
}

// With a display, the window opens with a profile folder of the mode's name: the demo's carries
// the "_demo" suffix like every demo file.
TEST_F(TwoProcess, DemoWindowHasADemoProfileFolder) {
    const fs::path bin =
        stand_in_browsers(data_.parent_path() / (data_.filename().string() + ".desk"));
    const fs::path started = bin.parent_path() / "started.txt";
    // A stand-in Wayland display: a socket that listens (in a short folder: a socket's path has
    // room for about a hundred bytes).
    char tmpl[] = "/tmp/tm-wl-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path runtime = tmpl;
    const int wl = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (runtime / "wayland-0").c_str());
    ASSERT_EQ(::bind(wl, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(wl, 4);
    auto& program = started_.emplace_back(
        TM_TOLLAMERE_BIN, tmtest::ProgramRun{.data = data_,
                                             .args = {"--demo", "5"},
                                             .env = {"WAYLAND_DISPLAY=" +
                                                     (runtime / "wayland-0").string()},
                                             .real_desktop = true,
                                             .bin = bin});
    EXPECT_TRUE(
        tmtest::eventually([&] { return !tmtest::read_file(started).empty(); }, tmtest::WAIT_LIMIT))
        << log();
    EXPECT_NE(tmtest::read_file(started).find("--user-data-dir=" +
                                              (data_ / "chrome_window_demo").string()),
              std::string::npos)
        << tmtest::read_file(started);
    EXPECT_TRUE(fs::is_directory(data_ / "chrome_window_demo"));
    EXPECT_FALSE(fs::exists(data_ / "chrome_window"));
    EXPECT_EQ(log().find("No display"), std::string::npos) << log();
    program.signal(SIGTERM);
    EXPECT_EQ(program.exit_code(), 0);
    ::close(wl);
    fs::remove_all(runtime);
}

// --help and --version answer on the console and end: no port, no log, no file, whatever else
// the command line holds.
TEST_F(TwoProcess, HelpAndVersionAnswerAndStartNothing) {
    // The data folder inside the scratch folder, so the console file lies outside it.
    const fs::path console = data_ / "console.txt";
    data_ /= "data";
    fs::create_directories(data_);
    fs::rename(console.parent_path() / "settings.ini", data_ / "settings.ini");
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--help"}, "--no-browser"},
        {{"--demo", "5", "--help"}, "--open FRAGMENT"},
        {{"--version"}, "Tollamere " + std::string(tollamere::core::VERSION) + "\n"},
        {{"--no-browser", "--version"}, "Tollamere " + std::string(tollamere::core::VERSION)},
    };
    for (const auto& c : cases) {
        fs::remove(console);
        tmtest::ProgramProcess p(TM_TOLLAMERE_BIN,
                                 {.data = data_, .args = c.args, .console = console});
        EXPECT_EQ(p.exit_code(), 0) << c.args.back();
        EXPECT_NE(p.output().find(c.says), std::string::npos) << p.output();
        // Nothing was started on the port and nothing was written in the data folder.
        EXPECT_NE(tmtest::raw_request(port_, "GET", "/api/prefs").status, 200);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(data_))
            names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"settings.ini"}) << c.args.back();
    }
}

// A machine without a desktop session: the start says once which desktop services it does not
// have and why, keeping awake is not attempted, and the pop-up channel shows its state on the
// settings page and answers its test with the cause.
TEST_F(TwoProcess, MissingDesktopIsNamedOnceAtStart) {
    tmtest::write_file(data_ / "settings.ini",
                       "[app]\nweb_port = " + std::to_string(port_) + "\nkeep_pc_awake = yes\n");
    fs::create_directories(data_ / "runtime");  // a runtime folder without a session bus
    auto& program = started_.emplace_back(
        TM_TOLLAMERE_BIN,
        tmtest::ProgramRun{.data = data_,
                           .args = {"--no-browser"},
                           .env = {"XDG_RUNTIME_DIR=" + (data_ / "runtime").string()}});
    ASSERT_TRUE(tmtest::eventually(
        [&] { return tmtest::raw_request(port_, "GET", "/api/prefs").status == 200; },
        tmtest::WAIT_LIMIT))
        << log();
    const std::string line =
        "desktop services not available here: desktop pop-ups (no desktop session (no session bus))";
    const std::string l = log();
    ASSERT_NE(l.find(line), std::string::npos) << l;
    EXPECT_EQ(l.find(line), l.rfind(line)) << l;
    EXPECT_EQ(l.find("Failed to connect to bus"), std::string::npos) << l;

    auto page = tmtest::raw_request(port_, "GET", "/api/alerts/config");
    const auto j = nlohmann::json::parse(page.body, nullptr, false);
    EXPECT_EQ(j["unavailable"]["windows"], "no desktop session (no session bus)") << page.body;
    auto test = tmtest::raw_request(port_, "POST", "/api/alerts/test",
                                    {{"Content-Type", "application/json"}}, R"({"ch": "windows"})");
    EXPECT_NE(test.body.find("desktop pop-ups are not available on this PC: no desktop session"),
              std::string::npos)
        << test.body;
    program.signal(SIGTERM);
    EXPECT_EQ(program.exit_code(), 0);
}

TEST_F(TwoProcess, ExitRequestNeedsThisPcAndTheHeader) {
    auto& program = start_serving();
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
    EXPECT_EQ(program.exit_code(), 0);
    EXPECT_NE(log().find("Exit Tollamere requested"), std::string::npos);
}

TEST_F(TwoProcess, SigtermShutsDownWithCodeZero) {
    auto& program = start_serving();
    program.signal(SIGTERM);
    EXPECT_EQ(program.exit_code(), 0);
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
            EXPECT_EQ((quiet ? start({"--no-browser"}) : start({})).exit_code(), 1);
            EXPECT_NE(log().find("port " + std::to_string(port_) + " is used by another program"),
                      std::string::npos)
                << log();
            EXPECT_EQ(file("ui.log"), "");
        }
    }
}

TEST_F(TwoProcess, SigtermUnderSlowAndIdleClientsEndsWithinFiveSeconds) {
    auto& program = start_serving();
    // 64 clients sending a request head a byte at a time and 500 idle connections, from other
    // addresses; they keep at it while the program shuts down.
    std::vector<int> slow, all;
    auto connect_from = [&](const std::string& from) {
        const int fd = tmtest::open_from(port_, from);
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
    program.signal(SIGTERM);
    EXPECT_EQ(program.exit_code(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    done = true;
    trickle.join();
    for (int fd : all) ::close(fd);
    const std::string l = log();
    EXPECT_NE(l.find("stopped by SIGTERM"), std::string::npos) << l;
    EXPECT_NE(l.find("shutdown: history writer stopped"), std::string::npos) << l;
}

TEST_F(TwoProcess, StopSignalDuringAShutdownWaitsForIt) {
    auto& program = start_serving();
    auto ok = tmtest::raw_request(port_, "POST", "/api/exit", {{"X-TM", "1"}}, "{}");
    EXPECT_EQ(ok.body, R"({"ok": true})");
    ASSERT_TRUE(program.wait_for_log("Exit Tollamere requested", tmtest::WAIT_LIMIT));
    program.signal(SIGINT);
    EXPECT_EQ(program.exit_code(tmtest::WAIT_LIMIT), 0);
    const std::string l = log();
    EXPECT_NE(l.find("stopped by SIGINT; the shutdown under way finishes first"), std::string::npos)
        << l;
    EXPECT_NE(l.find("shutdown: history writer stopped"), std::string::npos) << l;
}

TEST_F(TwoProcess, SilentListenerCountsAsAnInstanceStillStarting) {
    ForeignServer silent(port_, "");
    EXPECT_EQ(start({"--open", "alerts"}).exit_code(), 0);  // after the 5 s wait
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
    EXPECT_EQ(start({"--no-browser"}).exit_code(), 1);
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
    auto& program = start({"--no-browser"});
    EXPECT_EQ(program.exit_code(), 1);
    EXPECT_NE(program.output().find("Tollamere can't write its log file"), std::string::npos)
        << program.output();
}

// A sensor that the gateway configuration gives a two-probe model: the probe names of the model
// reach the trend route and every label of its site report (statistics rows, legends, the
// difference chart's title). Its readings come from the daily log, as after a restart.
TEST_F(TwoProcess, ProbeNamesOfTheGatewayModelReachTrendsAndReports) {
    namespace reg = tollamere::registry;
    using nlohmann::json;
    tmtest::write_file(data_ / "gateway.json",
                       R"({"sensors": [{"name": "T2", "model": "d22lb"}]})");
    const double now = std::floor(static_cast<double>(std::time(nullptr)));
    tollamere::core::AppContext ctx;
    ctx.data = data_;
    std::map<fs::path, std::string> logs;
    for (int i = 12; i >= 1; --i) {
        const double ts = now - 300.0 * i;
        reg::ReadingValues::Builder b;
        b.set_real("temp_f", 40 + 0.5 * i).set_real("probe_f", 38 + 0.25 * i);
        auto& text = logs[reg::log_path(ctx, ts)];
        if (text.empty()) text = reg::log_header();
        text += reg::log_row(ts, "T2", reg::SensorKind::temp, b.build(), reg::Value::integer(-80),
                             reg::Value::null(), std::nullopt);
    }
    for (const auto& [path, text] : logs) {
        fs::create_directories(path.parent_path());
        tmtest::write_file(path, text);
    }
    auto& program = start_serving();
    const std::string range = "&t0=" + std::to_string(static_cast<long long>(now) - 7200) +
                              "&t1=" + std::to_string(static_cast<long long>(now) + 60);
    json e;
    EXPECT_TRUE(tmtest::eventually(
        [&] {
            auto r = tmtest::raw_request(port_, "GET", "/api/trend?n=T2" + range);
            if (r.status != 200) return false;
            e = json::parse(r.body)["series"][0];
            return e["k"] == "temp" && e["reports"] == 12;
        },
        tmtest::WAIT_LIMIT))
        << e.dump() << log();
    EXPECT_EQ(e["probes"], json({"Probe 1 (white)", "Probe 2 (red)"}));
    EXPECT_EQ(e["stats"]["temp_f"]["name"], "Probe 1 (white)");
    EXPECT_EQ(e["stats"]["probe_f"]["name"], "Probe 2 (red)");

    auto pdf = tmtest::raw_request(port_, "GET", "/api/report.pdf?n=T2" + range);
    ASSERT_EQ(pdf.status, 200);
    tmtest::write_file(data_ / "report.pdf", pdf.body);
    const std::string text =
        tmtest::run_capture("pdftotext -raw '" + (data_ / "report.pdf").string() + "' -");
    for (const char* want : {"Probe 1 (white)", "Probe 2 (red)",
                             "Difference: Probe 1 (white) minus Probe 2 (red)"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    program.signal(SIGTERM);
    EXPECT_EQ(program.exit_code(), 0);
}
