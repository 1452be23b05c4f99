// History, first job: the file, its schema, the per-thread connections and the sensor ids.
#include <pthread.h>

#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "core/log.h"
#include "history/history.h"
#include "history/history_internal.h"

namespace tollamere::history {
using namespace detail;

namespace {
std::atomic<std::uint64_t> g_next_instance{1};
}  // namespace

std::vector<Slot>& detail::thread_slots() {
    thread_local std::vector<Slot> slots;
    return slots;
}

History::History(std::filesystem::path path, HistoryOptions opt)
    : path_(std::move(path)),
      opt_(opt),
      clock_(opt.clock ? opt.clock : &core::SystemClock::instance()),
      instance_(g_next_instance.fetch_add(1)) {
    try {
        Db& d = connection(true);
        d.exec(SCHEMA);
        // SQLite opens a file it cannot write for reading only (a read-only disk, a file or
        // folder without write access) and says nothing: every reading would then be lost.
        if (sqlite3_db_readonly(d.handle(), "main") == 1)
            throw DbError(SQLITE_READONLY, "it opens only for reading");
        Stmt s(d, "SELECT id, name FROM sensors");
        while (s.step())
            sid_.emplace(std::string(s.text(1)), s.i64(0));
    } catch (...) {
        drop_connection();  // no connection of a failed start stays open on the file
        throw;
    }
    writer_ = std::jthread([this](std::stop_token st) { writer_loop(st); });
}

History::~History() {
    shutdown(2);
    std::erase_if(thread_slots(), [&](const Slot& s) { return s.owner == instance_; });
}

Db& History::db() { return connection(false); }

Db& History::connection(bool create) {
    const std::uint64_t gen = file_gen_.load();
    for (auto& s : thread_slots()) {
        if (s.owner != instance_) continue;
        Db& d = *s.db;
        // A connection is closed under a Db& held up this thread's stack only while none of its
        // statements or transactions is alive there: the holder then simply goes on with the
        // new file. Without this, a reader would go on reading a removed file.
        if (d.handle() && (!d.idle() || (s.file_gen == gen && !d.moved_away()))) return d;
        s.file_gen = gen;
        d.reopen(create);
        if (opt_.on_open) opt_.on_open(d.handle());
        return d;
    }
    auto d = std::make_unique<Db>(path_.string(), opt_.busy_timeout_ms, create);
    if (opt_.on_open) opt_.on_open(d->handle());
    thread_slots().push_back({instance_, gen, std::move(d)});
    return *thread_slots().back().db;
}

std::optional<std::int64_t> History::sensor_id(std::string_view name) const {
    std::lock_guard lk(sid_mu_);
    auto it = sid_.find(std::string(name));
    if (it == sid_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::int64_t> History::id_for(Db& d, std::string_view name, bool create,
                                            Pending* pending) {
    if (auto id = sensor_id(name)) return id;
    if (pending)
        if (auto p = pending->find(name)) return *p;
    if (!create) return std::nullopt;
    {
        Stmt ins(d, "INSERT OR IGNORE INTO sensors(name) VALUES (?)");
        ins.bind(1, name).step();
    }
    Stmt sel(d, "SELECT id FROM sensors WHERE name=?");
    sel.bind(1, name);
    if (!sel.step()) throw DbError(SQLITE_ERROR, "sensor row missing after insert");
    std::int64_t id = sel.i64(0);
    // A name registered inside a transaction is published only after that transaction commits,
    // so a rolled-back batch cannot leave a name pointing at an id that another name later gets.
    if (pending)
        pending->names.emplace_back(std::string(name), id);
    else {
        std::lock_guard lk(sid_mu_);
        sid_.emplace(std::string(name), id);
    }
    return id;
}

namespace {

// SQLite's own word that the file is no database or is damaged: the only reasons to set it aside.
bool damaged(const DbError& e) {
    const int c = e.code() & 0xff;
    return c == SQLITE_NOTADB || c == SQLITE_CORRUPT;
}

// Below this much free space a write that SQLite could not make is taken for a full disk, whatever
// code it came back with (it says "disk I/O error" when the -shm file cannot grow).
constexpr unsigned long long FULL_BELOW_BYTES = 1 << 20;

// What to tell the user when the history cannot be opened for a reason that is not damage.
std::string open_failure_text(const std::filesystem::path& path, const DbError& e) {
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const int c = e.code() & 0xff;
    const auto free = core::free_bytes(folder);
    std::string what = fmt::format("{} could not be opened ({}); it is kept as it is", path.string(),
                                   e.what());
    // The database needs files of its own beside it (its -wal and -shm): without a free inode
    // none can be made, however much space there is.
    if (core::inodes_used_up(folder))
        return what +
               fmt::format(
                   ". No new file can be made on the disk holding {}: it has no "
                   "free inodes left{}. Delete files there (many small ones "
                   "use up inodes) and start Tollamere again",
                   folder.string(),
                   free ? fmt::format(" ({} free)", core::bytes_text(*free)) : std::string());
    if (core::read_only_disk(folder))
        return what + fmt::format(
                          ". The disk holding {} is mounted read-only: make it writable "
                          "and start Tollamere again",
                          folder.string());
    if (c == SQLITE_FULL || (free && *free < FULL_BELOW_BYTES))
        return what + fmt::format(". The disk holding {} is full ({} free): free some space "
                                  "there and start Tollamere again",
                                  folder.string(), free ? core::bytes_text(*free) : "nothing");
    if (e.busy())
        return what + ". Another program holds it: close that program (a backup, a database "
                      "tool) and start Tollamere again";
    if (c == SQLITE_READONLY || c == SQLITE_PERM || c == SQLITE_CANTOPEN || c == SQLITE_AUTH)
        return what + fmt::format(". Check that {} and its files can be written by this user "
                                  "(permissions, a read-only disk) and start Tollamere again",
                                  folder.string());
    return what + fmt::format(". Check the disk holding {} and start Tollamere again",
                              folder.string());
}

}  // namespace

std::unique_ptr<History> open_history(const std::filesystem::path& path, HistoryOptions opt) {
    std::string why;
    try {
        return std::make_unique<History>(path, opt);
    } catch (const DbError& e) {
        // A full disk, a permission or a lock says nothing about the file: setting it aside
        // would hide every reading it holds behind a new, empty one.
        if (!damaged(e)) throw DbError(e.code(), open_failure_text(path, e));
        why = e.what();
    }
    const core::Clock& clock = opt.clock ? *opt.clock : core::SystemClock::instance();
    const std::time_t t = static_cast<std::time_t>(std::floor(clock.now()));
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    const std::string aside = path.filename().string() + ".bad-" + stamp;
    std::filesystem::rename(path, path.parent_path() / aside);
    for (const char* ext : {"-wal", "-shm"}) {
        std::error_code ec;
        const std::filesystem::path side = path.string() + ext;
        if (std::filesystem::exists(side, ec))
            std::filesystem::rename(side, path.parent_path() / (aside + ext), ec);
    }
    auto h = std::make_unique<History>(path, opt);
    h->start_note_ =
        fmt::format("{} could not be opened ({}); set aside as {} and a new one started",
                    path.filename().string(), why, aside);
    core::logf("history: {}", h->start_note_);
    return h;
}

}  // namespace tollamere::history
