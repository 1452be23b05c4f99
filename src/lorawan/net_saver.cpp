#include "lorawan/net_server.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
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
    write_sessions();
    transmit(to, datagram);
}

void NetServer::write_sessions(bool exact_down) {
    std::lock_guard wl(write_mu_);
    if (retired_) return;  // the server was stopped: its successor owns the file now
    {
        std::lock_guard sl(save_mu_);
        // Cleared before the copy: a change made after it asks again.
        save_pending_ = false;
        last_save_ = now();
        last_write_ = std::chrono::steady_clock::now();
    }
    SessionMap copy;
    {
        std::lock_guard lk(mu_);
        copy = sessions_;
    }
    // No downlink can follow: the file may hold the counters as they stand, not taken ahead.
    if (exact_down)
        for (const auto& [key, s] : copy.items()) copy.find(key)->down_reserved = s.fcnt_down;
    try {
        file_.save(copy);
    } catch (const std::exception& e) {
        log_(std::string("could not save LoRaWAN sessions: ") + e.what());
    }
}

void NetServer::write_and_send(std::unique_lock<std::mutex>& lk) {
    // Taken before the copy of the map: every change these datagrams wait for was made before
    // they were queued, so the write below holds it.
    std::vector<Deferred> out;
    out.swap(deferred_);
    lk.unlock();
    write_sessions();
    for (const Deferred& d : out) {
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
        if (save_pending_ && std::chrono::steady_clock::now() >= last_write_ + every) {
            write_and_send(lk);
            continue;
        }
        auto wake = [&] { return saver_stop_ || !deferred_.empty(); };
        if (save_pending_)
            save_cv_.wait_until(lk, last_write_ + every, wake);
        else
            save_cv_.wait(lk, [&] { return wake() || save_pending_; });
    }
}

}  // namespace tollamere::lorawan

namespace tollamere::lorawan {

void NetServer::catch_up_recorded() {
    if (!opts_.recorded) return;
    // The file holds every change up to its last write; what the owner recorded shortly before
    // it is read again too (its intake lags the acceptance a little), which the counter rule
    // below takes as old.
    double since = 0;
    struct stat st{};
    if (!file_.path().empty() && ::stat(file_.path().c_str(), &st) == 0)
        since = static_cast<double>(st.st_mtim.tv_sec) - 600;
    std::vector<RecordedFrame> frames;
    DeviceList list;
    try {
        frames = opts_.recorded(std::max(since, 0.0));
        list = devices_ ? devices_() : nullptr;
    } catch (const std::exception& e) {
        log_(std::string("network server: reading the record of accepted uplinks: ") + e.what());
        return;
    }
    if (frames.empty() || !list) return;
    std::unordered_map<std::string, const DeviceEntry*> by_name;
    for (const DeviceEntry& d : *list) by_name.emplace(d.name, &d);
    std::size_t raised = 0;
    std::lock_guard lk(mu_);
    for (const RecordedFrame& f : frames) {
        auto it = by_name.find(f.name);
        if (it == by_name.end()) continue;
        const DeviceEntry& d = *it->second;
        if (d.activation == "abp") {
            if (d.dev_addr.empty()) continue;
            const std::string key = "abp:" + detail::upper(d.dev_addr);
            NetSession* s = sessions_.find(key);
            if (!s) {
                NetSession fresh;
                fresh.dev_addr = detail::upper(d.dev_addr);
                s = &sessions_.put(key, std::move(fresh));
            }
            // The frame was accepted when it came: the rule that accepted it takes it again, and
            // one the file already holds is old.
            const AbpCounter step = judge_abp_counter(*s, f.fcnt);
            if (step != AbpCounter::advance && step != AbpCounter::restart) continue;
            take_abp_counter(*s, f.fcnt, step, 0);
            ++raised;
        } else {
            NetSession* s = sessions_.find(detail::upper(d.dev_eui));
            // Uplinks of an earlier session (before the latest join) count in that one only.
            if (!s || f.t < s->joined.value_or(0) || f.fcnt <= s->fcnt_up) continue;
            s->fcnt_up = f.fcnt;
            ++raised;
        }
    }
    if (raised > 0) {
        std::lock_guard sl(save_mu_);
        save_pending_ = true;
    }
}

}  // namespace tollamere::lorawan
