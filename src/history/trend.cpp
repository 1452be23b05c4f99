#include "history/trend.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/number_text.h"

namespace tollamere::history {
namespace {

std::int64_t whole(double t) {
    return static_cast<std::int64_t>(std::nearbyint(t));
}

// The last few ordinary intervals between reports, oldest dropped first; their median is the
// typical interval. A fixed ring, so a year of 5-minute reports allocates nothing per report.
class RecentIntervals {
public:
    static constexpr std::size_t kKeep = 7;

    bool empty() const { return count_ == 0; }
    void push(double g) {
        ring_[(first_ + count_) % kKeep] = g;
        if (count_ < kKeep)
            ++count_;
        else
            first_ = (first_ + 1) % kKeep;
    }
    void reset() { first_ = count_ = 0; }
    // The element at count / 2 of the sorted intervals: the middle one, or the upper of the two.
    double typical(std::optional<double> iv) const {
        if (count_ == 0) return iv && *iv != 0 ? *iv : 600.0;
        std::array<double, kKeep> s{};
        for (std::size_t i = 0; i < count_; ++i)
            s[i] = ring_[(first_ + i) % kKeep];
        auto mid = s.begin() + static_cast<std::ptrdiff_t>(count_ / 2);
        std::nth_element(s.begin(), mid, s.begin() + static_cast<std::ptrdiff_t>(count_));
        return *mid;
    }

private:
    std::array<double, kKeep> ring_{};
    std::size_t first_ = 0, count_ = 0;
};

// A report interval raised by a downlink (or the thinned part of an old history) looks like an
// outage at first. Long intervals that repeat one another within kRepeatTolerance this many
// times in a row are the sensor's new interval: the first of them stays a gap (nothing says
// when the change happened), the later ones are ordinary and become the typical interval. A
// single long silence, or outages of differing lengths, never match and stay gaps.
constexpr int kRepeatsToAdopt = 3;
constexpr double kRepeatTolerance = 0.2;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

std::vector<Gap> offline_gaps(const std::vector<std::int64_t>& times, double t0, double t1,
                              std::optional<double> iv, double now, double offline_after_missed,
                              std::optional<std::int64_t> before) {
    std::vector<Gap> gaps;
    const double end = std::min(t1, now);
    // The report before the window stands in for the one before the first in it: the outage
    // is counted from when the next report was due, and only its part inside the window.
    const double typ0 = iv && *iv != 0 ? *iv : 600.0;
    const auto clipped = [&](double from, double to) {
        if (to > t0) gaps.push_back({whole(std::max(from, t0)), whole(to)});
    };
    if (times.empty()) {
        if (!before)
            clipped(t0, end);
        else if (end - static_cast<double>(*before) > std::max(offline_after_missed * typ0, 900.0))
            clipped(static_cast<double>(*before) + typ0, end);
        return gaps;
    }
    const double first = static_cast<double>(times.front());
    if (!before) {
        if (first - t0 > 1800) gaps.push_back({whole(t0), times.front()});
    } else if (first - static_cast<double>(*before) > std::max(3 * typ0, 900.0)) {
        clipped(static_cast<double>(*before) + typ0, first);
    }
    RecentIntervals recent;
    double run_first = 0;  // the first long interval of the current run of repeats
    int run_len = 0;       // long intervals in the run, each still counted as a gap
    std::array<double, kRepeatsToAdopt> run{};
    for (std::size_t i = 1; i < times.size(); ++i) {
        const double a = static_cast<double>(times[i - 1]), b = static_cast<double>(times[i]);
        const double g = b - a;
        const double typ = recent.typical(iv);
        if (g <= std::max(3 * typ, 900.0)) {
            run_len = 0;
            recent.push(g);
            continue;
        }
        if (run_len > 0 && std::abs(g - run_first) <= kRepeatTolerance * run_first) {
            run[static_cast<std::size_t>(run_len++)] = g;
            if (run_len == kRepeatsToAdopt) {
                // The repeats after the first were the new interval, not outages.
                gaps.resize(gaps.size() - (kRepeatsToAdopt - 2));
                recent.reset();
                for (int k = 1; k < kRepeatsToAdopt; ++k)
                    recent.push(run[static_cast<std::size_t>(k)]);
                run_len = 0;
                continue;
            }
        } else {
            run_first = run[0] = g;
            run_len = 1;
        }
        // An outage never widens the typical interval.
        gaps.push_back({whole(a + typ), times[i]});
    }
    const double typ = recent.typical(iv);
    const double last = static_cast<double>(times.back());
    if (end - last > std::max(offline_after_missed * typ, 900.0))
        gaps.push_back({whole(last + typ), whole(end)});
    return gaps;
}

core::Json trend_for(History& hist, const TrendSources& src, const std::vector<std::string>& names,
                     double t0, double t1, int max_pts, int cap) {
    const core::Clock& clock = src.clock ? *src.clock : core::SystemClock::instance();
    core::Json out = core::Json::array();
    const std::size_t count = std::min(names.size(), static_cast<std::size_t>(std::max(cap, 0)));
    for (std::size_t idx = 0; idx < count; ++idx) {
        const std::string& n = names[idx];
        std::optional<std::string> kind;
        std::optional<double> iv;
        if (src.sensors) {
            std::lock_guard lk(src.sensors->lock);
            if (const auto* e = src.sensors->find(n)) {
                kind = std::string(registry::kind_text(e->kind));
                const std::size_t m = e->hist.size();
                if (m >= 2) {
                    std::vector<double> diffs;
                    for (std::size_t i = m - std::min<std::size_t>(m, 21) + 1; i < m; ++i)
                        diffs.push_back(e->hist[i].ts() - e->hist[i - 1].ts());
                    iv = median(std::move(diffs));
                }
            }
        }
        HistorySeries ser = hist.series(n, t0, t1, nullptr, max_pts);
        std::vector<std::int64_t> times = hist.report_times(n, t0, t1);
        std::vector<Gap> gaps = offline_gaps(times, t0, t1, iv, clock.now(),
                                             src.offline_after_missed, hist.report_before(n, t0));
        const double start = times.empty() ? t0 : std::max(t0, static_cast<double>(times.front()));
        double down = 0;
        for (const Gap& g : gaps) {
            if (static_cast<double>(g.to) <= start) continue;
            down += std::min(static_cast<double>(g.to), t1) -
                    std::max(static_cast<double>(g.from), start);
        }
        const double span = std::max(1.0, std::min(t1, clock.now()) - start);
        HistoryStats st = hist.stats(n, t0, t1);
        std::optional<std::vector<std::string>> probes;
        if (src.probes) probes = src.probes(n);
        std::int64_t alerts = 0;
        {
            Stmt s(hist.db(),
                   "SELECT COUNT(*) FROM alerts WHERE sensor=? AND start<=? AND (end_ts IS NULL "
                   "OR end_ts>=?)");
            s.bind(1, std::string_view(n)).bind(2, t1).bind(3, t0);
            if (s.step()) alerts = s.i64(0);
        }

        core::Json e = core::Json::object();
        e["n"] = n;
        e["k"] = kind ? core::Json(*kind) : core::Json(nullptr);
        if (src.meta_for) {
            core::Json meta = src.meta_for(n);
            if (meta.is_object())
                for (auto it = meta.begin(); it != meta.end(); ++it)
                    e[it.key()] = it.value();
        }
        e["probes"] = probes ? core::Json(*probes) : core::Json(nullptr);
        e["res"] = ser.res;
        std::vector<std::string> keys;
        for (const auto& [k, pts] : ser.pts)
            keys.push_back(k);
        std::sort(keys.begin(), keys.end());
        e["keys"] = keys;
        e["pts"] = ser.pts_json();
        core::Json stats = core::Json::object();
        for (const auto& [k, ks] : st.keys) {
            core::Json f = st.key_json(ks);
            f["unit"] = src.unit_of ? src.unit_of(k) : std::string();
            f["name"] = src.key_name ? src.key_name(k, probes ? &*probes : nullptr) : k;
            stats[k] = std::move(f);
        }
        e["stats"] = std::move(stats);
        core::Json gj = core::Json::array();
        for (const Gap& g : gaps)
            gj.push_back(core::Json::array({g.from, g.to}));
        e["gaps"] = std::move(gj);
        e["reports"] = static_cast<std::int64_t>(times.size());
        e["uptime"] = core::round_half_even(std::max(0.0, 100.0 * (1.0 - down / span)), 2);
        const double alarm = src.time_in_alarm ? src.time_in_alarm(n, t0, t1) : 0.0;
        e["alarm_s"] = static_cast<std::int64_t>(std::nearbyint(alarm));
        e["alerts"] = alerts;
        if (kind && src.sensor_limits) {
            core::Json lim = src.sensor_limits(n);
            if (lim.is_object())
                for (auto it = lim.begin(); it != lim.end(); ++it)
                    e[it.key()] = it.value();
        }
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace tollamere::history
