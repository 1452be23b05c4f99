#include "gateway/signal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <unordered_map>

#include "core/number_text.h"
#include "gateway/journal.h"

namespace tollamere::gateway {

using core::Json;
using lorawan::GatewayEntry;

namespace {

struct SfRow {
    double sens;  // sensitivity limit, dBm
    double snr;   // demodulation SNR floor, dB
};
constexpr SfRow SF_TABLE[] = {{-124.0, -7.5},  {-127.0, -10.0}, {-130.0, -12.5},
                              {-132.0, -15.0}, {-134.5, -17.5}, {-137.0, -20.0}};

std::string upper(std::string_view s) {
    std::string o(s);
    for (char& c : o)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return o;
}

std::optional<double> num(const Json& v) {
    if (v.is_number()) {
        const double d = v.get<double>();
        if (std::isfinite(d)) return d;
    }
    return std::nullopt;
}

// A number as received: whole values as integers, so -97 stays -97 in the file and the status.
Json number_json(std::optional<double> v) {
    if (!v) return nullptr;
    if (std::abs(*v) < 9e15 && std::trunc(*v) == *v) return static_cast<std::int64_t>(*v);
    return *v;
}

Json opt(std::optional<double> v) { return v ? Json(*v) : Json(nullptr); }

// One sample, read once into plain values; the JSON forms are kept for the values copied out.
struct Sample {
    double t = 0;
    bool has_t = false;
    std::optional<double> rssi, snr, freq;
    std::optional<int> sf;
    const Json* raw = nullptr;  // the stored array
};

Sample read_sample(const Json& s) {
    Sample out;
    out.raw = &s;
    if (!s.is_array()) return out;
    auto at = [&](std::size_t i) -> const Json* { return i < s.size() ? &s[i] : nullptr; };
    if (auto* v = at(0); v && num(*v)) {
        out.t = *num(*v);
        out.has_t = true;
    }
    if (auto* v = at(1)) out.rssi = num(*v);
    if (auto* v = at(2)) out.snr = num(*v);
    if (auto* v = at(3); v && v->is_number_integer()) out.sf = static_cast<int>(
        std::clamp<std::int64_t>(v->get<std::int64_t>(), -1000, 1000));
    if (auto* v = at(4)) out.freq = num(*v);
    return out;
}

const Json& raw_at(const Sample& s, std::size_t i) {
    static const Json null_value;
    return s.raw->is_array() && i < s.raw->size() ? (*s.raw)[i] : null_value;
}

// The margin before rounding. Rounding keeps order, so the smallest rounded margin of a window
// is the rounded smallest one: a window rounds once, not once a sample.
std::optional<double> raw_margin(std::optional<double> rssi, std::optional<double> snr,
                                 std::optional<int> sf) {
    if (!rssi || !sf || *sf < 7 || *sf > 12) return std::nullopt;
    const SfRow& row = SF_TABLE[*sf - 7];
    double m = *rssi - row.sens;
    if (snr && *snr <= 5.0) m = std::min(m, *snr - row.snr + 20.0);
    return m;
}

std::optional<double> mean(const std::vector<double>& v) {
    if (v.empty()) return std::nullopt;
    double sum = 0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
}

Json stats(const std::vector<const Sample*>& rows) {
    if (rows.empty()) return nullptr;
    std::vector<double> rssi, snr, margins, noise;
    const Json* rmin = nullptr;
    const Json* rmax = nullptr;
    const Json* smin = nullptr;
    for (const Sample* s : rows) {
        if (s->rssi) {
            rssi.push_back(*s->rssi);
            const Json& r = raw_at(*s, 1);
            if (!rmin || *s->rssi < *num(*rmin)) rmin = &r;
            if (!rmax || *s->rssi > *num(*rmax)) rmax = &r;
        }
        if (s->snr) {
            snr.push_back(*s->snr);
            const Json& r = raw_at(*s, 2);
            if (!smin || *s->snr < *num(*smin)) smin = &r;
        }
        if (auto m = raw_margin(s->rssi, s->snr, s->sf)) margins.push_back(*m);
        if (s->rssi && s->snr && *s->snr <= 5.0)
            noise.push_back(*s->rssi - 10.0 * std::log10(1.0 + std::pow(10.0, *s->snr / 10.0)));
    }
    auto r1 = [](std::optional<double> v) { return v ? Json(round1(*v)) : Json(nullptr); };
    Json j = Json::object();
    j["n"] = rows.size();
    j["rssi_avg"] = r1(mean(rssi));
    j["rssi_min"] = rmin ? *rmin : Json(nullptr);
    j["rssi_max"] = rmax ? *rmax : Json(nullptr);
    j["snr_avg"] = r1(mean(snr));
    j["snr_min"] = smin ? *smin : Json(nullptr);
    j["margin_min"] = margins.empty()
                          ? Json(nullptr)
                          : Json(round1(*std::min_element(margins.begin(), margins.end())));
    j["noise"] = r1(mean(noise));
    return j;
}

std::string name_key(const Json& v) {
    if (v.is_string() && !v.get_ref<const std::string&>().empty())
        return v.get<std::string>();
    return "?";
}

}  // namespace

double round1(double x) { return core::round_half_even(x, 1); }

std::optional<int> sf_of(std::string_view datr) {
    const std::string u = upper(datr);
    const std::size_t a = u.find("SF");
    if (a == std::string::npos) return std::nullopt;
    std::string piece = u.substr(a + 2);
    if (auto b = piece.find("SF"); b != std::string::npos) piece.resize(b);
    if (auto bw = piece.find("BW"); bw != std::string::npos) piece.resize(bw);
    // Python's int(): blanks around the digits and a sign are accepted.
    const auto first = piece.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return std::nullopt;
    const auto last = piece.find_last_not_of(" \t\r\n\f\v");
    std::string_view t(piece.data() + first, last - first + 1);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty() || t.size() > 9) return std::nullopt;
    int v = 0;
    auto [p, err] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (err != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
}

std::optional<int> sf_of_value(const Json& datr) {
    if (!datr.is_string()) return std::nullopt;
    return sf_of(std::string_view(datr.get_ref<const std::string&>()));
}

std::optional<double> link_margin(std::optional<double> rssi, std::optional<double> snr,
                                  std::optional<int> sf) {
    const auto m = raw_margin(rssi, snr, sf);
    return m ? std::optional<double>(round1(*m)) : std::nullopt;
}

std::string margin_rating(std::optional<double> m) {
    if (!m) return "unknown";
    if (*m >= 30) return "excellent";
    if (*m >= 20) return "good";
    if (*m >= 10) return "marginal";
    return "poor";
}

void add_sample(GatewayEntry& g, const lorawan::pf::RxPacket& rx,
                const std::optional<std::string>& sender, double now) {
    const std::optional<double> rssi = rx.rssis ? rx.rssis : rx.rssi;
    const std::optional<int> sf = rx.datr ? sf_of(std::string_view(*rx.datr)) : std::nullopt;
    Json s = Json::array();
    s.push_back(round1(now));
    s.push_back(number_json(rssi));
    s.push_back(number_json(rx.lsnr));
    s.push_back(sf ? Json(*sf) : Json(nullptr));
    s.push_back(number_json(rx.freq));
    s.push_back(sender ? Json(*sender) : Json(nullptr));
    s.push_back(rx.chan ? Json(*rx.chan) : Json(nullptr));
    if (!g.sig.is_array()) g.sig = Json::array();
    g.sig.push_back(std::move(s));

    // Samples come in time order, so the count and the first sample tell whether to prune.
    const double cut = now - SIGNAL_KEEP_S;
    const auto first_t = num(g.sig.front().is_array() && !g.sig.front().empty()
                                 ? g.sig.front()[0] : Json());
    if (first_t && *first_t >= cut) {
        // Only the count is over: the oldest go, without rebuilding the list.
        if (g.sig.size() > SIGNAL_MAX_SAMPLES)
            g.sig.erase(g.sig.begin(), g.sig.begin() + static_cast<std::ptrdiff_t>(
                                                          g.sig.size() - SIGNAL_MAX_SAMPLES));
        return;
    }
    Json kept = Json::array();
    for (auto& x : g.sig) {
        const auto t = x.is_array() && !x.empty() ? num(x[0]) : std::nullopt;
        if (t && *t >= cut) kept.push_back(std::move(x));
    }
    if (kept.size() > SIGNAL_MAX_SAMPLES)
        kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(kept.size() -
                                                                            SIGNAL_MAX_SAMPLES));
    g.sig = std::move(kept);
}

std::vector<std::pair<std::string, GatewayEntry>> seed_from_journal(
    const std::filesystem::path& journal_dir, double now, std::size_t max_gateways) {
    std::vector<std::pair<std::string, GatewayEntry>> out;
    std::unordered_map<std::string, std::size_t> index;
    // (time, order of arrival) per gateway, so the final sort keeps equal times in file order.
    std::vector<std::vector<std::pair<double, Json>>> samples;
    std::vector<std::filesystem::path> files = journal_files(journal_dir);
    if (files.size() > SEED_FILES)
        files.erase(files.begin(), files.end() - static_cast<std::ptrdiff_t>(SEED_FILES));
    const double cut = now - SIGNAL_KEEP_S;
    for (const auto& f : files) {
        read_journal_file(f, [&](const Json& r) {
            auto gw = r.find("gw");
            auto t = r.find("t");
            if (gw == r.end() || !gw->is_string() || gw->get_ref<const std::string&>().empty())
                return true;
            if (t == r.end() || !num(*t) || *num(*t) < cut) return true;
            const double tt = *num(*t);
            const std::string eui = lorawan::pf::printable(gw->get<std::string>(), 32);
            auto it = index.find(eui);
            if (it == index.end()) {
                if (out.size() >= max_gateways) return true;
                GatewayEntry g;
                g.first = tt;
                it = index.emplace(eui, out.size()).first;
                out.emplace_back(eui, std::move(g));
                samples.emplace_back();
            }
            auto get = [&](const char* k) {
                auto v = r.find(k);
                return v == r.end() ? Json(nullptr) : *v;
            };
            Json s = Json::array({*t, get("rssi"), get("snr"), Json(nullptr), get("freq"),
                                  get("sensor"), Json(nullptr)});
            if (auto sf = sf_of_value(get("datr"))) s[3] = *sf;
            samples[it->second].emplace_back(tt, std::move(s));
            GatewayEntry& g = out[it->second].second;
            g.last = std::max(g.last, tt);
            return true;
        });
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto& v = samples[i];
        std::stable_sort(v.begin(), v.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        const std::size_t skip = v.size() > SIGNAL_MAX_SAMPLES ? v.size() - SIGNAL_MAX_SAMPLES : 0;
        Json sig = Json::array();
        for (std::size_t k = skip; k < v.size(); ++k) sig.push_back(std::move(v[k].second));
        out[i].second.sig = std::move(sig);
    }
    return out;
}

Json signal_summary(const GatewayEntry& g, double now) {
    std::vector<Sample> all;
    if (g.sig.is_array()) {
        all.reserve(g.sig.size());
        for (const auto& s : g.sig) all.push_back(read_sample(s));
    }
    std::vector<const Sample*> h1, h24;
    for (const auto& s : all) {
        if (!s.has_t) continue;
        const double age = now - s.t;
        if (age <= 3600) h1.push_back(&s);
        if (age <= 86400) h24.push_back(&s);
    }

    Json out = Json::object();
    if (all.empty()) {
        out["last"] = nullptr;
    } else {
        const Sample& s = all.back();
        const auto m = link_margin(s.rssi, s.snr, s.sf);
        Json last = Json::object();
        last["t"] = raw_at(s, 0);
        last["rssi"] = raw_at(s, 1);
        last["snr"] = raw_at(s, 2);
        last["sf"] = raw_at(s, 3);
        last["freq"] = raw_at(s, 4);
        last["name"] = raw_at(s, 5);
        last["margin"] = opt(m);
        last["rating"] = margin_rating(m);
        out["last"] = std::move(last);
    }
    out["h1"] = stats(h1);
    out["h24"] = stats(h24);

    // Per sensor, in the order first heard; weakest link first.
    std::vector<std::string> order;
    std::map<std::string, std::vector<const Sample*>> groups;
    for (const Sample* s : h24) {
        const std::string k = name_key(raw_at(*s, 5));
        auto [it, fresh] = groups.try_emplace(k);
        if (fresh) order.push_back(k);
        it->second.push_back(s);
    }
    std::vector<std::pair<double, Json>> rows;
    for (const auto& k : order) {
        const auto& v = groups[k];
        Json row = stats(v);
        const Sample& newest = *v.back();
        row["name"] = k;
        row["last_t"] = raw_at(newest, 0);
        row["last_rssi"] = raw_at(newest, 1);
        row["last_snr"] = raw_at(newest, 2);
        row["last_sf"] = raw_at(newest, 3);
        std::vector<const Json*> recent;
        for (std::size_t i = v.size() > 12 ? v.size() - 12 : 0; i < v.size(); ++i)
            if (v[i]->rssi) recent.push_back(&raw_at(*v[i], 1));
        std::stable_sort(recent.begin(), recent.end(),
                         [](const Json* a, const Json* b) { return *num(*a) < *num(*b); });
        if (recent.empty()) {
            row["rssi_recent"] = nullptr;
        } else if (recent.size() % 2 == 1) {
            // The middle value as stored (a whole RSSI stays whole).
            const Json& mid = *recent[recent.size() / 2];
            row["rssi_recent"] = mid.is_number_integer() ? mid : Json(round1(*num(mid)));
        } else {
            const double a = *num(*recent[recent.size() / 2 - 1]);
            const double b = *num(*recent[recent.size() / 2]);
            row["rssi_recent"] = round1((a + b) / 2.0);
        }
        const auto m = link_margin(newest.rssi, newest.snr, newest.sf);
        row["margin"] = opt(m);
        row["rating"] = margin_rating(m);
        const Json& mm = row["margin_min"];
        row["worst"] = margin_rating(mm.is_number() ? std::optional<double>(mm.get<double>())
                                                    : std::nullopt);
        rows.emplace_back(m ? *m : 999.0, std::move(row));
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Json sensors = Json::array();
    for (auto& r : rows) sensors.push_back(std::move(r.second));
    out["sensors"] = std::move(sensors);

    // Per frequency; a frequency none of whose samples has an RSSI has no average (not 0 dBm).
    struct Chan {
        const Json* freq;
        std::int64_t n = 0;
        double sum = 0;
        std::int64_t with_rssi = 0;
    };
    std::vector<std::pair<std::optional<double>, Chan>> chans;
    for (const Sample* s : h24) {
        auto it = std::find_if(chans.begin(), chans.end(),
                               [&](const auto& c) { return c.first == s->freq; });
        if (it == chans.end()) {
            chans.push_back({s->freq, Chan{&raw_at(*s, 4)}});
            it = chans.end() - 1;
        }
        ++it->second.n;
        if (s->rssi) {
            it->second.sum += *s->rssi;
            ++it->second.with_rssi;
        }
    }
    std::stable_sort(chans.begin(), chans.end(), [](const auto& a, const auto& b) {
        return a.first.value_or(0.0) < b.first.value_or(0.0);
    });
    Json cj = Json::array();
    for (const auto& [f, c] : chans) {
        Json row = Json::object();
        row["freq"] = f ? *c.freq : Json(nullptr);
        row["n"] = c.n;
        row["rssi_avg"] = c.with_rssi ? Json(round1(c.sum / static_cast<double>(c.with_rssi)))
                                      : Json(nullptr);
        cj.push_back(std::move(row));
    }
    out["chans"] = std::move(cj);

    Json series = Json::array();
    const std::size_t step = std::max<std::size_t>(1, h24.size() / 600);
    for (std::size_t i = 0; i < h24.size(); i += step) {
        const Sample& s = *h24[i];
        series.push_back(Json::array({raw_at(s, 0), raw_at(s, 1), raw_at(s, 2), raw_at(s, 5)}));
    }
    out["series"] = std::move(series);

    if (g.stat && g.stat->is_object() && !g.stat->empty()) {
        Json st = Json::object();
        for (const char* k : {"rxnb", "rxok", "rxfw", "ackr", "dwnb", "txnb", "pfrm", "desc", "t"}) {
            auto it = g.stat->find(k);
            st[k] = it == g.stat->end() ? Json(nullptr) : *it;
        }
        out["stat"] = std::move(st);
    } else {
        out["stat"] = nullptr;
    }
    out["tot"] = g.tot.is_object() ? g.tot : Json::object();
    out["crc_bad"] = g.crc_bad;
    return out;
}

}  // namespace tollamere::gateway
