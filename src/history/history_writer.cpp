// History, second job: the write queue, the "history-writer" thread, the batch write and its
// retries.
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "core/log.h"
#include "core/number_text.h"
#include "core/store_health.h"
#include "history/history.h"
#include "history/history_internal.h"
#include "history/report_text.h"

namespace tollamere::history {
using namespace detail;

void History::add_taking(std::string_view sensor, double ts, const registry::ReadingValues& vals,
                         std::optional<double> rssi, std::optional<double> snr) {
    add_report_of(sensor, ts, &vals, rssi, snr, true);
}

void History::add(std::string_view sensor, double ts, const registry::ReadingValues* vals,
                  std::optional<double> rssi, std::optional<double> snr) {
    add_report_of(sensor, ts, vals, rssi, snr, false);
}

void History::add_report_of(std::string_view sensor, double ts, const registry::ReadingValues* vals,
                            std::optional<double> rssi, std::optional<double> snr,
                            bool takes_second) {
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
    r.takes_second = takes_second;
    add_report(std::move(r));
}

namespace {

// What one waiting report costs in memory, as the hold's byte bound counts it: the report, its
// value list, the texts too long to live inside their strings, and the allocations' overhead.
std::size_t held_bytes(const HistoryReport& r) {
    constexpr std::size_t kInline = 15;
    auto text = [](const std::string& t) { return t.size() > kInline ? t.size() + 1 : 0; };
    std::size_t n = sizeof(HistoryReport) + text(r.sensor) + 32 +
                    r.values.capacity() * sizeof(Values::value_type);
    for (const auto& [k, v] : r.values)
        n += text(k);
    return n;
}

}  // namespace

void History::add_report(HistoryReport r) {
    bool was_empty = false;
    bool first_drop = false;
    std::size_t held = 0, dropped = 0;
    const std::size_t bytes = held_bytes(r);
    {
        std::lock_guard lk(q_mu_);
        held = q_.size() + in_hand_;
        if (held >= opt_.hold_max || q_bytes_ + in_hand_bytes_ + bytes > opt_.hold_max_bytes) {
            // Memory is not the disk: past the bound the reading waits nowhere but in the daily
            // log, which the next start imports.
            first_drop = dropped_++ == 0;
            dropped = dropped_;
        } else {
            was_empty = q_.empty();
            q_.push_back(std::move(r));
            q_bytes_ += bytes;
            ++enqueued_;
            ++held;
            dropped = dropped_;
        }
        // While the writer cannot write, the status shows what waits as it grows, not only at
        // the writer's next attempt (under this lock, so it never follows the spell's end).
        if (failing_ && opt_.health)
            opt_.health->failing("history", current_failure(), clock_->now(), held, dropped);
    }
    if (first_drop)
        core::logf(
            "history: {} readings wait in memory for the database, as many as it keeps; "
            "later readings are not kept until it writes again (those the daily CSV log "
            "holds reach the history at the next start)",
            held);
    if (!was_empty) return;
    // The writer waits only on an empty queue; waking it for every report would cost the
    // recording thread (the network server's receive thread among them) a system call each.
    q_cv_.notify_one();
}

std::size_t History::queued() const {
    std::lock_guard lk(q_mu_);
    return q_.size() + in_hand_;
}

bool History::failing() const {
    std::lock_guard lk(q_mu_);
    return failing_;
}

void History::set_failure(std::string why) {
    std::lock_guard lk(fail_mu_);
    fail_why_ = std::move(why);
}

std::string History::current_failure() const {
    std::lock_guard lk(fail_mu_);
    return fail_why_;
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

std::size_t History::shutdown(double timeout_s) {
    bool failing = false;
    {
        std::unique_lock lk(q_mu_);
        if (stopped_) return 0;
        failing = failing_;
        if (failing) {
            // A disk known to be full (or failing) is not waited for: one attempt now, instead
            // of a stop that waits out the writer's pause and then the exit's net.
            const std::uint64_t before = attempts_;
            last_try_ = true;
            q_cv_.notify_all();
            idle_cv_.wait_for(lk, std::chrono::duration<double>(std::max(0.0, timeout_s)),
                              [&] { return attempts_ != before; });
            failing = failing_;
        }
    }
    if (!failing) flush(timeout_s);
    {
        std::lock_guard lk(q_mu_);
        stopped_ = true;
    }
    writer_.request_stop();
    q_cv_.notify_all();
    idle_cv_.notify_all();
    if (writer_.joinable()) writer_.join();
    std::size_t held = 0, dropped = 0;
    {
        std::lock_guard lk(q_mu_);
        held = q_.size() + in_hand_;
        dropped = dropped_;
        failing = failing_;
    }
    if (held + dropped == 0) return 0;
    std::string line =
        fmt::format("history: stopping with {} readings not written", held + dropped);
    if (dropped > 0)
        line += fmt::format(" ({} of them not kept in memory, the hold being full)", dropped);
    const std::string why = current_failure();
    if (failing && !why.empty())
        line += fmt::format("; {} cannot be written: {}", path_.string(), why);
    core::log_line(line +
                   "; they are lost to the history (those the daily CSV log holds reach it "
                   "at the next start)");
    return held + dropped;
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
    std::string text;

    Txn txn(d, true);
    // Ids first, in batch order, so new names get their ids in order of first appearance; then the
    // reports go in by (sensor, time): the clustered table is filled sensor by sensor instead of at
    // a thousand places at once. The sort is stable, so of two reports of one sensor and second
    // the first in the batch is still the one stored, unless a later one takes the second.
    std::vector<std::int64_t> ids(batch.size());
    {
        std::unordered_map<std::string_view, std::int64_t> seen;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            auto [it, fresh] = seen.try_emplace(batch[i].sensor, 0);
            if (fresh) it->second = *id_for(d, batch[i].sensor, true, &pending);
            ids[i] = it->second;
        }
    }
    std::vector<std::uint32_t> order(batch.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return ids[a] != ids[b] ? ids[a] < ids[b] : batch[a].ts < batch[b].ts;
    });

    // The hourly contributions of one (sensor, hour) are summed per key and written with one
    // upsert each when the next (sensor, hour) begins: in this order each comes in one run.
    struct Agg {
        std::string_view key;
        std::int64_t n;
        double s, mn, mx;
    };
    std::vector<Agg> agg;
    std::unordered_map<std::string_view, std::size_t> agg_index;
    std::int64_t agg_id = 0, agg_hour = 0;
    // Finished hour rows wait here and go in UPSERT_ROWS at a time: one statement run per row
    // was most of the cost of a large import.
    struct HourRow {
        std::int64_t id, hour;
        Agg a;
    };
    std::vector<HourRow> hour_rows;
    // The (sensor, hour)s in which a report was replaced.
    std::vector<std::pair<std::int64_t, std::int64_t>> retaken;
    auto write_hours = [&](bool all) {
        std::size_t i = 0;
        for (; i + UPSERT_ROWS <= hour_rows.size(); i += UPSERT_ROWS) {
            Stmt up(d, upsert_hourly_rows());
            for (std::size_t j = 0; j < UPSERT_ROWS; ++j) {
                const HourRow& h = hour_rows[i + j];
                const int p = static_cast<int>(j) * 7;
                up.bind(p + 1, h.id).bind(p + 2, h.hour).bind(p + 3, h.a.key);
                up.bind(p + 4, h.a.n).bind(p + 5, h.a.s).bind(p + 6, h.a.mn).bind(p + 7, h.a.mx);
            }
            up.step();
        }
        if (all) {
            for (; i < hour_rows.size(); ++i) {
                const HourRow& h = hour_rows[i];
                Stmt up(d, UPSERT_HOURLY);
                up.bind(1, h.id).bind(2, h.hour).bind(3, h.a.key);
                up.bind(4, h.a.n).bind(5, h.a.s).bind(6, h.a.mn).bind(7, h.a.mx).step();
            }
        }
        hour_rows.erase(hour_rows.begin(), hour_rows.begin() + static_cast<std::ptrdiff_t>(i));
    };
    auto flush_agg = [&] {
        for (const Agg& a : agg)
            hour_rows.push_back({agg_id, agg_hour, a});
        if (hour_rows.size() >= UPSERT_ROWS) write_hours(false);
        agg.clear();
        agg_index.clear();
    };
    for (std::uint32_t i : order) {
        const HistoryReport& r = batch[i];
        const std::int64_t id = ids[i];
        text.clear();
        append_report_text(text, r.values);
        {
            Stmt ins(d, INS_REP);
            ins.bind(1, id).bind(2, r.ts).bind_static(3, text).step();
        }
        if (d.changes() == 0) {
            // This sensor already has a report at this second: it stays, unless this one arrived
            // after the clock was set back; then it replaces the one stamped ahead, and the
            // hour's aggregates are made again from its reports below.
            if (!r.takes_second) continue;
            Stmt up(d, "UPDATE rep SET v=? WHERE sid=? AND ts=?");
            up.bind_static(1, text).bind(2, id).bind(3, r.ts).step();
            retaken.emplace_back(id, floor_div(r.ts, 3600));
            continue;
        }
        ++stored;
        lo = std::min(lo, r.ts);
        hi = std::max(hi, r.ts);
        const std::int64_t hour = floor_div(r.ts, 3600);
        if (id != agg_id || hour != agg_hour) {
            flush_agg();
            agg_id = id;
            agg_hour = hour;
        }
        for (const auto& [k, v] : r.values) {
            if (!std::isfinite(v)) continue;
            // A few keys an hour is the rule: a plain scan; a report of thousands of keys gets
            // an index so that it does not cost their square.
            Agg* it = nullptr;
            if (agg.size() < 16) {
                for (Agg& a : agg)
                    if (a.key == k) it = &a;
            } else {
                if (agg_index.empty())
                    for (std::size_t j = 0; j < agg.size(); ++j)
                        agg_index.emplace(agg[j].key, j);
                if (auto f = agg_index.find(k); f != agg_index.end()) it = &agg[f->second];
            }
            if (!it) {
                if (!agg_index.empty()) agg_index.emplace(k, agg.size());
                agg.push_back({k, 1, v, v, v});
            } else {
                ++it->n;
                it->s += v;
                it->mn = std::min(it->mn, v);
                it->mx = std::max(it->mx, v);
            }
        }
    }
    flush_agg();
    write_hours(true);
    std::sort(retaken.begin(), retaken.end());
    retaken.erase(std::unique(retaken.begin(), retaken.end()), retaken.end());
    for (const auto& [id, hour] : retaken)
        remake_hour(d, id, hour);
    {
        std::lock_guard lk(span_mu_);
        txn.commit();
        if (stored > 0) span_add(stored, lo, hi);
    }
    if (!pending.names.empty()) {
        std::lock_guard lk(sid_mu_);
        for (auto& [n, id] : pending.names)
            sid_.emplace(std::move(n), id);
    }
    return stored;
}

void History::remake_hour(Db& d, std::int64_t id, std::int64_t hour) {
    Stmt del(d, "DELETE FROM hourly WHERE sid=? AND hour=?");
    del.bind(1, id).bind(2, hour).step();
    Values sums;                               // key -> sum, in first-seen order
    std::vector<std::array<double, 3>> stats;  // n, min, max beside each
    Stmt sel(d, "SELECT v FROM rep WHERE sid=? AND ts>=? AND ts<?");
    sel.bind(1, id).bind(2, hour * 3600).bind(3, hour * 3600 + 3600);
    Values vals;
    while (sel.step()) {
        vals.clear();
        parse_report_text_into(sel.text(0), vals);
        for (const auto& kv : vals) {
            const double v = kv.second;
            if (!std::isfinite(v)) continue;
            auto it = std::find_if(sums.begin(), sums.end(),
                                   [&](const auto& p) { return p.first == kv.first; });
            if (it == sums.end()) {
                sums.emplace_back(kv.first, v);
                stats.push_back({1, v, v});
            } else {
                auto& st = stats[static_cast<std::size_t>(it - sums.begin())];
                it->second += v;
                st[0] += 1;
                st[1] = std::min(st[1], v);
                st[2] = std::max(st[2], v);
            }
        }
    }
    for (std::size_t i = 0; i < sums.size(); ++i) {
        Stmt up(d, UPSERT_HOURLY);
        up.bind(1, id).bind(2, hour).bind(3, std::string_view(sums[i].first));
        up.bind(4, static_cast<std::int64_t>(stats[i][0])).bind(5, sums[i].second);
        up.bind(6, stats[i][1]).bind(7, stats[i][2]).step();
    }
}

namespace {

// Errors that belong to one report (it can never be stored) rather than to the database or the
// disk (full, read-only, I/O failure, out of memory), which a later attempt may get past.
// The status's words for a lasting failure: a full disk said as every store says it, with the
// folder and what is free there.
std::string failure_text(const DbError& e, const std::filesystem::path& db) {
    if ((e.code() & 0xff) == SQLITE_FULL)
        return core::write_error_text(ENOSPC, db.has_parent_path() ? db.parent_path() : ".");
    return e.what();
}

bool report_error(const DbError& e) {
    const int c = e.code() & 0xff;
    return c == SQLITE_TOOBIG || c == SQLITE_CONSTRAINT || c == SQLITE_MISMATCH ||
           c == SQLITE_RANGE || c == SQLITE_ERROR;
}

}  // namespace

// Writes a batch. Returns kWritten when it is done with (stored, or the reports that can never be
// stored dropped), kBusy on a lock time-out and kFailing on a lasting error (disk full, I/O);
// in the last two the batch stays whole for the next attempt. One line per attempt at most.
History::WriteOutcome History::write_with_retry(Db& d, std::vector<HistoryReport>& batch) {
    try {
        write_locked(d, batch);
        batch.clear();
        return WriteOutcome::written;
    } catch (const DbError& e) {
        if (e.busy()) {
            core::logf("history write: {} ({} readings kept for the next attempt)", e.what(),
                       batch.size());
            return WriteOutcome::busy;
        }
        if (!report_error(e)) {
            core::logf("history write: {} ({} readings kept for the next attempt)", e.what(),
                       batch.size());
            set_failure(failure_text(e, path_));
            return WriteOutcome::failing;
        }
    } catch (const std::exception&) {
        // Something in one report; found below.
    }
    // One report (or a few) cannot be stored: the others are written one by one, and only
    // those that fail on their own are dropped, with one line for them all.
    std::vector<HistoryReport> kept;
    std::size_t dropped = 0;
    std::string first;
    WriteOutcome out = WriteOutcome::written;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        std::vector<HistoryReport> one{batch[i]};
        try {
            write_locked(d, one);
            continue;
        } catch (const DbError& e) {
            if (e.busy() || !report_error(e)) {
                core::logf("history write: {} ({} readings kept for the next attempt)", e.what(),
                           batch.size() - i);
                kept.assign(std::make_move_iterator(batch.begin() + static_cast<long>(i)),
                            std::make_move_iterator(batch.end()));
                out = e.busy() ? WriteOutcome::busy : WriteOutcome::failing;
                set_failure(failure_text(e, path_));
                break;
            }
            if (dropped++ == 0)
                first = fmt::format("the report of {} at {}: {}", batch[i].sensor, batch[i].ts,
                                    e.what());
        } catch (const std::exception& e) {
            if (dropped++ == 0)
                first = fmt::format("the report of {} at {}: {}", batch[i].sensor, batch[i].ts,
                                    e.what());
        }
    }
    if (dropped == 1)
        core::logf("history write: dropped {}", first);
    else if (dropped > 1)
        core::logf("history write: dropped {} reports that cannot be stored (first: {})", dropped,
                   first);
    batch = std::move(kept);
    return out;
}

void History::drop_connection() {
    std::erase_if(thread_slots(), [&](const Slot& s) { return s.owner == instance_; });
}

Db& History::remade_connection(std::size_t in_hand) {
    for (auto& s : thread_slots())
        if (s.owner == instance_) s.db->close();
    // Only the history's own folder is made, not a path above it: a data folder on a disk that
    // is gone is not made again on another one.
    const std::filesystem::path folder = path_.parent_path();
    std::error_code ec;
    if (!folder.empty() && std::filesystem::create_directory(folder, ec))
        core::logf("history: the folder {} was missing and is made again", folder.string());
    file_gen_.fetch_add(1);
    Db& d = connection(true);
    d.exec(SCHEMA);
    if (sqlite3_db_readonly(d.handle(), "main") == 1)
        throw DbError(SQLITE_READONLY, "it opens only for reading");
    // The names' ids and the span were those of the file that went: the new file numbers its
    // sensors afresh, and a reading must never go in under an id its file does not know.
    {
        std::lock_guard lk(sid_mu_);
        sid_.clear();
        Stmt s(d, "SELECT id, name FROM sensors");
        while (s.step())
            sid_.emplace(std::string(s.text(1)), s.i64(0));
    }
    {
        std::lock_guard lk(span_mu_);
        span_removed();
    }
    const std::string what = path_.string() + " was removed or replaced while in use";
    core::logf(
        "history: {}; it is made again at its path and the readings go there from now on ({} "
        "waiting to be written among them); the readings it held before are not in it (the "
        "next start brings in again what the daily CSV logs at their path still hold)",
        what, in_hand);
    // Not a failure: the file made again takes the readings. What it lacks stays as a note,
    // until the next start brings it back.
    if (opt_.health)
        opt_.health->remade("history",
                            what +
                                "; the history writes to it again at its path, made again "
                                "with the readings from then on; those it held before are not "
                                "in it until the next start brings in again what the daily CSV "
                                "logs at their path still hold",
                            clock_->now());
    return d;
}

void History::writer_loop(std::stop_token st) {
    pthread_setname_np(pthread_self(), "history-writer");
    Db* d = nullptr;
    bool remake = false;  // the file went: the next open makes it again at its path
    // A file made again (or opened again after an open that failed) and not yet written to:
    // its first batch written ends what the status said meanwhile (a read of the file that
    // went that failed, a write or an open that did).
    bool reopened = false;
    std::vector<HistoryReport> batch;
    std::size_t batch_bytes = 0;
    double pause_s = 0;  // after a lasting failure; grows while it lasts
    // Waits `s` seconds unless the writer is asked to stop, or a stop asks for its last try.
    auto rest = [&](double s) {
        std::unique_lock lk(q_mu_);
        q_cv_.wait_for(lk, st, std::chrono::duration<double>(s), [&] { return last_try_; });
    };
    while (!st.stop_requested()) {
        if (!d) {
            try {
                if (!remake) {
                    // A file gone from its path while the writer was resting (a failed write
                    // drops the connection) is made again, not waited for.
                    struct stat at {};
                    remake = ::stat(path_.c_str(), &at) != 0 && (errno == ENOENT || errno == ENOTDIR);
                }
                d = remake ? &remade_connection(queued()) : &db();
                reopened = reopened || remake;
                remake = false;
            } catch (const std::exception& e) {
                // The constructor has just opened this file, so this is transient (no handles,
                // the folder briefly unavailable); try again rather than lose the queue.
                core::logf("history write: cannot open the database: {}", e.what());
                if (opt_.health)
                    opt_.health->failing(
                        "history", fmt::format("cannot open {}: {}", path_.string(), e.what()),
                        clock_->now(), queued());
                reopened = true;
                {
                    std::lock_guard lk(q_mu_);
                    ++attempts_;
                    last_try_ = false;
                }
                idle_cv_.notify_all();
                rest(5);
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
                        const std::size_t b = held_bytes(q_.front());
                        batch.push_back(std::move(q_.front()));
                        q_.pop_front();
                        q_bytes_ -= std::min(q_bytes_, b);
                        batch_bytes += b;
                    }
                    in_hand_ = batch.size();
                    in_hand_bytes_ = batch_bytes;
                    continue;
                }
                // A flush waiting, or a stop, closes the batch at once instead of after the window.
                if (flush_waiters_ > 0 || last_try_ || st.stop_requested()) break;
                if (!q_cv_.wait_until(lk, st, deadline,
                                      [&] { return !q_.empty() || flush_waiters_ > 0; }))
                    break;
            }
            last_try_ = false;
            in_hand_ = batch.size();
            in_hand_bytes_ = batch_bytes;
        }
        // At each batch, one look at the path: a removed data folder, or one moved away, would
        // otherwise take every reading from here on into a file no one finds again.
        if (d->moved_away(true)) {
            d = nullptr;
            remake = true;
            continue;
        }
        const std::size_t before = batch.size();
        const WriteOutcome out = write_with_retry(*d, batch);
        batch_bytes = 0;
        for (const HistoryReport& r : batch)
            batch_bytes += held_bytes(r);
        std::size_t held = 0, dropped = 0;
        {
            std::lock_guard lk(q_mu_);
            written_ += before - batch.size();
            in_hand_ = batch.size();
            in_hand_bytes_ = batch_bytes;
            failing_ = out == WriteOutcome::failing;
            ++attempts_;
            held = q_.size() + in_hand_;
            dropped = dropped_;
            if (out == WriteOutcome::written) dropped_ -= dropped;
            // The dashboard says so while it lasts, with what waits for the disk. Under the
            // queue's lock, as add() updates it: so no update of a spell can follow its end.
            if (failing_ && opt_.health)
                opt_.health->failing("history", current_failure(), clock_->now(), held, dropped);
            // A batch written after a failure or into a file made again ends the entry, under
            // the same lock as the count: a flush that sees the batch written sees the entry go.
            if (out == WriteOutcome::written && (pause_s > 0 || reopened) && opt_.health)
                opt_.health->writing("history");
        }
        if (out == WriteOutcome::written && (pause_s > 0 || dropped > 0)) {
            std::string line =
                pause_s > 0 ? fmt::format("history write: writing again ({} readings waiting",
                                          held + before)
                            : std::string("history write: the writer caught up (");
            if (dropped > 0)
                line += fmt::format("{}{} readings were not kept meanwhile, the hold being full",
                                    pause_s > 0 ? "; " : "", dropped);
            core::log_line(line + ")");
            pause_s = 0;
        }
        if (out == WriteOutcome::written) reopened = false;
        idle_cv_.notify_all();
        if (out == WriteOutcome::failing) {
            // A full disk or a failing device does not mend in a second: try again at a slower
            // pace, on a fresh connection, keeping every report.
            pause_s = pause_s > 0 ? std::min(pause_s * 2, opt_.retry_max_s) : opt_.retry_min_s;
            d = nullptr;
            drop_connection();
            rest(pause_s);
        }
    }
}

}  // namespace tollamere::history
