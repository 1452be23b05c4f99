#include "desktop/console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "core/file_at_path.h"
#include "core/log.h"

namespace tollamere::desktop {

namespace fs = std::filesystem;

namespace {
// The standard error from before quiet_console, or -1. Set once on the main thread before any
// other thread exists; only read afterwards.
int g_started_stderr = -1;
// The log file quiet_console made the output, set the same way; empty when it did not.
fs::path g_log_file;
// When the log sink last looked whether that path still leads to the output; the sink runs
// under the log's lock.
std::chrono::steady_clock::time_point g_log_seen{};

// Makes the log file at its path the standard output and error again; whether that worked.
bool open_log_output(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::fflush(stdout);
    std::fflush(stderr);
    const bool ok = ::dup2(fd, 1) >= 0 && ::dup2(fd, 2) >= 0;
    ::close(fd);
    return ok;
}

// The log's lines, written as log_line writes them; but at most once a second it first looks
// whether the log file's path still leads to the file the output goes to. A log removed or
// moved away with the data folder while the program runs is made again at its path (the folder
// too), and says so, instead of going on into a file nobody can read.
void to_log_file(std::string_view line, void*) {
    const auto now = std::chrono::steady_clock::now();
    if (now - g_log_seen >= std::chrono::seconds(1)) {
        g_log_seen = now;
        // A path that cannot be looked at for a moment (a permission, an I/O error) is no
        // removal: the lines go on into the file, and the next look decides.
        struct stat out {};
        const bool gone =
            ::fstat(1, &out) == 0 &&
            core::look_at_path(g_log_file, out.st_dev, out.st_ino) == core::AtPath::gone;
        std::error_code ec;
        if (gone && (fs::create_directories(g_log_file.parent_path(), ec), true) &&
            open_log_output(g_log_file))
            std::fprintf(stdout,
                         "log: %s was removed or replaced while in use and is made again here; "
                         "what was said in the second before is not in it\n",
                         g_log_file.c_str());
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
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
    g_log_file = file;
    g_log_seen = std::chrono::steady_clock::now();
    core::set_log_sink(to_log_file, nullptr);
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
