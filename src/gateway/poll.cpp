// The gateway service's poll loop: one thread per started poll source reads the gateway's whole
// input data every poll period, shows in the status whether the gateway answers and what
// changed, and writes what the byte splitter finds into the diagnosis, the journal and the
// reading store. After a failure it closes its source (the next read connects afresh) and backs
// off from 2 to 30 seconds.
//
// Each thread owns its run: its source (no other thread reads or closes it), its stop flag, its
// wait and its splitter. A read may outlast the stop of its run; what it brings back then is
// dropped, so a stopped run never writes into the state or the diagnosis of the next one.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "gateway/gateway.h"
#include "gateway/simulator.h"
#include "gateway/sources.h"
#include "gateway/split.h"

namespace tollamere::gateway {

using core::Json;

struct Gateway::PollRun {
    std::unique_ptr<PollSource> src;  // this thread's alone
    ConfigPtr cfg;
    bool stopped = false;  // under Gateway::mu_; set once by stop_run
    // The waits: stop_run sets `wake` so a wait ends at once.
    std::mutex wait_mu;
    std::condition_variable wait_cv;
    bool wake = false;
    // Held by the thread from the moment a read came back until its outcome is written.
    std::mutex gate;
    std::atomic<bool> done{false};  // the thread has ended (join is then immediate)
};

namespace {

constexpr double BACKOFF_FIRST_S = 2, BACKOFF_MAX_S = 30;

double poll_period(const Json& doc) {
    auto it = doc.find("poll_s");
    if (it == doc.end() || !it->is_number()) return 2;
    const double v = it->get<double>();
    if (!(v >= 1)) return 1;
    return std::min(v, 60.0);
}

// The error's own text (friendly looks for its words anywhere in it, then cuts it for the user).
std::string failure_text(std::exception_ptr e) {
    std::string m;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        m = x.what();
    } catch (...) {
        m = "unknown error";
    }
    return m;
}

}  // namespace

std::unique_ptr<PollSource> Gateway::make_source(const std::string& source,
                                                 const Json& doc) const {
    if (deps_.make_source) return deps_.make_source(source, doc);
    if (source == "simulate") return std::make_unique<Simulated>(doc, clock_);
    return make_enip_source(source, doc);
}

bool Gateway::live(const PollRun& run) const {
    return !run.stopped;
}

void Gateway::start_poll(const ConfigPtr& cfg, std::unique_ptr<PollSource> src) {
    // Threads of earlier runs that have ended are joined here, so the list stays short.
    std::erase_if(poll_threads_, [](auto& p) {
        if (!p.first->done.load()) return false;
        if (p.second.joinable()) p.second.join();
        return true;
    });
    auto run = std::make_shared<PollRun>();
    run->src = std::move(src);
    run->cfg = cfg;
    {
        std::lock_guard lk(mu_);
        run_ = run;
    }
    poll_threads_.emplace_back(run, std::thread([this, run] { poll_loop(run); }));
}

void Gateway::end_poll(PollRun& run) {
    {
        std::lock_guard lk(mu_);
        run.stopped = true;
    }
    {
        std::lock_guard lk(run.wait_mu);
        run.wake = true;
    }
    run.wait_cv.notify_all();
    // A thread inside a read is not waited for (it drops what the read brings); one that is
    // writing a read's outcome finishes that first.
    std::lock_guard gate(run.gate);
}

void Gateway::join_polls() {
    std::lock_guard run(run_mu_);
    for (auto& [r, t] : poll_threads_)
        if (t.joinable()) t.join();
    poll_threads_.clear();
}

void Gateway::poll_loop(const std::shared_ptr<PollRun>& run) {
    PollRun& r = *run;
    const double period = poll_period(r.cfg->doc);
    Splitter splitter(split_plan(r.cfg->doc), deps_.kd, deps_.lht);
    std::uint64_t resets = 0;
    {
        std::lock_guard lk(mu_);
        resets = resets_;
    }
    std::vector<std::uint8_t> previous;
    // Kept from read to read so each pass reuses its outcome slots and buffers.
    SplitPass pass;
    double backoff = BACKOFF_FIRST_S;

    // True when the run was stopped during the wait.
    auto wait = [&](double s) {
        const double w = deps_.pace ? deps_.pace(s) : s;
        std::unique_lock lk(r.wait_mu);
        return r.wait_cv.wait_for(lk, std::chrono::duration<double>(std::max(0.0, w)),
                                  [&] { return r.wake; });
    };
    auto stopping = [&] {
        std::lock_guard lk(r.wait_mu);
        return r.wake;
    };

    while (!stopping()) {
        bool stopped = false;
        try {
            std::vector<std::uint8_t> data = r.src->read();
            backoff = BACKOFF_FIRST_S;
            {
                // From here until the outcome is written, a stop waits for this thread.
                std::lock_guard gate(r.gate);
                // The changed positions: every byte that differs from the previous read of
                // this thread or lies beyond its end; none on the first read or after an
                // empty one.
                Json positions = Json::array();
                if (!previous.empty())
                    for (std::size_t i = 0; i < data.size(); ++i)
                        if (i >= previous.size() || data[i] != previous[i]) positions.push_back(i);
                std::string hex = hex_of(data);
                {
                    std::lock_guard lk(mu_);
                    if (!live(r)) {
                        stopped = true;
                    } else {
                        state_.conn = "connected";
                        state_.error.clear();
                        state_.last_read = now();
                        state_.reads += 1;
                        if (!positions.empty())
                            state_.changed = Json::array({now(), std::move(positions)});
                        state_.bytes = std::move(hex);
                        if (resets_ != resets) {
                            resets = resets_;
                            splitter.forget();
                        }
                    }
                }
                if (!stopped) {
                    previous = std::move(data);
                    splitter.cut(previous, pass);
                    stopped = !take_pass(r, pass);
                }
            }
            if (stopped) break;
            // Reached only after this read's pass (a stop breaks out above).
            if (pass.error) std::rethrow_exception(pass.error);
            if (wait(period)) break;
        } catch (...) {
            // What the user should check (address, instance or tag, cable), else the error's text.
            std::string shown = friendly(failure_text(std::current_exception()), r.cfg->doc);
            {
                std::lock_guard lk(mu_);
                if (!live(r)) break;
                state_.conn = "error";
                state_.error = std::move(shown);
            }
            r.src->close();
            const double w = backoff;
            backoff = std::min(backoff * 2, BACKOFF_MAX_S);
            if (wait(w)) break;
        }
    }
    // The source is this thread's; nobody else closes it.
    try {
        r.src->close();
    } catch (const std::exception& e) {
        log(std::string("gateway: closing the source: ") + e.what());
    }
    r.done.store(true);
}

bool Gateway::take_pass(PollRun& run, const SplitPass& pass) {
    const double t = now();
    std::int64_t readings = 0;
    {
        std::lock_guard lk(mu_);
        if (!live(run)) return false;
        auto entry = [this](const std::string& name) -> SensorDiag& {
            for (auto& [n, d] : diag_)
                if (n == name) return d;
            return diag_.emplace_back(name, SensorDiag{}).second;
        };
        for (const SplitOutcome& o : pass.sensors) {
            SensorDiag& d = entry(o.sensor->name);
            d.heard = o.heard;
            if (!o.fits) {
                d.note = o.note;
                continue;
            }
            d.raw = o.raw;
            if (!o.taken) continue;
            d.note = o.note;
            if (o.kind == SplitOutcome::Kind::setpoints) {
                d.setpoints = o.value;
                d.sp_time = t;
            } else if (o.kind == SplitOutcome::Kind::reading) {
                d.changed = t;
                d.alarm = o.alarm;
                d.uplinks += 1;
                ++readings;
            }
        }
        state_.uplinks += readings;
    }
    // The journal, the reading store and the setpoints file outside the lock; the run's gate
    // is still held, so a stop waits for these to finish rather than racing them.
    for (const SplitOutcome& o : pass.sensors) {
        if (!o.taken) continue;
        const std::string& name = o.sensor->name;
        if (o.kind == SplitOutcome::Kind::setpoints) {
            keep_setpoints(name, o.value);
        } else if (o.kind == SplitOutcome::Kind::reading) {
            Json rec = Json::object();
            rec["sensor"] = name;
            rec["model"] = o.sensor->model;
            rec["raw"] = o.raw;
            rec["fcnt"] = o.fcnt ? Json(*o.fcnt) : Json(nullptr);
            journal(rec, "ok", "", o.value);
            if (deps_.record) {
                Json f = o.value;
                f["_gw"] = name;
                deps_.record(name, f, registry::Value::null(), registry::Value::null(), o.fcnt,
                             std::nullopt, true, false);
            }
        }
    }
    return true;
}

}  // namespace tollamere::gateway
