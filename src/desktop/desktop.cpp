/*
 * Opens the dashboard, shows pop-ups and keeps the PC from sleeping, all by starting other
 * programs. open_ui finds the programs, lets ui_command choose the command line, checks that a
 * display answers and starts the browser. Chrome windows are listed in windows_ under mu_, where a
 * watcher thread per window marks its end and close_windows finds the ones to signal. keep_awake
 * holds its lock through a pipe that must stay open. stop_tray and wait_for_stop share a separate
 * lock and flag.
 */
#include "desktop/desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/app_context.h"
#include "core/log.h"
#include "core/tcp_probe.h"
#include "core/utf8.h"
#include "desktop/message.h"
#include "desktop/process.h"

namespace tollamere::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* AWAKE_LINE =
    "keeping the PC awake while Tollamere runs (settings.ini keep_pc_awake = no to allow sleep)";

constexpr const char* NO_CHROME_NOTICE =
    "Google Chrome isn't installed, so Tollamere opened in your default web browser.\n\n"
    "To use Tollamere's own window, install Chrome from https://www.google.com/chrome/ "
    "(or Chromium from your distribution).";

// Looks only for signs of a bus and connects to nothing: a non-empty address variable is enough,
// else the socket at $XDG_RUNTIME_DIR/bus must exist. An empty variable counts as unset.
bool session_bus_available() {
    const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (addr && *addr) return true;
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    return run && *run && fs::exists(fs::path(run) / "bus", ec);
}

// systemd-inhibit asks logind over the system bus; without one it can only fail.
bool system_bus_available() {
    const char* addr = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (addr && *addr) return true;
    std::error_code ec;
    return fs::exists("/run/dbus/system_bus_socket", ec) ||
           fs::exists("/var/run/dbus/system_bus_socket", ec);
}

// Writes to a pipe whose reader may be gone without the process dying of SIGPIPE.
bool write_no_sigpipe(int fd, const char* data, size_t n) {
    // The signal is blocked for this thread only. A write that fails with EPIPE leaves SIGPIPE
    // pending; sigtimedwait with a zero timeout takes it away before the old mask returns, or it
    // could end the process at that moment.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EPIPE) {
        const timespec zero{0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return w == static_cast<ssize_t>(n);
}

// Whether a server listens on the Unix socket at `path` (in Linux's abstract namespace when
// `abstract`, where X servers listen too).
bool unix_listens(const std::string& path, bool abstract) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // An abstract name starts with a zero byte, which the zeroed struct already holds, so the text
    // goes in one place later. Its length must be exact because trailing zeros would belong to the
    // name, while a file path counts its closing zero.
    const size_t at = abstract ? 1 : 0;
    if (path.empty() || path.size() + at >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path + at, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size() +
                                            (abstract ? 0 : 1));
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), len) == 0;
    ::close(fd);
    return ok;
}

// Whether an X server answers for a DISPLAY value ("[host]:N[.S]"): on this PC through its
// socket, elsewhere (an ssh-forwarded display, a remote X server) on TCP port 6000 + N.
bool x_display_answers(const std::string& display) {
    // The last colon splits, so a host may contain colons itself. "localhost:10.0" gives host
    // localhost and number 10, the screen part is dropped, and TCP port 6010 is tried.
    const size_t colon = display.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string host = display.substr(0, colon);
    const std::string rest = display.substr(colon + 1);
    const size_t digits = rest.find_first_not_of("0123456789");
    const std::string number = rest.substr(0, digits);
    // At most five digits keep std::stoi from overflowing.
    if (number.empty() || number.size() > 5) return false;
    const int n = std::stoi(number);
    if (host.empty() || host == "unix") {
        const std::string path = "/tmp/.X11-unix/X" + number;
        return unix_listens(path, false) || unix_listens(path, true);
    }
    return core::tcp_accepts(host, 6000 + n, std::chrono::seconds(1));
}

}  // namespace

std::string profile_folder_name(std::string_view file_suffix) {
    return core::suffixed_name("chrome_window", file_suffix);
}

// An empty result means a display answers; one of the two is enough, and Wayland is tried first. A
// variable that is set but leads to no listening server does not count as a display.
std::string no_display_reason(const std::function<const char*(const char*)>& env) {
    auto get = [&](const char* name) -> std::string {
        const char* v = env ? env(name) : nullptr;
        return v ? v : "";
    };
    const std::string wayland = get("WAYLAND_DISPLAY"), x11 = get("DISPLAY");
    if (wayland.empty() && x11.empty()) return "DISPLAY and WAYLAND_DISPLAY are not set";
    std::string tried;
    if (!wayland.empty()) {
        fs::path sock = wayland;
        // A bare name such as wayland-0 is looked up in XDG_RUNTIME_DIR; without that folder the
        // name leads nowhere and only DISPLAY can still help.
        if (sock.is_relative()) {
            const std::string run = get("XDG_RUNTIME_DIR");
            sock = run.empty() ? fs::path() : fs::path(run) / wayland;
        }
        if (!sock.empty() && unix_listens(sock.string(), false)) return "";
        tried = "WAYLAND_DISPLAY=" + wayland;
    }
    if (!x11.empty()) {
        if (x_display_answers(x11)) return "";
        tried += (tried.empty() ? "" : " or ") + ("DISPLAY=" + x11);
    }
    return "no display server answers at " + tried;
}

UiCommand ui_command(const std::string& url, std::string_view mode,
                     const std::optional<fs::path>& chrome, const std::optional<fs::path>& opener,
                     const fs::path& user, std::string_view file_suffix) {
    UiCommand c;
    if (mode == "window" && chrome) {
        // A profile folder of its own keeps this Chrome apart from the user's. On the normal
        // profile a running Chrome would take over the URL and the new process would exit at once,
        // so its id would not stand for the window.
        c.argv = {chrome->string(),
                  "--app=" + url,
                  "--user-data-dir=" + (user / profile_folder_name(file_suffix)).string(),
                  "--window-size=1600,950",
                  "--no-first-run",
                  "--no-default-browser-check",
                  "--force-dark-mode",
                  "--autoplay-policy=no-user-gesture-required"};
        c.how = "window";
        c.is_window = true;
    } else if (opener) {
        c.argv = {opener->string(), url};
        c.how = "default";
    } else if (chrome) {
        c.argv = {chrome->string(), url};
        c.how = "browser";
    } else {
        c.how = "none";
    }
    return c;
}

Desktop::Desktop(DesktopOptions opts) : opts_(std::move(opts)) {}

std::optional<fs::path> Desktop::which(std::string_view name) const {
    return opts_.which ? opts_.which(name) : find_program(name);
}

std::string Desktop::open_ui(const std::string& url, std::string_view mode) {
    std::optional<fs::path> chrome;
    for (auto name : CHROME_NAMES)
        if ((chrome = which(name))) break;
    const UiCommand cmd =
        ui_command(url, mode, chrome, which("xdg-open"), opts_.user, opts_.file_suffix);
    // With a log path set, the choice is only written down: nothing is started and the display is
    // not checked.
    if (!opts_.ui_log.empty()) {
        std::ofstream(opts_.ui_log, std::ios::app) << cmd.how << ' ' << url << '\n';
        return cmd.how;
    }
    // A browser started without a display cannot appear and says nothing (and leaves its
    // profile folder behind): tell the user where the dashboard is instead, once.
    const std::string no_display =
        opts_.no_display ? opts_.no_display() : no_display_reason(&std::getenv);
    if (!no_display.empty()) {
        if (!told_no_display_.exchange(true)) {
            const std::string others = opts_.elsewhere ? opts_.elsewhere() : "";
            core::logf("No display to show Tollamere's window on ({}): open {} in a browser{}",
                       no_display, url, others.empty() ? "" : " (other PCs: " + others + ")");
        }
        return "none";
    }
    if (cmd.argv.empty()) {
        core::logf("could not open the dashboard: no web browser found; open {} by hand", url);
        return cmd.how;
    }
    const pid_t pid = spawn(cmd.argv);
    if (cmd.is_window) {
        size_t index;
        {
            std::lock_guard lk(mu_);
            // Entries are only added, so an index stays good for the watcher, while a pointer
            // could break when the vector grows.
            windows_.push_back({pid, false});
            index = windows_.size() - 1;
        }
        watch_window(index);
    } else {
        reap_in_background(pid);
    }
    if (mode == "window" && !cmd.is_window) std::thread([] { message(NO_CHROME_NOTICE); }).detach();
    return cmd.how;
}

void Desktop::watch_window(size_t index) {
    pid_t pid;
    {
        std::lock_guard lk(mu_);
        pid = windows_[index].pid;
    }
    // The thread is detached and reaches mu_ and windows_ through this, so the Desktop must
    // outlive the windows it opened.
    std::thread([this, index, pid] {
        // Wait without reaping, mark the window ended, then reap under the lock: while a window
        // is not marked ended its process id cannot have been given to another process.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
               errno == EINTR) {
        }
        std::lock_guard lk(mu_);
        windows_[index].ended = true;
        int st;
        ::waitpid(pid, &st, WNOHANG);
    }).detach();
}

void Desktop::close_windows() {
    std::lock_guard lk(mu_);
    // Holding mu_ over kill keeps the watcher from reaping in between, so the signal cannot reach
    // a process that took over the id. The windows are asked to close; nothing here waits for
    // them.
    for (const auto& w : windows_)
        if (!w.ended) ::kill(w.pid, SIGTERM);
}

size_t Desktop::open_windows() const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (const auto& w : windows_)
        n += w.ended ? 0 : 1;
    return n;
}

bool Desktop::tray(std::function<void()>, std::function<void()>, std::function<void()>,
                   const std::string&) {
    return false;
}

void Desktop::stop_tray() {
    std::lock_guard lk(stop_mu_);
    // The flag stays set, so a stop that comes before wait_for_stop is not lost: the wait then
    // returns at once.
    stopped_ = true;
    stop_cv_.notify_all();
}

void Desktop::wait_for_stop() {
    std::unique_lock lk(stop_mu_);
    stop_cv_.wait(lk, [this] { return stopped_; });
}

bool Desktop::notify(const std::string& title, const std::string& text, bool alarm) {
    try {
        if (!session_bus_available()) return false;
        auto prog = which("notify-send");
        if (!prog) return false;
        // The "--" ends the options, so a title or text that starts with a dash is shown as text.
        const std::vector<std::string> argv = {prog->string(),
                                               "--app-name=Tollamere",
                                               alarm ? "--urgency=critical" : "--urgency=normal",
                                               "--",
                                               title.empty() ? "Tollamere" : title,
                                               text};
        const auto code = wait_exit_code_for(spawn(argv), opts_.notify_timeout_s);
        if (!code)
            core::logf("desktop pop-up: notify-send did not finish within {} s; ended",
                       opts_.notify_timeout_s);
        // An empty code (timed out) is not equal to 0, so it gives false just as a failed exit
        // does.
        return code == 0;
    } catch (const std::exception& e) {
        core::logf("tray pop-up: {}", e.what());
        return false;
    }
}

std::string Desktop::popup_unavailable() const {
    if (!session_bus_available()) return "no desktop session (no session bus)";
    if (!which("notify-send")) return "notify-send is not installed";
    return "";
}

std::string Desktop::keep_awake_unavailable() const {
    if (!which("systemd-inhibit") || !which("cat")) return "systemd-inhibit is not installed";
    if (!system_bus_available()) return "no system bus for systemd-inhibit to ask";
    return "";
}

bool Desktop::keep_awake() {
    const auto inhibit = which("systemd-inhibit");
    const auto cat = which("cat");
    if (!inhibit || !cat) {
        core::log_line("could not keep the PC awake: systemd-inhibit is not available");
        return false;
    }
    // in feeds cat and out brings back what it prints. O_CLOEXEC matters for in[1]: a browser that
    // inherited it would hold cat's input open after this process ends, and the PC would stay
    // awake.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        core::logf("could not keep the PC awake: {}", std::strerror(errno));
        return false;
    }
    if (::pipe2(out, O_CLOEXEC) != 0) {
        core::logf("could not keep the PC awake: {}", std::strerror(errno));
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    // The inhibitor runs `cat` only once it holds the lock; `cat` echoes our probe byte, which
    // proves the lock is held. Its input is our pipe, so when this process ends for any reason
    // `cat` sees the end of its input, exits, and the lock goes with it.
    pid_t pid = -1;
    try {
        // Standard error goes into the same pipe as standard output, so a refusal by
        // systemd-inhibit is read below and becomes the reason in the log.
        pid = spawn({inhibit->string(), "--what=sleep", "--who=Tollamere",
                     "--why=Tollamere is monitoring sensors", "--mode=block", cat->string()},
                    {in[0], out[1], out[1]});
    } catch (const std::exception& e) {
        for (int fd : {in[0], in[1], out[0], out[1]})
            ::close(fd);
        core::logf("could not keep the PC awake: {}", e.what());
        return false;
    }
    ::close(in[0]);
    ::close(out[1]);
    // If the inhibitor is already gone this write fails; the result is not needed, because the
    // loop below then meets the end of the pipe.
    write_no_sigpipe(in[1], "x\n", 2);

    std::string got;
    bool held = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!held) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Each poll gets only what is left of the ten seconds, so a slow trickle of output cannot
        // stretch the wait.
        if (left.count() <= 0) break;
        pollfd p{out[0], POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[512];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        // Messages may come before the echo and reads may split it, so the test looks at all text
        // so far: it must end in a line that is just x. A last line "max" does not count.
        held = got == "x\n" || got.ends_with("\nx\n");
    }
    ::close(out[0]);
    if (held) {
        // Keeping this end open is what keeps the lock: closing it would end cat, and the
        // inhibitor with it.
        inhibit_fd_ = in[1];
        reap_in_background(pid);
        core::log_line(AWAKE_LINE);
        return true;
    }
    ::close(in[1]);
    ::kill(pid, SIGTERM);
    const int code = wait_exit_code(pid);
    std::string reason = core::trim(got);
    // Text from the inhibitor is preferred; without any, an exit code of 1 gives "systemd-inhibit
    // ended with code 1", and a negative code gives the general reason.
    if (reason.empty())
        reason = code >= 0 ? "systemd-inhibit ended with code " + std::to_string(code)
                           : "systemd-inhibit did not take the lock";
    core::logf("could not keep the PC awake: {}", reason);
    return false;
}

}  // namespace tollamere::desktop
