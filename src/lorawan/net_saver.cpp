#include "lorawan/net_server.h"

// The session file's writes. Uplinks only ask for one: the saver thread writes at most once a
// second, so the receive thread never waits for the disk (a write with its flush takes tens of
// milliseconds). What must be on disk before it goes on air (a join's session, a downlink
// counter) is written at once by the thread that changed it. Every write is whole (a temporary
// file renamed over the old one), so a kill at any moment leaves the old file or the new one.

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

void NetServer::write_sessions() {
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
    try {
        file_.save(copy);
    } catch (const std::exception& e) {
        log_(std::string("could not save LoRaWAN sessions: ") + e.what());
    }
}

void NetServer::saver_loop() {
    std::unique_lock lk(save_mu_);
    for (;;) {
        save_cv_.wait(lk, [&] { return save_pending_ || saver_stop_; });
        if (saver_stop_) return;
        // At most one write a second: the changes of that second go out together.
        if (save_cv_.wait_until(lk, last_write_ + std::chrono::seconds(1),
                                [&] { return saver_stop_; }))
            return;
        if (!save_pending_) continue;  // an immediate write took them meanwhile
        lk.unlock();
        write_sessions();
        lk.lock();
    }
}

}  // namespace tollamere::lorawan
