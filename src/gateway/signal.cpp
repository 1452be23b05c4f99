#include "gateway/signal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "core/number_text.h"
#include "gateway/journal.h"
#include "gateway/journal_line.h"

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

using lorawan::SignalSample;
using lorawan::number_json;

Json opt(std::optional<double> v) { return v ? Json(*v) : Json(nullptr); }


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

Json stats(const std::vector<const SignalSample*>& rows) {
    if (rows.empty()) return nullptr;
    std::vector<double> rssi, snr, margins, noise;
    std::optional<double> rmin, rmax, smin;
    for (const SignalSample* s : rows) {
        if (s->rssi) {
            rssi.push_back(*s->rssi);
            if (!rmin || *s->rssi < *rmin) rmin = s->rssi;
            if (!rmax || *s->rssi > *rmax) rmax = s->rssi;
        }
        if (s->snr) {
            snr.push_back(*s->snr);
            if (!smin || *s->snr < *smin) smin = s->snr;
        }
        if (auto m = raw_margin(s->rssi, s->snr, s->sf)) margins.push_back(*m);
        if (s->rssi && s->snr && *s->snr <= 5.0)
            noise.push_back(*s->rssi - 10.0 * std::log10(1.0 + std::pow(10.0, *s->snr / 10.0)));
    }
    auto r1 = [](std::optional<double> v) { return v ? Json(round1(*v)) : Json(nullptr); };
    Json j = Json::object();
    j["n"] = rows.size();
    j["rssi_avg"] = r1(mean(rssi));
    j["rssi_min"] = number_json(rmin);
    j["rssi_max"] = number_json(rmax);
    j["snr_avg"] = r1(mean(snr));
    j["snr_min"] = number_json(smin);
    j["margin_min"] = margins.empty()
                          ? Json(nullptr)
                          : Json(round1(*std::min_element(margins.begin(), margins.end())));
    j["noise"] = r1(mean(noise));
    return j;
}

Json name_json(const SignalSample& s) {
    const auto who = s.sender_text();
    return who ? Json(*who) : Json(nullptr);
}

}  // namespace

double round1(double x) {
    // Away from a tie the product rounds as the exact value does; only values that land near a
    // tie need the exact decimal reading (a status rounds tens of thousands of values).
    const double y = x * 10.0;
    if (std::isfinite(y) && std::abs(y) < 1e15) {
        const double frac = std::abs(y - std::trunc(y));
        if (std::abs(frac - 0.5) > 1e-6) return std::nearbyint(y) / 10.0;
    }
    return core::round_half_even(x, 1);
}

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
    SignalSample s;
    s.t = round1(now);
    // A signal RSSI the gateway gives as null means it has none: no fallback to the channel's.
    s.rssi = rx.rssis_given ? rx.rssis : rx.rssi;
    s.snr = rx.lsnr;
    s.sf = rx.datr ? sf_of(std::string_view(*rx.datr)) : std::nullopt;
    s.freq = rx.freq;
    s.set_sender(sender);
    s.chan = rx.chan;
    g.sig.push_back(std::move(s));
    // Samples come in time order, so the front tells what is too old and the count what is
    // too many; both leave from the front.
    const double cut = now - SIGNAL_KEEP_S;
    while (!g.sig.empty() && (g.sig.size() > SIGNAL_MAX_SAMPLES || g.sig.front().t < cut))
        g.sig.pop_front();
}

namespace {

// What a seeded sample takes of one journal record: its top-level members "gw", "t", "rssi",
// "snr", "datr", "freq", "sensor" and whether it has "dev_nonce", as the JSON parser would give
// them (a repeated name: its last value).
struct SeedRecord {
    bool gw_text = false;  // "gw" is a text
    std::string gw;
    bool t_number = false;  // "t" is a finite number
    double t = 0;
    std::optional<double> rssi, snr, freq;
    std::optional<int> sf;
    bool sensor_text = false;
    std::string sensor;
    bool nonce = false;
    std::string sf_text;  // the data rate `sf_of_text` was read from, kept from line to line
    std::optional<int> sf_of_text;

    void clear() {
        gw_text = t_number = sensor_text = nonce = false;
        rssi = snr = freq = std::nullopt;
        sf = std::nullopt;
    }
};

// One journal line's members read by simdjson, without building its JSON value: the start reads
// the newest eight day files, a million lines and more, before its port opens. False when the
// parser must read the line (read_seed_line), so both give the same records.
bool scan_seed_line(journal_line::Reader& reader, std::string_view line, SeedRecord& r) {
    r.clear();
    return reader.read(line, [&r](std::string_view key, journal_line::Value v) {
        using namespace journal_line;
        auto take_text = [&](bool& flag, std::string& out) {
            const auto s = text(v);
            flag = s.has_value();
            if (s) out.assign(*s);
        };
        // By length first: most members are none of these.
        switch (key.size()) {
            case 1:
                if (key[0] == 't') {
                    const auto t = number(v);
                    r.t_number = t.has_value();
                    r.t = t.value_or(0);
                }
                break;
            case 2:
                if (key == "gw") take_text(r.gw_text, r.gw);
                break;
            case 3:
                if (key == "snr") r.snr = number(v);
                break;
            case 4:
                if (key == "rssi") {
                    r.rssi = number(v);
                } else if (key == "freq") {
                    r.freq = number(v);
                } else if (key == "datr") {
                    // A site uses a few data rates: each text is read once while it repeats.
                    const auto datr = text(v);
                    if (!datr) {
                        r.sf = std::nullopt;
                    } else {
                        if (*datr != r.sf_text) {
                            r.sf_text.assign(*datr);
                            r.sf_of_text = sf_of(r.sf_text);
                        }
                        r.sf = r.sf_of_text;
                    }
                }
                break;
            case 6:
                if (key == "sensor") take_text(r.sensor_text, r.sensor);
                break;
            case 9:
                if (key == "dev_nonce") r.nonce = true;
                break;
            default:
                break;
        }
    });
}

// One journal line's members for the seed; false for a line that is not a JSON object.
bool read_seed_line(journal_line::Reader& reader, std::string_view line, SeedRecord& r) {
    if (scan_seed_line(reader, line, r)) return true;
    if (line.empty() || line.front() != '{' || line.back() != '}') return false;
    Json j;
    try {
        j = core::parse_json(line);
    } catch (const std::exception&) {
        return false;
    }
    if (!j.is_object()) return false;
    r.clear();
    if (auto gw = j.find("gw"); gw != j.end() && gw->is_string()) {
        r.gw_text = true;
        r.gw = gw->get<std::string>();
    }
    if (auto t = j.find("t"); t != j.end() && num(*t)) {
        r.t_number = true;
        r.t = *num(*t);
    }
    auto get = [&](const char* k) {
        auto v = j.find(k);
        return v == j.end() ? Json(nullptr) : *v;
    };
    r.rssi = num(get("rssi"));
    r.snr = num(get("snr"));
    r.freq = num(get("freq"));
    r.sf = sf_of_value(get("datr"));
    if (auto who = j.find("sensor"); who != j.end() && who->is_string()) {
        r.sensor_text = true;
        r.sensor = who->get<std::string>();
    }
    r.nonce = j.contains("dev_nonce");
    return true;
}

// One gateway's samples while the journal is read: of all the samples offered, the newest
// SIGNAL_MAX_SAMPLES by time, equal times in the order offered; what the records sorted by time
// and cut to their newest 6000 give, without holding them all. Records come in time order but
// for a clock set back (or two uplinks journaled a moment apart), so a sample nearly always
// goes to the back; one older than the newest waits among a few late ones, which are merged
// into place together, and one older than all 6000 kept goes nowhere. Memory: 6000 samples and
// SEED_LATE late ones a gateway, whatever the journal holds.
class SeedRing {
public:
    void offer(SignalSample&& s) {
        const std::uint64_t n = offered_++;
        if (kept_.empty() || s.t >= kept_.back().s.t) {
            kept_.push_back({std::move(s), n});
            if (kept_.size() > SIGNAL_MAX_SAMPLES) kept_.pop_front();  // 6000 newer ones kept
        } else if (kept_.size() < SIGNAL_MAX_SAMPLES || s.t >= kept_.front().s.t) {
            late_.push_back({std::move(s), n});
            if (late_.size() >= SEED_LATE) merge();
        }
    }

    // The samples kept, oldest first.
    lorawan::SignalRing take() {
        merge();
        lorawan::SignalRing out;
        for (auto& k : kept_)
            out.push_back(std::move(k.s));
        kept_.clear();
        return out;
    }

private:
    static constexpr std::size_t SEED_LATE = 1024;
    struct Kept {
        SignalSample s;
        std::uint64_t n;  // the order offered: the later of two at one time is the newer
    };
    static bool before(const Kept& a, const Kept& b) {
        return a.s.t < b.s.t || (a.s.t == b.s.t && a.n < b.n);
    }

    void merge() {
        if (late_.empty()) return;
        std::sort(late_.begin(), late_.end(), before);
        std::deque<Kept> all;
        std::merge(std::make_move_iterator(kept_.begin()), std::make_move_iterator(kept_.end()),
                   std::make_move_iterator(late_.begin()), std::make_move_iterator(late_.end()),
                   std::back_inserter(all), before);
        late_.clear();
        if (all.size() > SIGNAL_MAX_SAMPLES)
            all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(SIGNAL_MAX_SAMPLES));
        kept_ = std::move(all);
    }

    std::deque<Kept> kept_;   // in time order (equal times as offered), at most 6000
    std::vector<Kept> late_;  // offered older than the newest kept, not merged yet
    std::uint64_t offered_ = 0;
};

}  // namespace

std::vector<std::pair<std::string, GatewayEntry>> seed_from_journal(
    const std::filesystem::path& journal_dir, double now, std::size_t max_gateways) {
    std::vector<std::pair<std::string, GatewayEntry>> out;
    std::vector<SeedRing> rings;
    std::unordered_map<std::string, std::size_t> index;
    std::vector<std::filesystem::path> files = journal_files(journal_dir);
    if (files.size() > SEED_FILES)
        files.erase(files.begin(), files.end() - static_cast<std::ptrdiff_t>(SEED_FILES));
    const double cut = now - SIGNAL_KEEP_S;
    SeedRecord r;
    journal_line::Reader reader;
    // Each gateway's place by its "gw" as written (a few texts a gateway at most), so that a
    // line costs no cleaning of the text.
    std::unordered_map<std::string, std::size_t> by_text;
    for (const auto& f : files) {
        each_journal_line(f, [&](std::string_view line) {
            if (!read_seed_line(reader, line, r)) return true;
            if (!r.gw_text || r.gw.empty()) return true;
            // A join's record carries no reception data: no sample.
            if (r.nonce) return true;
            if (!r.t_number || r.t < cut) return true;
            std::size_t at;
            if (auto known = by_text.find(r.gw); known != by_text.end()) {
                at = known->second;
            } else {
                const std::string eui = lorawan::pf::printable(r.gw, 32);
                auto it = index.find(eui);
                if (it == index.end()) {
                    if (out.size() >= max_gateways) return true;
                    GatewayEntry g;
                    g.first = r.t;
                    it = index.emplace(eui, out.size()).first;
                    out.emplace_back(eui, std::move(g));
                    rings.emplace_back();
                }
                at = it->second;
                if (by_text.size() < 4 * max_gateways) by_text.emplace(r.gw, at);
            }
            SignalSample s;
            s.t = r.t;
            s.rssi = r.rssi;
            s.snr = r.snr;
            s.sf = r.sf;
            s.freq = r.freq;
            if (r.sensor_text) s.set_sender(r.sensor);
            rings[at].offer(std::move(s));
            GatewayEntry& g = out[at].second;
            g.last = std::max(g.last, r.t);
            return true;
        });
    }
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i].second.sig = rings[i].take();
    return out;
}

Json signal_summary(const GatewayEntry& g, double now) {
    std::vector<const SignalSample*> h1, h24;
    for (const auto& s : g.sig) {
        const double age = now - s.t;
        if (age <= 3600) h1.push_back(&s);
        if (age <= 86400) h24.push_back(&s);
    }

    Json out = Json::object();
    if (g.sig.empty()) {
        out["last"] = nullptr;
    } else {
        const SignalSample& s = g.sig.back();
        const auto m = link_margin(s.rssi, s.snr, s.sf);
        Json last = Json::object();
        last["t"] = s.t;
        last["rssi"] = number_json(s.rssi);
        last["snr"] = number_json(s.snr);
        last["sf"] = s.sf ? Json(*s.sf) : Json(nullptr);
        last["freq"] = number_json(s.freq);
        last["name"] = name_json(s);
        last["margin"] = opt(m);
        last["rating"] = margin_rating(m);
        out["last"] = std::move(last);
    }
    out["h1"] = stats(h1);
    out["h24"] = stats(h24);

    // Per sensor, in the order first heard; weakest link first. Senders known only by an
    // address (devices of other networks, or made up) get a few rows of their own and share
    // one after that, so a flood of invented addresses cannot grow the table.
    std::vector<std::string> order;
    std::unordered_map<std::string, std::vector<const SignalSample*>> groups;
    std::unordered_map<std::uint64_t, std::string> unnamed;  // address (kind in the top bit)
    for (const SignalSample* s : h24) {
        std::string k;
        if (s->named()) {
            k = s->name.empty() ? "?" : s->name;
        } else if (s->sender == SignalSample::Sender::none) {
            k = "?";
        } else {
            const std::uint64_t key = s->sender == SignalSample::Sender::devaddr
                                          ? s->id | (std::uint64_t{1} << 63)
                                          : s->id;
            auto u = unnamed.find(key);
            if (u == unnamed.end()) {
                const std::string text = unnamed.size() < SIGNAL_OTHER_ROWS
                                             ? *s->sender_text()
                                             : std::string(SIGNAL_OTHER_NAME);
                u = unnamed.emplace(key, text).first;
            }
            k = u->second;
        }
        auto [it, fresh] = groups.try_emplace(k);
        if (fresh) order.push_back(k);
        it->second.push_back(s);
    }
    std::vector<std::pair<double, Json>> rows;
    for (const auto& k : order) {
        const auto& v = groups[k];
        Json row = stats(v);
        const SignalSample& newest = *v.back();
        row["name"] = k;
        row["last_t"] = newest.t;
        row["last_rssi"] = number_json(newest.rssi);
        row["last_snr"] = number_json(newest.snr);
        row["last_sf"] = newest.sf ? Json(*newest.sf) : Json(nullptr);
        std::vector<double> recent;
        for (std::size_t i = v.size() > 12 ? v.size() - 12 : 0; i < v.size(); ++i)
            if (v[i]->rssi) recent.push_back(*v[i]->rssi);
        std::stable_sort(recent.begin(), recent.end());
        if (recent.empty()) {
            row["rssi_recent"] = nullptr;
        } else if (recent.size() % 2 == 1) {
            // The middle value as stored (a whole RSSI stays whole).
            const double mid = recent[recent.size() / 2];
            row["rssi_recent"] = std::trunc(mid) == mid ? number_json(mid) : Json(round1(mid));
        } else {
            const double a = recent[recent.size() / 2 - 1];
            const double b = recent[recent.size() / 2];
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
        std::int64_t n = 0;
        double sum = 0;
        std::int64_t with_rssi = 0;
    };
    std::vector<std::pair<std::optional<double>, Chan>> chans;
    for (const SignalSample* s : h24) {
        auto it = std::find_if(chans.begin(), chans.end(),
                               [&](const auto& c) { return c.first == s->freq; });
        if (it == chans.end()) {
            chans.push_back({s->freq, Chan{}});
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
    Json::array_t cj;
    cj.reserve(chans.size());
    for (const auto& [f, c] : chans) {
        Json::object_t row;
        row.emplace("freq", number_json(f));
        row.emplace("n", c.n);
        row.emplace("rssi_avg", c.with_rssi
                                    ? Json(round1(c.sum / static_cast<double>(c.with_rssi)))
                                    : Json(nullptr));
        cj.emplace_back(std::move(row));
    }
    out["chans"] = std::move(cj);

    // Built as plain arrays: a status carries up to kMaxSignalTotal points, and an initializer
    // list would copy each value twice.
    Json::array_t series;
    const std::size_t step = std::max<std::size_t>(1, h24.size() / 600);
    series.reserve(h24.size() / step + 1);
    for (std::size_t i = 0; i < h24.size(); i += step) {
        const SignalSample& s = *h24[i];
        Json::array_t point;
        point.reserve(4);
        point.emplace_back(s.t);
        point.emplace_back(number_json(s.rssi));
        point.emplace_back(number_json(s.snr));
        point.emplace_back(name_json(s));
        series.emplace_back(std::move(point));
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
