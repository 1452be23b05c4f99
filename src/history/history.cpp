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
        Db& d = db();
        d.exec(SCHEMA);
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

Db& History::db() {
    for (auto& s : thread_slots())
        if (s.owner == instance_) return *s.db;
    auto d = std::make_unique<Db>(path_.string(), opt_.busy_timeout_ms);
    if (opt_.on_open) opt_.on_open(d->handle());
    thread_slots().push_back({instance_, std::move(d)});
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

std::unique_ptr<History> open_history(const std::filesystem::path& path, HistoryOptions opt) {
    std::string why;
    try {
        return std::make_unique<History>(path, opt);
    } catch (const DbError& e) {
        if (e.busy()) throw;  // another program holds it: nothing is wrong with the file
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
