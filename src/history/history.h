// History: the SQLite history of every report (table `rep`), its hourly aggregates (`hourly`), the
// alert log table (`alerts`, written by the alert engine) and the import marks (`meta`). Readings
// reach it through add(), which queues them for the "history-writer" thread; the daily CSV logs
// reach it through import_csv(). The trends, the reports, the dashboard and the demo read it
// through series(), stats(), report_times(), span() and friends.
//
// Every thread works on a connection of its own (db()); the file runs in WAL mode so readers read
// while the writer writes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/json_text.h"
#include "core/store_health.h"
#include "history/report_text.h"
#include "history/sqlite_db.h"
#include "registry/reading_values.h"

namespace tollamere::history {

// One report on its way into the history.
struct HistoryReport {
    std::string sensor;
    std::int64_t ts = 0;  // whole Unix seconds
    Values values;
    // It arrived after this PC's clock was set back, perhaps on a second that a report stamped
    // while the clock ran ahead holds: it takes that second (the later arrival wins it).
    bool takes_second = false;
};

// One point of a series: the bucket's (or the reading's) time, mean, lowest and highest value.
struct SeriesPoint {
    std::int64_t t;
    double avg, min, max;
};

// The points per value key of one sensor and window, and the spacing label ("raw", "19 min",
// "1 h", "1 day", "7 days").
struct HistorySeries {
    std::vector<std::pair<std::string, std::vector<SeriesPoint>>> pts;
    std::string res = "raw";
    core::Json pts_json() const;  // {key: [[t, avg, min, max], ...]}
};

// The whole history: first and last report time, report count and size on disk.
struct HistorySpan {
    std::optional<std::int64_t> first, last;
    std::int64_t reports = 0;
    std::int64_t bytes = 0;
    core::Json to_json() const;
};

struct KeyStats {
    std::int64_t n = 0;
    std::optional<double> avg;
    double min = 0, max = 0;
    std::optional<std::int64_t> min_t, max_t;
};

// Per value key the count, mean and extremes with their times. The JSON field order tells the
// path: from the hourly table n, avg, min, max, min_t, max_t; from the reports n, min, min_t, max,
// max_t, avg.
struct HistoryStats {
    bool hourly = false;
    std::vector<std::pair<std::string, KeyStats>> keys;
    core::Json key_json(const KeyStats& s) const;
    core::Json to_json() const;
};

struct HistoryOptions {
    int busy_timeout_ms = 30000;
    const core::Clock* clock = nullptr;  // null: the system clock
    // Runs on every connection right after it is opened (tests limit the file size with it).
    std::function<void(sqlite3*)> on_open{};
    // The writer's pause after a failed write that is not a lock time-out (disk full, I/O
    // error), doubled after each further failure up to retry_max_s.
    double retry_min_s = 5, retry_max_s = 60;
    // Where the writer says that it cannot write (store "history") and that it writes again;
    // null: only the log.
    core::StoreHealth* health = nullptr;
    // What waits for the database in memory (the queue and the batch in hand) at most: past
    // either bound a reading is not kept, and counted. While the disk is full this is what the
    // history holds; the daily CSV logs bring what they hold into it at the next start. At an
    // orderly stop (the exit request, SIGTERM) the writer makes one last attempt and shutdown()
    // counts what is left; a kill -9 or a power cut loses it without a count.
    std::size_t hold_max = HOLD_MAX;
    std::size_t hold_max_bytes = HOLD_MAX_BYTES;
    static constexpr std::size_t HOLD_MAX = 100000;  // some hours of a 1,000-sensor site
    static constexpr std::size_t HOLD_MAX_BYTES = std::size_t{48} << 20;
};

class History {
public:
    // Opens or creates the file, applies the schema, loads the id cache and starts the writer.
    // Throws DbError when the file cannot be opened or the schema cannot be applied.
    explicit History(std::filesystem::path path, HistoryOptions opt = {});
    // Stops the writer after a short flush (see shutdown).
    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // The calling thread's connection to this history (opened on first use, kept for the thread).
    // One whose file was removed or replaced under it opens the file at the path again before
    // its next use, and never creates it: while it is missing, this throws DbError.
    Db& db();
    // Closes the calling thread's connection; the next db() opens a fresh one (after a read
    // failed on a file that may since have been mended).
    void drop_connection();

    // ---- writing ----
    // Queues one reading; never waits. Numbers of `vals` (not text, null or a key of SKIP, and
    // finite) are kept rounded to 4 decimals; rssi and snr are kept as given when finite. The time
    // is cut to its whole second toward minus infinity, as the daily CSV log writes it, so that the
    // import of a log finds the live reports already held.
    void add(std::string_view sensor, double ts, const registry::ReadingValues* vals,
             std::optional<double> rssi = std::nullopt, std::optional<double> snr = std::nullopt);
    void add(std::string_view sensor, double ts, const registry::ReadingValues& vals,
             std::optional<double> rssi = std::nullopt, std::optional<double> snr = std::nullopt) {
        add(sensor, ts, &vals, rssi, snr);
    }
    // The same for a reading that arrived after this PC's clock was set back, before the clock
    // passed the stamps of the spell that ran ahead: where its sensor already has a report at its
    // second, it replaces that report (and the hour's aggregates follow) instead of being
    // dropped, so every reading that arrives after the step is kept.
    void add_taking(std::string_view sensor, double ts, const registry::ReadingValues& vals,
                    std::optional<double> rssi = std::nullopt,
                    std::optional<double> snr = std::nullopt);
    void add_report(HistoryReport r);
    // Readings not yet written: the queue and the batch the writer holds.
    std::size_t queued() const;
    // Whether the writer's last attempt failed for a lasting reason (a full disk, an I/O error):
    // it is waiting to try again and keeps what it holds.
    bool failing() const;
    // Waits until every report queued before the call is committed (or `timeout_s` passes).
    // True when the writer caught up.
    bool flush(double timeout_s = 10);
    // Orderly stop: flushes for at most `timeout_s`, then ends the writer thread. A writer that
    // is failing makes one last attempt at once instead (and flushes only if that works): a disk
    // known to be full is not waited for. Reports added after it stay queued and are not
    // written. Returns the readings lost (still held, and those not kept because the hold was
    // full while the writer could not write), after saying so in the log; 0 on a second call.
    std::size_t shutdown(double timeout_s = 5);

    // Writes one batch in one transaction on the calling thread's connection. Returns the number
    // of reports newly stored (a sensor's second report at the same second is not stored).
    // Throws DbError; then nothing of the batch stays.
    std::int64_t write(const std::vector<HistoryReport>& batch);

    // ---- import and pruning ----
    struct ImportResult {
        std::int64_t rows = 0;      // reports read from the files
        std::int64_t inserted = 0;  // of them newly stored
        int files = 0;              // files read and written
        int failed = 0;             // files that failed (reported, left unmarked)
    };
    // Imports every "tollamere_*.csv" of `folder` that has no import mark yet. Today's log is
    // imported but not marked (it is still being written). A file that fails is reported and
    // left unmarked; the others still import.
    ImportResult import_csv(const std::filesystem::path& folder,
                            const std::vector<std::string>& log_cols);
    // Deletes reports and hourly rows older than `keep_days` days, in short transactions. A value
    // that is 0, negative or not finite keeps everything. Returns the reports deleted.
    std::int64_t prune(double keep_days);

    // ---- queries (windows inclusive at both ends) ----
    // The sensor's id if the name was ever stored; never creates one.
    std::optional<std::int64_t> sensor_id(std::string_view name) const;
    HistorySeries series(std::string_view sensor, double t0, double t1,
                         const std::vector<std::string>* keys = nullptr, int max_pts = 900);
    std::vector<std::pair<std::int64_t, Values>> raw(std::string_view sensor, double t0, double t1);
    std::int64_t count(std::string_view sensor, double t0, double t1);
    // Kept in memory after the first call and moved along by every write and prune.
    HistorySpan span();
    HistoryStats stats(std::string_view sensor, double t0, double t1);
    std::vector<std::int64_t> report_times(std::string_view sensor, double t0, double t1);
    // The time of the sensor's last stored report before `t` (strictly); none when it has none.
    std::optional<std::int64_t> report_before(std::string_view sensor, double t);
    // Hands out every stored report of each sensor, in the given order, to `fn` until it returns
    // false; one sensor's reports are read at a time.
    void rows(const std::vector<std::string>& sensors, double t0, double t1,
              const std::function<bool(const std::string&, std::int64_t, const Values&)>& fn);
    // The sensor's newest stored report (time and values); none when it has none.
    std::optional<std::pair<std::int64_t, Values>> newest(std::string_view sensor);
    // The earliest stored report time of the sensor; no value when none or on any error.
    std::optional<std::int64_t> first_heard(std::string_view name) noexcept;

    double now() const { return clock_->now(); }

    // What the start found wrong with the file ("history.db could not be opened (...); set aside
    // as ... and a new one started"), or "" when it opened as it was. Shown in the status.
    const std::string& start_note() const { return start_note_; }

private:
    struct Pending;  // names registered by a transaction that has not committed yet
    std::optional<std::int64_t> id_for(Db& db, std::string_view name, bool create,
                                       Pending* pending);
    void add_report_of(std::string_view sensor, double ts, const registry::ReadingValues* vals,
                       std::optional<double> rssi, std::optional<double> snr, bool takes_second);
    std::int64_t write_locked(Db& db, const std::vector<HistoryReport>& batch);
    // Makes a (sensor, hour)'s aggregates again from its reports, in the caller's transaction.
    void remake_hour(Db& db, std::int64_t id, std::int64_t hour);
    void writer_loop(std::stop_token st);
    // The calling thread's connection; `create` only where the file may be made (the start, and
    // the writer making it again).
    Db& connection(bool create);
    // The writer's connection to history.db made again at its path (its folder too, one level),
    // with the schema, after the file it had open was removed or replaced. Throws DbError.
    Db& remade_connection(std::size_t in_hand);
    enum class WriteOutcome { written, busy, failing };
    WriteOutcome write_with_retry(Db& db, std::vector<HistoryReport>& batch);
    // Moves the span cache along by a commit that stored `n` reports between lo and hi; called
    // with span_mu_ held, right after the commit.
    void span_add(std::int64_t n, std::int64_t lo, std::int64_t hi);
    // The same for a commit that deleted reports: the ends must be found again.
    void span_removed();
    friend std::unique_ptr<History> open_history(const std::filesystem::path&, HistoryOptions);

    std::filesystem::path path_;
    std::string start_note_;
    mutable std::mutex fail_mu_;
    std::string fail_why_;  // the last lasting write failure's text (under fail_mu_)
    std::string current_failure() const;
    void set_failure(std::string why);
    HistoryOptions opt_;
    const core::Clock* clock_;
    std::uint64_t instance_;  // keys this object's per-thread connections
    // Moved on each time the writer makes the file again: every thread's connection opened
    // before then opens the new file before its next use.
    std::atomic<std::uint64_t> file_gen_{0};

    mutable std::mutex sid_mu_;
    std::unordered_map<std::string, std::int64_t> sid_;

    mutable std::mutex q_mu_;
    std::condition_variable_any q_cv_;  // reports arrived, or a flush asks to close the batch
    std::condition_variable idle_cv_;   // the writer finished a batch
    std::deque<HistoryReport> q_;
    std::uint64_t enqueued_ = 0;  // reports ever queued
    std::uint64_t written_ = 0;   // of them handled (stored, held, or dropped as failing)
    std::size_t q_bytes_ = 0;     // what the queue holds, as counted for hold_max_bytes
    std::size_t in_hand_ = 0;     // reports in the writer's batch (taken off q_, not written)
    std::size_t in_hand_bytes_ = 0;
    std::size_t dropped_ = 0;     // reports not kept since the writer last wrote (hold full)
    std::uint64_t attempts_ = 0;  // batch writes the writer has finished, failed or not
    bool failing_ = false;        // the last attempt failed for a lasting reason
    bool last_try_ = false;       // a stop asks the resting writer for its last attempt now
    int flush_waiters_ = 0;
    bool stopped_ = false;

    // The span cache; held across each commit that changes `rep`, so that a count taken in one
    // snapshot and the deltas of later commits never overlap. The count itself runs outside it
    // (span_count_mu_ keeps to one count at a time): commits made while it runs are gathered in
    // span_delta_ and added once it is done, so no writer waits for a full table count.
    std::mutex span_mu_;
    bool span_valid_ = false;
    HistorySpan span_;
    bool span_counting_ = false;
    bool span_stale_ = false;  // a prune during the count: its result must not be kept
    HistorySpan span_delta_;
    std::mutex span_count_mu_;

    std::jthread writer_;
};

// Opens the history at `path`. A file that SQLite finds damaged (not a database, corrupt) is set
// aside as "<name>.bad-YYYYMMDD-HHMMSS" (local time, with its -wal and -shm files) and a new one
// is started, with one log line and start_note() saying so: the site goes on being watched. Any
// other failure (a full disk, an I/O error, a read-only disk, a permission, a lock held by
// another program) leaves every file where it is and throws DbError whose text says what is
// wrong and what to do (for a full disk: which folder and how much is free). Also throws when no
// new file can be made.
std::unique_ptr<History> open_history(const std::filesystem::path& path, HistoryOptions opt = {});

// keep_days from the `reports` section of the alert settings: a number, or a text holding a
// decimal number; missing, false, 0, empty or unreadable gives 0 (keep everything).
double keep_days_from(const core::Json& reports_section);

}  // namespace tollamere::history
