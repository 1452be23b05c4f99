#include "registry/reading_store.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "core/log.h"
#include "core/time_text.h"
#include "registry/csv_log.h"
#include "registry/log_reader.h"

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

constexpr std::size_t MAX_REMEMBERED = 1000;

// A name for a log line, with control characters shown as escapes.
std::string printable(std::string_view raw) {
    std::string out;
    for (unsigned char c : raw) {
        if (c < 0x20 || c == 0x7f)
            out += fmt::format("\\x{:02x}", c);
        else
            out += static_cast<char>(c);
        if (out.size() > 300) {
            out += "...";
            break;
        }
    }
    return out;
}

}  // namespace

std::string clean_name(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    std::size_t chars = 0;
    for (std::size_t i = 0; i < raw.size();) {
        const unsigned char c = static_cast<unsigned char>(raw[i]);
        if (c < 0x20 || c == 0x7f) {
            ++i;
            continue;
        }
        // C1 controls U+0080..U+009F are written C2 80..C2 9F.
        if (c == 0xc2 && i + 1 < raw.size() && static_cast<unsigned char>(raw[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(raw[i + 1]) <= 0x9f) {
            i += 2;
            continue;
        }
        std::size_t len = 1;
        if (c >= 0xc0) {
            len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
            // A broken sequence counts byte by byte (kept as it is; the name is only text).
            for (std::size_t k = 1; k < len; ++k)
                if (i + k >= raw.size() ||
                    (static_cast<unsigned char>(raw[i + k]) & 0xc0) != 0x80) {
                    len = 1;
                    break;
                }
        }
        if (chars == MAX_NAME_CHARS) break;
        out.append(raw.substr(i, len));
        ++chars;
        i += len;
    }
    return out;
}

std::vector<std::string> ReadingStore::refused_names() const {
    std::lock_guard lk(refused_mu_);
    return refused_recent_;
}

void ReadingStore::note_refused(std::string_view name, double now) {
    bool log = false;
    {
        std::lock_guard lk(refused_mu_);
        auto it = refused_logged_.find(name);
        if (it == refused_logged_.end()) {
            if (refused_logged_.size() >= MAX_REMEMBERED) refused_logged_.clear();
            refused_logged_.emplace(std::string(name), now);
            log = true;
        } else if (now - it->second >= REFUSED_LOG_EVERY || now < it->second) {
            it->second = now;
            log = true;
        }
        auto r = std::find(refused_recent_.begin(), refused_recent_.end(), name);
        if (r != refused_recent_.end()) refused_recent_.erase(r);
        refused_recent_.insert(refused_recent_.begin(), std::string(name));
        if (refused_recent_.size() > REFUSED_SHOWN) refused_recent_.pop_back();
    }
    if (log)
        core::logf(
            "reading store: readings of {} refused: the live table is full ({} sensors, "
            "max_sensors in settings.ini)",
            printable(name), effective_max());
}

void ReadingStore::note_cleaned(std::string_view raw, const std::string& clean) {
    {
        std::lock_guard lk(refused_mu_);
        if (cleaned_logged_.count(raw)) return;
        if (cleaned_logged_.size() >= MAX_REMEMBERED) cleaned_logged_.clear();
        cleaned_logged_.emplace(std::string(raw), true);
    }
    core::logf(
        "reading store: sensor name \"{}\" stored as \"{}\" (control characters removed, "
        "at most {} characters)",
        printable(raw), clean, MAX_NAME_CHARS);
}

bool ReadingStore::complete_latest(std::string_view name, const core::Json& extra) {
    if (!extra.is_object()) return false;
    ReadingValues old;  // released after the lock
    std::lock_guard lk(table_.lock);
    SensorEntry* e = table_.find(name);
    if (!e || e->hist.empty()) return false;
    const Reading& last = e->hist.back();
    const ReadingValues& vals = last.values();
    ReadingValues::Builder b;
    for (std::size_t i = 0; i < vals.size(); ++i)
        b.set(vals.key(i), vals.value(i));
    bool added = false;
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        if (!it.value().is_number()) continue;
        auto have = vals.find(it.key());
        if (have && !have->is_null()) continue;
        const double x = it.value().get<double>();
        // The history keeps every number as a real; codes and counts were whole numbers.
        if (std::isfinite(x) && x == std::floor(x) && std::fabs(x) < 9e15 &&
            (it.key() == "isa" || it.key() == "a30" || it.key() == "life_used" ||
             it.key() == "metal_code" || it.key() == "flags_raw"))
            b.set_int(it.key(), static_cast<std::int64_t>(x));
        else
            b.set_real(it.key(), x);
        added = true;
    }
    if (!added) return false;
    for (std::size_t i = 0; i < vals.flag_count(); ++i)
        b.add_flag(vals.flag(i));
    ReadingValues fresh = b.build();
    const bool was_latest = e->v.equals(vals);
    Reading copy(last.ts(), fresh, last.rssi_value(), last.snr_value(), last.fcnt());
    old = vals;
    e->hist.erase(e->hist.end() - 1, e->hist.end());
    e->hist.emplace_back(std::move(copy));
    if (was_latest) e->v = fresh;
    return true;
}

ReadingStore::ReadingStore(core::AppContext& ctx, Normalizer normalize, const core::Clock& clock,
                           HistorySink history, core::ClockStepWatch* steps)
    : ctx_(ctx),
      normalize_(std::move(normalize)),
      clock_(clock),
      history_(std::move(history)),
      steps_(steps),
      daily_(ctx) {}

std::size_t ReadingStore::take_step_locked(const core::ClockStepWatch::Look& look,
                                           std::size_t& sensors) {
    using Move = core::ClockStepWatch::Move;
    std::size_t moved = 0;
    sensors = 0;
    if (look.step >= 0 || look.moves.empty()) return 0;
    const double from = look.moves.front().from;
    auto by_for = [&](double ts) {
        // The last spell whose start is at or before ts holds it.
        auto m = std::upper_bound(look.moves.begin(), look.moves.end(), ts,
                                  [](double x, const Move& mv) { return x < mv.from; });
        return m == look.moves.begin() ? 0.0 : std::prev(m)->by;
    };
    std::vector<Reading> spell;
    table_.for_each([&](SensorEntry& e) {
        ReadingHistory& h = e.hist;
        auto first = std::lower_bound(h.begin(), h.end(), from,
                                      [](const Reading& r, double x) { return r.ts() < x; });
        if (first == h.end()) return;
        spell.assign(first, h.end());
        h.erase(first, h.end());
        // Each spell moves as a whole; in arrival order they go after readings of the same time
        // that stay, so equal times keep their order.
        for (const Reading& r : spell) {
            // A reading the sensor kept and sent later carries the sensor's own time.
            const double t = r.values().has_flag("stored") ? r.ts() : r.ts() + by_for(r.ts());
            auto pos = std::upper_bound(h.begin(), h.end(), t,
                                        [](double x, const Reading& o) { return x < o.ts(); });
            h.emplace(pos, t, r.values(), r.rssi_value(), r.snr_value(), r.fcnt());
        }
        moved += spell.size();
        ++sensors;
        spell.clear();
    });
    return moved;
}

void ReadingStore::say_step(const core::ClockStepWatch::Look& look, std::size_t moved,
                            std::size_t sensors) {
    if (look.step < 0)
        core::logf(
            "clock: this PC's clock was set back by {} (now {}); readings from now on take the "
            "live values; {} readings of {} sensors stamped since {} moved back with it in the "
            "live table (the daily logs keep them as stamped; in the history a reading that "
            "arrives from now on takes the second of one stamped ahead)",
            core::step_text(look.step), core::local_time_text(look.wall), moved, sensors,
            look.moves.empty() ? std::string("the start")
                               : core::local_time_text(look.moves.front().from));
    else
        core::logf("clock: this PC's clock was set forward by {} (now {})",
                   core::step_text(look.step), core::local_time_text(look.wall));
}

bool ReadingStore::record(std::string_view raw_name, const core::Json& fields, Value rssi,
                          Value snr, std::optional<std::int64_t> fcnt, std::optional<double> ts,
                          bool log, bool backfill, bool takes_second_given) {
    std::string cleaned;
    std::string_view name = raw_name;
    if (std::any_of(raw_name.begin(), raw_name.end(),
                    [](char c) {
                        const auto u = static_cast<unsigned char>(c);
                        return u < 0x20 || u == 0x7f || u == 0xc2;
                    }) ||
        raw_name.size() > MAX_NAME_CHARS) {
        cleaned = clean_name(raw_name);
        if (cleaned != raw_name) {
            note_cleaned(raw_name, cleaned);
            name = cleaned;
        }
    }
    Normalized n = normalize_(fields);
    if (!n.kind) return false;
    const SensorKind kind = *n.kind;
    ReadingValues vals = std::move(n.values);
    if (fields.is_object()) {
        auto it = fields.find("stored");
        if (it != fields.end() && core::json_truthy(*it)) vals = vals.with_flag("stored");
    }
    double t = 0;
    bool takes_second = false;
    const bool live = !ts || *ts == 0;
    // Every reading that arrives now is stamped by this PC's clock, whether here or by its
    // source (a network-server frame with the time its datagram reached this PC), and goes to
    // the daily log in order of arrival; the reload and the history import read the order of
    // arrival from there by the same rule, passing over the rows flagged "stored". A sensor's
    // kept reading (its own clock), a reload's row and the demo's are not in that order.
    const bool arrives = log && !backfill && !vals.has_flag("stored");
    if (!place(name, kind, vals, rssi, snr, fcnt, live ? std::nullopt : ts, backfill, t,
               arrives ? &takes_second : nullptr, takes_second_given))
        return false;

    if (log) {
        try {
            // A file error holds the row for the log's own thread (said once in the log).
            daily_.append(t, name, kind, vals, rssi, snr, fcnt);
        } catch (const std::exception& ex) {
            // The reading is in the live table; it must still reach the history database.
            core::logf("csv log: {}", ex.what());
        }
        if (takes_second && history_taking_)
            history_taking_(std::string(name), t, vals, rssi.number(), snr.number());
        else if (history_)
            history_(std::string(name), t, vals, rssi.number(), snr.number());
    } else if (history_ && ctx_.status.demo.load()) {
        history_(std::string(name), t, vals, rssi.number(), snr.number());
    }
    return true;
}

void ReadingStore::continue_arrivals(const ArrivalOrder& order) {
    std::lock_guard lk(table_.lock);
    arrivals_ = order;
}

bool ReadingStore::restore(std::string_view name, SensorKind kind, ReadingValues vals, double ts,
                           Value rssi, Value snr) {
    double t = 0;
    return place(name, kind, vals, rssi, snr, std::nullopt, ts, false, t, nullptr);
}

bool ReadingStore::place(std::string_view name, SensorKind kind, ReadingValues& vals, Value rssi,
                         Value snr, std::optional<std::int64_t> fcnt, std::optional<double> ts,
                         bool backfill, double& t, bool* takes_second, bool replaces_second) {
    // A values block that turned out equal to its neighbour's is dropped in favour of the
    // neighbour's; it is released here, after the lock.
    ReadingValues dropped;
    bool refused = false;
    core::ClockStepWatch::Look look;
    std::size_t moved = 0, moved_sensors = 0;
    // Said after the lock, whichever way place returns.
    struct SayStep {
        ReadingStore& store;
        const core::ClockStepWatch::Look& look;
        const std::size_t &moved, &sensors;
        ~SayStep() {
            if (look.step != 0) store.say_step(look, moved, sensors);
        }
    } say{*this, look, moved, moved_sensors};
    double now;
    {
        std::unique_lock lk(table_.lock);
        // The step is seen and taken under the table's lock, before this reading is placed and
        // its time read: no reading is ever placed between the two, and a reading's time is that
        // of the clock the table is in.
        if (steps_) {
            look = steps_->look();
            now = look.wall;
            if (look.step < 0) moved = take_step_locked(look, moved_sensors);
        } else {
            now = clock_.now();
        }
        t = ts ? *ts : now;
        // Readings that arrive are placed here in order of arrival, so a stamp earlier than one
        // before it means the clock went back: until the stamps pass the latest one from before,
        // a reading may share its second with one stamped ahead in the files, and takes it. The
        // reload reads the daily log's order of arrival by the same rule.
        if (takes_second && arrivals_.takes_second(t)) *takes_second = true;
        SensorEntry* e = table_.find(name);
        if (!e) {
            if (table_.size() >= static_cast<std::size_t>(std::max(effective_max(), 0))) {
                ctx_.status.rejected.fetch_add(1);
                refused = true;
            } else {
                e = &table_.add(std::string(name), kind);
            }
        }
        if (refused) {
            lk.unlock();
            note_refused(name, now);
            return false;
        }
        ReadingHistory& h = e->hist;

        if (backfill && backfill_duplicate(h, t)) return false;

        if (replaces_second && !h.empty()) {
            // The daily log's second (its time text cuts the fraction).
            const double sec = std::floor(t);
            auto lo = std::lower_bound(h.begin(), h.end(), sec,
                                       [](const Reading& r, double x) { return r.ts() < x; });
            auto hi = std::lower_bound(lo, h.end(), sec + 1.0,
                                       [](const Reading& r, double x) { return r.ts() < x; });
            if (lo != hi) h.erase(lo, hi);
        }

        // Readings held with times later than the present cannot come from the future: a clock
        // that ran ahead stamped them (this PC's, before a restart that reloaded them from the
        // daily log). A live reading of the present takes their place as the newest: they move
        // to its time, just before it, where they no longer hide what arrives.
        if (steps_ && !backfill && !h.empty()) {
            const double present = now + core::ClockStepWatch::STEP_S;
            if (h.back().ts() > present && t <= present) {
                auto first =
                    std::upper_bound(h.begin(), h.end(), present,
                                     [](double x, const Reading& r) { return x < r.ts(); });
                std::vector<Reading> ahead(first, h.end());
                h.erase(first, h.end());
                auto pos = std::upper_bound(h.begin(), h.end(), t,
                                            [](double x, const Reading& r) { return x < r.ts(); });
                const auto at = static_cast<std::size_t>(pos - h.begin());
                for (std::size_t i = 0; i < ahead.size(); ++i) {
                    const Reading& r = ahead[i];
                    h.emplace(h.begin() + static_cast<std::ptrdiff_t>(at + i), t, r.values(),
                              r.rssi_value(), r.snr_value(), r.fcnt());
                }
            }
        }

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

    return true;
}

}  // namespace tollamere::registry
