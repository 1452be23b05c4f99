/*
 * Turns one cycle's conditions into changes of the active alerts, log writes and notifications.
 * run_cycle builds a short-lived Cycle over the caller's CycleState, and its steps share that
 * state, a flag telling whether the log can still be written, and one transaction opened on
 * demand. Log writes that succeed are remembered in done_, so a failed commit can put them back
 * into the backlog; those that fail go there directly. Notifications gather in outbox_ and leave
 * after the commit, because a rollback first has to strip the ids of rows that are gone from them.
 */
#include "alerts/check.h"

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <vector>

namespace tollamere::alerts {

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
    return s.ends_with(tail);
}

// Holds references to the state, conditions, settings and hooks, so an object serves one run() and
// must not outlive the call that made it.
class Cycle {
public:
    Cycle(CycleState& st, const Conditions& cur, double now, const CycleSettings& set,
          const CycleHooks& hooks)
        : st_(st), cur_(cur), now_(now), set_(set), hooks_(hooks) {}

    void run() {
        // A log that could not take the backlog will not take new rows either: those go
        // straight to the backlog instead of each waiting out the database's busy time-out.
        db_ok_ = flush_backlog();
        raise_and_escalate();
        forget_unseen();
        clear_gone();
        // Reminders come after raises and clears: a fresh or escalated alert has sent_t equal to
        // now and is not repeated at once, and a cleared one is no longer in the state.
        remind();
        finish_batch();
        // Each notification has its own try, so one that fails leaves the rest to go out. They are
        // handed over even when the commit failed.
        for (auto& [what, s, cid] : outbox_) {
            try {
                if (hooks_.notify) hooks_.notify(what, s, cid);
            } catch (const std::exception& e) {
                note(fmt::format("alerts: notification ({}) of {} not queued: {}", what, cid,
                                 e.what()));
            }
        }
    }

private:
    struct Outgoing {
        std::string what;
        ActiveAlert s;  // a copy: the job carries the alert as it was at this event
        std::string cid;
    };

    void note(const std::string& line) {
        if (hooks_.note) hooks_.note(line);
    }

    void notify(const char* what, const ActiveAlert& s, const std::string& cid) {
        outbox_.push_back({what, s, cid});
    }

    // Opens the cycle's transaction before its first write; false when the log cannot be
    // written this cycle.
    bool ready() {
        if (!db_ok_) return false;
        // Without a begin hook in_batch_ stays false: the writes go out with no transaction and
        // finish_batch returns at once.
        if (in_batch_ || !hooks_.begin) return true;
        try {
            hooks_.begin();
            in_batch_ = true;
            return true;
        } catch (const std::exception& e) {
            db_ok_ = false;
            note(
                fmt::format("alerts: the alert log cannot be written ({}); its writes wait for a "
                            "later cycle",
                            e.what()));
            return false;
        }
    }

    void finish_batch() {
        if (!in_batch_) return;
        try {
            hooks_.commit();
            return;
        } catch (const std::exception& e) {
            if (hooks_.rollback) hooks_.rollback();
            note(
                fmt::format("alerts: the alert log writes of this cycle were not committed ({}); "
                            "they are retried in a later cycle",
                            e.what()));
        }
        // Undo: every write of this cycle goes (back) to the front of the backlog, and ids from
        // the rolled-back inserts are forgotten, also in the notifications not yet queued.
        if (front_inserted_ && !st_.backlog.empty() && st_.backlog.front().id == front_inserted_)
            st_.backlog.front().id.reset();
        // Entries that inserted nothing are skipped. An id returned by an insert names a row the
        // rollback removed, so the alert and its queued copies go back to having none.
        for (const Done& d : done_) {
            if (!d.inserted) continue;
            if (ActiveAlert* s = st_.state.find(d.redo.cid); s && s->id == d.inserted)
                s->id.reset();
            for (Outgoing& o : outbox_)
                if (o.s.id == d.inserted) o.s.id.reset();
        }
        // Walking backwards while pushing to the front keeps the oldest write first: with A and B
        // done and C waiting, B goes in, then A, giving A, B, C.
        for (auto it = done_.rbegin(); it != done_.rend(); ++it)
            st_.backlog.push_front(std::move(it->redo));
    }

    void defer(PendingLogWrite w) {
        st_.backlog.push_back(std::move(w));
        if (st_.backlog.size() > BACKLOG_MAX) {
            note(fmt::format("alerts: alert log backlog full; the write for {} is dropped",
                             st_.backlog.front().cid));
            st_.backlog.pop_front();
        }
    }

    bool flush_backlog() {
        while (!st_.backlog.empty()) {
            if (!ready()) return false;
            PendingLogWrite w = st_.backlog.front();
            // A copy taken before w receives its id, so that after a rollback the redo inserts the
            // row again instead of pointing at one that is gone.
            PendingLogWrite before = w;
            std::optional<std::int64_t> inserted;
            try {
                if (!w.id) {
                    w.id = hooks_.db_new(w.cid, w.raised, w.since, w.active);
                    inserted = w.id;
                    st_.backlog.front().id = w.id;  // should the end fail, the row exists
                }
                // An acknowledgement that came while the row waited goes with it; marking a
                // row twice changes nothing, so a retry after a failure here is harmless.
                if (w.ack && hooks_.db_ack) hooks_.db_ack(*w.id, *w.ack);
                if (w.end) hooks_.db_end(*w.id, *w.end);
            } catch (const std::exception& e) {
                note(
                    fmt::format("alerts: the alert log is still not writable ({}); its pending "
                                "writes wait for a later cycle",
                                e.what()));
                // The row went in but its end did not: the entry stays first in the backlog,
                // now with its id, unless the cycle's transaction is rolled back.
                if (inserted) front_inserted_ = inserted;
                return false;
            }
            // A row without an end may belong to an alert that is still active, so its id is
            // passed on. The start time must match too, which keeps the id off a different alert
            // raised under the same condition id.
            if (inserted && !w.end) {
                ActiveAlert* s = st_.state.find(w.cid);
                if (s && !s->id && s->since == w.since) s->id = w.id;
            }
            done_.push_back({before, inserted});
            st_.backlog.pop_front();
        }
        return true;
    }

    void raise_and_escalate() {
        for (const auto& [cid, c] : cur_.map) {
            if (ActiveAlert* s = st_.state.find(cid)) {
                // A new detail or value under an unchanged title is not taken over. Severity is
                // compared inside this branch, so an escalation needs a new title as well.
                if (s->title != c.title) {
                    s->title = c.title;
                    s->detail = c.detail;
                    s->val = c.val;
                    if (sev_level(c.sev, 0) > sev_level(s->sev, 0)) {
                        s->sev = c.sev;
                        // The acknowledgement was for the lower severity; dropping it lets
                        // remind() repeat the alert again.
                        s->ack.reset();
                        notify("raise", *s, cid);
                        s->sent_t = now_;
                    }
                }
                continue;
            }
            // try_emplace leaves an existing entry alone, so the first sighting counts. With
            // delay_min 5, a condition first seen at 1000 s stays pending until now reaches 1300 s
            // and is then raised with since 1000. With delay 0 it is raised in the cycle that
            // first sees it.
            auto [it, fresh] = st_.seen.try_emplace(cid, CycleState::Seen{now_, c.sensor});
            double first = it->second.first;
            if (now_ - first < c.delay_min * 60) continue;  // pending

            ActiveAlert s;
            s.sensor = c.sensor;
            s.sev = c.sev;
            s.title = c.title;
            s.detail = c.detail;
            s.val = c.val;
            s.delay_min = c.delay_min;
            s.since = first;
            s.sent_t = now_;
            // Logged before the alert is stored and copied for the notification, so both carry the
            // row id, or none when the write was deferred.
            s.id = log_new(cid, c, first);
            notify("raise", st_.state.set(cid, std::move(s)), cid);
        }
    }

    std::optional<std::int64_t> log_new(const std::string& cid, const AlertCondition& c,
                                        double first) {
        // Needed on either path: in done_ to redo the write after a rollback, or in the backlog as
        // the waiting write. Its empty id is what makes flush_backlog insert a row.
        PendingLogWrite redo{cid, c, first, now_, std::nullopt, std::nullopt, std::nullopt};
        if (ready() && hooks_.db_new) {
            try {
                std::int64_t id = hooks_.db_new(cid, c, first, now_);
                done_.push_back({std::move(redo), id});
                return id;
            } catch (const std::exception& e) {
                // One failure closes the log for the rest of the cycle, yet finish_batch still
                // tries to commit the writes that succeeded before it.
                db_ok_ = false;
                note(
                    fmt::format("alerts: alert log write for {} failed ({}); it is retried in "
                                "a later cycle",
                                cid, e.what()));
            }
        } else {
            note(fmt::format("alerts: alert log write for {} deferred to a later cycle", cid));
        }
        defer(std::move(redo));
        return std::nullopt;
    }

    void log_end(const std::string& cid, const ActiveAlert& s) {
        if (!s.id) {
            // Its row is not written yet: the row goes in later, already closed.
            for (auto it = st_.backlog.rbegin(); it != st_.backlog.rend(); ++it) {
                // The search runs from the newest entry and skips closed ones, so an earlier alert
                // of the same id is not touched. If the row was dropped from a full backlog,
                // nothing matches and no end is stored.
                if (it->cid == cid && !it->end) {
                    it->end = now_;
                    break;
                }
            }
            return;
        }
        // With the id set and no acknowledgement, flush_backlog does nothing for this entry but
        // set the end time.
        PendingLogWrite redo;
        redo.cid = cid;
        redo.id = s.id;
        redo.end = now_;
        if (ready() && hooks_.db_end) {
            try {
                hooks_.db_end(*s.id, now_);
                done_.push_back({std::move(redo), std::nullopt});
                return;
            } catch (const std::exception& e) {
                db_ok_ = false;
                note(
                    fmt::format("alerts: alert log end of {} failed ({}); it is retried in a "
                                "later cycle",
                                cid, e.what()));
            }
        } else {
            note(fmt::format("alerts: alert log end of {} deferred to a later cycle", cid));
        }
        defer(std::move(redo));
    }

    // A condition missing for one cycle loses its first-seen time, and its delay starts over when
    // it returns. One whose rule failed is kept, since its absence proves nothing. Pending
    // conditions of an offline sensor are forgotten here, while clear_gone leaves its active
    // alerts standing.
    void forget_unseen() {
        for (auto it = st_.seen.begin(); it != st_.seen.end();) {
            if (cur_.map.contains(it->first) || cur_.keeps(it->first, it->second.sensor))
                ++it;
            else
                it = st_.seen.erase(it);
        }
    }

    void clear_gone() {
        std::vector<std::string> gone;
        for (const auto& [cid, s] : st_.state) {
            if (cur_.map.contains(cid)) continue;
            // A rule that could not look at this sensor this cycle says nothing about it.
            if (cur_.keeps(cid, s.sensor)) continue;
            // For a sensor that is off, only the offline and calibration rules are evaluated, so
            // only alerts with these endings can be judged gone. With sensor Lab off, Lab|hum|hi
            // stays and Lab|cal may clear.
            if (cur_.offline.count(s.sensor) && !ends_with(cid, "|offline") &&
                !ends_with(cid, "|cal"))
                continue;
            gone.push_back(cid);
        }
        // A second pass, so that the map is not changed while it is being walked.
        for (const std::string& cid : gone) {
            ActiveAlert s = std::move(*st_.state.find(cid));
            st_.state.erase(cid);
            log_end(cid, s);
            // The setting silences the message only; the end of the alert is logged either way.
            if (set_.on_clear) notify("clear", s, cid);
        }
    }

    void remind() {
        double rep = std::isfinite(set_.repeat_min) ? set_.repeat_min * 60 : 0;
        for (auto& [cid, s] : st_.state) {
            // Calibration alerts repeat after 86400 s, one day, even when repeat_min is 0 and
            // turns the others off. With repeat_min 30, an alert last sent at 1000 s is repeated
            // in the first cycle at or after 2800 s.
            double every = ends_with(cid, "|cal") ? 86400 : rep;
            if (!(every > 0) || (s.ack && *s.ack != 0) || now_ - s.sent_t < every) continue;
            s.sent_t = now_;
            notify("repeat", s, cid);
        }
    }

    // A write made in this cycle: what would redo it, and the id an insert got.
    struct Done {
        PendingLogWrite redo;
        std::optional<std::int64_t> inserted;
    };

    CycleState& st_;
    const Conditions& cur_;
    double now_;
    const CycleSettings& set_;
    const CycleHooks& hooks_;
    // Once false it stays false until the cycle ends.
    bool db_ok_ = true;
    bool in_batch_ = false;
    // Row id of a backlog entry whose insert worked but whose next step failed. One value is
    // enough, as the flush stops at its first failure.
    std::optional<std::int64_t> front_inserted_;
    std::vector<Done> done_;
    std::vector<Outgoing> outbox_;
};

}  // namespace

AlertRecord ActiveAlert::record() const {
    AlertRecord r;
    if (id) r.id = static_cast<long long>(*id);
    r.sensor = sensor;
    r.sev = sev;
    r.title = title;
    r.detail = detail;
    // A missing value becomes JSON null, which keeps it apart from a reading of 0.
    r.val = val ? core::Json(*val) : core::Json(nullptr);
    r.since = since;
    return r;
}

void run_cycle(CycleState& st, const Conditions& cur, double now, const CycleSettings& set,
               const CycleHooks& hooks) {
    Cycle(st, cur, now, set, hooks).run();
}

}  // namespace tollamere::alerts
