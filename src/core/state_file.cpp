#include "core/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include <set>

#include "core/clock.h"
#include "core/file_text.h"
#include "core/log.h"
#include "core/store_health.h"

namespace tollamere::core {
namespace {

namespace fs = std::filesystem;

std::string local_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

std::atomic<StoreHealth*> health_hook{nullptr};

// The data folder, set once by the start-up: a save into it (or a folder in it) that finds its
// folder gone makes it again. Elsewhere (a memory card, a folder a user chose) a missing folder
// stays an error: making it there could write to a card's empty mount point and call it saved.
std::mutex data_folder_mu;
fs::path data_folder_root;

bool in_data_folder(const fs::path& folder) {
    std::lock_guard lk(data_folder_mu);
    if (data_folder_root.empty()) return false;
    const fs::path f = fs::absolute(folder).lexically_normal();
    auto [root_end, f_at] = std::mismatch(data_folder_root.begin(), data_folder_root.end(),
                                          f.begin(), f.end());
    return root_end == data_folder_root.end() ||
           (std::next(root_end) == data_folder_root.end() && root_end->empty());
}

void note_at_start(std::string text) {
    if (auto* h = health_hook.load()) h->note_at_start(std::move(text));
}

std::string key_of(const fs::path& path) {
    std::error_code ec;
    fs::path key = fs::absolute(path, ec);
    if (ec) key = path;
    return key.lexically_normal().string();
}

// The state files whose last save failed, by path, so that recheck_failed_saves can try each
// again; in memory only, as the status itself. The status names each by its file name.
struct FailedSave {
    fs::path path;
    std::string store;  // the name the status shows it under
    // The document the caller holds and the file does not (SaveFailure::kept), with the mode
    // of its file; none: the file holds what the program holds.
    std::shared_ptr<const std::string> kept;
    unsigned mode = 0666;
};
// Entries without a kept document are bounded as the status is; those with one come only from
// the owners that keep (a fixed set of files), bounded all the same.
constexpr std::size_t kMaxFailedSaves = 2 * StoreHealth::MAX_STORES;
// Changed only by a thread that holds the target's lock (the kept document of a file is never
// replaced by an older one); read by jload and the rechecks under failed_mu alone.
std::mutex failed_mu;
std::map<std::string, FailedSave> failed_saves;  // by key_of(path)
// One pause for each kind of caller, so the status requests' probes never hold back the
// background loop's writing of kept documents.
std::atomic<double> last_recheck{0};
std::atomic<double> last_document_recheck{0};

std::shared_ptr<const std::string> kept_document(const fs::path& path) {
    std::lock_guard lk(failed_mu);
    auto it = failed_saves.find(key_of(path));
    return it == failed_saves.end() ? nullptr : it->second.kept;
}

// Files that exist but could not be read at start (a permission, an I/O error), with the
// reason: the program runs on the default, and a save must not replace what it never read.
std::mutex unread_mu;
std::map<std::string, int> unread;

int unread_error(const fs::path& path) {
    std::lock_guard lk(unread_mu);
    auto it = unread.find(key_of(path));
    return it == unread.end() ? 0 : it->second;
}

// A file that is there but cannot be read says nothing about its content: it stays where it
// is, untouched, and the user is told why.
void keep_unread(const fs::path& path, int err, JsonLoadNote* note) {
    bool said = false;
    {
        std::lock_guard lk(unread_mu);
        auto [at, added] = unread.try_emplace(key_of(path), err);
        said = !added && at->second == err;
        at->second = err;
    }
    const std::string text = fmt::format(
        "{} cannot be read ({}); it is left as it is and not written over, and the program "
        "runs on the default until it is started again with the file readable",
        path.string(), std::strerror(err));
    if (note) *note = JsonLoadNote{std::string("cannot be read: ") + std::strerror(err), {}, true};
    // A file read again (the network server's session file, at each start of the service) is
    // said once.
    if (said) return;
    logf("State file {}", text);
    note_at_start("State file " + text + ".");
}

// Moves a damaged document out of the way so the next save cannot overwrite it.
void set_aside(const fs::path& path, const std::string& reason, JsonLoadNote* note) {
    const std::string base = path.string() + ".bad-" + local_stamp();
    std::string aside = base;
    std::error_code ec;
    for (int k = 2; fs::exists(aside, ec) && k < 1000; ++k)
        aside = base + "-" + std::to_string(k);
    if (note) *note = JsonLoadNote{reason, {}};
    if (::rename(path.c_str(), aside.c_str()) == 0) {
        if (note) note->aside_as = fs::path(aside).filename().string();
        logf("State file {} is unusable ({}); kept as {} and started from the default.",
             path.string(), reason, fs::path(aside).filename().string());
        note_at_start(fmt::format("State file {} was damaged ({}); it is kept as {} and the "
                                  "program started from the default.",
                                  path.filename().string(), reason,
                                  fs::path(aside).filename().string()));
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
    const std::string key = key_of(path);
    std::lock_guard lk(map_mutex);
    auto& slot = locks[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

[[noreturn]] void throw_errno(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

void write_all(int fd, const std::string& text, const fs::path& named) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, "cannot write " + named.string());
        }
        done += static_cast<size_t>(n);
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of a "\uXXXX" escape at text[i] (i at the backslash), or -1.
int escape_at(std::string_view text, size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    int v = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
        const int d = hex_digit(text[k]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// Python's json.dumps writes a lone surrogate (text that came from a file name or a device with
// broken UTF-16) as "\udXXX", and Python reads it back; it has no UTF-8 form, so the escape is
// read as U+FFFD here instead of making the whole file unusable. The replacement has the same
// length, so parse offsets stay true. Returns how many escapes were replaced.
size_t mend_lone_surrogates(std::string& text) {
    size_t mended = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!in_string) {
            in_string = c == '"';
            continue;
        }
        if (c == '"') {
            in_string = false;
        } else if (c == '\\') {
            const int unit = escape_at(text, i);
            if (unit < 0) {
                ++i;  // another escape: skip the escaped character
                continue;
            }
            const bool high = unit >= 0xD800 && unit <= 0xDBFF;
            const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
            if (high) {
                const int next = escape_at(text, i + 6);
                if (next >= 0xDC00 && next <= 0xDFFF) {
                    i += 11;  // a proper pair
                    continue;
                }
            }
            if (high || low) {
                text.replace(i, 6, "\\ufffd");
                ++mended;
            }
            i += 5;
        }
    }
    return mended;
}

std::atomic<int (*)(int)> folder_flush{nullptr};

int flush_folder(int fd) {
    if (auto f = folder_flush.load()) return f(fd);
    return ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

void set_folder_flush_for_tests(int (*flush)(int folder_fd)) {
    folder_flush.store(flush);
}

void set_state_file_health(StoreHealth* health) {
    health_hook.store(health);
}

void set_state_file_data_folder(const fs::path& data) {
    std::lock_guard lk(data_folder_mu);
    data_folder_root = data.empty() ? fs::path() : fs::absolute(data).lexically_normal();
}

Json jload(const fs::path& path, Json default_value, JsonKind expected) {
    return jload(path, std::move(default_value), expected, nullptr);
}

Json jload(const fs::path& path, Json default_value, JsonKind expected, JsonLoadNote* note,
           std::size_t max_bytes) {
    try {
        if (max_bytes > 0) {
            // Told by its size alone: reading and parsing a file of hundreds of megabytes takes
            // many seconds and gigabytes before it could be refused.
            std::error_code ec;
            const auto size = fs::file_size(path, ec);
            if (!ec && size > max_bytes) {
                set_aside(path,
                          fmt::format("{:.1f} MB, larger than the {:.0f} MB such a file may "
                                      "be; not read",
                                      static_cast<double>(size) / (1 << 20),
                                      static_cast<double>(max_bytes) / (1 << 20)),
                          note);
                return default_value;
            }
        }
        // A save that failed left the document the program holds in memory (a service started
        // again reads it back): that is the one to go on from, not the older file.
        if (const auto kept = kept_document(path)) {
            try {
                Json value = parse_json(*kept);
                if (!((expected == JsonKind::object && !value.is_object()) ||
                      (expected == JsonKind::array && !value.is_array())))
                    return value;
            } catch (const JsonError&) {
                // Not of the state-file form (a text of the caller's own): the file is read.
            }
        }
        const FileRead r = read_file(path);
        const int read_err = errno;
        if (r.missing) return default_value;
        if (!r.error.empty()) {
            keep_unread(path, read_err, note);
            return default_value;
        }
        std::string_view text = r.text;
        if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
        Json value;
        try {
            value = parse_json(text);
        } catch (const JsonError& e) {
            std::string mended(text);
            const size_t n = mend_lone_surrogates(mended);
            bool read = false;
            if (n > 0) {
                try {
                    value = parse_json(mended);
                    read = true;
                    logf("State file {}: {} lone surrogate escape(s) read as U+FFFD.",
                         path.string(), n);
                } catch (const JsonError&) {
                }
            }
            if (!read) {
                set_aside(path, e.what(), note);
                return default_value;
            }
        }
        if ((expected == JsonKind::object && !value.is_object()) ||
            (expected == JsonKind::array && !value.is_array())) {
            set_aside(path, std::string("not ") + kind_name(expected), note);
            return default_value;
        }
        return value;
    } catch (const std::exception& e) {
        // Out of memory or the like: start from the default rather than not start at all.
        logf("State file {} could not be loaded ({}); started from the default.", path.string(),
             e.what());
        if (note) *note = JsonLoadNote{std::string("could not be loaded: ") + e.what(), {}};
        return default_value;
    }
}

namespace {

void save_text_locked(const fs::path& path, const std::string& text, unsigned mode);

fs::path folder_of(const fs::path& path) {
    fs::path folder = path.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

// Whether another file of the same name still fails (the status names files by their name
// alone: a card's "gateway.json" beside the data folder's). Holds failed_mu.
bool name_still_failing(const std::string& store) {
    for (const auto& [key, f] : failed_saves)
        if (f.store == store) return true;
    return false;
}

// The entry of `key` goes: the file holds what the program holds. Its name leaves the status
// unless another file of that name still fails; returns whether the status had it.
bool clear_failed(const std::string& key, const std::string& store) {
    bool still = false;
    {
        std::lock_guard lk(failed_mu);
        failed_saves.erase(key);
        still = name_still_failing(store);
    }
    auto* h = health_hook.load();
    return !still && h && h->writing(store);
}

// After a save of `path` (the caller holds the target's lock): one that worked clears its entry
// and drops any kept document (the file now holds a newer one); one that failed names the file
// in the status, and keeps `text` when the caller holds it (SaveFailure::kept) in place of an
// older one. A failed save whose caller holds the old document (SaveFailure::reported) leaves
// a kept document as it was: the program still holds that one.
void note_save(const fs::path& path, const std::system_error* failed, const std::string& text,
               unsigned mode, SaveFailure on_failure) {
    auto* h = health_hook.load();
    const std::string store = path.filename().string();
    const std::string key = key_of(path);
    if (!failed) {
        clear_failed(key, store);
        return;
    }
    // What was never read is never written over: a refused save keeps nothing.
    const bool keep = on_failure == SaveFailure::kept && !unread_error(path);
    bool holds = false;  // a document waits in memory for the file: the status counts it held
    {
        std::lock_guard lk(failed_mu);
        auto it = failed_saves.find(key);
        if (it == failed_saves.end() && (keep || h) &&
            (failed_saves.size() < (keep ? kMaxFailedSaves : StoreHealth::MAX_STORES)))
            it = failed_saves.emplace(key, FailedSave{path, store, nullptr, mode}).first;
        if (it != failed_saves.end() && keep) {
            it->second.kept = std::make_shared<const std::string>(text);
            it->second.mode = mode;
        }
        holds = it != failed_saves.end() && it->second.kept;
    }
    if (!h) return;
    const int err = failed->code().value();
    h->failing(store, err ? write_error_text(err, folder_of(path)) : failed->what(),
               SystemClock::instance().now(), holds ? 1 : 0);
}

}  // namespace

void save_text(const fs::path& path, const std::string& text, unsigned mode,
               SaveFailure on_failure) {
    std::lock_guard lk(target_lock(path));
    try {
        save_text_locked(path, text, mode);
    } catch (const std::system_error& e) {
        note_save(path, &e, text, mode, on_failure);
        throw;
    }
    note_save(path, nullptr, text, mode, on_failure);
}

namespace {

void save_text_locked(const fs::path& path, const std::string& text, unsigned mode) {
    if (const int err = unread_error(path))
        throw_errno(err, "cannot write " + path.string() +
                             ": it could not be read when Tollamere started and is kept as it "
                             "was");
    const fs::path tmp = path.string() + ".tmp";

    // The messages name the file being saved, not its temporary copy: that is the one the user
    // knows. A temp file left by a kill, or planted as a link, is never written through.
    ::unlink(tmp.c_str());
    const auto open_tmp = [&] {
        return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                      static_cast<mode_t>(mode));
    };
    int fd = open_tmp();
    if (fd < 0 && errno == ENOENT && !path.parent_path().empty() &&
        in_data_folder(path.parent_path())) {
        // The folder went while the program ran (removed, or moved away): it is made again at
        // its path, where this file is read at the next start.
        std::error_code ec;
        if (fs::create_directories(path.parent_path(), ec))
            logf("The folder {} was missing and is made again for {}.",
                 path.parent_path().string(), path.filename().string());
        fd = open_tmp();
        if (fd < 0 && ec) errno = ec.value();
    }
    if (fd < 0) throw_errno(errno, "cannot write " + path.string());
    try {
        // A file that holds keys must not be readable by others even for a moment, whatever
        // the umask; the others keep the umask's say.
        if ((mode & 077) == 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0)
            throw_errno(errno, "cannot write " + path.string());
        write_all(fd, text, path);
        if (::fsync(fd) != 0) throw_errno(errno, "cannot write " + path.string());
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw_errno(err, "cannot write " + path.string());
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw_errno(err, "cannot replace " + path.string());
    }
    // The rename itself must survive a power cut too.
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    // The new document is in place whatever happens here: a folder that cannot be flushed is
    // logged, not reported as a failed save (the caller would tell the user it was not saved).
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        logf("State file {} saved, but its folder could not be opened to flush it: {}",
             path.string(), std::strerror(errno));
        return;
    }
    if (const int err = flush_folder(dfd); err != 0)
        logf("State file {} saved, but its folder could not be flushed: {}", path.string(),
             std::strerror(err));
    ::close(dfd);
}

}  // namespace

namespace {

// What a save of `path` needs of its folder, tried without touching `path`: its temporary file
// created, written as large as the document now is (at least a block, at most 1 MiB), flushed
// and removed. 0 when that works, else the errno value. The caller holds the target's lock, so
// no save of it runs meanwhile.
int probe_save(const fs::path& path) {
    const fs::path tmp = path.string() + ".tmp";
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    const std::string block(std::clamp<std::uintmax_t>(ec ? 0 : size, 4096, 1 << 20), ' ');
    int err = 0;
    try {
        write_all(fd, block, tmp);
        if (::fsync(fd) != 0) err = errno;
    } catch (const std::system_error& e) {
        err = e.code().value();
    }
    if (::close(fd) != 0 && !err) err = errno;
    ::unlink(tmp.c_str());
    return err;
}

}  // namespace

namespace {

// Writes the kept document of `key` (the caller holds the target's lock) and reads it back.
// Returns 0 when the file holds it now (the entry gone), else the errno value (or -1: the file
// read back holds something else).
int write_kept(const std::string& key, const FailedSave& f) {
    try {
        save_text_locked(f.path, *f.kept, f.mode);
    } catch (const std::system_error& e) {
        return e.code().value() ? e.code().value() : EIO;
    }
    const FileRead back = read_file(f.path);
    if (!back.ok() || back.text != *f.kept) return -1;
    clear_failed(key, f.store);
    logf(
        "State file {}: saved again now that its folder can be written; it holds what the "
        "program holds.",
        f.path.string());
    return 0;
}

std::string kept_error_text(int err, const fs::path& path) {
    return err < 0 ? "the file read back after its save does not hold what was written"
                   : write_error_text(err, folder_of(path));
}

// The entry of `key` as it is now, under the target's lock; none when a save cleared it.
std::optional<FailedSave> failed_now(const std::string& key) {
    std::lock_guard lk(failed_mu);
    auto it = failed_saves.find(key);
    if (it == failed_saves.end()) return std::nullopt;
    return it->second;
}

}  // namespace

void recheck_failed_saves(double now, double every_s, bool documents) {
    auto* h = health_hook.load();
    std::vector<std::pair<std::string, fs::path>> todo;
    {
        std::lock_guard lk(failed_mu);
        if (failed_saves.empty()) return;
        auto& pause = documents ? last_document_recheck : last_recheck;
        double last = pause.load();
        if (now - last < every_s && now >= last) return;
        if (!pause.compare_exchange_strong(last, now)) return;  // another thread does it
        for (const auto& [key, f] : failed_saves)
            todo.emplace_back(key, f.path);
    }
    for (const auto& [key, path] : todo) {
        // Refused until the program starts again (never read): nothing to recheck.
        if (unread_error(path)) continue;
        std::unique_lock lk(target_lock(path), std::try_to_lock);
        if (!lk.owns_lock()) continue;  // a save runs now and says for itself how it went
        const auto f = failed_now(key);
        if (!f) continue;  // saved meanwhile
        if (f->kept) {
            if (!documents) continue;  // left to the background loop: no socket waits on it
            // The owner holds a document the file does not: written here, without waiting for
            // the owner's next change. A save after this one replaces it in its turn.
            if (const int err = write_kept(key, *f); err != 0 && h)
                h->failing(f->store, kept_error_text(err, path), now, 1);
            continue;
        }
        if (const int err = probe_save(path)) {
            // Still failing: the reason, and the free space it names, as they are now.
            if (h) h->failing(f->store, write_error_text(err, folder_of(path)), now);
            continue;
        }
        // Nothing is owed to this file (its caller kept the document the file holds): the
        // folder taking a save again is all that was wrong.
        if (clear_failed(key, f->store))
            logf("State file {}: its folder can be written again.", path.string());
    }
}

std::vector<std::string> write_failed_saves() {
    std::vector<std::pair<std::string, fs::path>> todo;
    {
        std::lock_guard lk(failed_mu);
        for (const auto& [key, f] : failed_saves)
            if (f.kept) todo.emplace_back(key, f.path);
    }
    std::vector<std::string> left;
    for (const auto& [key, path] : todo) {
        std::lock_guard lk(target_lock(path));
        const auto f = failed_now(key);
        if (!f || !f->kept) continue;  // saved meanwhile
        if (const int err = write_kept(key, *f); err != 0) {
            logf("State file {} not saved at the stop ({}); it holds its last saved document.",
                 path.string(), kept_error_text(err, path));
            left.push_back(f->store);
        }
    }
    return left;
}

void jsave(const fs::path& path, const Json& data, SaveFailure on_failure) {
    // A value with no JSON form stops before any file.
    save_text(path, dump_state(data), 0666, on_failure);
}

size_t remove_stale_temp_files(const fs::path& folder, fs::file_time_type started) {
    size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return 0;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        // ".settings.ini.XXXXXX" from the settings rewrite, "<file>.tmp" from jsave and the
        // first copy of settings.ini.
        const bool ours = name.starts_with(".settings.ini.") || name.ends_with(".tmp");
        if (!ours || !it->is_regular_file(ec)) continue;
        const auto mtime = it->last_write_time(ec);
        if (ec || mtime >= started) continue;  // a newer one may belong to a running save
        if (fs::remove(it->path(), ec)) {
            ++removed;
            logf("Removed {}, left by an earlier run that ended during a save.", name);
        }
    }
    return removed;
}

}  // namespace tollamere::core
