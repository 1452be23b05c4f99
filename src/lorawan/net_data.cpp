#include "lorawan/net_server.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "lorawan/net_server_internal.h"

// Data uplinks: which session a frame belongs to (MIC with the counter rebuilt), the duplicate
// and replay filters, decryption, and the hand-over to the owner after the answer has gone out.

namespace tollamere::lorawan {

using detail::le32;
using detail::type_name;
using detail::upper;


std::vector<NetServer::Candidate> NetServer::candidates(const std::vector<DeviceEntry>& list,
                                                        std::uint32_t, const std::string& addr_text) {
    std::vector<Candidate> out;
    const auto abp = abp_by_addr_.find(addr_text);
    std::lock_guard lk(mu_);
    if (abp != abp_by_addr_.end()) {
        for (std::size_t i : abp->second) {
            const DeviceEntry& e = list[i];
            NetSession& s = abp_session_locked(e);
            // A changed key in the configuration takes effect with the next uplink.
            s.nwk_skey = e.nwk_skey;
            s.app_skey = e.app_skey;
            out.push_back({i, "abp:" + s.dev_addr});
        }
    }
    for (const auto& key : sessions_.keys_with_addr(addr_text)) {
        if (key.starts_with("abp:")) continue;
        auto it = by_eui_.find(key);
        if (it == by_eui_.end()) continue;
        const DeviceEntry& e = list[it->second];
        if (!(e.activation.empty() || e.activation == "otaa")) continue;
        out.push_back({it->second, key});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Candidate& a, const Candidate& b) { return a.device < b.device; });
    return out;
}

NetSession& NetServer::abp_session_locked(const DeviceEntry& d) {
    const std::string addr = upper(d.dev_addr);
    if (NetSession* s = sessions_.find("abp:" + addr)) return *s;
    NetSession made;
    // An entry of the file kept aside (a field of it unusable) still holds the counters and
    // replay memory that read: the session goes on from them.
    if (auto k = kept_guards_.find("abp:" + addr); k != kept_guards_.end()) {
        made = std::move(k->second);
        kept_guards_.erase(k);
    }
    made.dev_addr = addr;
    return sessions_.put("abp:" + addr, std::move(made));
}

void NetServer::index_devices(const DeviceList& list) {
    if (list == index_list_ && list) return;
    // The configuration changed: index the new list once.
    static const std::vector<DeviceEntry> kNone;
    const std::vector<DeviceEntry>& devs = list ? *list : kNone;
    index_list_ = list;
    abp_by_addr_.clear();
    by_eui_.clear();
    for (std::size_t i = 0; i < devs.size(); ++i) {
        const auto& e = devs[i];
        if (e.activation == "abp") {
            if (!e.dev_addr.empty()) abp_by_addr_[upper(e.dev_addr)].push_back(i);
        } else if (!e.dev_eui.empty()) {
            by_eui_.emplace(upper(e.dev_eui), i);
        }
    }
}

NetServer::Verified NetServer::verify(ByteView p, const std::vector<DeviceEntry>& devs,
                                      std::uint32_t addr, const std::string& addr_text) {
    const std::uint32_t fcnt16 = static_cast<std::uint32_t>(p[6] | p[7] << 8);
    const ByteView msg = p.first(p.size() - 4);
    const ByteView mic = p.last(4);
    Verified v;
    if (msg.size() > kMaxMicMessage) return v;
    for (const Candidate& c : candidates(devs, addr, addr_text)) {
        v.known = &devs[c.device];
        std::string nwk_text;
        std::int64_t last = -1;
        {
            std::lock_guard lk(mu_);
            const NetSession* s = sessions_.find(c.key);
            if (!s) continue;
            // Entries that share an ABP address share its session; each is tried with its
            // own keys, and the one that verifies leaves its keys in the session.
            nwk_text = c.key.starts_with("abp:") ? devs[c.device].nwk_skey : s->nwk_skey;
            last = s->fcnt_up;
        }
        const auto nwk = hexkey(nwk_text);
        if (!nwk || nwk->empty()) continue;
        const std::int64_t base = last >= 0 ? (last & ~std::int64_t{0xFFFF}) : 0;
        // An ABP device that restarted counts again from 0, also when its last counter had
        // passed 65535: that counter is tried last (admit decides whether it is a restart).
        const bool restart = base > 0 && fcnt16 < kAbpRestartBelow && c.key.starts_with("abp:");
        const std::int64_t tries[] = {base | fcnt16, (base + 65536) | fcnt16,
                                      restart ? std::int64_t{fcnt16} : -1};
        for (std::int64_t tryc : tries) {
            if (tryc < 0 || tryc > 0xFFFFFFFFll) continue;
            if (mic_equal(mic_data(*nwk, addr, static_cast<std::uint64_t>(tryc), true, msg), mic)) {
                v.fcnt = static_cast<std::uint32_t>(tryc);
                v.hit = c;
                return v;
            }
        }
    }
    return v;
}

void NetServer::refuse_unverified(const DeviceEntry* known, const std::string& addr_text) {
    {
        std::lock_guard lk(mu_);
        ++stats_.bad_mic;
    }
    if (known)
        event("error", known->name +
                           ": an uplink failed its integrity check (MIC) and was dropped. Once "
                           "is radio noise; if every uplink fails, " +
                           (known->activation == "abp"
                                ? "the session keys don't match the sensor."
                                : "the sensor has joined again elsewhere - hold its ACT button "
                                  "more than 3 seconds to rejoin Tollamere."));
    else
        event("unknown", "uplink from DevAddr " + addr_text +
                             " - no matching session (the sensor needs to rejoin: hold its ACT "
                             "button for more than 3 seconds, or take the battery out and "
                             "refit it)");
}

std::string NetServer::frame_id(const std::string& key, const std::string& addr_text,
                                std::uint32_t fcnt, ByteView mic) {
    // The MIC covers every other byte of the frame under the session's key: with the session,
    // address and counter it names the frame itself. A new session (a join, whatever its
    // address) or a new run of an ABP counter sends other frames under the counters just used,
    // and those are judged by the counter checks, not taken for copies.
    static constexpr char d[] = "0123456789ABCDEF";
    std::string id = key + "|" + addr_text + "#" + std::to_string(fcnt) + "/";
    for (std::uint8_t b : mic) {
        id += d[b >> 4];
        id += d[b & 15];
    }
    return id;
}

std::optional<NetServer::SessionKeys> NetServer::admit(const std::string& key,
                                                       const std::string& frame,
                                                       const DeviceEntry& dev, std::uint32_t fcnt,
                                                       ByteView mic, double t) {
    const bool abp = key.starts_with("abp:");
    Mic mic_bytes{};
    std::copy(mic.begin(), mic.end(), mic_bytes.begin());
    const std::uint16_t print = mic_print(mic_bytes);
    SessionKeys keys;
    std::int64_t last = -1, prior_top = -1;
    enum { ok, dup, old, far, prior, replay, gone } verdict = ok;
    bool restarted = false;
    {
        std::lock_guard lk(mu_);
        // Copies of one frame through several gateways count once.
        while (!recent_.order.empty() && t - recent_.order.front().first >= 60) {
            auto it = recent_.seen.find(recent_.order.front().second);
            if (it != recent_.seen.end() && it->second == recent_.order.front().first)
                recent_.seen.erase(it);
            recent_.order.pop_front();
        }
        if (auto it = recent_.seen.find(frame); it != recent_.seen.end() && t - it->second < 20) {
            verdict = dup;
        } else {
            recent_.seen[frame] = t;
            recent_.order.emplace_back(t, frame);
            NetSession* s = sessions_.find(key);
            if (!s) {
                verdict = gone;
            } else {
                if (abp) {
                    s->nwk_skey = dev.nwk_skey;
                    s->app_skey = dev.app_skey;
                }
                last = s->fcnt_up;
                prior_top = s->prior_top;
                const std::int64_t fc = fcnt;
                AbpCounter step = AbpCounter::advance;
                if (!abp) {
                    // A joined device never counts backwards: anything else is a replay.
                    if (fc <= last) verdict = old;
                } else {
                    step = judge_abp_counter(*s, fcnt);
                    if (step == AbpCounter::old) verdict = old;
                    else if (step == AbpCounter::far) verdict = far;
                    else if (step == AbpCounter::prior_run) verdict = prior;
                    // The early frames of every run are the ones a replay can pass off as a
                    // restart: one accepted before with this MIC, in this run or one of the
                    // remembered earlier ones, is refused.
                    else if (early_seen(*s, fcnt, print)) verdict = replay;
                    restarted = verdict == ok && step == AbpCounter::restart;
                }
                if (verdict == ok) {
                    if (abp) take_abp_counter(*s, fcnt, step, print);
                    else s->fcnt_up = fc;
                    keys.nwk_skey = s->nwk_skey;
                    keys.app_skey = s->app_skey;
                }
            }
        }
    }
    if (verdict == old)
        event("info", dev.name + ": old frame counter " + std::to_string(fcnt) + " (last " +
                          std::to_string(last) + ") ignored");
    if (verdict == far)
        event("info", dev.name + ": old frame counter " + std::to_string(fcnt) + " (last " +
                          std::to_string(last) +
                          ") ignored - too high for a restart (a restarted sensor counts from 0)");
    if (verdict == prior)
        event("info", dev.name + ": frame counter " + std::to_string(fcnt) + " (last " +
                          std::to_string(last) +
                          ") belongs to the sensor's run before its restart, which reached " +
                          std::to_string(prior_top) + " - replayed frame refused");
    if (restarted)
        event("info", dev.name + ": frame counter restarted at " + std::to_string(fcnt) +
                          " (last " + std::to_string(last) + ") - the sensor was restarted");
    if (verdict == replay)
        event("info", dev.name + ": frame counter " + std::to_string(fcnt) +
                          " was already accepted with the same MIC - replayed frame refused");
    if (verdict != ok) return std::nullopt;
    return keys;
}

void NetServer::data(ByteView p, const pf::RxPacket& rx, const std::string& gw, bool confirmed) {
    const std::uint32_t addr = le32(p.subspan(1, 4));
    const std::uint8_t fctrl = p[5];
    const std::size_t fopts_len = fctrl & 0x0F;
    const ByteView msg = p.first(p.size() - 4);
    const std::string addr_text = devaddr_text(addr);

    const DeviceList list = devices_ ? devices_() : nullptr;
    static const std::vector<DeviceEntry> kNone;
    const std::vector<DeviceEntry>& devs = list ? *list : kNone;
    index_devices(list);

    const Verified v = verify(p, devs, addr, addr_text);
    if (!v.hit) {
        if (!unplaced_) refuse_unverified(v.known, addr_text);
        return;
    }
    const DeviceEntry& dev = devs[v.hit->device];
    const std::string name = dev.name;
    const std::string dev_eui = dev.dev_eui;
    const std::string& key = v.hit->key;
    const std::uint32_t fcnt = v.fcnt;
    const double t = now();
    const std::string frame = frame_id(key, addr_text, fcnt, p.last(4));
    const std::optional<SessionKeys> keys = admit(key, frame, dev, fcnt, p.last(4), t);
    prove(gw, frame, keys.has_value(), t);
    if (!keys) return;

    const std::size_t fopts_end = std::min<std::size_t>(8 + fopts_len, msg.size());
    const ByteView fopts = msg.subspan(std::min<std::size_t>(8, msg.size()), fopts_end - std::min<std::size_t>(8, msg.size()));
    const ByteView rest = msg.subspan(fopts_end);
    std::optional<int> port;
    Bytes payload;
    if (!rest.empty()) {
        port = rest[0];
        const ByteView enc = rest.subspan(1);
        if (!enc.empty()) {
            const auto k = hexkey(*port != 0 ? keys->app_skey : keys->nwk_skey);
            if (k && !k->empty()) payload = crypt_payload(*k, addr, fcnt, true, enc);
        }
    }
    {
        std::lock_guard lk(mu_);
        ++stats_.uplinks;
    }
    // The counters go to the file with the saver's next write; until then the owner's record
    // of the uplink (the journal) is what a restart goes by.
    save_sessions(false);

    UplinkMeta meta{rx.rssi,   rx.lsnr,   fcnt, rx.freq,     rx.datr, gw,
                    confirmed, {},        std::nullopt, received_, addr_text, dev_eui};
    std::copy(p.end() - 4, p.end(), meta.mic.begin());
    std::int64_t down_before = 0;
    {
        std::lock_guard lk(mu_);
        if (NetSession* s = sessions_.find(key)) {
            s->confirmed = confirmed;
            down_before = s->fcnt_down;
        }
    }

    // The counter is taken: from here on the reading goes to the owner whatever happens to its
    // answer (a downlink that cannot be built or sent is still reported, after the hand-over).
    std::exception_ptr answer_failed;
    try {
        answer(key, name, addr, rx, gw, confirmed, (fctrl & 0x40) != 0, fopts, port, payload, t);
    } catch (const std::exception&) {
        answer_failed = std::current_exception();
    }
    {
        // A counter the answer took is recorded with the uplink, whether it went on air or not.
        std::lock_guard lk(mu_);
        if (NetSession* s = sessions_.find(key); s && s->fcnt_down > down_before)
            meta.fcnt_down = s->fcnt_down - 1;
    }
    if (on_uplink_) hand_over(name, port, std::move(payload), meta);
    if (answer_failed) std::rethrow_exception(answer_failed);
}

void NetServer::hand_over(const std::string& name, std::optional<int> port, Bytes payload,
                          const UplinkMeta& meta) {
    std::unique_lock lk(ho_mu_);
    if (!ho_on_) {
        // No intake thread (a server that was never started: handle() called directly).
        lk.unlock();
        deliver(name, port, payload, meta);
        return;
    }
    // Only a flood far beyond what the owner can take fills the queue; the receive thread then
    // waits, and the socket's buffer holds what arrives meanwhile.
    ho_space_.wait(lk, [&] { return ho_q_.size() < opts_.max_handover || ho_closed_; });
    // Closed: stop gave up on this thread, or has ended the intake. It hands over nothing more
    // (never on its own thread either: the owner may already run a new server).
    if (ho_closed_) return;
    const bool was_empty = ho_q_.empty();
    ho_q_.push_back(Handover{name, port, std::move(payload), meta});
    handed_in_.fetch_add(1, std::memory_order_relaxed);
    rx_steps_.fetch_add(1, std::memory_order_relaxed);
    lk.unlock();
    if (was_empty) ho_cv_.notify_one();
}

void NetServer::deliver(const std::string& name, std::optional<int> port, const Bytes& payload,
                        const UplinkMeta& meta) {
    try {
        on_uplink_(name, port, payload, meta);
    } catch (const std::exception& e) {
        event("error", name + ": " + type_name(e) + ": " + e.what());
    }
}

void NetServer::intake_loop() {
    std::deque<Handover> batch;
    std::unique_lock lk(ho_mu_);
    for (;;) {
        ho_cv_.wait(lk, [&] { return !ho_q_.empty() || ho_stop_; });
        if (ho_q_.empty()) return;  // stopping, and every uplink handed over
        // Everything queued at once: the receive thread meets the lock free nearly always.
        batch.swap(ho_q_);
        lk.unlock();
        if (batch.size() >= opts_.max_handover) ho_space_.notify_all();
        for (const Handover& h : batch) {
            // Left behind by stop (stuck in an earlier on_uplink): the owner may run a new
            // server.
            if (ho_abandoned_) return;
            deliver(h.name, h.port, h.payload, h.meta);
            delivered_.fetch_add(1, std::memory_order_relaxed);
        }
        batch.clear();
        lk.lock();
    }
}

}  // namespace tollamere::lorawan
