/*
 * Finds helper programs, starts each in a process group of its own and collects how it ended. No
 * state is kept between calls: the pid that spawn returns is all that links a start to its wait.
 * That pid belongs to one waiter, either wait_exit_code, wait_exit_code_for or reap_in_background,
 * because once a child has been reaped the system may give its number to another process.
 */
#include "desktop/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <system_error>
#include <thread>

extern char** environ;

namespace tollamere::desktop {

namespace fs = std::filesystem;

std::optional<fs::path> find_program(std::string_view name) {
    if (name.empty()) return std::nullopt;
    // A name with a slash is taken as a path and checked as it stands, without a PATH search.
    if (name.find('/') != std::string_view::npos) {
        fs::path p(name);
        if (::access(p.c_str(), X_OK) == 0) return p;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    // The fallback applies only when PATH is unset; a PATH that is set but empty skips the loop
    // and finds nothing.
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        const size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
        // An empty entry, as in "/bin::/usr/bin", would mean the current folder to a shell; here
        // it is passed over.
        if (dir.empty()) continue;
        fs::path p = fs::path(dir) / name;
        std::error_code ec;
        // Folders can carry the execute bit too, hence the regular-file test; the error_code form
        // reports an unreadable entry as no match instead of throwing.
        if (fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p;
    }
    return std::nullopt;
}

pid_t spawn(const std::vector<std::string>& argv, const ChildIo& io) {
    if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "spawn");
    // These pointers lead into argv's own strings, so argv must stay unchanged until posix_spawn
    // returns.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    const int fds[3] = {io.in, io.out, io.err};
    for (int target = 0; target < 3; ++target) {
        if (fds[target] >= 0)
            posix_spawn_file_actions_adddup2(&fa, fds[target], target);
        else
            posix_spawn_file_actions_addopen(&fa, target, "/dev/null",
                                             target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // No descriptor of ours beyond the three streams: a browser that outlives us must not keep
    // the web port's listening socket (or the log file) open.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // Blocked and ignored signals are inherited across exec. After block_stop_signals a child
    // would otherwise start with SIGTERM blocked, and a polite request to end would have no
    // effect.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGTERM, SIGINT, SIGPIPE, SIGHUP, SIGQUIT, SIGCHLD})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Its own process group: a Ctrl-C in the terminal is ours to handle, not the browser's.
    posix_spawnattr_setpgroup(&attr, 0);
    // Attributes set above count only when their flag is given here. Group 0 makes the child's pid
    // its group id, which the kill(-pid) in wait_exit_code_for relies on.
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + argv[0]);
    return pid;
}

void reap_in_background(pid_t pid) {
    std::thread([pid] {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

std::optional<int> wait_exit_code_for(pid_t pid, double timeout_s) {
    using clock = std::chrono::steady_clock;
    const auto deadline =
        clock::now() + std::chrono::duration_cast<clock::duration>(
                           std::chrono::duration<double>(std::max(0.0, timeout_s)));
    // A pidfd wakes us the moment the child ends; without one (old kernels) we look every 10 ms.
    const int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        int st = 0;
        // The child is looked at before the clock, so even a timeout of 0 still picks up one that
        // has already ended.
        const pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            if (pfd >= 0) ::close(pfd);
            return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        if (r < 0 && errno != EINTR) {
            if (pfd >= 0) ::close(pfd);
            return -1;
        }
        // Rounded down to whole milliseconds: with 0.4 ms left the count is 0 and the wait is
        // over.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) break;
        if (pfd >= 0) {
            pollfd p{pfd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        }
    }
    if (pfd >= 0) ::close(pfd);
    ::kill(-pid, SIGKILL);  // the whole group: a script's own children go too
    // SIGKILL does not take effect at once, so the reaping is left to another thread and the
    // caller gets its answer on time.
    reap_in_background(pid);
    return std::nullopt;
}

int wait_exit_code(pid_t pid) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace tollamere::desktop
