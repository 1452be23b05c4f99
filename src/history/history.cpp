#include "history/history.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <tuple>

#include "core/csv.h"
#include "core/log.h"
#include "core/number_text.h"
#include "core/time_text.h"
#include "history/log_rows.h"

namespace tollamere::history {
namespace {

constexpr std::size_t BATCH_MAX = 5000;  // a batch closes once it holds more than this
constexpr auto BATCH_WINDOW = std::chrono::milliseconds(1000);
constexpr std::int64_t PRUNE_CHUNK = 2000;

const char* const SCHEMA =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS sensors(id INTEGER PRIMARY KEY, name TEXT UNIQUE);"
    "CREATE TABLE IF NOT EXISTS rep(sid INTEGER, ts INTEGER, v TEXT,"
    " PRIMARY KEY(sid, ts)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS hourly(sid INTEGER, hour INTEGER, key TEXT, n INTEGER, s REAL,"
    " mn REAL, mx REAL, PRIMARY KEY(sid, hour, key)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v TEXT);"
    "CREATE TABLE IF NOT EXISTS alerts(id INTEGER PRIMARY KEY AUTOINCREMENT, sensor TEXT,"
    " cond TEXT, sev TEXT, title TEXT, detail TEXT, val REAL, start REAL, active REAL,"
    " end_ts REAL, ack REAL, ack_by TEXT, ack_note TEXT, sent TEXT);"
    "CREATE INDEX IF NOT EXISTS ix_a ON alerts(start);";

const std::string INS_REP = "INSERT OR IGNORE INTO rep VALUES (?,?,?)";
const std::string UPSERT_HOURLY =
    "INSERT INTO hourly VALUES (?,?,?,?,?,?,?) ON CONFLICT(sid, hour, key) DO UPDATE SET"
    " n=n+excluded.n, s=s+excluded.s, mn=MIN(mn, excluded.mn), mx=MAX(mx, excluded.mx)";

bool skipped_key(std::string_view k) {
    return k == "flags" || k == "flags_raw" || k == "metal" || k == "metal_code" || k == "dual" ||
           k == "isa_metal";
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// A window end in whole seconds, cut toward zero; NaN counts as 0 and huge values are clamped so
// that no conversion overflows.
std::int64_t cut(double t) {
    if (std::isnan(t)) return 0;
    constexpr double lim = 9.0e18;
    return static_cast<std::int64_t>(std::trunc(std::clamp(t, -lim, lim)));
}

std::int64_t floor_hour(double t) {
    if (std::isnan(t)) return 0;
    constexpr double lim = 9.0e18;
    return static_cast<std::int64_t>(std::floor(std::clamp(t, -lim, lim) / 3600.0));
}

void put(Values& m, std::string_view key, double v) {
    for (auto& [k, x] : m)
        if (k == key) {
            x = v;
            return;
        }
    m.emplace_back(std::string(key), v);
}

// Each thread's connections, one per History object that the thread has used.
struct Slot {
    std::uint64_t owner;
    std::unique_ptr<Db> db;
};
thread_local std::vector<Slot> t_slots;
std::atomic<std::uint64_t> g_next_instance{1};

core::Json opt_json(const std::optional<std::int64_t>& v) {
    return v ? core::Json(*v) : core::Json(nullptr);
}

std::int64_t size_or_zero(const std::filesystem::path& p) {
    std::error_code ec;
    auto n = std::filesystem::file_size(p, ec);
    return ec ? 0 : static_cast<std::int64_t>(n);
}

}  // namespace

struct History::Pending {
    std::vector<std::pair<std::string, std::int64_t>> names;
    const std::int64_t* find(std::string_view n) const {
        for (const auto& [k, id] : names)
            if (k == n) return &id;
        return nullptr;
    }
};

// ---------------------------------------------------------------- results as JSON

core::Json HistorySeries::pts_json() const {
    core::Json out = core::Json::object();
    for (const auto& [key, list] : pts) {
        core::Json arr = core::Json::array();
        for (const auto& p : list)
            arr.push_back(core::Json::array({p.t, p.avg, p.min, p.max}));
        out[key] = std::move(arr);
    }
    return out;
}

core::Json HistorySpan::to_json() const {
    core::Json j = core::Json::object();
    j["first"] = opt_json(first);
    j["last"] = opt_json(last);
    j["reports"] = reports;
    j["bytes"] = bytes;
    return j;
}

core::Json HistoryStats::key_json(const KeyStats& s) const {
    core::Json j = core::Json::object();
    core::Json avg = s.avg ? core::Json(*s.avg) : core::Json(nullptr);
    j["n"] = s.n;
    if (hourly) {
        j["avg"] = avg;
        j["min"] = s.min;
        j["max"] = s.max;
        j["min_t"] = opt_json(s.min_t);
        j["max_t"] = opt_json(s.max_t);
    } else {
        j["min"] = s.min;
        j["min_t"] = opt_json(s.min_t);
        j["max"] = s.max;
        j["max_t"] = opt_json(s.max_t);
        j["avg"] = avg;
    }
    return j;
}

core::Json HistoryStats::to_json() const {
    core::Json j = core::Json::object();
    for (const auto& [k, s] : keys)
        j[k] = key_json(s);
    return j;
}

// ---------------------------------------------------------------- construction, connections

History::History(std::filesystem::path path, HistoryOptions opt)
    : path_(std::move(path)),
      opt_(opt),
      clock_(opt.clock ? opt.clock : &core::SystemClock::instance()),
      instance_(g_next_instance.fetch_add(1)) {
    Db& d = db();
    d.exec(SCHEMA);
    {
        Stmt s(d, "SELECT id, name FROM sensors");
        while (s.step())
            sid_.emplace(std::string(s.text(1)), s.i64(0));
    }
    writer_ = std::jthread([this](std::stop_token st) { writer_loop(st); });
}

History::~History() {
    shutdown(2);
    std::erase_if(t_slots, [&](const Slot& s) { return s.owner == instance_; });
}

Db& History::db() {
    for (auto& s : t_slots)
        if (s.owner == instance_) return *s.db;
    auto d = std::make_unique<Db>(path_.string(), opt_.busy_timeout_ms);
    t_slots.push_back({instance_, std::move(d)});
    return *t_slots.back().db;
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

// ---------------------------------------------------------------- the write path

void History::add(std::string_view sensor, double ts, const registry::ReadingValues* vals,
                  std::optional<double> rssi, std::optional<double> snr) {
    if (!std::isfinite(ts)) {
        core::logf("history: reading of {} has no valid time; not stored", sensor);
        return;
    }
    HistoryReport r;
    r.sensor = std::string(sensor);
    if (vals) {
        r.values.reserve(vals->size() + 2);
        for (std::size_t i = 0; i < vals->size(); ++i) {
            std::string_view k = vals->key(i);
            if (skipped_key(k)) continue;
            registry::Value v = vals->value(i);
            if (!v.is_number()) continue;  // null, text (never parsed)
            double d = *v.number();
            if (!std::isfinite(d)) continue;
            put(r.values, k, core::round_half_even(d, 4));
        }
    }
    if (rssi && std::isfinite(*rssi)) put(r.values, "rssi", *rssi);
    if (snr && std::isfinite(*snr)) put(r.values, "snr", *snr);
    // The daily log writes the local time of the microsecond-rounded time with its fraction cut;
    // the same whole second here keeps both roads on one primary key.
    double us = std::nearbyint(std::clamp(ts, -9.0e12, 9.0e12) * 1e6);
    r.ts = static_cast<std::int64_t>(std::floor(us / 1e6));
    add_report(std::move(r));
}

void History::add_report(HistoryReport r) {
    {
        std::lock_guard lk(q_mu_);
        q_.push_back(std::move(r));
        ++enqueued_;
    }
    q_cv_.notify_one();
}

std::size_t History::queued() const {
    std::lock_guard lk(q_mu_);
    return q_.size();
}

bool History::flush(double timeout_s) {
    std::unique_lock lk(q_mu_);
    const std::uint64_t target = enqueued_;
    if (written_ >= target) return true;
    ++flush_waiters_;
    q_cv_.notify_all();
    auto dur = std::chrono::duration<double>(std::max(0.0, timeout_s));
    bool ok = idle_cv_.wait_for(lk, dur, [&] { return written_ >= target || stopped_; });
    --flush_waiters_;
    return ok && written_ >= target;
}

void History::shutdown(double timeout_s) {
    {
        std::lock_guard lk(q_mu_);
        if (stopped_) return;
    }
    if (!flush(timeout_s)) {
        std::size_t left = queued();
        core::logf("history: stopping with {} readings not yet written", left);
    }
    {
        std::lock_guard lk(q_mu_);
        stopped_ = true;
    }
    writer_.request_stop();
    q_cv_.notify_all();
    idle_cv_.notify_all();
    if (writer_.joinable()) writer_.join();
}

std::int64_t History::write(const std::vector<HistoryReport>& batch) {
    return write_locked(db(), batch);
}

std::int64_t History::write_locked(Db& d, const std::vector<HistoryReport>& batch) {
    if (batch.empty()) return 0;
    Pending pending;
    std::int64_t stored = 0;
    std::int64_t lo = std::numeric_limits<std::int64_t>::max();
    std::int64_t hi = std::numeric_limits<std::int64_t>::min();
    // The batch's hourly contributions, summed per (sensor, hour, key) before one upsert each.
    struct Agg {
        std::int64_t n;
        double s, mn, mx;
    };
    std::map<std::tuple<std::int64_t, std::int64_t, std::string>, Agg> agg;
    std::string text;

    Txn txn(d, true);
    for (const auto& r : batch) {
        std::int64_t id = *id_for(d, r.sensor, true, &pending);
        text.clear();
        append_report_text(text, r.values);
        {
            Stmt ins(d, INS_REP);
            ins.bind(1, id).bind(2, r.ts).bind(3, std::string_view(text)).step();
        }
        if (d.changes() == 0) continue;  // this sensor already has a report at this second
        ++stored;
        lo = std::min(lo, r.ts);
        hi = std::max(hi, r.ts);
        const std::int64_t hour = floor_div(r.ts, 3600);
        for (const auto& [k, v] : r.values) {
            if (!std::isfinite(v)) continue;
            auto [it, fresh] = agg.try_emplace({id, hour, k}, Agg{1, v, v, v});
            if (!fresh) {
                Agg& a = it->second;
                ++a.n;
                a.s += v;
                a.mn = std::min(a.mn, v);
                a.mx = std::max(a.mx, v);
            }
        }
    }
    for (const auto& [key, a] : agg) {
        Stmt up(d, UPSERT_HOURLY);
        up.bind(1, std::get<0>(key)).bind(2, std::get<1>(key));
        up.bind(3, std::string_view(std::get<2>(key)));
        up.bind(4, a.n).bind(5, a.s).bind(6, a.mn).bind(7, a.mx).step();
    }
    {
        std::lock_guard lk(span_mu_);
        txn.commit();
        if (span_valid_ && stored > 0) {
            span_.reports += stored;
            span_.first = span_.first ? std::min(*span_.first, lo) : lo;
            span_.last = span_.last ? std::max(*span_.last, hi) : hi;
        }
    }
    if (!pending.names.empty()) {
        std::lock_guard lk(sid_mu_);
        for (auto& [n, id] : pending.names)
            sid_.emplace(std::move(n), id);
    }
    return stored;
}

// Writes a batch. On a lock time-out the batch stays in `batch` for the next attempt; on any
// other error each report is tried on its own and only those that still fail are dropped.
void History::write_with_retry(Db& d, std::vector<HistoryReport>& batch) {
    try {
        write_locked(d, batch);
        batch.clear();
        return;
    } catch (const DbError& e) {
        if (e.busy()) {
            core::logf("history write: {} ({} readings kept for the next attempt)", e.what(),
                       batch.size());
            return;
        }
        core::logf("history write: {}; writing the batch report by report", e.what());
    } catch (const std::exception& e) {
        core::logf("history write: {}; writing the batch report by report", e.what());
    }
    std::vector<HistoryReport> kept;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        std::vector<HistoryReport> one{batch[i]};
        try {
            write_locked(d, one);
        } catch (const DbError& e) {
            if (e.busy()) {
                core::logf("history write: {} ({} readings kept for the next attempt)", e.what(),
                           batch.size() - i);
                kept.assign(std::make_move_iterator(batch.begin() + static_cast<long>(i)),
                            std::make_move_iterator(batch.end()));
                break;
            }
            core::logf("history write: dropped the report of {} at {}: {}", batch[i].sensor,
                       batch[i].ts, e.what());
        } catch (const std::exception& e) {
            core::logf("history write: dropped the report of {} at {}: {}", batch[i].sensor,
                       batch[i].ts, e.what());
        }
    }
    batch = std::move(kept);
}

void History::writer_loop(std::stop_token st) {
    pthread_setname_np(pthread_self(), "history-writer");
    Db* d = nullptr;
    std::vector<HistoryReport> batch;
    while (!st.stop_requested()) {
        if (!d) {
            try {
                d = &db();
            } catch (const std::exception& e) {
                // The constructor has just opened this file, so this is transient (no handles,
                // the folder briefly unavailable); try again rather than lose the queue.
                core::logf("history write: cannot open the database: {}", e.what());
                std::unique_lock lk(q_mu_);
                q_cv_.wait_for(lk, st, std::chrono::seconds(5), [] { return false; });
                continue;
            }
        }
        {
            std::unique_lock lk(q_mu_);
            if (batch.empty() && !q_cv_.wait(lk, st, [&] { return !q_.empty(); })) break;
            const auto deadline = std::chrono::steady_clock::now() + BATCH_WINDOW;
            while (batch.size() <= BATCH_MAX) {
                if (!q_.empty()) {
                    std::size_t take = std::min(q_.size(), BATCH_MAX + 1 - batch.size());
                    for (std::size_t i = 0; i < take; ++i) {
                        batch.push_back(std::move(q_.front()));
                        q_.pop_front();
                    }
                    continue;
                }
                // A flush waiting, or a stop, closes the batch at once instead of after the window.
                if (flush_waiters_ > 0 || st.stop_requested()) break;
                if (!q_cv_.wait_until(lk, st, deadline,
                                      [&] { return !q_.empty() || flush_waiters_ > 0; }))
                    break;
            }
        }
        const std::size_t before = batch.size();
        write_with_retry(*d, batch);
        {
            std::lock_guard lk(q_mu_);
            written_ += before - batch.size();
        }
        idle_cv_.notify_all();
    }
}

// ---------------------------------------------------------------- import and pruning

History::ImportResult History::import_csv(const std::filesystem::path& folder,
                                          const std::vector<std::string>& log_cols) {
    ImportResult res;
    Db& d = db();
    std::set<std::string> done;
    {
        Stmt s(d, "SELECT k FROM meta WHERE k LIKE 'csv:%'");
        while (s.step())
            done.emplace(s.text(0));
    }
    const std::string today_name = "tollamere_" + core::local_date_text(now()) + ".csv";

    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() >= 14 && name.starts_with("tollamere_") && name.ends_with(".csv"))
            files.push_back(it->path());
    }
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.string() < b.string(); });

    for (const auto& path : files) {
        const std::string name = path.filename().string();
        const std::string mark = "csv:" + name;
        if (done.count(mark)) continue;
        std::vector<HistoryReport> batch;
        try {
            int c_ts = -1, c_sensor = -1, c_rssi = -1, c_snr = -1;
            std::vector<std::pair<int, const std::string*>> value_cols;
            auto on_header = [&](const core::CsvRow& row) {
                for (int i = 0; i < static_cast<int>(row.size()); ++i) {
                    if (row[i] == "timestamp") c_ts = i;
                    if (row[i] == "sensor") c_sensor = i;
                    if (row[i] == "rssi_dBm") c_rssi = i;
                    if (row[i] == "snr_dB") c_snr = i;
                }
                for (const auto& col : log_cols) {
                    auto it = std::find(row.begin(), row.end(), col);
                    if (it != row.end())
                        value_cols.emplace_back(static_cast<int>(it - row.begin()), &col);
                }
            };
            auto on_row = [&](const core::CsvRow& row) {
                auto cell = [&](int c) -> const std::string* {
                    return c >= 0 && static_cast<std::size_t>(c) < row.size() ? &row[c] : nullptr;
                };
                auto number = [&](int c) -> std::optional<double> {
                    const std::string* s = cell(c);
                    return s ? log_number(*s) : std::nullopt;
                };
                const std::string* ts_cell = cell(c_ts);
                if (!ts_cell || ts_cell->empty()) return;
                auto t = core::parse_local_time(*ts_cell);
                if (!t) return;
                // A row cut short has no sensor; it cannot be stored under any name.
                const std::string* sensor = cell(c_sensor);
                if (!sensor || sensor->empty()) return;
                HistoryReport r;
                r.sensor = *sensor;
                r.ts = static_cast<std::int64_t>(std::floor(*t));
                for (const auto& [c, col] : value_cols)
                    if (auto v = number(c)) r.values.emplace_back(*col, *v);
                if (auto v = number(c_rssi)) put(r.values, "rssi", *v);
                if (auto v = number(c_snr)) put(r.values, "snr", *v);
                batch.push_back(std::move(r));
            };
            const std::string why = read_log_rows(path, on_header, on_row);
            if (!why.empty()) throw std::runtime_error(why);
        } catch (const std::exception& e) {
            core::logf("history import {} {}", path.string(), e.what());
            ++res.failed;
            continue;
        }
        try {
            res.inserted += write_locked(d, batch);
            res.rows += static_cast<std::int64_t>(batch.size());
            ++res.files;
            if (name != today_name) {
                Txn txn(d, true);
                Stmt s(d, "INSERT OR REPLACE INTO meta VALUES (?,?)");
                s.bind(1, std::string_view(mark)).bind(2, std::string_view(core::py_repr(now())));
                s.step();
                txn.commit();
            }
        } catch (const std::exception& e) {
            core::logf("history import {} {}", path.string(), e.what());
            ++res.failed;
        }
    }
    if (res.inserted > 0)
        core::logf("history: imported {} readings from the CSV logs", res.inserted);
    return res;
}

std::int64_t History::prune(double keep_days) {
    // 0, a negative or a non-finite setting would put the cut-off at or after now and delete the
    // whole history; all of them mean "keep everything".
    if (!(keep_days > 0) || !std::isfinite(keep_days)) return 0;
    const double c = now() - keep_days * 86400.0;
    if (!std::isfinite(c)) return 0;
    const std::int64_t cutoff = cut(c);
    const std::int64_t hour_cut = floor_div(cutoff, 3600);
    Db& d = db();
    std::vector<std::int64_t> ids;
    {
        Stmt s(d, "SELECT id FROM sensors ORDER BY id");
        while (s.step())
            ids.push_back(s.i64(0));
    }
    std::int64_t deleted = 0, deleted_hours = 0;
    // Short transactions, one chunk of one sensor each, so the writer never waits long.
    auto chunked = [&](const std::string& probe, const std::string& del, std::int64_t id,
                       std::int64_t limit, std::int64_t& total) {
        for (;;) {
            Txn txn(d, true);
            std::int64_t bound = limit;
            bool more = false;
            {
                Stmt s(d, probe);
                s.bind(1, id).bind(2, limit).bind(3, PRUNE_CHUNK);
                if (s.step()) {
                    bound = s.i64(0);
                    more = true;
                }
            }
            std::int64_t n = 0;
            {
                Stmt s(d, del);
                s.bind(1, id).bind(2, bound).step();
                n = d.changes();
            }
            {
                std::lock_guard lk(span_mu_);
                txn.commit();
                if (n > 0 && &total == &deleted) span_valid_ = false;
            }
            total += n;
            if (!more) break;
        }
    };
    for (std::int64_t id : ids) {
        chunked("SELECT ts FROM rep WHERE sid=? AND ts<? ORDER BY ts LIMIT 1 OFFSET ?",
                "DELETE FROM rep WHERE sid=? AND ts<?", id, cutoff, deleted);
        chunked("SELECT hour FROM hourly WHERE sid=? AND hour<? ORDER BY hour LIMIT 1 OFFSET ?",
                "DELETE FROM hourly WHERE sid=? AND hour<?", id, hour_cut, deleted_hours);
    }
    if (deleted > 0 || deleted_hours > 0)
        core::logf("history: pruned {} reports and {} hourly rows before {}", deleted,
                   deleted_hours, core::local_time_text(static_cast<double>(cutoff)));
    return deleted;
}

double keep_days_from(const core::Json& reports) {
    if (!reports.is_object()) return 0;
    auto it = reports.find("keep_days");
    if (it == reports.end()) return 0;
    const core::Json& v = *it;
    double d = 0;
    if (v.is_number()) {
        d = v.get<double>();
    } else if (v.is_string()) {
        auto p = core::parse_number(v.get<std::string>());
        if (!p) return 0;
        d = *p;
    } else {
        return 0;  // false, null, lists and maps
    }
    return std::isfinite(d) && d > 0 ? d : 0;
}

// ---------------------------------------------------------------- queries

std::vector<std::pair<std::int64_t, Values>> History::raw(std::string_view sensor, double t0,
                                                          double t1) {
    std::vector<std::pair<std::int64_t, Values>> out;
    auto id = sensor_id(sensor);
    if (!id) return out;
    Stmt s(db(), "SELECT ts, v FROM rep WHERE sid=? AND ts>=? AND ts<=? ORDER BY ts");
    s.bind(1, *id).bind(2, cut(t0)).bind(3, cut(t1));
    while (s.step())
        out.emplace_back(s.i64(0), parse_report_text(s.text(1)));
    return out;
}

std::int64_t History::count(std::string_view sensor, double t0, double t1) {
    auto id = sensor_id(sensor);
    if (!id) return 0;
    Stmt s(db(), "SELECT COUNT(*) FROM rep WHERE sid=? AND ts>=? AND ts<=?");
    s.bind(1, *id).bind(2, cut(t0)).bind(3, cut(t1));
    return s.step() ? s.i64(0) : 0;
}

std::vector<std::int64_t> History::report_times(std::string_view sensor, double t0, double t1) {
    std::vector<std::int64_t> out;
    auto id = sensor_id(sensor);
    if (!id) return out;
    Stmt s(db(), "SELECT ts FROM rep WHERE sid=? AND ts>=? AND ts<=? ORDER BY ts");
    s.bind(1, *id).bind(2, cut(t0)).bind(3, cut(t1));
    while (s.step())
        out.push_back(s.i64(0));
    return out;
}

void History::rows(const std::vector<std::string>& sensors, double t0, double t1,
                   const std::function<bool(const std::string&, std::int64_t, const Values&)>& fn) {
    for (const auto& name : sensors)
        for (const auto& [ts, vals] : raw(name, t0, t1))
            if (!fn(name, ts, vals)) return;
}

std::optional<std::int64_t> History::first_heard(std::string_view name) noexcept {
    try {
        auto id = sensor_id(name);
        if (!id) return std::nullopt;
        Stmt s(db(), "SELECT MIN(ts) FROM rep WHERE sid=?");
        s.bind(1, *id);
        if (!s.step()) return std::nullopt;
        return s.opt_i64(0);
    } catch (...) {
        return std::nullopt;
    }
}

void History::span_compute(Db& d) {
    HistorySpan sp;
    Txn txn(d, false);  // one snapshot for the count and the ends
    {
        Stmt s(d, "SELECT COUNT(*) FROM rep");
        if (s.step()) sp.reports = s.i64(0);
    }
    std::vector<std::int64_t> ids;
    {
        Stmt s(d, "SELECT id FROM sensors");
        while (s.step())
            ids.push_back(s.i64(0));
    }
    // Per sensor the ends are two seeks on the primary key; MIN(ts) over the table would scan it.
    for (std::int64_t id : ids) {
        Stmt lo(d, "SELECT ts FROM rep WHERE sid=? ORDER BY ts LIMIT 1");
        lo.bind(1, id);
        if (lo.step()) sp.first = sp.first ? std::min(*sp.first, lo.i64(0)) : lo.i64(0);
        Stmt hi(d, "SELECT ts FROM rep WHERE sid=? ORDER BY ts DESC LIMIT 1");
        hi.bind(1, id);
        if (hi.step()) sp.last = sp.last ? std::max(*sp.last, hi.i64(0)) : hi.i64(0);
    }
    txn.commit();
    span_ = sp;
    span_valid_ = true;
}

HistorySpan History::span() {
    HistorySpan sp;
    {
        std::lock_guard lk(span_mu_);
        if (!span_valid_) span_compute(db());
        sp = span_;
    }
    sp.bytes = size_or_zero(path_) + size_or_zero(path_.string() + "-wal");
    return sp;
}

HistoryStats History::stats(std::string_view sensor, double t0, double t1) {
    HistoryStats out;
    if (t1 - t0 > 3888000) {
        out.hourly = true;
        auto id = sensor_id(sensor);
        if (!id) return out;
        Db& d = db();
        const std::int64_t h0 = floor_hour(t0), h1 = floor_hour(t1);
        {
            Stmt s(d,
                   "SELECT key, SUM(n), SUM(s), MIN(mn), MAX(mx) FROM hourly WHERE sid=? AND "
                   "hour>=? AND hour<=? GROUP BY key");
            s.bind(1, *id).bind(2, h0).bind(3, h1);
            while (s.step()) {
                KeyStats k;
                k.n = s.i64(1);
                if (k.n != 0 && !s.null(1)) k.avg = s.dbl(2) / static_cast<double>(k.n);
                k.min = s.dbl(3);
                k.max = s.dbl(4);
                out.keys.emplace_back(std::string(s.text(0)), k);
            }
        }
        for (auto& [key, k] : out.keys) {
            Stmt lo(d,
                    "SELECT hour FROM hourly WHERE sid=? AND key=? AND hour>=? AND hour<=? AND "
                    "mn=? ORDER BY hour LIMIT 1");
            lo.bind(1, *id).bind(2, std::string_view(key)).bind(3, h0).bind(4, h1).bind(5, k.min);
            if (lo.step()) k.min_t = lo.i64(0) * 3600;
            Stmt hi(d,
                    "SELECT hour FROM hourly WHERE sid=? AND key=? AND hour>=? AND hour<=? AND "
                    "mx=? ORDER BY hour LIMIT 1");
            hi.bind(1, *id).bind(2, std::string_view(key)).bind(3, h0).bind(4, h1).bind(5, k.max);
            if (hi.step()) k.max_t = hi.i64(0) * 3600;
        }
        return out;
    }
    std::vector<double> sums;
    std::unordered_map<std::string, std::size_t> index;
    auto id = sensor_id(sensor);
    if (!id) return out;
    Stmt q(db(), "SELECT ts, v FROM rep WHERE sid=? AND ts>=? AND ts<=? ORDER BY ts");
    q.bind(1, *id).bind(2, cut(t0)).bind(3, cut(t1));
    Values vals;
    while (q.step()) {
        const std::int64_t ts = q.i64(0);
        parse_report_text_into(q.text(1), vals);
        for (const auto& [key, x] : vals) {
            auto [it, fresh] = index.try_emplace(key, out.keys.size());
            if (fresh) {
                out.keys.emplace_back(key, KeyStats{1, std::nullopt, x, x, ts, ts});
                sums.push_back(x);
                continue;
            }
            KeyStats& k = out.keys[it->second].second;
            ++k.n;
            sums[it->second] += x;
            if (x < k.min) {
                k.min = x;
                k.min_t = ts;
            }
            if (x > k.max) {
                k.max = x;
                k.max_t = ts;
            }
        }
    }
    for (std::size_t i = 0; i < out.keys.size(); ++i)
        out.keys[i].second.avg = sums[i] / static_cast<double>(out.keys[i].second.n);
    return out;
}

HistorySeries History::series(std::string_view sensor, double t0, double t1,
                              const std::vector<std::string>* keys, int max_pts) {
    HistorySeries out;
    if (max_pts < 1) max_pts = 1;
    const bool filter = keys && !keys->empty();
    auto wanted = [&](std::string_view k) {
        return !filter || std::find(keys->begin(), keys->end(), k) != keys->end();
    };
    const double len = t1 - t0;
    if (len > 1036800) {
        auto id = sensor_id(sensor);
        if (!id) return out;
        const double need = len / max_pts;
        std::int64_t step = 604800;
        for (int h : {1, 2, 3, 4, 6, 8, 12, 24, 48, 72, 168})
            if (h * 3600.0 >= need) {
                step = h * 3600;
                break;
            }
        if (len > 5184000) step = std::max<std::int64_t>(step, 86400);
        const std::int64_t bh = step / 3600;
        std::int64_t h0 = floor_hour(t0);
        const std::int64_t h1 = floor_hour(t1);
        if (step >= 86400) h0 = floor_hour(core::local_midnight(t0));
        // The hour rows of the range come in key order per hour; they are folded into buckets
        // here, in one pass, instead of letting the database sort them into groups.
        std::string sql =
            "SELECT hour, key, n, s, mn, mx FROM hourly WHERE sid=? AND hour>=? AND hour<=?";
        if (filter) {
            sql += " AND key IN (";
            for (std::size_t i = 0; i < keys->size(); ++i)
                sql += i ? ",?" : "?";
            sql += ")";
        }
        struct Acc {
            std::int64_t n = 0;
            double s = 0, mn = 0, mx = 0;
        };
        std::map<std::string, std::map<std::int64_t, Acc>, std::less<>> acc;
        Stmt s(db(), sql);
        s.bind(1, *id).bind(2, h0).bind(3, h1);
        if (filter)
            for (std::size_t i = 0; i < keys->size(); ++i)
                s.bind(4 + static_cast<int>(i), std::string_view((*keys)[i]));
        std::string_view last_key;
        std::map<std::int64_t, Acc>* cur = nullptr;
        std::string key_buf;
        while (s.step()) {
            std::string_view key = s.text(1);
            if (!cur || key != last_key) {
                auto it = acc.find(key);
                if (it == acc.end())
                    it = acc.emplace(std::string(key), std::map<std::int64_t, Acc>{}).first;
                cur = &it->second;
                key_buf = key;
                last_key = key_buf;
            }
            const std::int64_t b = (s.i64(0) - h0) / bh;
            const double mn = s.dbl(4), mx = s.dbl(5);
            auto [it, fresh] = cur->try_emplace(b, Acc{0, 0.0, mn, mx});
            Acc& a = it->second;
            a.n += s.i64(2);
            a.s += s.dbl(3);
            a.mn = std::min(a.mn, mn);
            a.mx = std::max(a.mx, mx);
        }
        for (const auto& [key, buckets] : acc) {
            auto& list = out.pts.emplace_back(key, std::vector<SeriesPoint>{}).second;
            for (const auto& [b, a] : buckets)
                list.push_back({(h0 + b * bh) * 3600 + step / 2,
                                a.n ? a.s / static_cast<double>(a.n) : 0.0, a.mn, a.mx});
        }
        if (step < 86400)
            out.res = std::to_string(step / 3600) + " h";
        else
            out.res = std::to_string(step / 86400) + (step >= 172800 ? " days" : " day");
        return out;
    }
    auto reports = raw(sensor, t0, t1);
    if (reports.size() <= static_cast<std::size_t>(max_pts)) {
        std::unordered_map<std::string, std::size_t> index;
        for (const auto& [ts, vals] : reports)
            for (const auto& [k, v] : vals) {
                if (!wanted(k)) continue;
                auto [it, fresh] = index.try_emplace(k, out.pts.size());
                if (fresh) out.pts.emplace_back(k, std::vector<SeriesPoint>{});
                out.pts[it->second].second.push_back({ts, v, v, v});
            }
        return out;
    }
    const double step = std::max(60.0, len / max_pts);
    struct Acc {
        std::int64_t n = 0;
        double s = 0, mn = 0, mx = 0;
    };
    std::map<std::pair<std::string, std::int64_t>, Acc> acc;
    for (const auto& [ts, vals] : reports) {
        const auto b = static_cast<std::int64_t>(std::floor((static_cast<double>(ts) - t0) / step));
        for (const auto& [k, v] : vals) {
            if (!wanted(k)) continue;
            auto [it, fresh] = acc.try_emplace({k, b}, Acc{0, 0.0, v, v});
            Acc& a = it->second;
            ++a.n;
            a.s += v;
            a.mn = std::min(a.mn, v);
            a.mx = std::max(a.mx, v);
        }
    }
    for (const auto& [kb, a] : acc) {
        if (out.pts.empty() || out.pts.back().first != kb.first)
            out.pts.emplace_back(kb.first, std::vector<SeriesPoint>{});
        const double t = t0 + static_cast<double>(kb.second) * step + step / 2;
        out.pts.back().second.push_back({cut(t), a.s / static_cast<double>(a.n), a.mn, a.mx});
    }
    out.res = fmt::format("{} min", static_cast<std::int64_t>(std::nearbyint(step / 60)));
    return out;
}

}  // namespace tollamere::history
