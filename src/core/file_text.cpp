/*
 * Reads a whole regular file into memory and reports a failure through both the result and errno.
 */
#include "core/file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tollamere::core {

FileRead read_file(const std::filesystem::path& path) {
    FileRead r;
    auto fail = [&](int err) {
        r.text.clear();
        r.missing = err == ENOENT;
        if (!r.missing) r.error = std::strerror(err);
        // Set last, because strerror() may itself change errno.
        errno = err;
        return r;
    };
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the file type
    // check below then refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(EINVAL);
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            r.text.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // close() may overwrite errno, so the cause is kept first.
            const int err = errno;
            ::close(fd);
            return fail(err);
        }
    }
    ::close(fd);
    return r;
}

std::optional<std::string> read_file_text(const std::filesystem::path& path) {
    FileRead r = read_file(path);
    if (!r.ok()) return std::nullopt;
    return std::move(r.text);
}

}  // namespace tollamere::core
