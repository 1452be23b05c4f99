#include "registry/reading_store.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>

#include "core/log.h"
#include "registry/csv_log.h"

namespace tollamere::registry {

namespace {

const NameId BATTERY_V = intern_name("battery_v");

bool holds_battery(const ReadingValues& v) {
    auto b = v.find(BATTERY_V);
    return b && !b->is_null();
}

// Index of the first of the newest DUP_WINDOW readings whose time is within DUP_SECONDS of ts,
// or none. The history is in time order, so a binary search finds where to look; the exact test
// is |a - ts| < 5 as written, on the few readings near ts.
bool backfill_duplicate(const ReadingHistory& h, double ts) {
    auto first =
        h.size() > ReadingStore::DUP_WINDOW ? h.end() - ReadingStore::DUP_WINDOW : h.begin();
    // One second of slack on either side so rounding in ts ± 5 cannot hide a neighbour.
    const double lo = ts - ReadingStore::DUP_SECONDS - 1.0;
    const double hi = ts + ReadingStore::DUP_SECONDS + 1.0;
    auto it =
        std::lower_bound(first, h.end(), lo, [](const Reading& r, double t) { return r.ts() < t; });
    for (; it != h.end() && it->ts() <= hi; ++it)
        if (std::fabs(it->ts() - ts) < ReadingStore::DUP_SECONDS) return true;
    return false;
}

}  // namespace

ReadingStore::ReadingStore(core::AppContext& ctx, Normalizer normalize, const core::Clock& clock,
                           HistorySink history)
    : ctx_(ctx), normalize_(std::move(normalize)), clock_(clock), history_(std::move(history)) {}

bool ReadingStore::record(std::string_view name, const core::Json& fields, Value rssi, Value snr,
                          std::optional<std::int64_t> fcnt, std::optional<double> ts, bool log,
                          bool backfill) {
    Normalized n = normalize_(fields);
    if (!n.kind) return false;
    const SensorKind kind = *n.kind;
    const double now = clock_.now();
    const double t = (!ts || *ts == 0) ? now : *ts;

    ReadingValues vals = std::move(n.values);
    if (fields.is_object()) {
        auto it = fields.find("stored");
        if (it != fields.end() && core::json_truthy(*it)) vals = vals.with_flag("stored");
    }

    // A values block that turned out equal to its neighbour's is dropped in favour of the
    // neighbour's; it is released here, after the lock.
    ReadingValues dropped;
    {
        std::lock_guard lk(table_.lock);
        SensorEntry* e = table_.find(name);
        if (!e) {
            if (table_.size() >= static_cast<std::size_t>(std::max(effective_max(), 0))) {
                ctx_.status.rejected.fetch_add(1);
                return false;
            }
            e = &table_.add(std::string(name), kind);
        }
        ReadingHistory& h = e->hist;

        if (backfill && backfill_duplicate(h, t)) return false;

        if (h.empty() || t >= h.back().ts()) {
            // Steady readings (gas at zero, an unchanged battery) share one block.
            if (!h.empty() && h.back().values().equals(vals))
                dropped = std::exchange(vals, h.back().values());
            const bool keep_latest = backfill && !holds_battery(vals) && holds_battery(e->v);
            if (!keep_latest) {
                e->kind = kind;
                e->v = vals;
            }
            h.emplace_back(t, vals, rssi, snr, fcnt);
        } else {
            auto pos = std::upper_bound(h.begin(), h.end(), t,
                                        [](double x, const Reading& r) { return x < r.ts(); });
            if (pos != h.begin() && std::prev(pos)->values().equals(vals))
                dropped = std::exchange(vals, std::prev(pos)->values());
            h.emplace(pos, t, vals, rssi, snr, fcnt);
        }
        ++e->accepted;

        // Retention: everything older than the kind's span goes, except that the newest reading
        // always stays, however old.
        const double cutoff = now - keep_span(kind);
        if (h.front().ts() < cutoff) {
            // In the steady state one or two readings expire per call: look at those first and
            // search only when many have (a sensor back after a silence, a kind change).
            std::size_t expired = 0;
            while (expired < h.size() && expired < 8 && h[expired].ts() < cutoff)
                ++expired;
            if (expired == 8)
                expired = static_cast<std::size_t>(
                    std::lower_bound(h.begin(), h.end(), cutoff,
                                     [](const Reading& r, double x) { return r.ts() < x; }) -
                    h.begin());
            if (expired == h.size()) --expired;  // the newest reading always stays
            if (expired == 1)
                h.pop_front();
            else
                h.erase(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(expired));
        }
    }

    if (log) {
        try {
            write_log(ctx_, t, name, kind, vals, rssi, snr, fcnt);
        } catch (const std::exception& ex) {
            // The reading is in the live table; it must still reach the history database.
            core::logf("csv log: {}", ex.what());
        }
        if (history_) history_(std::string(name), t, vals, rssi.number(), snr.number());
    } else if (history_ && ctx_.status.demo.load()) {
        history_(std::string(name), t, vals, rssi.number(), snr.number());
    }
    return true;
}

}  // namespace tollamere::registry
