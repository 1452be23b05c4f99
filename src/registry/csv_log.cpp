#include "registry/csv_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/csv.h"
#include "core/file_at_path.h"
#include "core/log.h"
#include "core/number_text.h"
#include "core/store_health.h"
#include "core/time_text.h"

namespace tollamere::registry {

namespace {

// One lock for every append: two readings of the same day arriving on two threads must neither
// split each other's rows nor both find the file missing and both write a header.
std::mutex& append_lock() {
    static std::mutex mu;
    return mu;
}

const std::array<NameId, LOG_COLS.size()>& log_col_ids() {
    static const auto ids = [] {
        std::array<NameId, LOG_COLS.size()> a{};
        for (std::size_t i = 0; i < LOG_COLS.size(); ++i)
            a[i] = intern_name(LOG_COLS[i]);
        return a;
    }();
    return ids;
}

// Writes all of `text` at the end of `fd`; on failure the file is cut back to `keep` bytes so no
// partial row is left for the next append to run into.
void append_all(int fd, std::string_view text, off_t keep, const std::filesystem::path& p) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : ENOSPC;
            if (done > 0 && ::ftruncate(fd, keep) != 0) {
                // Nothing more can be done; the error below names the file.
            }
            throw std::system_error(err, std::generic_category(), "cannot append to " + p.string());
        }
        done += static_cast<std::size_t>(n);
    }
}

// The day file rows go to now, kept open between rows (guarded by append_lock). Rows are
// written straight to the descriptor, each whole, so nothing waits in a buffer for a crash to
// lose. Another day's path (the day changed, a back-filled reading) closes it and opens that one.
struct OpenDay {
    std::filesystem::path path;
    int fd = -1;
    // When the path was last seen to lead to `fd`'s file: a folder moved away keeps the file
    // linked, so the fstat below does not see it, and it is looked up by its path at most once
    // a second instead.
    std::chrono::steady_clock::time_point path_seen{};

    // Whether `p` still names the open file; looks at most once a second. A look that tells
    // nothing (the folder refused for a moment, an I/O error) keeps the file: the rows go on
    // into it, and the next look decides.
    bool still_at_path(const struct stat& open_st) {
        const auto now = std::chrono::steady_clock::now();
        if (now - path_seen < std::chrono::seconds(1)) return true;
        path_seen = now;
        return core::look_at_path(path, open_st.st_dev, open_st.st_ino) != core::AtPath::gone;
    }

    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        path.clear();
    }

    // Opens `p` for appending, creating the folder and the file (with the header) when missing;
    // returns the size to cut back to should the next row fail.
    off_t open(const std::filesystem::path& p) {
        std::filesystem::create_directories(p.parent_path());
        bool created = true;
        int f = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (f < 0 && errno == EEXIST) {
            created = false;
            f = ::open(p.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
        }
        if (f < 0)
            throw std::system_error(errno, std::generic_category(), "cannot open " + p.string());
        off_t keep = 0;
        try {
            if (created) {
                const std::string header = log_header();
                append_all(f, header, 0, p);
                keep = static_cast<off_t>(header.size());
            } else {
                struct stat st {};
                if (::fstat(f, &st) == 0) keep = st.st_size;
                // A file that does not end with a line break lost the end of its last row (a
                // power cut, a kill in mid-write): end that row first, or the new one would be
                // glued onto it and lost with it. The readers pass over the torn row.
                char last = '\n';
                if (keep > 0 && ::pread(f, &last, 1, keep - 1) == 1 && last != '\n' &&
                    last != '\r') {
                    append_all(f, "\r\n", keep, p);
                    keep += 2;
                }
            }
        } catch (...) {
            ::close(f);
            // A file that never got its header is taken away again, so the next append makes
            // it afresh with one.
            if (created) ::unlink(p.c_str());
            throw;
        }
        fd = f;
        path = p;
        path_seen = std::chrono::steady_clock::now();
        return keep;
    }
};

OpenDay& open_day() {
    static OpenDay day;
    return day;
}

}  // namespace

std::filesystem::path log_path_for_date(const core::AppContext& ctx, std::string_view date) {
    std::string file = "tollamere_";
    file += date;
    file += ".csv";
    return ctx.log_folder() / file;
}

std::filesystem::path log_path(const core::AppContext& ctx, double day) {
    return log_path_for_date(ctx, core::local_date_text(day));
}

std::string cell_text(const Value& v) {
    switch (v.type()) {
        case ValueType::null:
            return {};
        case ValueType::integer:
            return std::to_string(v.as_int());
        case ValueType::real:
            return core::py_repr(v.as_real());
        case ValueType::text:
            return std::string(v.as_text());
    }
    return {};
}

std::string log_header() {
    core::CsvRow cells = {"timestamp", "sensor", "kind"};
    for (auto c : LOG_COLS)
        cells.emplace_back(c);
    for (const char* c : {"flags", "rssi_dBm", "snr_dB", "frame_count"})
        cells.emplace_back(c);
    return core::csv_row(cells);
}

std::string log_row(double ts, std::string_view name, SensorKind kind, const ReadingValues& vals,
                    const Value& rssi, const Value& snr, std::optional<std::int64_t> fcnt) {
    core::CsvRow cells;
    cells.reserve(3 + LOG_COLS.size() + 4);
    cells.push_back(core::local_time_text(ts));
    cells.emplace_back(name);
    cells.emplace_back(kind_text(kind));
    for (NameId id : log_col_ids()) {
        auto v = vals.find(id);
        cells.push_back(v ? cell_text(*v) : std::string());
    }
    std::string flags;
    for (std::size_t i = 0; i < vals.flag_count(); ++i) {
        if (i) flags += '|';
        flags += vals.flag(i);
    }
    cells.push_back(std::move(flags));
    cells.push_back(cell_text(rssi));
    cells.push_back(cell_text(snr));
    cells.push_back(fcnt ? std::to_string(*fcnt) : std::string());
    return core::csv_row(cells);
}

void append_row(const std::filesystem::path& p, std::string_view row) {
    std::lock_guard lk(append_lock());
    OpenDay& day = open_day();
    off_t keep = 0;
    if (day.fd >= 0 && day.path == p) {
        // One fstat instead of a path walk: it finds a file deleted under us (the next row then
        // makes it afresh, with a header) and the size to cut back to; a file moved away with
        // its folder is found by its path, once a second.
        struct stat st {};
        if (::fstat(day.fd, &st) == 0 && st.st_nlink > 0 && day.still_at_path(st)) {
            keep = st.st_size;
        } else {
            day.close();
        }
    } else {
        day.close();
    }
    if (day.fd < 0) keep = day.open(p);
    try {
        append_all(day.fd, row, keep, p);
    } catch (...) {
        // Reopened by the next row, which then ends anything left torn.
        day.close();
        throw;
    }
}

void write_log(const core::AppContext& ctx, double ts, std::string_view name, SensorKind kind,
               const ReadingValues& vals, const Value& rssi, const Value& snr,
               std::optional<std::int64_t> fcnt) {
    append_row(log_path(ctx, ts), log_row(ts, name, kind, vals, rssi, snr, fcnt));
}

DailyLog::DailyLog(core::AppContext& ctx) : DailyLog(ctx, Options{}) {}

DailyLog::DailyLog(core::AppContext& ctx, Options opts) : ctx_(ctx), opts_(std::move(opts)) {
    if (opts_.retry_s <= 0) opts_.retry_s = 2.0;
}

DailyLog::~DailyLog() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    if (retry_.joinable()) {
        retry_.request_stop();
        retry_.join();
    }
    write_held_now();
}

void DailyLog::say(std::string_view line) const {
    if (opts_.log)
        opts_.log(line);
    else
        core::log_line(line);
}

void DailyLog::note_failure(const std::filesystem::path& p, const std::system_error& e) {
    const int err = e.code().value();
    why_ = err ? core::write_error_text(err, ctx_.log_folder()) : std::string(e.what());
    if (failing_) return;
    failing_ = true;
    say(fmt::format("csv log: cannot write {}: {}; readings are kept in memory (up to {}) and "
                    "written in order as soon as the file can be written",
                    p.string(), why_, opts_.hold_max));
    // The log's own thread tries again; the recording threads never wait on the disk for it.
    if (!retry_.joinable() && !stopping_)
        retry_ = std::jthread([this](std::stop_token st) { retry_loop(st); });
}

LogWrite DailyLog::hold(Row row) {
    if (held_.size() >= opts_.hold_max || held_bytes_ + row.text.size() > opts_.hold_max_bytes) {
        if (dropped_++ == 0)
            say(fmt::format("csv log: {} readings are held, as many as it keeps; further "
                            "readings are not written to the daily log until it can be written "
                            "(counted)",
                            held_.size()));
        return LogWrite::dropped;
    }
    held_bytes_ += row.text.size();
    held_.push_back(std::move(row));
    return LogWrite::held;
}

LogWrite DailyLog::append(double ts, std::string_view name, SensorKind kind,
                          const ReadingValues& vals, const Value& rssi, const Value& snr,
                          std::optional<std::int64_t> fcnt) {
    Row row{log_path(ctx_, ts), log_row(ts, name, kind, vals, rssi, snr, fcnt)};
    std::unique_lock lk(mu_);
    // Rows already wait: this one goes behind them, so the file keeps the order of arrival.
    if (!held_.empty()) return hold(std::move(row));
    try {
        append_row(row.path, row.text);
    } catch (const std::system_error& e) {
        note_failure(row.path, e);
        const LogWrite w = hold(std::move(row));
        // The status follows at each retry of the log's thread; the first count is this one.
        ctx_.status.stores.failing("daily log", why_, core::SystemClock::instance().now(),
                                   held_.size(), dropped_);
        cv_.notify_all();
        return w;
    } catch (const std::exception& e) {
        // Not the disk (a name the file system refuses, say): nothing a later try would mend.
        say(fmt::format("csv log: {}", e.what()));
        return LogWrite::dropped;
    }
    if (failing_) write_held(lk);  // nothing was held (the hold took nothing): the spell ends
    return LogWrite::written;
}

void DailyLog::write_held(std::unique_lock<std::mutex>& lk) {
    constexpr std::size_t RUN = 256;  // an append waits at most for this many small writes
    std::size_t wrote = 0;
    while (!held_.empty()) {
        for (std::size_t i = 0; i < RUN && !held_.empty(); ++i) {
            Row& r = held_.front();
            try {
                append_row(r.path, r.text);
            } catch (const std::system_error& e) {
                note_failure(r.path, e);
                if (wrote > 0)
                    say(fmt::format("csv log: wrote {} held readings, then writing failed again",
                                    wrote));
                ctx_.status.stores.failing("daily log", why_,
                                           core::SystemClock::instance().now(), held_.size(),
                                           dropped_);
                return;
            } catch (const std::exception& e) {
                say(fmt::format("csv log: dropped a held reading: {}", e.what()));
            }
            held_bytes_ -= r.text.size();
            held_.pop_front();
            ++wrote;
        }
        // The lock is let go between runs only while lines remain, so a reader that sees the
        // hold empty also sees the spell ended (the log line said, the status cleared).
        if (held_.empty()) break;
        lk.unlock();
        lk.lock();
    }
    if (!failing_) return;
    std::string line = fmt::format("csv log: writing works again; {} held readings written", wrote);
    if (dropped_ > 0)
        line += fmt::format(", {} readings could not be held and are missing from the daily log",
                            dropped_);
    say(line);
    failing_ = false;
    dropped_ = 0;
    why_.clear();
    ctx_.status.stores.writing("daily log");
}

void DailyLog::retry_loop(std::stop_token st) {
    pthread_setname_np(pthread_self(), "csv-log");
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
        if (!cv_.wait(lk, st, [&] { return !held_.empty(); })) break;
        cv_.wait_for(lk, st, std::chrono::duration<double>(opts_.retry_s), [] { return false; });
        if (st.stop_requested()) break;
        write_held(lk);
    }
}

std::size_t DailyLog::held() const {
    std::lock_guard lk(mu_);
    return held_.size();
}

std::size_t DailyLog::write_held_now() {
    std::unique_lock lk(mu_);
    if (!held_.empty()) write_held(lk);
    // What this stop loses: the rows still held and those the hold had no room for.
    const std::size_t lost = held_.size() + dropped_;
    if (lost > 0)
        say(fmt::format(
            "csv log: stopping with {} readings that could not be written to the "
            "daily log ({}){}; they are lost there (the history database has them if "
            "it could write)",
            lost, why_,
            dropped_ > 0 ? fmt::format("; {} of them were not held, the hold being full", dropped_)
                         : std::string()));
    return lost;
}

}  // namespace tollamere::registry
