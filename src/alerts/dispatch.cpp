/*
 * Words each alert event once, turns it into one job per open channel, and delivers the jobs on a
 * single background thread. The path runs from queue() through the job queue to run(), which calls
 * deliver() and then publishes the outcome. Callers and the sender share the queue, the busy flag
 * and the current send log, all guarded by one mutex. One condition variable announces new work,
 * idleness and stopping. Network calls, retry waits and the alert log callback run without holding
 * that mutex, so queue() is not held up by a slow channel.
 */
#include "alerts/dispatch.h"

#include <pthread.h>

#include <cmath>

#include "core/log.h"
#include "core/time_text.h"

namespace tollamere::alerts {

using core::Json;

namespace {

// Changes only the letters a to z, so the result does not depend on the locale; other bytes pass
// through.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

}  // namespace

Json DeliveryRecord::to_json(bool with_title) const {
    Json j = Json::object();
    j["t"] = t;
    j["ch"] = ch;
    j["what"] = what;
    j["ok"] = ok;
    j["err"] = err ? Json(*err) : Json(nullptr);
    if (with_title) j["title"] = title ? Json(*title) : Json(nullptr);
    return j;
}

// The cancel pointer refers to a member of this object, which stays valid because the class can be
// neither copied nor moved. A cancel flag supplied by the caller is kept.
Dispatcher::Dispatcher(DispatchOptions opts)
    : opts_(std::move(opts)), sendlog_(std::make_shared<const std::vector<DeliveryRecord>>()) {
    if (!opts_.channel.cancel) opts_.channel.cancel = &stopping_;
}

Dispatcher::~Dispatcher() {
    stop();
}

// A second call while the thread exists does nothing. The stop flag is reset first, because an
// earlier stop() leaves it set and it would cancel the new thread's transfers.
void Dispatcher::start() {
    std::lock_guard lk(mu_);
    if (thread_.joinable()) return;
    stopping_.store(false);
    thread_ = std::jthread([this](std::stop_token st) {
        pthread_setname_np(pthread_self(), "alert-sender");
        run(st);
    });
}

// The thread is moved out under the lock but joined outside it, because run() and deliver() need
// the mutex to finish. Moving it also makes thread_ non-joinable, which releases wait_idle(). The
// busy flag is reset here since run() can return in the middle of a job.
void Dispatcher::stop() {
    std::jthread t;
    {
        std::lock_guard lk(mu_);
        if (!thread_.joinable()) return;
        stopping_.store(true);
        thread_.request_stop();
        t = std::move(thread_);
    }
    cv_.notify_all();
    t.join();
    std::lock_guard lk(mu_);
    q_.clear();
    busy_ = false;
    cv_.notify_all();
}

std::pair<std::string, std::string> Dispatcher::text(const std::string& what,
                                                     const AlertRecord& s) const {
    SettingsPtr cfg = opts_.settings();
    std::string site = cfg->notify.site.empty() ? host_name() : cfg->notify.site;
    std::string label = what == "raise"    ? upper(s.sev)
                        : what == "repeat" ? upper(s.sev) + " (still active)"
                        : what == "clear"  ? "BACK TO NORMAL"
                                           : "TEST";
    std::string subj = "[Tollamere " + label + "] " + s.title;
    std::vector<std::string> lines = {
        label + ": " + s.title, "",
        s.detail.value_or(""),  "",
        "Site: " + site,        "Started: " + core::local_time_text(s.since)};
    if (what == "clear") {
        double now = opts_.channel.clock->now();
        // 150 s is 2.5 minutes and reads "2 min", while 210 s is 3.5 and reads "4 min".
        double minutes = std::nearbyint((now - s.since) / 60.0);  // half to even
        lines.push_back("Cleared: " + core::local_time_text(now) + "  (lasted " +
                        fmt::format("{:.0f}", minutes) + " min)");
    }
    if (!opts_.channel.url.empty()) {
        lines.push_back("");
        lines.push_back("Open Tollamere: " + opts_.channel.url);
    }
    lines.push_back("");
    lines.push_back("Tollamere - Kettleby Diraderuro LLC");
    std::string body;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) body += '\n';
        body += lines[i];
    }
    return {subj, body};
}

// The general severity floor is tested first, and each channel except "windows" then applies its
// own floor as well. The jobs of one event enter the queue under one lock, so they stay together
// in channel order.
size_t Dispatcher::queue(const std::string& what, const AlertRecord& s) {
    SettingsPtr cfg = opts_.settings();
    const auto& n = cfg->notify;
    int level = sev_level(s.sev, 0);
    if (level < sev_level(n.min_sev, 1)) return 0;
    auto [subj, body] = text(what, s);
    std::vector<NotificationJob> jobs;
    for (auto ch : CHANNELS) {
        bool on = false;
        std::string floor;
        if (ch == "windows") {
            // Not tried per alert where it cannot work; the settings page says why.
            on = n.windows_on && opts_.channel.popup_unavailable.empty();
        } else {
            // The casts give the differing settings types a common base, so `sw` refers into the
            // snapshot held by `cfg` instead of to a copy.
            const ChannelSwitch& sw = ch == "email"  ? static_cast<const ChannelSwitch&>(n.email)
                                      : ch == "ntfy" ? static_cast<const ChannelSwitch&>(n.ntfy)
                                                     : n.webhook;
            on = sw.on && level >= sev_level(sw.min_sev, 1);
        }
        if (on) jobs.push_back({std::string(ch), what, s, subj, body});
    }
    if (jobs.empty()) return 0;
    {
        std::lock_guard lk(mu_);
        for (auto& j : jobs)
            q_.push_back(std::move(j));
    }
    cv_.notify_all();
    return jobs.size();
}

Json Dispatcher::test(const std::string& ch) const {
    AlertRecord s;
    s.sensor = "*";
    s.sev = "alarm";
    s.title = "Test notification from Tollamere";
    s.detail = "If you can read this, this channel works.";
    s.since = opts_.channel.clock->now();
    auto [subj, body] = text("test", s);
    try {
        send_notification(ch, "test", s, subj, body, *opts_.settings(), opts_.channel);
    } catch (const DeliveryError& e) {
        return Json{{"ok", false}, {"error", e.text()}};
    } catch (const std::exception& e) {
        return Json{{"ok", false}, {"error", std::string("Error: ") + e.what()}};
    }
    return Json{{"ok", true}};
}

// A published list is never changed, only replaced, so the caller can read its snapshot without
// the lock.
std::shared_ptr<const std::vector<DeliveryRecord>> Dispatcher::sendlog() const {
    std::lock_guard lk(mu_);
    return sendlog_;
}

// Also returns when no sender thread exists, even with jobs queued, since nothing would ever empty
// the queue.
void Dispatcher::wait_idle() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return (q_.empty() && !busy_) || !thread_.joinable(); });
}

DeliveryRecord Dispatcher::deliver(const NotificationJob& job, std::stop_token st) {
    std::optional<std::string> err;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        bool retry = true;
        try {
            // Settings are fetched again for each attempt, so a corrected setting takes effect on
            // the next retry, while subject and body stay as queued.
            send_notification(job.ch, job.what, job.s, job.subj, job.body, *opts_.settings(),
                              opts_.channel);
            err.reset();
            break;
        } catch (const DeliveryError& e) {
            err = e.text();
            retry = e.retry();
        } catch (const std::exception& e) {
            err = std::string("Error: ") + e.what();
        }
        if (!retry) break;
        // The wait after the third failure is kept, so a failing channel cannot be hammered by
        // the jobs queued behind it.
        double wait_s = 10.0 * attempt;
        // The predicate is constantly false, so notifications from queue() do not shorten the
        // wait. This built-in wait therefore yields true after a timeout and after a stop alike,
        // and the stop token tested below tells them apart.
        bool waited = opts_.wait ? opts_.wait(wait_s) : [&] {
            std::unique_lock lk(mu_);
            return !cv_.wait_for(lk, st, std::chrono::duration<double>(wait_s),
                                 [] { return false; });
        }();
        if (!waited || st.stop_requested()) break;
    }
    DeliveryRecord rec;
    rec.t = std::llround(opts_.channel.clock->now());
    rec.ch = job.ch;
    rec.what = job.what;
    rec.ok = !err;
    rec.err = err;
    rec.title = job.s.title;
    return rec;
}

void Dispatcher::run(std::stop_token st) {
    for (;;) {
        NotificationJob job;
        {
            std::unique_lock lk(mu_);
            busy_ = false;
            cv_.notify_all();
            // Returns false only when a stop is requested while the queue is empty. Taking the job
            // and setting the busy flag under the same lock keeps wait_idle() from seeing an empty
            // queue between the two.
            if (!cv_.wait(lk, st, [&] { return !q_.empty(); })) return;
            job = std::move(q_.front());
            q_.pop_front();
            busy_ = true;
        }
        try {
            DeliveryRecord rec = deliver(job, st);
            // After a stop request the outcome is dropped, even a successful one, and reaches
            // neither the send log nor the alert log.
            if (st.stop_requested()) return;
            {
                // Copying outside the lock loses no entry because only this thread replaces the
                // list. sendlog() locks the same non-recursive mutex, so it must be called before
                // the lock below is taken. With a limit of 50, the 51st record pushes out the
                // oldest one.
                auto next = std::make_shared<std::vector<DeliveryRecord>>(*sendlog());
                next->push_back(rec);
                if (next->size() > opts_.sendlog_max)
                    next->erase(
                        next->begin(),
                        next->begin() + static_cast<long>(next->size() - opts_.sendlog_max));
                std::lock_guard lk(mu_);
                sendlog_ = std::move(next);
            }
            if (job.s.id && opts_.db_sent) {
                DeliveryRecord logged = rec;
                logged.title.reset();
                try {
                    opts_.db_sent(*job.s.id, logged);
                } catch (...) {
                    // The delivery stays in sendlog; the alert log just misses this entry.
                }
            }
            if (!rec.ok)
                core::logf("notification by {} failed: {}", channel_label(rec.ch), *rec.err);
        } catch (const std::exception& e) {
            // Caught inside the loop, so one failing job does not end the sender thread.
            core::logf("alert-sender: {}", e.what());
        }
    }
}

}  // namespace tollamere::alerts
