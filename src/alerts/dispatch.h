// Notification dispatch: the engine hands each alert event (raised, reminded, cleared) to the
// Dispatcher, which words one subject and body, picks the channels the settings open for the
// alert's severity and queues one NotificationJob per channel. One sender thread,
// "alert-sender", delivers the jobs in queue order with up to three attempts (waits of 10, 20
// and 30 s after the failures), keeps the outcome in `sendlog` and hands it to the alert log.
// queue() never waits for a network, so the check cycle can call it under the engine's lock.
//
// Users: the alert engine (queue, start/stop), the web routes (test, sendlog).
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "alerts/alert_settings.h"
#include "alerts/channels.h"
#include "core/clock.h"
#include "core/json_text.h"

namespace tollamere::alerts {

// Channels in the order they are considered.
inline constexpr std::array<std::string_view, 4> CHANNELS = {"windows", "email", "ntfy", "webhook"};

// A channel as users read its name: the pop-up channel keeps its stored key "windows" but is a
// "desktop pop-up" on this system.
inline std::string_view channel_label(std::string_view ch) {
    return ch == "windows" ? "desktop pop-up" : ch;
}

// The outcome of one job after its attempts.
struct DeliveryRecord {
    long long t = 0;  // whole Unix seconds when settled
    std::string ch;
    std::string what;
    bool ok = false;
    std::optional<std::string> err;    // "<kind>: <message>" of the last attempt
    std::optional<std::string> title;  // the alert's title (sendlog copy only)

    // {"t","ch","what","ok","err"} for the alert log; with_title adds "title" (sendlog, API).
    core::Json to_json(bool with_title = false) const;
};

struct NotificationJob {
    std::string ch;
    std::string what;  // "raise", "repeat" or "clear"
    AlertRecord s;     // a copy taken when queued
    std::string subj;
    std::string body;
};

struct DispatchOptions {
    // The installed settings, fetched afresh at every use.
    std::function<SettingsPtr()> settings;
    ChannelContext channel;  // pop-up function, dashboard address, TLS options, clock, names
    // Adds a record to the alert's log row (may throw; the failure is ignored). May be empty.
    std::function<void(long long id, const DeliveryRecord& rec)> db_sent;
    // Waits between attempts; returns false when the wait was cut short by stop(). Empty: a
    // real wait that stop() interrupts. Tests pass one that returns at once and notes the time.
    std::function<bool(double seconds)> wait;
    size_t sendlog_max = 50;
};

class Dispatcher {
public:
    explicit Dispatcher(DispatchOptions opts);
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    void start();  // starts "alert-sender"
    void stop();   // ends it after the attempt in progress; jobs still queued are dropped

    // Subject and body of an event ("raise", "repeat", "clear" or "test").
    std::pair<std::string, std::string> text(const std::string& what, const AlertRecord& s) const;

    // Words and queues the jobs of one event; returns how many were queued. Never waits.
    size_t queue(const std::string& what, const AlertRecord& s);

    // Sends a made-up alarm on `ch` now, on the caller's thread: {"ok": true} or
    // {"ok": false, "error": "<kind>: <message>"}. No retry, no floors, nothing recorded.
    core::Json test(const std::string& ch) const;

    // The recent records, oldest first (at most sendlog_max).
    std::shared_ptr<const std::vector<DeliveryRecord>> sendlog() const;

    // Blocks until the queue is empty and no job is in progress (tests and orderly shutdown).
    void wait_idle() const;

private:
    void run(std::stop_token st);
    DeliveryRecord deliver(const NotificationJob& job, std::stop_token st);

    DispatchOptions opts_;
    mutable std::mutex mu_;
    mutable std::condition_variable_any cv_;
    std::deque<NotificationJob> q_;
    bool busy_ = false;
    std::atomic<bool> stopping_{false};  // cancels transfers in progress at stop()
    std::shared_ptr<const std::vector<DeliveryRecord>> sendlog_;
    std::jthread thread_;
};

}  // namespace tollamere::alerts
