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

class Cycle {
public:
    Cycle(CycleState& st, const Conditions& cur, double now, const CycleSettings& set,
          const CycleHooks& hooks)
        : st_(st), cur_(cur), now_(now), set_(set), hooks_(hooks) {}

    void run() {
        // A log that could not take the backlog will not take new rows either: those go
        // straight to the backlog instead of each waiting out the database's busy time-out.
        db_ok_ = flush_backlog(st_, hooks_);
        raise_and_escalate();
        forget_unseen();
        clear_gone();
        remind();
    }

private:
    void note(const std::string& line) {
        if (hooks_.note) hooks_.note(line);
    }

    void notify(const char* what, const ActiveAlert& s, const std::string& cid) {
        try {
            if (hooks_.notify) hooks_.notify(what, s, cid);
        } catch (const std::exception& e) {
            note(
                fmt::format("alerts: notification ({}) of {} not queued: {}", what, cid, e.what()));
        }
    }

    void defer(PendingLogWrite w) {
        st_.backlog.push_back(std::move(w));
        if (st_.backlog.size() > BACKLOG_MAX) {
            note(fmt::format("alerts: alert log backlog full; the write for {} is dropped",
                             st_.backlog.front().cid));
            st_.backlog.pop_front();
        }
    }

    void raise_and_escalate() {
        for (const auto& [cid, c] : cur_.map) {
            if (ActiveAlert* s = st_.state.find(cid)) {
                if (s->title != c.title) {
                    s->title = c.title;
                    s->detail = c.detail;
                    s->val = c.val;
                    if (sev_level(c.sev, 0) > sev_level(s->sev, 0)) {
                        s->sev = c.sev;
                        s->ack.reset();
                        notify("raise", *s, cid);
                        s->sent_t = now_;
                    }
                }
                continue;
            }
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
            s.id = log_new(cid, c, first);
            notify("raise", st_.state.set(cid, std::move(s)), cid);
        }
    }

    std::optional<std::int64_t> log_new(const std::string& cid, const AlertCondition& c,
                                        double first) {
        if (db_ok_ && hooks_.db_new) {
            try {
                return hooks_.db_new(cid, c, first, now_);
            } catch (const std::exception& e) {
                db_ok_ = false;
                note(
                    fmt::format("alerts: alert log write for {} failed ({}); it is retried in "
                                "a later cycle",
                                cid, e.what()));
            }
        } else {
            note(fmt::format("alerts: alert log write for {} deferred to a later cycle", cid));
        }
        defer({cid, c, first, now_, std::nullopt, std::nullopt});
        return std::nullopt;
    }

    void log_end(const std::string& cid, const ActiveAlert& s) {
        if (!s.id) {
            // Its row is not written yet: the row goes in later, already closed.
            for (auto it = st_.backlog.rbegin(); it != st_.backlog.rend(); ++it) {
                if (it->cid == cid && !it->end) {
                    it->end = now_;
                    break;
                }
            }
            return;
        }
        if (db_ok_ && hooks_.db_end) {
            try {
                hooks_.db_end(*s.id, now_);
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
        PendingLogWrite w;
        w.cid = cid;
        w.id = s.id;
        w.end = now_;
        defer(std::move(w));
    }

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
            if (cur_.offline.count(s.sensor) && !ends_with(cid, "|offline") &&
                !ends_with(cid, "|cal"))
                continue;
            gone.push_back(cid);
        }
        for (const std::string& cid : gone) {
            ActiveAlert s = std::move(*st_.state.find(cid));
            st_.state.erase(cid);
            log_end(cid, s);
            if (set_.on_clear) notify("clear", s, cid);
        }
    }

    void remind() {
        double rep = std::isfinite(set_.repeat_min) ? set_.repeat_min * 60 : 0;
        for (auto& [cid, s] : st_.state) {
            double every = ends_with(cid, "|cal") ? 86400 : rep;
            if (!(every > 0) || (s.ack && *s.ack != 0) || now_ - s.sent_t < every) continue;
            s.sent_t = now_;
            notify("repeat", s, cid);
        }
    }

    CycleState& st_;
    const Conditions& cur_;
    double now_;
    const CycleSettings& set_;
    const CycleHooks& hooks_;
    bool db_ok_ = true;
};

}  // namespace

AlertRecord ActiveAlert::record() const {
    AlertRecord r;
    if (id) r.id = static_cast<long long>(*id);
    r.sensor = sensor;
    r.sev = sev;
    r.title = title;
    r.detail = detail;
    r.val = val ? core::Json(*val) : core::Json(nullptr);
    r.since = since;
    return r;
}

void run_cycle(CycleState& st, const Conditions& cur, double now, const CycleSettings& set,
               const CycleHooks& hooks) {
    Cycle(st, cur, now, set, hooks).run();
}

bool flush_backlog(CycleState& st, const CycleHooks& hooks) {
    while (!st.backlog.empty()) {
        PendingLogWrite& w = st.backlog.front();
        try {
            if (!w.id) {
                if (!hooks.db_new) return false;
                w.id = hooks.db_new(w.cid, w.raised, w.since, w.active);
                if (!w.end) {
                    ActiveAlert* s = st.state.find(w.cid);
                    if (s && !s->id && s->since == w.since) s->id = w.id;
                }
            }
            if (w.end) {
                if (!hooks.db_end) return false;
                hooks.db_end(*w.id, *w.end);
            }
        } catch (const std::exception& e) {
            if (hooks.note)
                hooks.note(
                    fmt::format("alerts: the alert log is still not writable ({}); its "
                                "pending writes wait for a later cycle",
                                e.what()));
            return false;
        }
        st.backlog.pop_front();
    }
    return true;
}

}  // namespace tollamere::alerts
