#include "core/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "core/log.h"

namespace tollamere::core {
namespace {

namespace fs = std::filesystem;

struct ReadResult {
    bool missing = false;
    std::string text;
    std::string error;  // empty when read
};

ReadResult read_whole(const fs::path& path) {
    ReadResult r;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            r.missing = true;
        } else {
            r.error = std::strerror(errno);
        }
        return r;
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            r.text.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            r.error = std::strerror(errno);
            break;
        }
    }
    ::close(fd);
    return r;
}

std::string local_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

// Moves a damaged document out of the way so the next save cannot overwrite it.
void set_aside(const fs::path& path, const std::string& reason) {
    const std::string base = path.string() + ".bad-" + local_stamp();
    std::string aside = base;
    std::error_code ec;
    for (int k = 2; fs::exists(aside, ec) && k < 1000; ++k)
        aside = base + "-" + std::to_string(k);
    if (::rename(path.c_str(), aside.c_str()) == 0) {
        logf("State file {} is unusable ({}); kept as {} and started from the default.",
             path.string(), reason, fs::path(aside).filename().string());
    } else {
        logf(
            "State file {} is unusable ({}) and could not be set aside ({}); started from the "
            "default.",
            path.string(), reason, std::strerror(errno));
    }
}

const char* kind_name(JsonKind k) {
    return k == JsonKind::object ? "an object" : "a list";
}

std::mutex& target_lock(const fs::path& path) {
    static std::mutex map_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::error_code ec;
    fs::path key = fs::absolute(path, ec);
    if (ec) key = path;
    std::lock_guard lk(map_mutex);
    auto& slot = locks[key.lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

[[noreturn]] void throw_errno(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

void write_all(int fd, const std::string& text, const fs::path& tmp) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, "cannot write " + tmp.string());
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace

Json jload(const fs::path& path, Json default_value, JsonKind expected) {
    try {
        ReadResult r = read_whole(path);
        if (r.missing) return default_value;
        if (!r.error.empty()) {
            set_aside(path, "cannot be read: " + r.error);
            return default_value;
        }
        std::string_view text = r.text;
        if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
        Json value;
        try {
            value = parse_json(text);
        } catch (const JsonError& e) {
            set_aside(path, e.what());
            return default_value;
        }
        if ((expected == JsonKind::object && !value.is_object()) ||
            (expected == JsonKind::array && !value.is_array())) {
            set_aside(path, std::string("not ") + kind_name(expected));
            return default_value;
        }
        return value;
    } catch (const std::exception& e) {
        // Out of memory or the like: start from the default rather than not start at all.
        logf("State file {} could not be loaded ({}); started from the default.", path.string(),
             e.what());
        return default_value;
    }
}

void jsave(const fs::path& path, const Json& data) {
    const std::string text = dump_state(data);  // a value with no JSON form stops here
    const fs::path tmp = path.string() + ".tmp";
    std::lock_guard lk(target_lock(path));

    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw_errno(errno, "cannot create " + tmp.string());
    try {
        write_all(fd, text, tmp);
        if (::fsync(fd) != 0) throw_errno(errno, "cannot flush " + tmp.string());
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw_errno(err, "cannot write " + tmp.string());
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw_errno(err, "cannot replace " + path.string());
    }
    // The rename itself must survive a power cut too.
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) throw_errno(errno, "cannot open folder " + folder.string());
    const int rc = ::fsync(dfd);
    const int err = errno;
    ::close(dfd);
    if (rc != 0) throw_errno(err, "cannot flush folder " + folder.string());
}

}  // namespace tollamere::core
