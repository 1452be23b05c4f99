// Starting helper programs (browser, xdg-open, notify-send, systemd-inhibit, dialogs) for the
// desktop layer. Programs are started from an argv with posix_spawn, never through a shell, so
// a URL or a text can never become a command. Used only inside the desktop component and its
// tests.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tollamere::desktop {

// The first executable file called `name` in the folders of PATH; nullopt when there is none.
std::optional<std::filesystem::path> find_program(std::string_view name);

// Where a child's standard streams go: a descriptor of ours, or /dev/null when -1.
struct ChildIo {
    int in = -1;
    int out = -1;
    int err = -1;
};

// Starts argv[0] with the given arguments. The child gets default signal handling and an empty
// signal mask (the program blocks its stop signals for its own use) and no descriptors of ours
// beyond its three streams. Throws std::system_error when the program cannot be started.
pid_t spawn(const std::vector<std::string>& argv, const ChildIo& io = {});

// Reaps `pid` on a background thread when it ends, so no finished child stays a zombie.
void reap_in_background(pid_t pid);

// Waits for `pid` and gives its exit status (WEXITSTATUS), or -1 when it died of a signal.
int wait_exit_code(pid_t pid);

// The same, waiting at most `timeout_s`: a child still running then is killed with its process
// group (spawn gives it one of its own) and reaped in the background, and nullopt comes back.
std::optional<int> wait_exit_code_for(pid_t pid, double timeout_s);

}  // namespace tollamere::desktop
