#include "lorawan/net_server.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <unordered_map>

#include "lorawan/net_server_internal.h"

// The session file's writes. The receive thread never writes it: a change only asks for a write,
// and the saver thread makes it. Changes that only need to reach the disk some time (counters
// of uplinks, flags) are gathered for kSessionSaveEveryS, so one write carries all of them: the
// owner's durable record of each accepted uplink (the journal) covers the meantime after a crash
// (Options::recorded). What must be on disk before it goes on air (a join's session, a downlink
// counter past its reserve) is written at once by the saver, and the datagram that needs it waits
// for that write in `deferred_` and is sent by the saver right after it: RX1 leaves a second,
// RX1 of a join accept five. Every write is whole (a temporary file renamed over the old one),
// so a kill at any moment leaves the old file or the new one.

namespace tollamere::lorawan {

void NetServer::save_sessions(bool immediate) {
    if (!immediate) {
        std::lock_guard sl(save_mu_);
        if (saver_on_) {
            if (!save_pending_) {
                save_pending_ = true;
                save_cv_.notify_one();
            }
            return;
        }
        if (now() - last_save_ < 1.0) {
            save_pending_ = true;
            return;
        }
    }
    write_sessions();
}

void NetServer::send_after_save(const UdpAddr& to, Bytes datagram) {
    {
        std::lock_guard sl(save_mu_);
        if (saver_on_) {
            deferred_.push_back({to, std::move(datagram)});
            save_cv_.notify_one();
            return;
        }
    }
    // No saver (not started, or stopped): the caller's thread writes.
    if (!write_sessions()) {
        event("error", "a downlink was not sent: the session file could not be written first");
        return;
    }
    transmit(to, datagram);
}

void NetServer::record_join(JoinRecord j) {
    {
        std::lock_guard sl(save_mu_);
        if (saver_on_) {
            joins_.push_back(std::move(j));
            save_cv_.notify_one();
            return;
        }
    }
    write_join(j);
}

void NetServer::write_join(const JoinRecord& j) {
    bool written = false;
    try {
        written = opts_.on_join(j.name, j.dev_eui, j.nonce, j.dev_addr, j.gw);
    } catch (const std::exception& ex) {
        log_(std::string("network server: recording a join: ") + ex.what());
    }
    // The session file's write, which the accept waits for, holds the DevNonce all the same.
    if (!written)
        log_("network server: the join of " + j.name + " (DevNonce " + j.nonce +
             ") is not in the journal; the session file keeps its DevNonce");
}

std::size_t NetServer::counters_not_saved() {
    std::lock_guard sl(save_mu_);
    return unrecorded_;
}

void NetServer::not_recorded() {
    {
        std::lock_guard sl(save_mu_);
        ++unrecorded_;
        if (saver_on_) {
            // At once, unless a write was made or tried less than a second ago: then within
            // that second (a journal that fails for every uplink costs a write a second).
            if (!urgent_) {
                urgent_ = true;
                next_urgent_ = last_write_ + std::chrono::seconds(1);
                save_cv_.notify_one();
            }
            return;
        }
    }
    write_sessions();
}

bool NetServer::write_sessions(bool exact_down) {
    std::lock_guard wl(write_mu_);
    if (retired_) return false;  // the server was stopped: its successor owns the file now
    bool was_urgent = false;
    std::size_t unrecorded = 0;  // uplinks not recorded by their owner that this copy carries
    {
        std::lock_guard sl(save_mu_);
        unrecorded = unrecorded_;
        // Cleared before the copy: a change made after it asks again.
        save_pending_ = false;
        was_urgent = std::exchange(urgent_, false);
        last_save_ = now();
        last_write_ = std::chrono::steady_clock::now();
    }
    // Read before the copy: every uplink the owner recorded up to here was accepted before it,
    // so the copy reflects it; what is recorded later may or may not be in it, and a start
    // takes that in again by the same rules that accepted it.
    std::int64_t pos = -1;
    if (opts_.journal_position) {
        try {
            pos = opts_.journal_position();
        } catch (const std::exception&) {
            pos = -1;
        }
    }
    SessionMap copy;
    std::vector<std::pair<std::string, std::vector<std::string>>> spent;
    {
        std::lock_guard lk(mu_);
        copy = sessions_;
        spent = spent_;
    }
    for (const auto& [key, s] : copy.items()) {
        NetSession& c = *copy.find(key);
        // No downlink can follow: the file may hold the counters as they stand, not taken ahead.
        if (exact_down) c.down_reserved = s.fcnt_down;
        c.jpos = pos;
    }
    try {
        file_.save(copy, spent, pos);
    } catch (const std::exception& e) {
        // Asked again: the counters it held still have to reach the disk (each second while an
        // uplink waits that its owner could not record). Said once until a write works.
        {
            std::lock_guard sl(save_mu_);
            save_pending_ = true;
            if (was_urgent) {
                urgent_ = true;
                next_urgent_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            }
        }
        if (!write_failing_) log_(std::string("could not save LoRaWAN sessions: ") + e.what());
        write_failing_ = true;
        return false;
    }
    if (write_failing_) log_("LoRaWAN sessions saved again");
    write_failing_ = false;
    {
        std::lock_guard sl(save_mu_);
        unrecorded_ -= std::min(unrecorded_, unrecorded);
    }
    // What is on disk now: a downlink counter below it may go on air without another write.
    std::lock_guard lk(mu_);
    for (const auto& [key, c] : copy.items())
        if (NetSession* s = sessions_.find(key))
            s->down_saved = std::max(s->down_saved, std::max(c.fcnt_down, c.down_reserved));
    return true;
}

void NetServer::write_and_send(std::unique_lock<std::mutex>& lk) {
    // Taken before the copy of the map: every change these datagrams wait for was made before
    // they were queued, so the write below holds it.
    std::vector<Deferred> out;
    out.swap(deferred_);
    std::vector<JoinRecord> joins;
    joins.swap(joins_);
    lk.unlock();
    for (const JoinRecord& j : joins) write_join(j);
    const bool written = write_sessions();
    for (const Deferred& d : out) {
        // Not on disk, not on air: a join accept or a downlink counter that a restart would not
        // know of could be sent twice. The device asks again (a confirmed uplink is repeated,
        // a join request too).
        if (!written) {
            event("error",
                  "a downlink was not sent: the session file could not be written first");
            continue;
        }
        try {
            transmit(d.to, d.datagram);
        } catch (const std::exception& e) {
            event("error", std::string("a downlink could not be sent: ") + e.what());
        }
    }
    lk.lock();
}

void NetServer::saver_loop() {
    const auto every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(opts_.session_save_every_s));
    std::unique_lock lk(save_mu_);
    for (;;) {
        if (!deferred_.empty() || !joins_.empty()) {
            write_and_send(lk);  // also when stopping: what waits is written, then sent
            continue;
        }
        if (saver_stop_) return;  // stop makes the last write of the gathered changes
        const auto now_at = std::chrono::steady_clock::now();
        if ((urgent_ && now_at >= next_urgent_) ||
            (save_pending_ && now_at >= last_write_ + every)) {
            write_and_send(lk);
            continue;
        }
        const bool urgent = urgent_;
        auto wake = [&] {
            return saver_stop_ || !deferred_.empty() || !joins_.empty() || urgent_ != urgent;
        };
        if (save_pending_ || urgent_) {
            auto until = last_write_ + every;
            if (urgent_ && next_urgent_ < until) until = next_urgent_;
            if (!save_pending_) until = next_urgent_;
            save_cv_.wait_until(lk, until, wake);
        } else {
            save_cv_.wait(lk, [&] { return wake() || save_pending_ || urgent_; });
        }
    }
}

}  // namespace tollamere::lorawan

namespace tollamere::lorawan {

void NetServer::catch_up_recorded() {
    std::lock_guard lk(mu_);  // before any thread: held for the whole read
    for (auto& [key, g] : file_.kept_guards()) kept_guards_[key] = std::move(g);
    spent_ = file_.spent();
    if (!opts_.recorded) return;
    std::int64_t position = -1;
    if (opts_.journal_position) {
        try {
            position = opts_.journal_position();
        } catch (const std::exception&) {
            position = -1;
        }
    }
    DeviceList list;
    try {
        list = devices_ ? devices_() : nullptr;
    } catch (const std::exception& e) {
        log_(std::string("network server: reading the sensor list: ") + e.what());
        return;
    }
    if (!list) return;
    // An entry's position says how far it reflects the owner's record; none says anything when
    // the file was set aside (its lines read from the copy), or when the record is numbered
    // below one of them (its folder lost, the numbering started again).
    bool void_positions = file_.set_aside();
    for (const auto& [key, s] : sessions_.items()) void_positions |= position >= 0 && s.jpos > position;
    for (const auto& [key, g] : kept_guards_) void_positions |= position >= 0 && g.jpos > position;
    if (void_positions) {
        for (const auto& item : sessions_.items()) sessions_.find(item.first)->jpos = -1;
        for (auto& [key, g] : kept_guards_) g.jpos = -1;
    }
    // Each configured device's entry, by the key its records are found under. A device with no
    // entry, or with one that does not say how far it goes (no position, its counters missing
    // or unreadable), is a lost entry whatever else the file holds: its records are looked for
    // in the whole record. A device never heard has an entry too, made below once its records
    // were looked for (an empty session or DevNonce list), so a start does not read the whole
    // record again for it.
    struct Device {
        const DeviceEntry* d;
        std::string key;     // "abp:" + DevAddr, or the DevEUI
        std::int64_t at = -1;  // the position of its entry; -1: lost
        bool heard = false;       // the record holds it
        bool down_known = false;  // the record gave its downlink counter
    };
    std::vector<Device> devices;
    // Indices into `devices`; several ABP devices may share an address (the first one counts).
    std::unordered_map<std::string, std::size_t> abp_by_addr, otaa_by_eui, by_name;
    std::int64_t from = -1;  // the lowest position of the entries that hold
    std::size_t lost = 0;
    for (const DeviceEntry& d : *list) {
        Device dev{&d, {}};
        const bool abp = d.activation == "abp";
        if (abp ? d.dev_addr.empty() : d.dev_eui.empty()) continue;
        dev.key = abp ? "abp:" + detail::upper(d.dev_addr) : detail::upper(d.dev_eui);
        if (abp ? abp_by_addr.count(dev.key.substr(4)) : otaa_by_eui.count(dev.key)) continue;
        std::int64_t at = abp ? -1 : file_.spent_position(dev.key);
        if (const NetSession* s = sessions_.find(dev.key)) at = s->jpos;
        else if (auto k = kept_guards_.find(dev.key); k != kept_guards_.end()) at = k->second.jpos;
        if (void_positions || file_.partial(dev.key) || (position >= 0 && at > position)) at = -1;
        dev.at = at;
        if (at < 0) ++lost;
        else from = from < 0 ? at : std::min(from, at);
        const std::size_t index = devices.size();
        (abp ? abp_by_addr[dev.key.substr(4)] : otaa_by_eui[dev.key]) = index;
        by_name.emplace(d.name, index);
        devices.push_back(std::move(dev));
    }
    RecordRange range;
    if (lost > 0) range.all = true;
    else range.after_seq = from;
    // Entries whose counters the file gave whole (whatever their position).
    std::set<std::string> from_file;
    for (const auto& item : sessions_.items())
        if (!file_.partial(item.first)) from_file.insert(item.first);
    for (const auto& [key, g] : kept_guards_)
        if (!file_.partial(key)) from_file.insert(key);
    const auto started = std::chrono::steady_clock::now();
    std::size_t read = 0, raised = 0;
    // The configured device a record is of: by the DevEUI and DevAddr it carries, so a sensor
    // renamed since is still known, and an uplink of an earlier DevAddr never counts in the
    // session of the present one. By name only for an older record that carries neither.
    std::string eui, addr;  // the record's, upper-case (their room used again)
    auto upper_into = [](std::string& out, const std::string& in) {
        out.assign(in);
        for (char& c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    };
    auto device_of = [&](const RecordedFrame& f) -> Device* {
        auto find = [&](const auto& map, const std::string& k) -> Device* {
            const auto it = map.find(k);
            return it == map.end() ? nullptr : &devices[it->second];
        };
        upper_into(eui, f.dev_eui);
        Device* dev = nullptr;
        if (!f.nonce.empty()) {
            dev = !eui.empty() ? find(otaa_by_eui, eui) : find(by_name, f.name);
        } else if (f.dev_addr.empty()) {
            dev = eui.empty() ? find(by_name, f.name) : find(otaa_by_eui, eui);
        } else {
            upper_into(addr, f.dev_addr);
            if (!eui.empty()) dev = find(otaa_by_eui, eui);
            if (!dev) dev = find(abp_by_addr, addr);
            if (!dev && eui.empty())
                for (const auto& key : sessions_.keys_with_addr(addr))
                    if ((dev = find(otaa_by_eui, key))) break;
        }
        return dev;
    };
    if (position != 0 && !devices.empty()) {
        try {
            opts_.recorded(range, [&](const RecordedFrame& f) {
                ++read;
                Device* dev = device_of(f);
                if (!dev) return;
                // What an entry that holds reflects already (the whole record is read for
                // another device's sake).
                if (dev->at >= 0 && f.seq > 0 && f.seq <= dev->at) return;
                raised += take_recorded_locked(*dev->d, dev->key, f);
                dev->heard = true;
                if (f.fcnt_down >= 0) dev->down_known = true;
            });
        } catch (const std::exception& e) {
            log_(std::string("network server: reading the record of accepted uplinks: ") + e.what());
        }
    }
    for (const Device& dev : devices) {
        if (dev.at >= 0) continue;
        const DeviceEntry& d = *dev.d;
        if (d.activation == "abp") {
            // An ABP device whose entry was lost (its line of a file set aside unreadable, its
            // counters unreadable in its line, or the record holds it), and no record of its
            // downlinks: its downlink counter is not known, so none is sent until the device
            // has new keys.
            const std::string check = key_check(d.nwk_skey);
            NetSession& s = abp_session_locked(d);
            if (!from_file.count(dev.key) && !dev.down_known && !check.empty() &&
                (file_.set_aside() || file_.partial(dev.key) || dev.heard))
                s.down_held = check;
        } else if (!sessions_.find(dev.key) && !kept_guards_.count(dev.key) &&
                   std::none_of(spent_.begin(), spent_.end(),
                                [&](const auto& e) { return e.first == dev.key; })) {
            // Never joined as far as the record goes: an empty list says so to the next start
            // (never in the place of another device's DevNonces: without room, that start
            // looks again).
            if (spent_.size() < kMaxSpentDevices) spent_.emplace_back(dev.key, std::vector<std::string>{});
        }
        ++raised;
    }
    if (raised > 0) {
        std::lock_guard sl(save_mu_);
        save_pending_ = true;
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f", took);
    log_("network server: took in " + std::to_string(read) + " recorded uplinks " +
         (range.all ? "of the whole journal (" + std::to_string(lost) + " of " +
                          std::to_string(devices.size()) + " sensors without a sound session entry)"
                    : "after record " + std::to_string(range.after_seq)) +
         " in " + secs + " s");
}

bool NetServer::take_recorded_locked(const DeviceEntry& d, const std::string& key,
                                     const RecordedFrame& f) {
    if (!f.nonce.empty()) {
        // A join accepted: its DevNonce is spent, whatever became of the session it made.
        if (d.activation == "abp" || d.dev_eui.empty()) return false;
        if (nonce_spent_locked(key, f.nonce)) return false;
        spend_locked(key, {f.nonce});
        return true;
    }
    NetSession* s = nullptr;
    if (d.activation == "abp") {
        if (d.dev_addr.empty()) return false;
        s = sessions_.find(key);
        if (!s) s = &abp_session_locked(d);
        if (s->jpos >= 0 && f.seq > 0 && f.seq <= s->jpos) return false;  // the file holds it
    } else {
        s = sessions_.find(key);
        if (!s) return false;
        // Uplinks of an earlier session count in that one only: the record's DevAddr tells
        // (each join gives a new one); an older record without it goes by the join's time.
        if (!f.dev_addr.empty() ? f.dev_addr != s->dev_addr : f.t < s->joined.value_or(0))
            return false;
        if (s->jpos >= 0 && f.seq > 0 && f.seq <= s->jpos) return false;
    }
    // An entry that does not say how far it reflects the record (rebuilt here, read from a file
    // set aside or from an older one) may lack the newest downlink counters.
    const bool fresh = s->jpos < 0;
    bool changed = false;
    // A downlink counter the answer took is never taken again. An entry rebuilt without its
    // file line keeps a reserve's distance too: a downlink sent but not yet recorded when the
    // program died is covered by it.
    if (f.fcnt_down >= 0) {
        const std::int64_t floor =
            std::min<std::int64_t>(f.fcnt_down + 1 + (fresh ? kDownlinkReserve : 0), 0x100000000ll);
        if (floor > s->fcnt_down) {
            s->fcnt_down = floor;
            s->down_reserved = std::max(s->down_reserved, floor);
            changed = true;
        }
    }
    if (d.activation == "abp") {
        // The frame was accepted when it came: the rule that accepted it takes it again, in
        // the same order, so the replay memory comes back as it was; one the entry already
        // reflects is old or remembered.
        const AbpCounter step = judge_abp_counter(*s, f.fcnt);
        if (step != AbpCounter::advance && step != AbpCounter::restart) return changed;
        if (early_seen(*s, f.fcnt, f.print)) return changed;
        take_abp_counter(*s, f.fcnt, step, f.print);
        return true;
    }
    if (static_cast<std::int64_t>(f.fcnt) <= s->fcnt_up) return changed;
    s->fcnt_up = f.fcnt;
    return true;
}

}  // namespace tollamere::lorawan
