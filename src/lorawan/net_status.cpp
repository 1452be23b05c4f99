#include "lorawan/net_server.h"

#include <algorithm>

#include "core/state_file.h"

#include "lorawan/net_server_internal.h"

// What the server shows and keeps: the status snapshot, the signal history file and the sender
// names of its samples.

namespace tollamere::lorawan {

using detail::le32;
using detail::upper;

namespace {

core::Json opt_json(const std::optional<double>& v) {
    return v ? core::Json(*v) : core::Json(nullptr);
}

}  // namespace

std::optional<std::string> NetServer::sender_locked(ByteView p,
                                                   const std::vector<DeviceEntry>& devs) const {
    if (p.size() < 12) return std::nullopt;
    const int mtype = p[0] >> 5;
    if (mtype == 2 || mtype == 4) {
        const std::string addr = devaddr_text(le32(p.subspan(1, 4)));
        // An ABP device is known by its configured address from its first frame on; an OTAA
        // device by the address its session was given at the join.
        const std::vector<std::string> keys = sessions_.keys_with_addr(addr);
        if (index_list_.get() == &devs) {
            // The list the data uplinks indexed: the first device in list order that owns the
            // address, without a pass over every device.
            std::size_t first = devs.size();
            if (auto a = abp_by_addr_.find(addr); a != abp_by_addr_.end() && !a->second.empty())
                first = a->second.front();
            for (const auto& k : keys)
                if (auto o = by_eui_.find(k); o != by_eui_.end()) first = std::min(first, o->second);
            if (first < devs.size() && !devs[first].name.empty()) return devs[first].name;
            return "DevAddr " + addr;
        }
        for (const auto& e : devs) {
            const bool hit = e.activation == "abp"
                                 ? upper(e.dev_addr) == addr
                                 : !e.dev_eui.empty() &&
                                       std::find(keys.begin(), keys.end(), upper(e.dev_eui)) !=
                                           keys.end();
            if (!hit) continue;
            if (!e.name.empty()) return e.name;
            break;
        }
        return "DevAddr " + addr;
    }
    if (mtype == 0 && p.size() == 23) {
        const std::string dev_eui = eui_text(p.subspan(9, 8));
        if (const DeviceEntry* e = device_by_eui(devs, dev_eui); e && !e->name.empty())
            return e->name + " (join)";
        return "DevEUI " + dev_eui + " (join)";
    }
    return std::nullopt;
}

void NetServer::recount_signal_locked() {
    sig_total_ = 0;
    double heard = 0;
    for (const auto& [eui, g] : gateways_) {
        sig_total_ += g.sig.size();
        heard = std::max(heard, g.last);
    }
    last_heard_.store(heard, std::memory_order_relaxed);
    cut_signal_locked(0, now());
}

void NetServer::bound_signal_locked(double t) {
    // Below kMaxSignalTotal no group can be over its bound; above it a pass tells. A group over
    // its bound is cut a little below it, so a store at its bound is cut once every so many
    // samples rather than at every one.
    if (sig_total_ > kMaxSignalTotal) cut_signal_locked(kMaxSignalTotal / 100, t);
}

void NetServer::cut_signal_locked(std::size_t slack, double t) {
    // Two groups with bounds of their own: gateways with a live downlink path (real ones send
    // PULL_DATA every few seconds), each keeping its kMaxSignalSamples unless together they pass
    // kMaxSignalLive, and the rest (silent, or made up and never pulling), which together keep
    // kMaxSignalTotal. Within a group over its bound the largest holders are cut to one common
    // length, their oldest samples first: a flood of made-up gateways so shares its own store
    // instead of emptying a real gateway's history.
    auto live = [&](const GatewayEntry& g) { return path_live(g, t); };
    auto cut_group = [&](bool want_live, std::size_t bound) {
        std::size_t total = 0, largest = 0;
        for (const auto& [eui, g] : gateways_) {
            if (live(g) != want_live) continue;
            total += g.sig.size();
            largest = std::max(largest, g.sig.size());
        }
        if (total <= bound) return;
        const std::size_t budget = bound - std::min(slack, bound);
        std::size_t lo = 0, hi = largest;
        while (lo < hi) {
            const std::size_t mid = (lo + hi + 1) / 2;
            std::size_t sum = 0;
            for (const auto& [eui, g] : gateways_)
                if (live(g) == want_live) sum += std::min(g.sig.size(), mid);
            if (sum <= budget) lo = mid;
            else hi = mid - 1;
        }
        for (auto& [eui, g] : gateways_)
            if (live(g) == want_live && g.sig.size() > lo)
                g.sig.erase(g.sig.begin(), g.sig.end() - static_cast<std::ptrdiff_t>(lo));
    };
    cut_group(false, kMaxSignalTotal);
    cut_group(true, kMaxSignalLive);
    sig_total_ = 0;
    for (const auto& [eui, g] : gateways_) sig_total_ += g.sig.size();
}

void NetServer::restore_signal() {
    if (sig_path_.empty()) return;
    // A damaged file is set aside with one log line, never overwritten by the next save.
    const core::Json top = core::jload(sig_path_, core::Json::object(), core::JsonKind::object);
    const double t = now();
    std::lock_guard lk(mu_);
    for (const auto& [eui, o] : top.items()) {
        if (!o.is_object() || gateways_.size() >= kMaxGateways) break;
        GatewayEntry g;
        g.first = o.contains("first") && o["first"].is_number() ? o["first"].get<double>() : t;
        if (auto it = o.find("sig"); it != o.end() && !it->is_null()) {
            if (!it->is_array()) break;
            const std::size_t skip = it->size() > kMaxSignalSamples ? it->size() - kMaxSignalSamples : 0;
            for (auto x = it->begin() + static_cast<std::ptrdiff_t>(skip); x != it->end(); ++x)
                if (auto sample = sample_from_json(*x)) g.sig.push_back(std::move(*sample));
        }
        if (auto it = o.find("stat"); it != o.end() && it->is_object()) g.stat = *it;
        if (auto it = o.find("tot"); it != o.end()) g.tot = *it;
        if (auto it = o.find("crc_bad"); it != o.end() && it->is_number_integer()) g.crc_bad = it->get<std::int64_t>();
        if (auto it = o.find("last"); it != o.end() && it->is_number()) g.last = it->get<double>();
        if (auto it = o.find("ip"); it != o.end() && it->is_string()) g.ip = pf::printable(it->get<std::string>(), 64);
        // Missing in files written before gateways were proven: such a gateway proves itself
        // again with its next verified frame. A time ahead of the clock counts as now.
        if (auto it = o.find("proven"); it != o.end() && it->is_number())
            g.proven = std::clamp(it->get<double>(), 0.0, t);
        gw_index_[pf::printable(eui, 32)] = gateways_.size();
        gateways_.emplace_back(pf::printable(eui, 32), std::move(g));
    }
}

core::Json NetServer::status() {
    const double t = now();
    core::Json ev = core::Json::array();
    {
        std::lock_guard lk(ev_mu_);
        const std::size_t skip = events_.size() > kStatusEvents ? events_.size() - kStatusEvents : 0;
        for (auto it = events_.begin() + static_cast<std::ptrdiff_t>(skip); it != events_.end(); ++it) {
            core::Json e = core::Json::object();
            e["t"] = it->t;
            e["kind"] = it->kind;
            e["text"] = it->text;
            for (const auto& [k, v] : it->extra) e[k] = v;
            ev.push_back(std::move(e));
        }
    }
    NetStats st;
    core::Json joined = core::Json::object();
    std::vector<SessionFile::Unusable> unusable;
    // Under the lock only plain copies: the signal summaries are worked out afterwards, so the
    // receive thread never waits for them. The whole sample store is bounded (kMaxSignalTotal and
    // kMaxSignalLive), which bounds the copy too.
    std::vector<std::pair<std::string, GatewayEntry>> gws;
    {
        std::lock_guard lk(mu_);
        gws.reserve(gateways_.size());
        for (const auto& [eui, g] : gateways_) {
            GatewayEntry c;
            c.ip = g.ip;
            c.last = g.last;
            c.rx = g.rx;
            c.tx = g.tx;
            c.pull = g.pull;
            if (opts_.signal) {
                c.sig = g.sig;
                c.stat = g.stat;
                c.tot = g.tot;
                c.crc_bad = g.crc_bad;
            }
            gws.emplace_back(eui, std::move(c));
        }
        st = stats_;
        for (const auto& [key, s] : sessions_.items()) {
            if (key.starts_with("abp:")) continue;
            core::Json row = core::Json::object();
            row["dev_addr"] = s.dev_addr;
            row["fcnt"] = s.fcnt_up;
            row["joined"] = opt_json(s.joined);
            core::Json q = core::Json::array();
            for (const auto& d : s.queue) q.push_back(hex_pairs(d.payload));
            row["queued"] = std::move(q);
            joined[key] = std::move(row);
        }
        unusable = file_.unusable(sessions_);
    }
    core::Json gateways = core::Json::array();
    gateways.get_ref<core::Json::array_t&>().reserve(gws.size());
    for (const auto& [eui, g] : gws) {
        core::Json row = core::Json::object();
        row["eui"] = eui;
        row["ip"] = g.ip ? core::Json(*g.ip) : core::Json(nullptr);
        row["ago"] = static_cast<std::int64_t>(std::nearbyint(t - g.last));
        row["rx"] = g.rx;
        row["tx"] = g.tx;
        row["down"] = g.pull.has_value();
        row["sig"] = opts_.signal ? opts_.signal(g, t) : core::Json(nullptr);
        gateways.push_back(std::move(row));
    }
    gws.clear();
    std::vector<std::string> known;
    if (const DeviceList list = devices_ ? devices_() : nullptr)
        for (const auto& e : *list) known.push_back(upper(e.dev_eui));
    std::vector<std::pair<double, core::Json>> rows;
    {
        std::lock_guard lk(mu_);
        std::erase_if(found_, [&](const auto& f) {
            return std::find(known.begin(), known.end(), f.first) != known.end() ||
                   t - f.second.last > 86400;
        });
        for (const auto& [eui, f] : found_) {
            core::Json row = core::Json::object();
            row["dev_eui"] = f.dev_eui;
            row["join_eui"] = f.join_eui;
            row["first"] = f.first;
            row["last"] = f.last;
            row["n"] = f.n;
            std::vector<std::pair<double, core::Json>> heard;
            for (const auto& [g, r] : f.gws) {
                if (t - r.t >= 3600) continue;
                core::Json o = core::Json::object();
                o["eui"] = g;
                o["rssi"] = opt_json(r.rssi);
                o["snr"] = opt_json(r.snr);
                o["t"] = r.t;
                heard.emplace_back(r.rssi.value_or(-999.0), std::move(o));
            }
            std::stable_sort(heard.begin(), heard.end(),
                             [](const auto& a, const auto& b) { return a.first > b.first; });
            core::Json list = core::Json::array();
            for (auto& h : heard) list.push_back(std::move(h.second));
            row["gws"] = std::move(list);
            rows.emplace_back(f.first, std::move(row));
        }
    }
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    core::Json found = core::Json::array();
    for (auto& r : rows) found.push_back(std::move(r.second));

    core::Json out = core::Json::object();
    out["gateways"] = std::move(gateways);
    out["stats"] = {{"rx", st.rx},           {"joins", st.joins}, {"bad_mic", st.bad_mic},
                    {"unknown", st.unknown}, {"uplinks", st.uplinks}, {"tx", st.tx},
                    {"tx_err", st.tx_err}};
    out["events"] = std::move(ev);
    out["joined"] = std::move(joined);
    out["region"] = cfg_.region;
    out["found"] = std::move(found);
    // Sessions of the file that this server could not use (sealed with another key, damaged),
    // kept in the file as they are: which, and why. Only when there are any.
    if (!unusable.empty()) {
        core::Json list = core::Json::array();
        for (const auto& u : unusable) list.push_back({{"key", u.key}, {"why", u.why}});
        out["unusable"] = std::move(list);
    }
    return out;
}

}  // namespace tollamere::lorawan
