// History, fourth job: the queries (series, raw rows, counts, statistics) and the span.
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "core/time_text.h"
#include "history/history.h"
#include "history/history_internal.h"

namespace tollamere::history {
using namespace detail;

namespace {

// An absent time becomes JSON null rather than 0, which would read as a real second.
core::Json opt_json(const std::optional<std::int64_t>& v) {
    return v ? core::Json(*v) : core::Json(nullptr);
}

}  // namespace

// Each key maps to its points as four-element arrays in the fixed order time, average, minimum,
// maximum. Readers find the values by position, so the order must not change.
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

// Both branches write the same fields and differ only in their order. avg is null until a mean has
// been worked out.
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

// Both ends are included after being cut to whole seconds: with t0 = 100.9 a report at second 100
// is still returned. A sensor without an id gives an empty list. The primary key (sid, ts) serves
// the range and the order alike, so no sort is needed.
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

// Uses the same bounds as raw() and report_times(), so the three agree on which reports lie in a
// window. It parses no report text.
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

// The counterpart of report_times() for the same start: with t = 100.9 a report at 100 belongs to
// the window, so the newest one at 99 or earlier is returned.
std::optional<std::int64_t> History::report_before(std::string_view sensor, double t) {
    auto id = sensor_id(sensor);
    if (!id) return std::nullopt;
    // A window starting within a second counts that second as in the window (report_times
    // takes ts >= cut(t0)).
    Stmt s(db(), "SELECT ts FROM rep WHERE sid=? AND ts<? ORDER BY ts DESC LIMIT 1");
    s.bind(1, *id).bind(2, cut(t));
    if (!s.step()) return std::nullopt;
    return s.i64(0);
}

// Sensors are visited in the given order, each oldest report first. raw() loads a sensor's whole
// window before fn sees its first row, so memory grows with the window. A false from fn ends the
// whole walk, not just the current sensor.
void History::rows(const std::vector<std::string>& sensors, double t0, double t1,
                   const std::function<bool(const std::string&, std::int64_t, const Values&)>& fn) {
    for (const auto& name : sensors)
        for (const auto& [ts, vals] : raw(name, t0, t1))
            if (!fn(name, ts, vals)) return;
}

std::optional<std::pair<std::int64_t, Values>> History::newest(std::string_view sensor) {
    auto id = sensor_id(sensor);
    if (!id) return std::nullopt;
    Stmt s(db(), "SELECT ts, v FROM rep WHERE sid=? ORDER BY ts DESC LIMIT 1");
    s.bind(1, *id);
    if (!s.step()) return std::nullopt;
    return std::pair{s.i64(0), parse_report_text(s.text(1))};
}

// Being noexcept, it turns a database error into "no value"; a caller cannot tell that from a
// sensor without reports.
std::optional<std::int64_t> History::first_heard(std::string_view name) noexcept {
    try {
        auto id = sensor_id(name);
        if (!id) return std::nullopt;
        Stmt s(db(), "SELECT MIN(ts) FROM rep WHERE sid=?");
        s.bind(1, *id);
        if (!s.step()) return std::nullopt;
        // MIN over no rows still yields one row, holding NULL, so the column is read as an
        // optional.
        return s.opt_i64(0);
    } catch (...) {
        return std::nullopt;
    }
}

// Called with span_mu_ held, together with the commit that stored the n reports, whose times run
// from lo to hi. It feeds the cached span and the delta of a count in progress; if neither is
// active, the next span() counts the table anyway.
void History::span_add(std::int64_t n, std::int64_t lo, std::int64_t hi) {
    auto add = [&](HistorySpan& sp) {
        sp.reports += n;
        sp.first = sp.first ? std::min(*sp.first, lo) : lo;
        sp.last = sp.last ? std::max(*sp.last, hi) : hi;
    };
    if (span_valid_) add(span_);
    if (span_counting_) add(span_delta_);
}

// The new ends cannot be worked out from what was removed, so the cache is dropped instead of
// adjusted. A count already running has a snapshot from before the removal and is marked so that
// its result is not cached.
void History::span_removed() {
    span_valid_ = false;
    if (span_counting_) span_stale_ = true;
}

// Answers from the cache when it can; otherwise it counts one snapshot and adds what was committed
// meanwhile. The file sizes are read anew on each call, since they change without the cached
// counts changing.
HistorySpan History::span() {
    auto with_bytes = [&](HistorySpan sp) {
        sp.bytes = size_or_zero(path_) + size_or_zero(path_.string() + "-wal");
        return sp;
    };
    {
        std::lock_guard lk(span_mu_);
        if (span_valid_) return with_bytes(span_);
    }
    // Lets one thread count at a time. It is taken before span_mu_, and span_mu_ is released
    // during the long count so that the writer can go on committing.
    std::lock_guard count_lk(span_count_mu_);
    Db& d = db();
    HistorySpan sp;
    Txn txn(d, false);  // one snapshot for the count and the ends
    std::vector<std::int64_t> ids;
    {
        std::lock_guard lk(span_mu_);
        // Looked at again because another thread may have finished its count while this one waited
        // for span_count_mu_.
        if (span_valid_) return with_bytes(span_);
        // The first read fixes the snapshot; taken under span_mu_, it lies exactly between two
        // commits, and every later commit goes into span_delta_.
        Stmt s(d, "SELECT id FROM sensors");
        while (s.step())
            ids.push_back(s.i64(0));
        span_counting_ = true;
        span_stale_ = false;
        span_delta_ = HistorySpan{};
    }
    try {
        {
            Stmt s(d, "SELECT COUNT(*) FROM rep");
            if (s.step()) sp.reports = s.i64(0);
        }
        // Per sensor the ends are two seeks on the primary key; MIN(ts) over the table would
        // scan it.
        for (std::int64_t id : ids) {
            Stmt lo(d, "SELECT ts FROM rep WHERE sid=? ORDER BY ts LIMIT 1");
            lo.bind(1, id);
            if (lo.step()) sp.first = sp.first ? std::min(*sp.first, lo.i64(0)) : lo.i64(0);
            Stmt hi(d, "SELECT ts FROM rep WHERE sid=? ORDER BY ts DESC LIMIT 1");
            hi.bind(1, id);
            if (hi.step()) sp.last = sp.last ? std::max(*sp.last, hi.i64(0)) : hi.i64(0);
        }
        txn.commit();
    } catch (...) {
        std::lock_guard lk(span_mu_);
        // Without this, span_add() would go on filling a delta that no count will collect.
        span_counting_ = false;
        throw;
    }
    std::lock_guard lk(span_mu_);
    span_counting_ = false;
    // If the snapshot held 1000 reports and a batch of 50 was committed during the count, the
    // delta brings the total to 1050.
    sp.reports += span_delta_.reports;
    if (span_delta_.first)
        sp.first = sp.first ? std::min(*sp.first, *span_delta_.first) : *span_delta_.first;
    if (span_delta_.last)
        sp.last = sp.last ? std::max(*sp.last, *span_delta_.last) : *span_delta_.last;
    // After a removal during the count, this caller still gets the result, but it is not kept, so
    // the next call counts again.
    if (!span_stale_) {
        span_ = sp;
        span_valid_ = true;
    }
    return with_bytes(sp);
}

// Windows longer than 3888000 seconds (45 days) are answered from the hourly aggregates, shorter
// ones from the reports themselves. out.hourly tells the caller which, and is set even when the
// sensor is unknown.
HistoryStats History::stats(std::string_view sensor, double t0, double t1) {
    HistoryStats out;
    if (t1 - t0 > 3888000) {
        out.hourly = true;
        auto id = sensor_id(sensor);
        if (!id) return out;
        Db& d = db();
        // Hour rows count whole: a window starting at second 5400 begins with hour 1 and so takes
        // in reports from second 3600 on.
        const std::int64_t h0 = floor_hour(t0), h1 = floor_hour(t1);
        {
            Stmt s(d,
                   "SELECT key, SUM(n), SUM(s), MIN(mn), MAX(mx) FROM hourly WHERE sid=? AND "
                   "hour>=? AND hour<=? GROUP BY key");
            s.bind(1, *id).bind(2, h0).bind(3, h1);
            while (s.step()) {
                KeyStats k;
                k.n = s.i64(1);
                // Dividing the total sum by the total count weights each hour by its reports:
                // hours with n=1, s=10 and n=3, s=60 give 70/4 = 17.5, not the 15 that averaging
                // the hourly means would give.
                if (k.n != 0 && !s.null(1)) k.avg = s.dbl(2) / static_cast<double>(k.n);
                k.min = s.dbl(3);
                k.max = s.dbl(4);
                out.keys.emplace_back(std::string(s.text(0)), k);
            }
        }
        // The grouped query loses the hour of each extreme, so it is looked up by value; the exact
        // comparison works because the value came from the same column. The earliest matching hour
        // wins, and its start is reported: hour 5 gives 18000.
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
    // sums runs parallel to out.keys, and index gives a key's position in both, so the two must
    // grow together.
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
            // Rows come in time order and the comparison is strict, so of equal extremes the
            // earliest time stays.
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
    // An entry is created with n = 1, so the division never meets zero.
    for (std::size_t i = 0; i < out.keys.size(); ++i)
        out.keys[i].second.avg = sums[i] / static_cast<double>(out.keys[i].second.n);
    return out;
}

// Picks among three roads: hourly aggregates for more than 1036800 seconds (12 days), the reports
// unchanged when there are at most max_pts, and buckets of a minute or more otherwise. A null or
// empty keys list means every key.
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
        // The narrowest listed width that keeps to max_pts is taken: 30 days at 300 points need
        // 8640 s, so 3 h is chosen. If none is wide enough, the week set below stays, and more
        // points than max_pts can result.
        const double need = len / max_pts;
        std::int64_t step = 604800;
        for (int h : {1, 2, 3, 4, 6, 8, 12, 24, 48, 72, 168})
            if (h * 3600.0 >= need) {
                step = h * 3600;
                break;
            }
        // Beyond 60 days a bucket is never shorter than a day, however many points are allowed.
        if (len > 5184000) step = std::max<std::int64_t>(step, 86400);
        const std::int64_t bh = step / 3600;
        std::int64_t h0 = floor_hour(t0);
        const std::int64_t h1 = floor_hour(t1);
        // Buckets of a day or more are counted from the local midnight at the window's start, so
        // the first one can take in hours before t0.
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
        // The transparent comparison finds a key by string_view without building a string. Ordered
        // maps also give the points in time order, and their nodes do not move, so cur stays valid
        // while other keys are added.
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
                // The column's text is only good until the next step, so last_key must point at
                // this copy and not at the row.
                key_buf = key;
                last_key = key_buf;
            }
            // With h0 = 100 and bh = 3, hour 107 falls in bucket 2. The query keeps hours at or
            // above h0, so the division never sees a negative number.
            const std::int64_t b = (s.i64(0) - h0) / bh;
            const double mn = s.dbl(4), mx = s.dbl(5);
            // The first row supplies the starting minimum and maximum; starting from 0 would give
            // a false minimum for positive values. Its n and s start at 0 because they are added
            // just below.
            auto [it, fresh] = cur->try_emplace(b, Acc{0, 0.0, mn, mx});
            Acc& a = it->second;
            a.n += s.i64(2);
            a.s += s.dbl(3);
            a.mn = std::min(a.mn, mn);
            a.mx = std::max(a.mx, mx);
        }
        for (const auto& [key, buckets] : acc) {
            auto& list = out.pts.emplace_back(key, std::vector<SeriesPoint>{}).second;
            // A point sits in the middle of its bucket. Buckets without hour rows yield no point,
            // so gaps in the data stay gaps.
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
    // The limit is compared with the number of reports, before the key filter and not per key.
    // Each value then becomes a point whose average, minimum and maximum are equal.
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
    // One day at 300 points gives 288 s; short windows stop at 60 s.
    const double step = std::max(60.0, len / max_pts);
    struct Acc {
        std::int64_t n = 0;
        double s = 0, mn = 0, mx = 0;
    };
    // Ordering by key first and bucket second brings out each key's buckets in one run, which the
    // output loop relies on to start a new list only when the key changes.
    std::map<std::pair<std::string, std::int64_t>, Acc> acc;
    for (const auto& [ts, vals] : reports) {
        // A fractional t0 can lie after the first report: t0 = 100.9 with a report at 100 gives
        // bucket -1. floor keeps it there, where truncation would mix it into bucket 0.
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
        // The middle of the bucket: t0 = 1000, a step of 60 and bucket 2 give 1150.
        const double t = t0 + static_cast<double>(kb.second) * step + step / 2;
        out.pts.back().second.push_back({cut(t), a.s / static_cast<double>(a.n), a.mn, a.mx});
    }
    // The label is rounded to whole minutes while the buckets keep their exact width: 288 s is
    // shown as 5 min.
    out.res = fmt::format("{} min", static_cast<std::int64_t>(std::nearbyint(step / 60)));
    return out;
}

}  // namespace tollamere::history
