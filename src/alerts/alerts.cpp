/*
 * Keeps the live alert state in step with sensor data: each check builds the current conditions
 * from the installed settings, and run_cycle compares them with the open alerts and acts through
 * hooks on the alert log and the dispatcher. At startup the settings are loaded and the open log
 * rows become alerts again before the sender can start. lock_ guards the alert state and the
 * saves, while cfg_mu_ guards just the settings pointer, so readers of the settings need not wait
 * for a cycle. Code needing both takes lock_ first.
 */
#include "alerts/alerts.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <tuple>
#include <utility>

#include "core/log.h"
#include "core/utf8.h"

namespace tollamere::alerts {

// An absent id, val or ack is written as null, so a reader finds the same keys in every object.
core::Json ActiveView::to_json() const {
    core::Json j = core::Json::object();
    j["id"] = id ? core::Json(*id) : core::Json(nullptr);
    j["cond"] = cond;
    j["sensor"] = sensor;
    j["sev"] = sev;
    j["title"] = title;
    j["detail"] = detail;
    j["val"] = val ? core::Json(*val) : core::Json(nullptr);
    j["since"] = since;
    j["ack"] = ack ? core::Json(*ack) : core::Json(nullptr);
    return j;
}

// clock_ and box_ are built from opt_ because opt has been moved from by then; opt_ must therefore
// be declared before both in the class.
Alerts::Alerts(std::filesystem::path path, history::History& hist, FormatFn fmt,
               DesktopNote desktop_note, std::string url, AlertsOptions opt)
    : path_(std::move(path)),
      fmt_(std::move(fmt)),
      url_(std::move(url)),
      opt_(std::move(opt)),
      clock_(opt_.clock ? *opt_.clock : core::SystemClock::instance()),
      box_(opt_.secret_key_file, opt_.secret_also_open),
      log_(hist) {
    std::lock_guard g(lock_);
    cfg_ = std::make_shared<const AlertSettings>(load_settings(path_, box_));
    // A negative, infinite or NaN time from a hand-edited file counts as 0.
    gw_last_ = std::isfinite(cfg_->gw_last) && cfg_->gw_last > 0 ? cfg_->gw_last : 0;
    started_ = clock_.now();
    restore();

    DispatchOptions d;
    // Fetches the record on each call, so the dispatcher sees updated settings without a restart.
    // It takes cfg_mu_ and not lock_.
    d.settings = [this] { return cfg(); };
    d.channel.desktop_note = std::move(desktop_note);
    d.channel.url = url_;
    d.channel.clock = &clock_;
    d.channel.extra_ca_file = opt_.extra_ca_file;
    d.channel.popup_unavailable = opt_.popup_unavailable;
    d.db_sent = [this](long long id, const DeliveryRecord& rec) {
        log_.add_delivery(id, rec.to_json(false));
    };
    d.wait = opt_.sender_wait;
    dispatch_ = std::make_unique<Dispatcher>(std::move(d));
    if (opt_.start_sender) dispatch_->start();
}

Alerts::~Alerts() {
    // The dispatcher's callbacks use this object's settings and log, so it is stopped while the
    // members still exist.
    if (dispatch_) dispatch_->stop();
}

void Alerts::restore() {
    std::vector<std::pair<std::int64_t, double>> superseded;
    for (OpenAlertRow& r : log_.open_rows()) {
        // Two open rows for one condition: the later row in the list takes the place of the
        // earlier one. With starts 100 and 250 the first is closed at 250; the max keeps a row
        // from ending before its own start.
        if (const ActiveAlert* prev = st_.state.find(r.cond); prev && prev->id)
            superseded.emplace_back(*prev->id, std::max(r.start, prev->since));
        ActiveAlert a;
        a.sensor = std::move(r.sensor);
        a.sev = std::move(r.sev);
        a.title = std::move(r.title);
        a.detail = std::move(r.detail);
        a.val = r.val;
        a.since = r.start;
        a.id = r.id;
        a.ack = r.ack;
        // Without a stored time, or with 0, the alert's start counts as the last time it was sent.
        a.sent_t = (r.active && *r.active != 0) ? *r.active : r.start;
        a.restored = true;
        st_.state.set(r.cond, std::move(a));
    }
    // An open row whose condition has a later open row would otherwise stay open for ever:
    // it ended when the later one started.
    for (const auto& [id, end] : superseded) {
        // A failed close is logged and the loop goes on, so one bad row does not stop the engine
        // from starting.
        try {
            log_.end(id, end);
        } catch (const std::exception& e) {
            note(fmt::format("alerts: superseded alert log row {} could not be closed: {}", id,
                             e.what()));
        }
    }
}

SettingsPtr Alerts::cfg() const {
    std::lock_guard g(cfg_mu_);
    return cfg_;
}

void Alerts::install(SettingsPtr cfg) {
    std::lock_guard g(cfg_mu_);
    cfg_ = std::move(cfg);
}

// A line is logged only if the previous cycle did not note it too, so a lasting problem does not
// repeat in the log every cycle. After a cycle without it, it is logged again.
void Alerts::note(const std::string& line) {
    if (!lines_last_.count(line)) core::log_line(line);
    lines_now_.insert(line);
}

void Alerts::check(const std::vector<alarms::StatsRow>& rows,
                   const intake::GatewayLiveness& gw_state, const alarms::ExposureFn& exposure,
                   const registry::CalibrationMap& cal, const std::vector<std::string>& skipped) {
    const double now = clock_.now();
    {
        std::lock_guard g(lock_);
        // The local pointer keeps this record alive for the whole cycle, even when another one is
        // installed.
        SettingsPtr cfg = this->cfg();
        // Answers from the open alerts as the previous cycle left them, since run_cycle changes
        // the state only later.
        const std::function<bool(std::string_view)> was = [this](std::string_view cid) {
            return st_.state.contains(cid);
        };
        RuleInputs in{*cfg, fmt_, was, gw_last_, started_};
        Conditions cur = conditions(rows, gw_state, exposure, now, cal, in);
        for (const std::string& name : skipped)
            cur.keep(name, {""});  // every alert of the sensor
        for (const std::string& f : cur.failures)
            note(f);

        CycleHooks hooks;
        hooks.db_new = [this](const std::string& cid, const AlertCondition& c, double since,
                              double t) { return log_.insert(cid, c, since, t); };
        hooks.db_end = [this](std::int64_t id, double t) { log_.end(id, t); };
        hooks.db_ack = [this](std::int64_t id, const AckMark& a) { log_.mark_ack(id, a); };
        hooks.notify = [this](const std::string& what, const ActiveAlert& s, const std::string&) {
            dispatch_->queue(what, s.record());
        };
        hooks.note = [this](const std::string& line) { note(line); };
        // One commit per cycle: an outage that raises a thousand alerts costs one disk sync.
        hooks.begin = [this] { log_.begin_batch(); };
        hooks.commit = [this] { log_.commit_batch(); };
        hooks.rollback = [this] { log_.rollback_batch(); };
        CycleSettings set{cfg->notify.on_clear, cfg->notify.repeat_min};
        run_cycle(st_, cur, now, set, hooks);

        lines_last_ = std::move(lines_now_);
        // A moved-from set has no guaranteed content, so it is emptied explicitly for the next
        // cycle.
        lines_now_.clear();
    }
    // Keeps the file's _gw_last within about ten minutes of the engine's, without writing the
    // file every cycle: the first 20 s of every ten minutes of the clock.
    if (std::isfinite(now) && std::fmod(std::trunc(now), 600.0) < 20) {
        try {
            save();
        } catch (const std::exception& e) {
            core::logf("alerts: settings file not saved: {}", e.what());
        }
    }
}

int Alerts::ack(const AckIds& ids, const std::string& who, const std::string& note) {
    const double now = clock_.now();
    std::lock_guard g(lock_);
    log_.ack(ids, now, who, note);  // first: a failed write must leave the alerts as they are
    if (ids.all) {
        // Rows still waiting in the backlog were not in the table the update above saw: they
        // take the acknowledgement when they are written.
        for (PendingLogWrite& w : st_.backlog)
            if (!w.id && !w.ack) w.ack = AckMark{now, who, core::utf8_cut(note, ACK_NOTE_MAX)};
    }
    // Counts just the alerts newly acknowledged; one already acknowledged keeps its first time.
    // With ids 5 and 6 where 5 was acknowledged before, the result is 1. An alert that has no row
    // id yet is reached only by ids.all.
    int n = 0;
    for (auto& [cid, s] : st_.state) {
        bool named = ids.all || (s.id && ids.covers(*s.id));
        if (named && !s.ack) {
            s.ack = now;
            ++n;
        }
    }
    return n;
}

// Copies under the lock and sorts after releasing it.
std::vector<ActiveView> Alerts::active() const {
    std::vector<ActiveView> out;
    {
        std::lock_guard g(lock_);
        out.reserve(st_.state.size());
        for (const auto& [cid, s] : st_.state)
            out.push_back({s.id, cid, s.sensor, s.sev, s.title, s.detail, s.val, s.since, s.ack});
    }
    // Unacknowledged first, then the more severe, then the newer. An open alarm since 100 comes
    // before an open warning since 500, and both before any acknowledged alarm. An unknown
    // severity ranks as info.
    std::stable_sort(out.begin(), out.end(), [](const ActiveView& a, const ActiveView& b) {
        return std::make_tuple(a.ack.has_value(), -sev_level(a.sev, 0), -a.since) <
               std::make_tuple(b.ack.has_value(), -sev_level(b.sev, 0), -b.since);
    });
    return out;
}

std::vector<AlertLogRow> Alerts::log(double t0, double t1, std::string_view sensor,
                                     std::string_view sev, int limit) {
    return log_.log(t0, t1, sensor, sev, limit);
}

double Alerts::time_in_alarm(std::string_view sensor, double t0, double t1) {
    return log_.time_in_alarm(sensor, t0, t1);
}

void Alerts::save() {
    std::lock_guard g(lock_);
    SettingsPtr c = cfg();
    save_settings(path_, *c, gw_last_, box_);
}

core::Json Alerts::public_cfg(bool can_edit) const {
    // The full qualification is needed because the member of the same name hides the free
    // function.
    return ::tollamere::alerts::public_cfg(*cfg(), can_edit);
}

// lock_ is held from reading the old record to saving the new one, so two updates cannot overwrite
// each other; save() locks it again, which requires a recursive mutex. A rejected body throws
// before install. If only the write fails, the new record stays installed and the exception
// reaches the caller.
void Alerts::update_cfg(const core::Json& body) {
    std::lock_guard g(lock_);
    install(std::make_shared<const AlertSettings>(
        ::tollamere::alerts::update_cfg(*cfg(), body, clock_.now())));
    save();
}

void Alerts::set_report_last(const std::string& period, const std::string& tag) {
    // The same lock as in update_cfg, so a report tag and a user's change made at the same time
    // both survive.
    std::lock_guard g(lock_);
    install(std::make_shared<const AlertSettings>(with_report_last(*cfg(), period, tag)));
    save();
}

core::Json Alerts::test(const std::string& ch) const {
    return dispatch_->test(ch);
}

std::shared_ptr<const std::vector<DeliveryRecord>> Alerts::sendlog() const {
    return dispatch_->sendlog();
}

void Alerts::wait_idle() const {
    dispatch_->wait_idle();
}

double Alerts::gw_last() const {
    std::lock_guard g(lock_);
    return gw_last_;
}

size_t Alerts::pending_log_writes() const {
    std::lock_guard g(lock_);
    return st_.backlog.size();
}

}  // namespace tollamere::alerts
