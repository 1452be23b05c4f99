/*
 * Builds JSON chart series for a list of sensors from two sources, recent readings held in memory
 * and daily log files. A request first gathers log points when its window exceeds two days, then
 * locks the sensor registry, picks one source per sensor, thins the points and writes one value
 * list per series key. Parsed logs sit in a cache shared between requests, guarded by its own
 * mutex and bounded by a point budget with least recently used eviction. Parsing happens outside
 * both locks, so slow file reads block neither the cache nor the registry.
 */
#include "history/live_series.h"

#include <algorithm>
#include <cmath>

#include "core/time_text.h"
#include "registry/csv_log.h"
#include "registry/gas_info.h"
#include "registry/log_reader.h"

namespace tollamere::history {

// One parsed daily log. It is filled before it enters the cache and handed out as const, so
// requests can read it without the lock, even after eviction.
struct LiveSeries::FileEntry {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type mtime;
    // Holds the names searched for, including those with no rows. A sensor absent from the file
    // therefore still counts as covered and does not force another parse.
    std::unordered_set<std::string> names;  // the sensors this parse looked for
    std::unordered_map<std::string, SensorPoints> pts;
    // Rows summed over the sensors, not single values; the cache budget is counted in this unit.
    std::size_t points = 0;
};

namespace {

constexpr double DAY = 86400;
constexpr std::size_t MAX_NAMES = 24;

std::int64_t whole(double t) {
    return static_cast<std::int64_t>(std::nearbyint(t));
}

// Parses the rows of `wanted` sensors from one daily log. A row of a wanted sensor without a
// readable time, or a value cell that is no number, is skipped alone: the rest of the day stays.
// A file that cannot be read gives nothing: the chart shows the rest of its days.
void parse_log(const std::filesystem::path& p, const std::unordered_set<std::string>& wanted,
               const std::vector<std::string>& log_cols,
               std::unordered_map<std::string, LiveSeries::SensorPoints>& out) {
    const registry::LogColumns* seen = nullptr;
    std::vector<std::pair<std::size_t, std::uint8_t>> cols;  // cell index, log_cols index
    std::string name;
    (void)registry::read_daily_log(
        p, [&](const registry::LogColumns& header, const registry::LogRow& row) {
            // Column positions depend on the header, so they are looked up again only when the
            // reader passes a different header object.
            if (seen != &header) {
                seen = &header;
                cols.clear();
                // The index is stored in eight bits, so only columns 0 to 254 are taken.
                for (std::size_t k = 0; k < log_cols.size() && k < 255; ++k)
                    if (auto at = header.find(log_cols[k]); at != registry::LogColumns::NONE)
                        cols.emplace_back(at, static_cast<std::uint8_t>(k));
            }
            const std::string_view* sensor = row.cell(header.sensor);
            if (!sensor) return;
            name.assign(*sensor);
            if (!wanted.count(name)) return;
            auto& sp = out[name];
            sp.ts.push_back(row.ts);
            for (const auto& [c, k] : cols)
                if (auto v = registry::log_number(row.cells[c])) sp.vals.emplace_back(k, *v);
            // Closes the row by storing where its values end. This must happen even for a row with
            // no values, because readers take off[i] to off[i + 1] as the range of row i.
            sp.off.push_back(static_cast<std::uint32_t>(sp.vals.size()));
        });
}

// A point as the chart needs it: its time and where its values come from.
struct Pt {
    double ts;
    // Either this or log is set; series_for tests this one to decide where to read values.
    const registry::Reading* mem = nullptr;         // memory point
    const LiveSeries::SensorPoints* log = nullptr;  // log point
    std::size_t i = 0;                              // index into log
};

}  // namespace

// The order of each list is the order in which keys appear in the output. The lists are static, so
// the returned reference stays valid; a kind outside the switch gets an empty list.
const std::vector<std::string>& series_keys(registry::SensorKind kind) {
    static const std::vector<std::string> temp{"temp_f", "probe_f", "probe3_f", "hum"};
    static const std::vector<std::string> corr_q{"cu_rate", "ag_rate"};
    static const std::vector<std::string> corr_er{"rate_nm", "loss_nm"};
    static const std::vector<std::string> corr_node{"a30", "loss_nm"};
    static const std::vector<std::string> gas(registry::GAS_KEYS.begin(), registry::GAS_KEYS.end());
    switch (kind) {
        case registry::SensorKind::temp:
            return temp;
        case registry::SensorKind::corr_q:
            return corr_q;
        case registry::SensorKind::corr_er:
            return corr_er;
        case registry::SensorKind::corr_node:
            return corr_node;
        case registry::SensorKind::gas:
            return gas;
    }
    static const std::vector<std::string> none;
    return none;
}

LiveSeries::LiveSeries(LiveSeriesSources src) : src_(std::move(src)) {
    if (src_.log_cols.empty())
        src_.log_cols.assign(registry::LOG_COLS.begin(), registry::LOG_COLS.end());
}
LiveSeries::~LiveSeries() = default;

std::uint64_t LiveSeries::files_parsed() const {
    std::lock_guard lk(mu_);
    return parsed_;
}

// Returns the parsed log from the cache or by parsing it, and null if its size or time cannot be
// read. Size and time are taken before parsing, so if the file grows meanwhile, the stored stamp
// is out of date and the next call parses again.
std::shared_ptr<const LiveSeries::FileEntry> LiveSeries::file_points(
    const std::filesystem::path& p, const std::unordered_set<std::string>& wanted) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(p, ec);
    if (ec) return nullptr;
    const auto mtime = std::filesystem::last_write_time(p, ec);
    if (ec) return nullptr;
    const std::string key = p.string();
    std::unordered_set<std::string> look = wanted;
    std::shared_ptr<const FileEntry> old;
    {
        std::lock_guard lk(mu_);
        auto it = cache_.find(key);
        if (it != cache_.end() && it->second->size == size && it->second->mtime == mtime) {
            old = it->second;
            bool covered = std::all_of(wanted.begin(), wanted.end(),
                                       [&](const auto& n) { return old->names.count(n) > 0; });
            lru_.remove(key);
            lru_.push_front(key);
            if (covered) return old;
            // Keeps the names already cached when new ones are added. With {a} cached and {b}
            // wanted, the parse looks for {a, b}; otherwise two charts of different sensors would
            // keep replacing each other's entry.
            look.insert(old->names.begin(), old->names.end());
        }
    }
    // Parse outside the lock so that other requests are not held up by this file.
    auto fresh = std::make_shared<FileEntry>();
    fresh->size = size;
    fresh->mtime = mtime;
    fresh->names = look;
    parse_log(p, look, src_.log_cols, fresh->pts);
    for (const auto& [n, sp] : fresh->pts)
        fresh->points += sp.ts.size();
    std::lock_guard lk(mu_);
    ++parsed_;
    auto it = cache_.find(key);
    // The key may already be present, from the older parse or from another request that finished
    // first. Its points must come off the total before it is replaced, or they would be counted
    // twice.
    if (it != cache_.end()) cached_points_ -= it->second->points;
    cache_[key] = fresh;
    cached_points_ += fresh->points;
    lru_.remove(key);
    lru_.push_front(key);
    // Evicts from the back, the least recently used end. The last entry always stays, so a single
    // file larger than the budget is still cached.
    while (cached_points_ > src_.cache_points && lru_.size() > 1) {
        auto victim = cache_.find(lru_.back());
        cached_points_ -= victim->second->points;
        cache_.erase(victim);
        lru_.pop_back();
    }
    return fresh;
}

core::Json LiveSeries::series_for(const std::vector<std::string>& names, double win) {
    const core::Clock& clock = src_.clock ? *src_.clock : core::SystemClock::instance();
    const double now = clock.now();
    const double from = now - win;
    const std::size_t count = std::min(names.size(), MAX_NAMES);
    core::Json out = core::Json::array();
    if (count == 0) return out;

    // Log points per wanted name, oldest day first; the file entries stay alive while used.
    std::vector<std::shared_ptr<const FileEntry>> files;
    std::unordered_map<std::string, std::vector<Pt>> log_pts;
    // Windows of up to two days use memory alone.
    if (win > 2 * DAY && src_.log_path) {
        std::unordered_set<std::string> wanted(names.begin(), names.begin() + count);
        const auto days = static_cast<long>(std::floor(win / DAY));
        // Days are counted from today's local noon so that a 23- or 25-hour day is never skipped
        // or read twice.
        const double noon = core::local_midnight(now) + 12 * 3600;
        // Goes oldest first to keep times ascending. The extra day covers a partial one: 7.5 days
        // back from 06:00 starts at 18:00 eight dates ago, while floor gives only 7.
        for (long back = days + 1; back >= 0; --back) {
            auto fe = file_points(src_.log_path(noon - static_cast<double>(back) * DAY), wanted);
            if (!fe) continue;
            // The points in log_pts refer into this entry, so it must be held until the JSON is
            // built, even if the cache drops it.
            files.push_back(fe);
            for (const auto& [n, sp] : fe->pts) {
                // A cached entry may hold sensors that earlier requests asked for.
                if (!wanted.count(n)) continue;
                auto& v = log_pts[n];
                for (std::size_t i = 0; i < sp.ts.size(); ++i)
                    if (sp.ts[i] >= from) v.push_back({sp.ts[i], nullptr, &sp, i});
            }
        }
    }

    if (!src_.sensors) return out;
    // Held to the end because the memory points refer directly into the sensors' history. The
    // meta_for callback therefore also runs under this lock.
    std::lock_guard lk(src_.sensors->lock);
    for (std::size_t idx = 0; idx < count; ++idx) {
        const std::string& n = names[idx];
        const auto* e = src_.sensors->find(n);
        if (!e) continue;
        std::vector<Pt> mem;
        for (const auto& r : e->hist)
            if (r.ts() >= from) mem.push_back({r.ts(), &r});
        const std::vector<Pt>* pts = &mem;
        auto lp = log_pts.find(n);
        // The sources are not merged: the log is used only if it has strictly more points in the
        // window, and a tie goes to memory.
        if (lp != log_pts.end() && lp->second.size() > mem.size()) pts = &lp->second;
        // Thins long series by a whole step: 1199 points give step 1 and all are kept, while 1500
        // give step 2 and 750 are kept.
        const std::size_t step = std::max<std::size_t>(1, pts->size() / 600);
        std::vector<const Pt*> kept;
        for (std::size_t i = 0; i < pts->size(); i += step)
            kept.push_back(&(*pts)[i]);

        const auto& skeys = series_keys(e->kind);
        // Per series key: its column in the log (or none) and its values over the kept points.
        std::vector<std::string> keys;
        core::Json pj = core::Json::object();
        for (const auto& key : skeys) {
            int col = -1;
            for (std::size_t c = 0; c < src_.log_cols.size(); ++c)
                if (src_.log_cols[c] == key) col = static_cast<int>(c);
            core::Json list = core::Json::array();
            bool any = false;
            for (const Pt* p : kept) {
                core::Json v(nullptr);
                if (p->mem) {
                    if (auto x = p->mem->values().find(key); x && x->is_number()) v = x->to_json();
                } else if (col >= 0) {
                    const auto& sp = *p->log;
                    // With off = {0, 2, 3}, row 1 owns only vals[2].
                    for (auto j = sp.off[p->i]; j < sp.off[p->i + 1]; ++j)
                        if (sp.vals[j].first == col) v = sp.vals[j].second;
                }
                if (!v.is_null()) any = true;
                // A missing value is written as null, so all lists of a sensor share the same
                // times.
                list.push_back(core::Json::array({whole(p->ts), std::move(v)}));
            }
            // A key without a single value is left out. The sensor itself still gets an entry,
            // possibly with empty keys and pts.
            if (!any) continue;
            keys.push_back(key);
            pj[key] = std::move(list);
        }
        core::Json entry = core::Json::object();
        entry["n"] = n;
        entry["k"] = std::string(registry::kind_text(e->kind));
        if (src_.meta_for) {
            core::Json meta = src_.meta_for(n);
            if (meta.is_object())
                for (auto it = meta.begin(); it != meta.end(); ++it)
                    entry[it.key()] = it.value();
        }
        // Set after the metadata is copied in, so metadata can replace n or k but not keys or pts.
        entry["keys"] = keys;
        entry["pts"] = std::move(pj);
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace tollamere::history
