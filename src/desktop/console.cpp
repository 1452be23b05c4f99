#include "desktop/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace tollamere::desktop {

namespace fs = std::filesystem;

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

}  // namespace tollamere::desktop
