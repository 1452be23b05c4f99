// The check cycle's decisions: given the conditions of this cycle (conditions.h) and the alerts
// that are active, raise each condition once it has lasted its delay, escalate an alert whose
// severity rises with a new title, clear the alerts whose condition is gone, and send reminders.
// The alert engine (alerts.h) runs one cycle every 15 s under its lock; the log writes and the
// notifications are handed in as functions, so the cycle itself is a plain transform of
// CycleState and can be tested with a table of cycles.
//
// A log write that fails never stops the cycle: the alert is still raised (or cleared) in
// memory and notified, and the write waits in `backlog` for a later cycle. One line names the
// condition.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "alerts/channels.h"
#include "alerts/conditions.h"
#include "alerts/ordered_map.h"

namespace tollamere::alerts {

// One active alert.
struct ActiveAlert {
    std::string sensor;  // the sensor name, or "*"
    std::string sev;     // only ever raised while active, never lowered
    std::string title;   // the condition's latest texts, taken over when the title changes
    std::string detail;
    std::optional<double> val;
    std::optional<double> delay_min;  // from the condition at the raise; absent when reloaded
    double since = 0;                 // when the condition was first present; the log's start
    std::optional<std::int64_t> id;   // the alert log row; absent while its write is pending
    std::optional<double> ack;        // when acknowledged
    double sent_t = 0;                // last raise, escalation or reminder
    bool restored = false;            // reloaded from the log at start

    // The copy a notification carries.
    AlertRecord record() const;
};

using AlertState = OrderedMap<ActiveAlert>;

// An acknowledgement of an alert whose log row is not written yet; the row takes it when it is.
struct AckMark {
    double t = 0;
    std::string who;
    std::string note;  // already cut to the stored length
};

// A log write that failed and is tried again in a later cycle.
struct PendingLogWrite {
    std::string cid;
    AlertCondition raised;           // the condition as raised (the row's texts)
    double since = 0;                // the row's start
    double active = 0;               // the row's active (raise time)
    std::optional<std::int64_t> id;  // known once the row exists
    std::optional<double> end;       // set once the alert cleared
    std::optional<AckMark> ack;      // acknowledged while the row was waiting
};

struct CycleState {
    AlertState state;
    // Condition id -> (first time seen in an unbroken run of cycles, its sensor).
    struct Seen {
        double first;
        std::string sensor;
    };
    std::unordered_map<std::string, Seen> seen;
    std::deque<PendingLogWrite> backlog;
};

// At most this many pending log writes are held; older ones are dropped with a line.
inline constexpr size_t BACKLOG_MAX = 10000;

struct CycleHooks {
    // Inserts the log row of a new alert and returns its id. May throw.
    std::function<std::int64_t(const std::string& cid, const AlertCondition& c, double since,
                               double now)>
        db_new;
    // Sets the end time of log row `id`. May throw.
    std::function<void(std::int64_t id, double now)> db_end;
    // Marks log row `id` acknowledged unless it already is (a pending write that carries an
    // acknowledgement, written right after its row). May throw.
    std::function<void(std::int64_t id, const AckMark& ack)> db_ack;
    // Queues the notifications of one event ("raise", "repeat", "clear"). May throw.
    std::function<void(const std::string& what, const ActiveAlert& s, const std::string& cid)>
        notify;
    // One line for the log.
    std::function<void(const std::string& line)> note;
    // Optional: one transaction around the cycle's log writes, opened before the first write.
    // When commit throws, the writes of the cycle go back to the backlog.
    std::function<void()> begin, commit, rollback;
};

struct CycleSettings {
    bool on_clear = true;
    double repeat_min = 0;  // 0: no reminders (calibration alerts are reminded daily anyway)
};

// One cycle at `now`: first the backlog of earlier cycles is written (oldest first, until a
// write fails), then raises, escalations, clears and reminders. Notifications are handed to
// `notify` after the log writes are committed, in the order the cycle made them. Never throws
// for a failing hook: each failure is caught, noted in one line, and the cycle goes on.
void run_cycle(CycleState& st, const Conditions& cur, double now, const CycleSettings& set,
               const CycleHooks& hooks);

}  // namespace tollamere::alerts
