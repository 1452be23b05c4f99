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
        file_.save(copy, spent);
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
    lk.unlock();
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
        if (!deferred_.empty()) {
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
        auto wake = [&] { return saver_stop_ || !deferred_.empty() || urgent_ != urgent; };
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
    {
        std::lock_guard lk(mu_);
        for (auto& [key, g] : file_.kept_guards()) kept_guards_[key] = std::move(g);
        spent_ = file_.spent();
    }
    if (!opts_.recorded) return;
    std::int64_t position = 0;
    if (opts_.journal_position) {
        try {
            position = opts_.journal_position();
        } catch (const std::exception&) {
            position = -1;
        }
    }
    // Each entry of the file says how far it reflects the owner's record (its position); the
    // record is read from the oldest of them on, and each entry takes only what came after its
    // own. An entry kept unopened keeps its position in the file, so the day its key comes back
    // it takes in everything recorded meanwhile, however often the file was rewritten.
    std::int64_t from = -1;
    bool positions = (!sessions_.items().empty() || !kept_guards_.empty()) && !file_.set_aside();
    auto take_position = [&](const NetSession& s) {
        if (s.jpos < 0) positions = false;
        else from = from < 0 ? s.jpos : std::min(from, s.jpos);
    };
    for (const auto& [key, s] : sessions_.items()) take_position(s);
    for (const auto& [key, g] : kept_guards_) take_position(g);
    // A record numbered below the file's positions was started again (its folder lost): the
    // positions say nothing about it.
    if (positions && opts_.journal_position && position < from) positions = false;
    // An entry lost (the file gone while the record shows earlier runs, set aside, or an entry
    // of which nothing reads): every record the owner keeps is read, so what the device's
    // counters and DevNonces were comes back from it, however long ago it was recorded.
    const bool lost = file_.set_aside() || file_.lost_entries() || (file_.missing() && position > 0);
    RecordRange range;
    if (lost) {
        range.all = true;
    } else if (positions) {
        range.after_seq = from;
    } else {
        // An older file (no positions): what the owner recorded shortly before its last write
        // is read again too (its intake lags the acceptance a little). No file: the newest
        // records the owner keeps at hand.
        struct stat st{};
        if (!file_.path().empty() && ::stat(file_.path().c_str(), &st) == 0)
            range.since = std::max(static_cast<double>(st.st_mtim.tv_sec) - 600, 0.0);
    }
    // Without positions to go by (or read from a copy set aside) no entry says how far it
    // reflects the record; a lost entry leaves the others' positions as they are.
    if (file_.set_aside() || (!positions && !lost))
        for (const auto& item : sessions_.items()) sessions_.find(item.first)->jpos = -1;
    const auto started = std::chrono::steady_clock::now();
    std::vector<RecordedFrame> frames;
    DeviceList list;
    try {
        frames = opts_.recorded(range);
        list = devices_ ? devices_() : nullptr;
    } catch (const std::exception& e) {
        log_(std::string("network server: reading the record of accepted uplinks: ") + e.what());
        return;
    }
    if (list) {
        std::unordered_map<std::string, const DeviceEntry*> by_name;
        for (const DeviceEntry& d : *list) by_name.emplace(d.name, &d);
        std::size_t raised = 0;
        std::set<std::string> down_known;  // devices whose downlink counter the record gave
        std::set<std::string> heard;       // devices the record holds
        std::lock_guard lk(mu_);
        std::set<std::string> from_file;  // entries whose counters the file gave whole
        for (const auto& item : sessions_.items()) from_file.insert(item.first);
        for (const auto& [key, g] : kept_guards_)
            if (!file_.partial(key)) from_file.insert(key);
        for (const RecordedFrame& f : frames)
            if (auto it = by_name.find(f.name); it != by_name.end()) {
                raised += take_recorded_locked(*it->second, f);
                heard.insert(f.name);
                if (f.fcnt_down >= 0) down_known.insert(f.name);
            }
        // An ABP device whose entry was lost (its line of a file set aside unreadable, or the
        // file gone while the record holds the device, or its counters unreadable in its line),
        // and no record of its downlinks: its downlink counter is not known, so none is sent
        // until the device has new keys.
        if (lost)
            for (const DeviceEntry& d : *list) {
                if (d.activation != "abp" || d.dev_addr.empty() || down_known.count(d.name))
                    continue;
                const std::string key = "abp:" + detail::upper(d.dev_addr);
                const std::string check = key_check(d.nwk_skey);
                if (from_file.count(key) || check.empty()) continue;
                if (!file_.set_aside() && !file_.partial(key) && !heard.count(d.name)) continue;
                abp_session_locked(d).down_held = check;
                ++raised;
            }
        if (raised > 0) {
            std::lock_guard sl(save_mu_);
            save_pending_ = true;
        }
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f", took);
    log_("network server: took in " + std::to_string(frames.size()) + " recorded uplinks " +
         (range.all            ? std::string("of the whole journal (a session entry was lost)")
          : range.after_seq >= 0 ? "after record " + std::to_string(range.after_seq)
          : range.since > 0      ? std::string("from shortly before the session file's last write")
                                 : std::string("of the newest journal days (no session file to go by)")) +
         " in " + secs + " s");
}

bool NetServer::take_recorded_locked(const DeviceEntry& d, const RecordedFrame& f) {
    if (!f.nonce.empty()) {
        // A join accepted: its DevNonce is spent, whatever became of the session it made.
        if (d.activation == "abp" || d.dev_eui.empty()) return false;
        const std::string eui = detail::upper(d.dev_eui);
        if (nonce_spent_locked(eui, f.nonce)) return false;
        spend_locked(eui, {f.nonce});
        return true;
    }
    NetSession* s = nullptr;
    if (d.activation == "abp") {
        if (d.dev_addr.empty()) return false;
        s = &abp_session_locked(d);
        if (s->jpos >= 0 && f.seq > 0 && f.seq <= s->jpos) return false;  // the file holds it
    } else {
        s = sessions_.find(detail::upper(d.dev_eui));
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
