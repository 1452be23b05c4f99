#include "alarms/stats.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "alarms/limits.h"
#include "alarms/rounding.h"
#include "core/number_text.h"
#include "core/settings.h"

namespace tollamere::alarms {

using core::Json;
using registry::ReadingHistory;
using registry::ReadingValues;
using registry::SensorKind;

namespace {

constexpr double DAY = core::DAY;
constexpr std::size_t INTERVAL_TIMES = 21;  // the interval is the median gap of the newest times
constexpr std::size_t SIGNAL_READINGS = 10;
constexpr double OFFLINE_FLOOR_S = 900;
constexpr double OFFLINE_NO_INTERVAL_S = 1800;
constexpr long long FCNT_JUMP = 100000;

Json opt_json(const OptNum& v) {
    return v ? Json(*v) : Json(nullptr);
}

std::int64_t whole(double v) {
    return static_cast<std::int64_t>(round_dp(v, 0));
}

// The first reading whose time is at or after `t`, or after `t` when `strictly` is set. Searches
// the summaries: one array, where the readings' deque would cost a block look-up per probe.
std::size_t first_index(const ReadingHistory& hist, double t, bool strictly = false) {
    const registry::ReadingSummary* b = hist.summaries();
    const registry::ReadingSummary* e = b + hist.size();
    auto it = strictly ? std::partition_point(
                             b, e, [t](const registry::ReadingSummary& r) { return r.ts <= t; })
                       : std::partition_point(
                             b, e, [t](const registry::ReadingSummary& r) { return r.ts < t; });
    return static_cast<std::size_t>(it - b);
}

// Value key ids looked up once; interning the well-known keys cannot fail.
struct Keys {
    registry::NameId battery_v = registry::intern_name("battery_v");
};
const Keys& keys() {
    static const Keys k;
    return k;
}

// Distinct frame counters: a restart or a repeat must not count one frame twice. Counters are
// nearly always in rising order, which is counted in one pass; otherwise a reused scratch list
// is sorted (no allocation once it has grown to a day's readings).
std::size_t distinct_count(const std::vector<long long>& c) {
    if (c.empty()) return 0;
    bool rising = true;
    std::size_t n = 1;
    for (std::size_t i = 1; i < c.size(); ++i) {
        if (c[i] < c[i - 1]) {
            rising = false;
            break;
        }
        if (c[i] != c[i - 1]) ++n;
    }
    if (rising) return n;
    thread_local std::vector<long long> scratch;
    scratch.assign(c.begin(), c.end());
    std::sort(scratch.begin(), scratch.end());
    return static_cast<std::size_t>(std::unique(scratch.begin(), scratch.end()) - scratch.begin());
}

Json values_without_flags(const ReadingValues& v) {
    Json j = v.to_json();
    if (j.is_object()) j.erase("flags");
    return j;
}

Json value_json(const registry::Value& v) {
    return v.is_null() ? Json(nullptr) : v.to_json();
}

// The gateway's record, with `heard` set when the program itself heard the sensor recently.
void add_gateway_info(StatsRow& r, const AlarmContext& ctx, double now) {
    auto info = ctx.gateway_info(r.n);
    if (!info || !info->is_object() || info->empty()) return;
    auto heard = info->find("heard");
    if (heard != info->end() && heard->is_boolean() && !heard->get<bool>()) {
        auto num = [&](const char* k) -> double {
            auto it = info->find(k);
            return it != info->end() && it->is_number() ? it->get<double>() : 0.0;
        };
        double interval = num("interval_s");
        if (interval == 0) interval = num("interval_default");
        if (interval == 0) interval = 1200;
        if (now - r.ls < std::max(1800.0, 3 * interval)) *heard = true;
    }
    r.gw = std::move(*info);
}

}  // namespace

std::string_view signal_grade(OptNum rssi, OptNum snr) {
    if (!rssi) return "none";
    const double s = snr.value_or(-20);
    if (*rssi > -105 && s > 0) return "good";
    if (*rssi > -115 && s > -7.5) return "fair";
    return "poor";
}

OptNum series_value(SensorKind kind, const ReadingValues& vals) {
    return registry::series_value(kind, vals);
}

StatsRow stats(const registry::SensorEntry& s, double now, const AlarmContext& ctx, bool detail) {
    const ReadingHistory& hist = s.hist;
    const core::Settings& settings = ctx.settings();
    StatsRow r;
    r.n = s.name;
    r.k = s.kind;
    r.v = s.v;
    r.meta = ctx.meta(s.name);
    r.eval = evaluate(s.name, s.kind, s.v, r.meta.lim ? *r.meta.lim : Json::object(), ctx);
    if (auto b = s.v.find(keys().battery_v); b && b->is_number()) r.bat = *b;

    const std::size_t n = hist.size();
    if (n == 0) {  // callers skip such entries; answer "off" rather than read past the list
        r.st = "off";
        r.up = 0;
        return r;
    }
    const registry::ReadingSummary* sum = hist.summaries();
    const double last = sum[n - 1].ts;
    r.ls = last;

    // Report interval: median gap of the newest times.
    OptNum interval;
    {
        std::array<double, INTERVAL_TIMES - 1> gaps{};
        std::size_t m = 0;
        for (std::size_t i = n > INTERVAL_TIMES ? n - INTERVAL_TIMES + 1 : 1; i < n; ++i)
            gaps[m++] = sum[i].ts - sum[i - 1].ts;
        if (m > 0) {
            std::sort(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(m));
            interval = m % 2 ? gaps[m / 2] : (gaps[m / 2 - 1] + gaps[m / 2]) / 2;
        }
    }
    const bool has_iv = interval && *interval != 0;
    const double iv0 = has_iv ? *interval : 0;
    if (has_iv) r.iv = whole(*interval);
    const double threshold = has_iv ? std::max(settings.offline_after_missed * iv0, OFFLINE_FLOOR_S)
                                    : OFFLINE_NO_INTERVAL_S;
    const bool online = now - last <= threshold;

    // Outages of the uptime window, between readings and after the newest one.
    const double w0 = std::max(now - DAY, sum[0].ts);
    double down = 0;
    std::vector<Span>* off = nullptr;
    StatsDetail d;
    if (detail) off = &d.off;
    auto outage = [&](double from, double to) {
        if (!(to > from)) return;  // an outage that ends before it starts is no outage
        down += to - from;
        ++r.ev;
        if (off) off->push_back({whole(from), whole(to)});
    };
    for (std::size_t i = std::max<std::size_t>(1, first_index(hist, w0, true)); i < n; ++i) {
        const double a = sum[i - 1].ts, b = sum[i].ts;
        if (b - a > threshold) outage(std::max(a + iv0, w0), b);
    }
    if (!online) outage(std::max(last + iv0, w0), now);
    const double span = now - w0;
    r.up = span <= 0 ? 100.0 : round_dp(std::max(0.0, 100.0 * (1.0 - down / span)), 1);

    // Signal: means of the newest readings that carry RSSI / SNR.
    {
        double rs = 0, sn = 0;
        int nrs = 0, nsn = 0;
        for (std::size_t i = n > SIGNAL_READINGS ? n - SIGNAL_READINGS : 0; i < n; ++i) {
            if (auto x = hist[i].rssi()) rs += *x, ++nrs;
            if (auto x = hist[i].snr()) sn += *x, ++nsn;
        }
        if (nrs) r.rs = whole(rs / nrs);
        if (nsn) r.sn = round_dp(sn / nsn, 1);
        r.sig = signal_grade(r.rs ? OptNum(static_cast<double>(*r.rs)) : std::nullopt, r.sn);
    }

    // Packet success over the last day, counting each frame counter once.
    const std::size_t day0 = first_index(hist, now - DAY);
    std::int64_t lost = 0;
    {
        thread_local std::vector<long long> counters;
        counters.clear();
        for (std::size_t i = day0; i < n; ++i) {
            if (sum[i].bits & registry::ReadingSummary::HAS_FCNT)
                counters.push_back(sum[i].fcnt);
            else if (sum[i].bits & registry::ReadingSummary::WIDE_FCNT)
                counters.push_back(*hist[i].fcnt());
        }
        if (counters.size() >= 2) {
            const long long span_c = counters.back() - counters.front();
            if (span_c > 0 && span_c < FCNT_JUMP) {
                const long long expected = span_c + 1;
                const long long got = static_cast<long long>(distinct_count(counters));
                r.pl = round_dp(100.0 * static_cast<double>(std::min(got, expected)) / expected, 1);
                lost = std::max(0LL, expected - got);
            }
        }
    }

    r.st = online ? r.eval.st : "off";

    // Sparkline: 32 bucket means over the kind's window.
    const bool corrosion = s.kind == SensorKind::corr_q || s.kind == SensorKind::corr_er ||
                           s.kind == SensorKind::corr_node;
    const double win = corrosion ? 30 * DAY : DAY;
    const double ws = now - win;
    const std::size_t win0 = first_index(hist, ws);
    if (win0 < n) {
        std::array<double, SPARK_POINTS> total{};
        std::array<int, SPARK_POINTS> cnt{};
        // The summaries carry the value; only a reading whose values hold a second, different
        // series value is looked up in its values block. (Plain doubles here rather than an
        // optional per reading: the loop runs over every reading of the day.)
        // Readings come in time order, so a bucket's readings come one after another: its sum
        // and count are kept in registers while it lasts (the same additions in the same order)
        // instead of a read-modify-write of the arrays per reading.
        const std::uint8_t bit = registry::ReadingSummary::kind_bit(s.kind);
        std::size_t cur = 0;
        double acc = 0;
        int acc_n = 0;
        for (std::size_t i = win0; i < n; ++i) {
            const registry::ReadingSummary& e = sum[i];
            double x;
            if (e.series_kinds & bit) {
                x = e.series;
            } else if (e.no_series_kinds & bit) {
                continue;
            } else {
                const OptNum v = registry::series_value(s.kind, hist[i].values());
                if (!v) continue;
                x = *v;
            }
            const double pos = (e.ts - ws) / win * SPARK_POINTS;
            const std::size_t b =
                pos >= SPARK_POINTS - 1 ? SPARK_POINTS - 1 : static_cast<std::size_t>(pos);
            if (b != cur) {
                total[cur] = acc;
                cnt[cur] = acc_n;
                cur = b;
                acc = total[b];
                acc_n = cnt[b];
            }
            acc += x;
            ++acc_n;
        }
        total[cur] = acc;
        cnt[cur] = acc_n;
        auto& sp = r.sp.emplace();
        for (std::size_t b = 0; b < SPARK_POINTS; ++b)
            if (cnt[b]) sp[b] = round_dp(total[b] / cnt[b], 2);
    }

    add_gateway_info(r, ctx, now);

    if (detail) {
        d.win = static_cast<std::int64_t>(win);
        d.hist.reserve(n - win0);
        for (std::size_t i = win0; i < n; ++i)
            d.hist.push_back(
                {whole(hist[i].ts()), hist[i].values(), hist[i].rssi_value(), hist[i].snr_value()});
        d.rx = static_cast<std::int64_t>(n - day0);
        d.lost = lost;
        d.down_min = whole(down / 60);
        for (std::size_t i = std::max<std::size_t>(day0, 1); i < n; ++i)
            d.ivs.push_back({whole(hist[i].ts()), whole(hist[i].ts() - hist[i - 1].ts())});
        if (s.kind == SensorKind::gas) {
            ExposureMap& m = d.exp.emplace();
            for (const GasEntry& g : r.eval.gases) {
                if (g.k == "o2" || g.k == "lel") continue;
                m.entries.emplace_back(
                    g.k, ExposureEntry{twa(hist, g.k, now, TWA_WINDOW_S),
                                       twa(hist, g.k, now, STEL_WINDOW_S), exposure_limits(g.k)});
            }
        }
        d.isa = s.kind == SensorKind::corr_q || s.kind == SensorKind::corr_node;
        if (s.kind == SensorKind::corr_er || s.kind == SensorKind::corr_node)
            d.er_th = settings.er_thresholds;
        r.detail = std::move(d);
    }
    return r;
}

Json StatsRow::to_json() const {
    Json j = Json::object();
    j["n"] = n;
    j["k"] = registry::kind_text(k);
    j["st"] = st;
    j["up"] = up;
    j["iv"] = iv ? Json(*iv) : Json(nullptr);
    j["rs"] = rs ? Json(*rs) : Json(nullptr);
    j["sn"] = opt_json(sn);
    j["sig"] = sig;
    j["pl"] = pl;
    j["ls"] = ls;
    j["ev"] = ev;
    j["bat"] = value_json(bat);
    Json spj = Json::array();
    if (sp)
        for (const OptNum& x : *sp)
            spj.push_back(opt_json(x));
    j["sp"] = std::move(spj);
    j["v"] = values_without_flags(v);
    Json flags = Json::array();
    for (std::size_t i = 0; i < v.flag_count(); ++i)
        flags.push_back(v.flag(i));
    j["flags"] = std::move(flags);
    eval.add_to(j, false);
    Json m = meta.to_json();
    for (auto& [key, val] : m.items())
        j[key] = std::move(val);
    if (gw) j["gw"] = *gw;
    if (detail) {
        const StatsDetail& d = *detail;
        j["win"] = d.win;
        Json h = Json::array();
        for (const HistPoint& p : d.hist)
            h.push_back(Json::array(
                {p.t, values_without_flags(p.v), value_json(p.rssi), value_json(p.snr)}));
        j["hist"] = std::move(h);
        auto spans = [](const std::vector<Span>& list) {
            Json a = Json::array();
            for (const Span& x : list)
                a.push_back(Json::array({x.from, x.to}));
            return a;
        };
        j["off"] = spans(d.off);
        j["rx"] = d.rx;
        j["lost"] = d.lost;
        j["down_min"] = d.down_min;
        j["ivs"] = spans(d.ivs);
        if (d.exp) j["exp"] = d.exp->to_json();
        if (d.isa) {
            // The class thresholds are whole numbers and are sent as such.
            auto table = [](const std::array<double, 3>& t) {
                Json a = Json::array();
                for (double x : t)
                    a.push_back(static_cast<std::int64_t>(x));
                return a;
            };
            Json isa = Json::object();
            isa["cu"] = table(ISA_CU);
            isa["ag"] = table(ISA_AG);
            j["isa"] = std::move(isa);
        }
        if (d.er_th) j["er_th"] = *d.er_th;
    }
    return j;
}

Json SensorLimits::to_json() const {
    Json j = Json::object();
    if (!found) return j;
    if (plim) {
        Json p = Json::array();
        for (const LimitPair& x : *plim)
            p.push_back(Json::array({opt_json(x.low), opt_json(x.high)}));
        j["plim"] = std::move(p);
    } else {
        j["plim"] = nullptr;
    }
    j["hlim"] = hlim ? Json::array({opt_json(hlim->low), opt_json(hlim->high)}) : Json(nullptr);
    Json g = Json::object();
    for (const auto& [k, sp] : gases)
        g[std::string(k)] =
            sp ? Json::array({opt_json(sp->low), opt_json(sp->high)}) : Json(nullptr);
    j["gases"] = std::move(g);
    return j;
}

SensorLimits sensor_limits(const registry::SensorTable& table, std::string_view name,
                           const AlarmContext& ctx, double now) {
    std::string sensor;
    SensorKind kind;
    ReadingValues v;
    {
        // Only the latest values are needed: copy them (a shared block) and evaluate unlocked,
        // so the metadata and gateway look-ups do not lengthen the table's hold.
        std::lock_guard lk(table.lock);
        const registry::SensorEntry* s = table.find(name);
        if (!s) return {};
        sensor = s->name;
        kind = s->kind;
        v = s->v;
    }
    const registry::PublicMeta meta = ctx.meta(sensor);
    (void)now;  // no evaluation rule reads the time
    const Evaluation e = evaluate(sensor, kind, v, meta.lim ? *meta.lim : Json::object(), ctx);
    SensorLimits out;
    out.found = true;
    if (kind == SensorKind::temp) {
        out.plim = e.plim;
        out.hlim = e.hlim;
    }
    for (const GasEntry& g : e.gases)
        out.gases.emplace_back(g.k, g.sp);
    return out;
}

}  // namespace tollamere::alarms
