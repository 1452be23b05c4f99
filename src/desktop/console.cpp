#include "desktop/console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/log.h"

namespace tollamere::desktop {

namespace fs = std::filesystem;

namespace {
// The standard error from before quiet_console, or -1. Set once on the main thread before any
// other thread exists; only read afterwards.
int g_started_stderr = -1;
}  // namespace

bool should_redirect(bool stdout_is_terminal, bool stderr_is_terminal,
                     const std::vector<std::string>& args) {
    if (!stdout_is_terminal || !stderr_is_terminal) return true;
    for (const auto& a : args)
        if (a == "--log") return true;
    return false;
}

fs::path log_file_path(const fs::path& data) {
    return data / "logs" / "tollamere.log";
}

bool quiet_console(const fs::path& data, const std::vector<std::string>& args) {
    if (!should_redirect(::isatty(1) == 1, ::isatty(2) == 1, args)) return false;
    const fs::path file = log_file_path(data);
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) throw std::system_error(ec, "cannot create " + file.parent_path().string());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    std::fflush(stdout);
    std::fflush(stderr);
    // Kept unless it is the log file already (a service manager appending to it, say).
    struct stat err_st = {};
    struct stat log_st = {};
    if (::fstat(2, &err_st) == 0 && ::fstat(fd, &log_st) == 0 &&
        !(err_st.st_dev == log_st.st_dev && err_st.st_ino == log_st.st_ino))
        g_started_stderr = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) {
        const int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(),
                                "cannot redirect to " + file.string());
    }
    ::close(fd);
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
    return true;
}

void log_and_tell(std::string_view line) {
    core::log_line(line);
    if (g_started_stderr < 0) return;
    std::string text(line);
    text += '\n';
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(g_started_stderr, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

}  // namespace tollamere::desktop
