// The Linux desktop layer with stand-in programs: no test opens a browser window, takes a real
// sleep lock or shows a dialog.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "core/log.h"
#include "desktop/console.h"
#include "desktop/desktop.h"
#include "desktop/message.h"
#include "test_util.h"

namespace td = tollamere::desktop;
namespace fs = std::filesystem;

namespace {

// A stand-in program: a shell script in the scratch folder (test fixture only).
fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
    const fs::path p = dir / name;
    // The first line lets the kernel run the file by its path, and the mode set next makes it
    // executable. A body of "exit 1" gives a program that fails at once.
    tmtest::write_file(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p;
}

// Captures log lines while alive.
struct LogCapture {
    // One entry per log call in the order of the calls, so tests can compare the whole list and
    // notice extra lines too.
    std::vector<std::string> lines;
    LogCapture() {
        // The sink is a plain function with a context pointer, so the lambda captures nothing and
        // gets the object through c. The object must therefore stay at its address while it is
        // registered.
        tollamere::core::set_log_sink(
            [](std::string_view l, void* c) { static_cast<LogCapture*>(c)->lines.emplace_back(l); },
            this);
    }
    // Takes the sink away before lines is destroyed; a later log line would otherwise be written
    // into a dead object.
    ~LogCapture() { tollamere::core::set_log_sink(nullptr, nullptr); }
};

// Polls done every 10 ms until it holds or WAIT_LIMIT has passed. The condition is tested before
// the deadline, so it is tried at least once and a late success still counts.
template <typename F>
bool eventually(F&& done) {
    const auto deadline = std::chrono::steady_clock::now() + tmtest::WAIT_LIMIT;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

// The log goes to the file when either stream is not a terminal, or when one argument is exactly
// "--log", at whatever position. Other spellings such as "--LOG" or "--log=1" do not count.
TEST(Console, WhenTheLogGoesToTheFile) {
    struct Case {
        bool out_tty, err_tty;
        std::vector<std::string> args;
        bool want;
    } cases[] = {
        {true, true, {}, false},
        {true, true, {"--log"}, true},
        {true, true, {"--demo", "5", "--log"}, true},
        {true, true, {"--LOG"}, false},
        {true, true, {"--log=1"}, false},
        {false, true, {}, true},
        {true, false, {}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(td::should_redirect(c.out_tty, c.err_tty, c.args), c.want);
}

// quiet_console changes the process's own streams, so it runs in a child process.
TEST(Console, RedirectsBothStreamsAndAppends) {
    const fs::path data = tmtest::scratch_dir();
    // The second run must add to the file of the first, so both runs share one data folder.
    for (int run = 0; run < 2; ++run) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            td::quiet_console(data, {"--log"});
            std::printf("out %d\n", run);
            std::fprintf(stderr, "err %d\n", run);
            // _exit does not flush the C streams, so text still held in a buffer would be lost
            // without this.
            std::fflush(nullptr);
            ::_exit(0);
        }
        int st = 0;
        ::waitpid(pid, &st, 0);
        // The child cannot report a failed check to this process, so only a normal exit with
        // status 0 is accepted before the file is read.
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    // Within a run the stdout line comes before the stderr line. A fully buffered stdout beside an
    // unbuffered stderr would reverse them.
    EXPECT_EQ(tmtest::read_file(td::log_file_path(data)), "out 0\nerr 0\nout 1\nerr 1\n");
}

// The logs folder removed while the program runs: the log is made again at its path and says
// so, instead of going on into a file nobody can open.
TEST(Console, ALogRemovedWhileInUseIsMadeAgain) {
    const fs::path data = tmtest::scratch_dir();
    // A child process again, since its streams stay redirected until it ends.
    const pid_t pid = ::fork();
    if (pid == 0) {
        td::quiet_console(data, {"--log"});
        tollamere::core::log_line("before");
        // The log file is still open here. Linux lets a process go on writing to a deleted file,
        // so the write alone gives no error to notice the loss by.
        fs::remove_all(data / "logs");
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        tollamere::core::log_line("after");
        ::_exit(0);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    const std::string text = tmtest::read_file(td::log_file_path(data));
    EXPECT_NE(text.find("was removed or replaced while in use and is made again"), std::string::npos)
        << text;
    // The notice must come before the line that was being logged, and that line must not be lost.
    // "before" is not looked for, because it went with the deleted file.
    EXPECT_TRUE(text.ends_with("\nafter\n")) << text;
}

TEST(Console, AFolderThatCannotBeMadeIsAnError) {
    const fs::path data = tmtest::scratch_dir();
    // A plain file already has the name of the folder, so creating the folder fails whatever
    // rights the user has, even for root.
    tmtest::write_file(data / "logs", "a file where the folder should be");
    // This call runs in the test's own process, so the error has to come before the streams are
    // redirected.
    EXPECT_THROW(td::quiet_console(data, {"--log"}), std::system_error);
}

// ui_command only puts the command together and starts nothing, so the paths used here need not
// exist.
TEST(OpenUi, CommandForEachCase) {
    const fs::path chrome = "/opt/chromium", opener = "/usr/bin/xdg-open", user = "/home/u/.tm";
    const std::string url = "http://localhost:8080/#--demo";
    auto w = td::ui_command(url, "window", chrome, opener, user);
    EXPECT_EQ(w.how, "window");
    EXPECT_TRUE(w.is_window);
    // The whole list is compared, order included. --app gives a window without tabs or address
    // bar. The separate --user-data-dir keeps Chromium from handing the page to a browser that is
    // already running, so the started process stays the owner of the window.
    const std::vector<std::string> want = {"/opt/chromium",
                                           "--app=" + url,
                                           "--user-data-dir=/home/u/.tm/chrome_window",
                                           "--window-size=1600,950",
                                           "--no-first-run",
                                           "--no-default-browser-check",
                                           "--force-dark-mode",
                                           "--autoplay-policy=no-user-gesture-required"};
    EXPECT_EQ(w.argv, want);
    // The demo's window keeps a profile of its own, named like every demo file.
    EXPECT_EQ(td::ui_command(url, "window", chrome, opener, user, "_demo").argv[2],
              "--user-data-dir=/home/u/.tm/chrome_window_demo");
    // An app window needs both the mode "window" and a Chromium. Otherwise the desktop's opener is
    // preferred, even if Chromium is there; Chromium as a plain browser comes next, and with
    // neither the result is "none" with an empty command.
    struct Case {
        const char* mode;
        bool chrome, opener;
        const char* how;
        std::vector<std::string> argv;
    } cases[] = {
        {"browser", true, true, "default", {"/usr/bin/xdg-open", url}},
        {"tab", true, true, "default", {"/usr/bin/xdg-open", url}},
        {"window", false, true, "default", {"/usr/bin/xdg-open", url}},
        {"browser", true, false, "browser", {"/opt/chromium", url}},
        {"window", false, false, "none", {}},
    };
    for (const auto& c : cases) {
        auto got = td::ui_command(url, c.mode, c.chrome ? std::optional(chrome) : std::nullopt,
                                  c.opener ? std::optional(opener) : std::nullopt, user);
        EXPECT_EQ(got.how, c.how) << c.mode;
        EXPECT_EQ(got.argv, c.argv) << c.mode;
        EXPECT_FALSE(got.is_window);
    }
}

// A socket that listens at `path` (a Unix socket) or on a loopback TCP port, for display servers.
class Listener {
public:
    // Binding creates a socket file at path. Closing the descriptor does not delete it, so whoever
    // made the folder has to remove it.
    explicit Listener(const fs::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        // EXPECT and not ASSERT: a failed ASSERT returns from the function, which googletest does
        // not allow in a constructor.
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
        ::listen(fd_, 4);
    }
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port is left at 0, so the kernel picks a free one; getsockname below reads back
        // which.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::listen(fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(OpenUi, WhetherADisplayCanShowAWindow) {
    // A short folder: a Unix socket's path has room for about a hundred bytes.
    char tmpl[] = "/tmp/tm-display-XXXXXX";
    // mkdtemp writes the chosen name over the six X characters, so tmpl has to be a writable array
    // and holds the real path afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path run = tmpl;
    Listener wayland(run / "wayland-7");
    Listener x_over_tcp;  // an ssh-forwarded X display answers on 6000 + its number
    // X clients add 6000 to the display number to get the TCP port, so it is subtracted here: port
    // 41234 becomes display 35234. The ".0" is the screen number.
    const std::string tcp_display = "127.0.0.1:" + std::to_string(x_over_tcp.port() - 6000) + ".0";
    // An X display number nobody uses: its socket does not exist.
    const std::string free_x = ":" + std::to_string(60000 + ::getpid() % 5000);
    const std::string gone = "wayland-gone";
    // An empty variable counts as not set. A Wayland name is looked up in XDG_RUNTIME_DIR, while
    // an absolute path needs no such folder. An empty reason means a server answered; if none did,
    // the reason names each variable that was tried.
    struct Case {
        std::map<std::string, std::string> env;
        std::string reason;
    } cases[] = {
        {{}, "DISPLAY and WAYLAND_DISPLAY are not set"},
        {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, "DISPLAY and WAYLAND_DISPLAY are not set"},
        {{{"WAYLAND_DISPLAY", "wayland-7"}, {"XDG_RUNTIME_DIR", run.string()}}, ""},
        {{{"WAYLAND_DISPLAY", (run / "wayland-7").string()}}, ""},
        {{{"DISPLAY", tcp_display}}, ""},
        {{{"DISPLAY", free_x}}, "no display server answers at DISPLAY=" + free_x},
        {{{"DISPLAY", "nonsense"}}, "no display server answers at DISPLAY=nonsense"},
        {{{"WAYLAND_DISPLAY", gone}, {"XDG_RUNTIME_DIR", run.string()}, {"DISPLAY", free_x}},
         "no display server answers at WAYLAND_DISPLAY=" + gone + " or DISPLAY=" + free_x},
        {{{"WAYLAND_DISPLAY", "wayland-7"}},
         "no display server answers at WAYLAND_DISPLAY=wayland-7"},
    };
    for (const auto& c : cases) {
        // Takes the place of getenv and keeps its contract: nullptr for a missing name, an empty
        // text for an empty one. The returned pointer refers to the case's own map, which outlives
        // the call.
        const auto got = td::no_display_reason([&](const char* name) -> const char* {
            const auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        });
        EXPECT_EQ(got, c.reason) << (c.env.empty() ? "" : c.env.begin()->second);
    }
    fs::remove_all(run);
}

// Without a display nothing is started (a browser could not appear, and would leave its profile
// folder behind); the first call says once where to open the dashboard.
TEST(OpenUi, NoDisplayStartsNothingAndSaysSoOnce) {
    const fs::path dir = tmtest::scratch_dir();
    const fs::path started = dir / "started.txt";
    const fs::path chrome = script(dir, "chromium", "echo \"$@\" >> '" + started.string() + "'");
    // A browser is found for every name asked, so the missing display is the only thing left that
    // can stop the start.
    td::Desktop desk(
        {.user = dir,
         .which = [&](std::string_view) { return std::optional<fs::path>(chrome); },
         .elsewhere = [] { return std::string("http://10.1.2.3:8080 or http://box:8080"); },
         .no_display = [] { return std::string("DISPLAY and WAYLAND_DISPLAY are not set"); }});
    LogCapture log;
    // The two calls use different modes, yet just one line is expected: the notice is given once
    // per Desktop, not once per mode.
    EXPECT_EQ(desk.open_ui("http://localhost:8080", "window"), "none");
    EXPECT_EQ(desk.open_ui("http://localhost:8080", "browser"), "none");
    EXPECT_EQ(log.lines,
              std::vector<std::string>{
                  "No display to show Tollamere's window on (DISPLAY and WAYLAND_DISPLAY are not "
                  "set): open http://localhost:8080 in a browser (other PCs: http://10.1.2.3:8080 "
                  "or http://box:8080)"});
    EXPECT_EQ(desk.open_windows(), 0u);
    EXPECT_FALSE(fs::exists(started));
}

TEST(OpenUi, CloseWindowsEndsOnlyRunningWindowsItStarted) {
    const fs::path dir = tmtest::scratch_dir();
    // exec replaces the shell with sleep, so the process that was started is the one that lasts,
    // and a signal to it leaves no child behind.
    const fs::path lasting = script(dir, "chromium", "exec sleep 60");
    td::Desktop desk({.user = dir,
                      .which = [&](std::string_view name) -> std::optional<fs::path> {
                          if (name == "chromium") return lasting;
                          return std::nullopt;
                      },
                      .no_display = [] { return std::string(); }});
    EXPECT_EQ(desk.open_ui("http://localhost:1", "window"), "window");
    EXPECT_EQ(desk.open_ui("http://localhost:1", "window"), "window");
    // Each call starts a window of its own; the second does not reuse the first.
    EXPECT_EQ(desk.open_windows(), 2u);
    desk.close_windows();
    // close_windows does not promise that the processes are gone when it returns, so the count is
    // polled until it reaches 0.
    EXPECT_TRUE(eventually([&] { return desk.open_windows() == 0; }));
    desk.close_windows();  // all ended already: nothing is signalled, nothing fails
}

TEST(OpenUi, LogModeStartsNothing) {
    const fs::path dir = tmtest::scratch_dir();
    // The third option is a file that receives "mode url" lines in place of a started program. The
    // result is still "window", as if one had opened.
    td::Desktop desk({dir, [](std::string_view) { return std::optional<fs::path>("/bin/false"); },
                      dir / "ui.log"});
    EXPECT_EQ(desk.open_ui("http://localhost:9/#x", "window"), "window");
    EXPECT_EQ(desk.open_windows(), 0u);
    EXPECT_EQ(tmtest::read_file(dir / "ui.log"), "window http://localhost:9/#x\n");
}

TEST(KeepAwake, ReportsWhatReallyHappened) {
    const fs::path dir = tmtest::scratch_dir();
    // Like systemd-inhibit, the script gets its own options first and the command to hold the lock
    // for last. It keeps the last argument and becomes that program; as cat, it lives as long as
    // its input stays open.
    const fs::path holds = script(dir, "inhibit-ok", "for a; do last=$a; done\nexec \"$last\"");
    // Whatever the program writes to stderr before it ends is expected in the log line as the
    // reason.
    const fs::path fails =
        script(dir, "inhibit-fail", "echo 'Failed to inhibit: no bus' >&2\nexit 1");
    struct Case {
        std::optional<fs::path> program;
        bool want;
        std::string line;
    } cases[] = {
        {holds, true,
         "keeping the PC awake while Tollamere runs (settings.ini keep_pc_awake = no to allow "
         "sleep)"},
        {fails, false, "could not keep the PC awake: Failed to inhibit: no bus"},
        {std::nullopt, false, "could not keep the PC awake: systemd-inhibit is not available"},
    };
    // A new Desktop for each case, so a lock held in one case cannot affect the next. The capture
    // is declared after it and ends first, so lines logged while the Desktop is destroyed are not
    // recorded.
    for (const auto& c : cases) {
        td::Desktop desk({dir, [&](std::string_view name) -> std::optional<fs::path> {
                              if (name == "systemd-inhibit") return c.program;
                              if (name == "cat") return fs::path("/bin/cat");
                              return std::nullopt;
                          }});
        LogCapture log;
        EXPECT_EQ(desk.keep_awake(), c.want);
        // Comparing the full list also checks that success and failure are each reported by
        // exactly one line.
        EXPECT_EQ(log.lines, std::vector<std::string>{c.line});
    }
}

TEST(Tray, NoTrayOnLinuxAndStopEndsTheWait) {
    td::Desktop desk({tmtest::scratch_dir()});
    // The false tells the caller that there is no tray, so it has to wait with wait_for_stop
    // instead.
    EXPECT_FALSE(desk.tray([] {}, [] {}, [] {}, "Tollamere 3.10.4 - monitoring"));
    // The stop may run before or after the wait begins, so it has to be remembered; a bare wake-up
    // sent too early would leave the wait hanging.
    std::thread stopper([&] { desk.stop_tray(); });
    desk.wait_for_stop();  // returns once stop_tray ran, whichever came first
    // The thread uses desk by reference and must end before desk is destroyed.
    stopper.join();
}

TEST(Notify, NeedsASessionBus) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", tmtest::scratch_dir().c_str(), 1);
    td::Desktop desk({tmtest::scratch_dir(),
                      [](std::string_view) { return std::optional<fs::path>("/bin/true"); }});
    // A notify-send is found and would succeed, so the false comes from the missing bus: no
    // address is set and the runtime folder is a scratch folder.
    EXPECT_FALSE(desk.notify("Tollamere", "A1 alarm", true));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    EXPECT_TRUE(desk.notify("", "text", false));  // the stand-in notify-send succeeds
}

// A pop-up whose notify-send hangs (a stalled session bus) is ended after the time-out, with its
// own children, so the alert sender goes on with the other channels.
TEST(Notify, HangingNotifySendIsEndedAfterTheTimeOut) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    const fs::path dir = tmtest::scratch_dir();
    const fs::path pidfile = dir / "child.pid";
    // The script starts a child, notes its process id and waits for it. Ending only the script
    // would leave the sleep running, which is what the last check looks for.
    const fs::path hang =
        script(dir, "notify-hang", "sleep 60 &\necho $! > '" + pidfile.string() + "'\nwait");
    td::DesktopOptions opts{dir, [&](std::string_view) { return std::optional<fs::path>(hang); }};
    // A short limit keeps the test quick, and it appears as "0.5 s" in the expected log line.
    opts.notify_timeout_s = 0.5;
    td::Desktop desk(opts);
    LogCapture log;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(desk.notify("Tollamere", "A2 alarm", true));
    // Far above the 0.5 s limit to allow for a slow machine, and far below the 60 s that waiting
    // for the script would take.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(log.lines, std::vector<std::string>{
                             "desktop pop-up: notify-send did not finish within 0.5 s; ended"});
    // The script's own child went with it (gone, or a zombie waiting for whoever adopted it).
    const std::string stat =
        "/proc/" + std::to_string(std::stoi(tmtest::read_file(pidfile))) + "/stat";
    // Polled, because the child may need a moment to go after notify has returned.
    EXPECT_TRUE(eventually([&] {
        std::error_code ec;
        if (!fs::exists(stat, ec)) return true;
        const std::string text = tmtest::read_file(stat);
        // The line reads like "1234 (sleep) Z 1 ...". The program name may itself contain
        // brackets, so the last one is searched for; the state letter stands two characters after
        // it. A text without a bracket counts as not ended yet, and the next round tries again.
        const size_t paren = text.rfind(')');
        return paren != std::string::npos && text.compare(paren + 2, 1, "Z") == 0;
    }));
}

// The options follow the program's file name, as zenity and kdialog take different ones.
// --no-markup makes zenity show the text as it is, so characters such as < or & in a message are
// harmless.
TEST(Message, DialogCommands) {
    EXPECT_EQ(td::dialog_command("/usr/bin/zenity", "port taken", "Tollamere", true),
              (std::vector<std::string>{"/usr/bin/zenity", "--error", "--no-markup",
                                        "--title=Tollamere", "--text=port taken"}));
    EXPECT_EQ(td::dialog_command("/usr/bin/kdialog", "hello", "T", false),
              (std::vector<std::string>{"/usr/bin/kdialog", "--title", "T", "--msgbox", "hello"}));
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    LogCapture log;
    // With both display variables removed no dialog can appear, so the message goes to the log as
    // "title: text".
    td::message("port 8080 is used by another program.", "Tollamere", true);
    EXPECT_EQ(log.lines,
              std::vector<std::string>{"Tollamere: port 8080 is used by another program."});
}
