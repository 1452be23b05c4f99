// The platform layer on Linux: opening the dashboard (a Chromium-family app window with its own
// profile, or the default browser through xdg-open), closing the windows this process opened,
// keeping the machine from sleeping, desktop pop-ups, and the tray, which Linux does not have
// (tray returns false and the main thread waits until stop_tray). The composition root owns one
// Desktop and hands its functions to the services that need them (the web routes, the alert
// engine's pop-up).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tollamere::desktop {

// The browsers that can show an app window, in the order they are looked for.
inline constexpr std::string_view CHROME_NAMES[] = {"google-chrome", "google-chrome-stable",
                                                    "chromium", "chromium-browser"};

// The name of the app window's browser profile folder in the per-user folder: "chrome_window",
// with the demo's file suffix in demo mode ("chrome_window_demo").
std::string profile_folder_name(std::string_view file_suffix);

// Why no display can show a window here, or "" when one can: neither DISPLAY nor WAYLAND_DISPLAY
// names a display, or no display server listens where they point (a variable left over from a
// closed session, or copied into a container). `env` reads a variable (nullptr when unset).
std::string no_display_reason(const std::function<const char*(const char*)>& env);

// What open_ui starts for one request.
struct UiCommand {
    std::vector<std::string> argv;  // empty: nothing can open the address
    std::string how;                // "window", "browser" or "default"
    bool is_window = false;         // an app window, ended again by close_windows
};

// The command that opens `url` in `mode` ("window"; anything else counts as "browser"), given
// the browser found (or none), the xdg-open found (or none) and the per-user folder that holds
// the app window's profile (profile_folder_name of `file_suffix`).
UiCommand ui_command(const std::string& url, std::string_view mode,
                     const std::optional<std::filesystem::path>& chrome,
                     const std::optional<std::filesystem::path>& opener,
                     const std::filesystem::path& user, std::string_view file_suffix = "");

struct DesktopOptions {
    std::filesystem::path user = {};  // the per-user folder
    // Looks a program up by name (PATH search by default; tests point it at stand-ins).
    std::function<std::optional<std::filesystem::path>(std::string_view)> which = {};
    // When not empty, open_ui appends "<how> <url>" to this file instead of starting anything
    // (whether or not a display exists): tests run the whole program without a browser window
    // appearing. The composition root takes it from TOLLAMERE_UI_LOG.
    std::filesystem::path ui_log = {};
    // How long a pop-up may take: notify-send waits on the session bus, and a stalled bus must
    // not hold up the alert sender, which delivers every other channel after it.
    double notify_timeout_s = 5;
    // "_demo" in demo mode: the app window's profile folder carries it like every demo file.
    std::string file_suffix = {};
    // How other PCs reach the dashboard ("http://192.168.1.20:8080 or http://site-pc:8080"),
    // named when this PC has no display to open it on.
    std::function<std::string()> elsewhere = {};
    // Why no display can show a window (no_display_reason of the process's environment by
    // default); tests give their own answer.
    std::function<std::string()> no_display = {};
};

class Desktop {
public:
    explicit Desktop(DesktopOptions opts);
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // Opens the dashboard and returns at once with how it was opened ("window", "browser",
    // "default", or "none" when no browser and no xdg-open exist, which is logged). Where no
    // display can show a window nothing is started: the first such call logs once "open <url>
    // in a browser" with the addresses other PCs use, and every such call returns "none".
    // Throws std::system_error when the browser cannot be started. Safe from any thread.
    std::string open_ui(const std::string& url, std::string_view mode);

    // Ends (SIGTERM) every app window this process started that is still running. A window
    // that has ended is never signalled, so a reused process id is never hit. Never throws.
    void close_windows();

    // App windows started so far that are still running.
    size_t open_windows() const;

    // There is no notification-area icon on Linux: returns false at once, and the caller waits
    // with wait_for_stop instead of a message loop.
    bool tray(std::function<void()> open_window, std::function<void()> open_browser,
              std::function<void()> exit_app, const std::string& tooltip);

    // Ends the wait of wait_for_stop (now or, if nobody waits yet, the next one). Never throws.
    void stop_tray();
    void wait_for_stop();

    // A desktop pop-up through notify-send when a session bus exists; false when there is none,
    // the pop-up failed or it took longer than notify_timeout_s (then it is ended, with one log
    // line). Never throws.
    bool notify(const std::string& title, const std::string& text, bool alarm = false);

    // Why desktop pop-ups cannot work on this PC ("no desktop session (no session bus)",
    // "notify-send is not installed"), or "" when they can. Looked at once, at start.
    std::string popup_unavailable() const;
    // Why keeping the PC awake cannot work here (no systemd-inhibit, no system bus for it to
    // ask), or "" when it can be tried.
    std::string keep_awake_unavailable() const;

    // Keeps the machine from sleeping for the life of the process by holding a
    // `systemd-inhibit --what=sleep` child, and logs the outcome: the success line only when
    // the inhibitor really holds its lock, else "could not keep the PC awake: <reason>".
    // Returns whether it holds.
    bool keep_awake();

private:
    struct Window {
        pid_t pid;
        bool ended;
    };
    void watch_window(size_t index);
    std::optional<std::filesystem::path> which(std::string_view name) const;

    DesktopOptions opts_;
    mutable std::mutex mu_;  // guards windows_ and the ended flags
    std::vector<Window> windows_;
    std::atomic<bool> told_no_display_{false};
    std::mutex stop_mu_;
    std::condition_variable stop_cv_;
    bool stopped_ = false;
    int inhibit_fd_ = -1;  // write end of the inhibitor's input; its close releases the lock
};

// Names with no meaning on Linux, kept so callers read the same on every platform: the
// Windows application user model ID (taskbar grouping) does nothing here.
inline void set_app_user_model_id(std::string_view /*id*/) {}

}  // namespace tollamere::desktop
