// The daily CSV log: one file a local calendar day in the logs folder, one row a reading, written
// by the reading store and read back by the reload at start, the history import and the series
// queries. Rows are only ever appended; the program never rewrites or deletes these files.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/app_context.h"
#include "registry/reading_values.h"
#include "registry/sensor_kind.h"

namespace tollamere::registry {

// The 21 value columns (4 to 24) in file order: temperature and corrosion keys, the gases in id
// order, then the battery.
inline constexpr std::array<std::string_view, 21> LOG_COLS = {
    "temp_f",  "hum",  "probe_f", "probe3_f", "cu_A",    "ag_A",    "cu_rate",
    "ag_rate", "days", "rh",      "life",     "loss_nm", "rate_nm", "h2s",
    "cl2",     "nh3",  "co",      "o2",       "lel",     "clo2",    "battery_v"};

// The daily log of the local day of `day` (Unix seconds; only its local date counts):
// <log folder>/tollamere_YYYY-MM-DD.csv. Looks at nothing on disk.
std::filesystem::path log_path(const core::AppContext& ctx, double day);
// The same from a local date text "YYYY-MM-DD".
std::filesystem::path log_path_for_date(const core::AppContext& ctx, std::string_view date);

// The header row and one reading's row, each ending in CR LF. Numbers are written as Python's
// str() writes them: integers in plain digits, reals in their shortest round-trip form with at
// least one fraction digit; absent and null values give empty cells.
std::string log_header();
std::string log_row(double ts, std::string_view name, SensorKind kind, const ReadingValues& vals,
                    const Value& rssi, const Value& snr, std::optional<std::int64_t> fcnt);
// The text of one value cell.
std::string cell_text(const Value& v);

// Appends one reading to its day's file, creating the folder and the file (with the header) when
// missing. The file of the latest row stays open for the next one (a reading costs one fstat and
// one write, no path look-up); a row of another day, or a file deleted meanwhile, closes it and
// opens the right one. Each row is written whole and straight to the file, nothing is buffered.
// Appends from all threads go through one lock, so rows never interleave and a new file gets
// exactly one header. Throws std::system_error / std::filesystem::filesystem_error when the
// folder or file cannot be made or written; a row that fails is not left half-written.
void write_log(const core::AppContext& ctx, double ts, std::string_view name, SensorKind kind,
               const ReadingValues& vals, const Value& rssi, const Value& snr,
               std::optional<std::int64_t> fcnt);

// Appends one ready row to the file at `p` as write_log does (same lock, same open file, header
// for a new file). Throws as write_log does.
void append_row(const std::filesystem::path& p, std::string_view row);

// What became of a row when DailyLog::append returned.
enum class LogWrite {
    written,  // on file (the kernel) before append returned
    held,     // the file could not be written: the row waits in memory and the log's own thread
              // writes it, in order, once the file can be written; a kill or power cut before
              // then loses it (the history database still gets the reading)
    dropped,  // the file could not be written and the hold was full: the row is not written
};

// The daily log as the reading store uses it: write_log that keeps what it cannot write. While
// a day file cannot be written (a full disk, an I/O error) rows are held in memory, later rows
// behind them, so each file keeps the order of arrival; a thread of the log's own ("csv-log",
// started at the first failure) tries again every retry_s seconds and writes them in order as
// soon as the disk takes them. At most hold_max rows (and hold_max_bytes of text) are held; past
// that a row is dropped and counted. The log says once that writing stopped and why, and once
// that it resumed with how many held rows it then wrote and how many were dropped; the status
// shows it meanwhile (store "daily log"). write_held_now() at an orderly stop writes what the
// disk takes then; the rest is counted in the log and lost, as it is at a kill.
class DailyLog {
public:
    static constexpr std::size_t HOLD_MAX = 100000;  // some hours of a 1,000-sensor site
    static constexpr std::size_t HOLD_MAX_BYTES = std::size_t{32} << 20;
    using LogFn = std::function<void(std::string_view)>;
    struct Options {
        double retry_s = 2.0;
        std::size_t hold_max = HOLD_MAX;
        std::size_t hold_max_bytes = HOLD_MAX_BYTES;
        LogFn log = {};  // none: the program's log
    };

    // `ctx` gives the log folder, the clock of the status and the status itself (the stores
    // that cannot write); it must outlive the log.
    explicit DailyLog(core::AppContext& ctx);
    DailyLog(core::AppContext& ctx, Options opts);
    // Stops the thread after one last try of the held rows; what is left is counted and lost.
    ~DailyLog();
    DailyLog(const DailyLog&) = delete;
    DailyLog& operator=(const DailyLog&) = delete;

    // Appends one reading's row, or holds it (see above). Never throws for a file error and
    // never retries on the caller's thread. Throws only for a row that cannot be made.
    LogWrite append(double ts, std::string_view name, SensorKind kind, const ReadingValues& vals,
                    const Value& rssi, const Value& snr, std::optional<std::int64_t> fcnt);

    // Rows held now.
    std::size_t held() const;
    // One try of every held row, on the calling thread (the orderly stop); returns how many
    // rows are not on file (still held, or not held for want of room), after saying so in the
    // log when any are.
    std::size_t write_held_now();

private:
    struct Row {
        std::filesystem::path path;
        std::string text;
    };
    LogWrite hold(Row row);                              // under mu_
    void write_held(std::unique_lock<std::mutex>& lk);   // under mu_; lets go between runs
    void note_failure(const std::filesystem::path& p, const std::system_error& e);  // under mu_
    void retry_loop(std::stop_token st);
    void say(std::string_view line) const;

    core::AppContext& ctx_;
    Options opts_;
    mutable std::mutex mu_;
    std::condition_variable_any cv_;
    std::deque<Row> held_;
    std::size_t held_bytes_ = 0;
    std::size_t dropped_ = 0;
    bool failing_ = false;
    bool stopping_ = false;  // the destructor runs: no new thread
    std::string why_;
    std::jthread retry_;  // last: stopped before the rest goes
};

}  // namespace tollamere::registry
