#include "demo/demo.h"

#include <chrono>
#include <exception>
#include <stdexcept>

#include "core/log.h"
#include "registry/reading_store.h"

namespace tollamere::demo {

Demo::Demo(DemoDeps deps, DemoOptions opt) : deps_(std::move(deps)), opt_(std::move(opt)) {
    if (!deps_.clock || !deps_.hist || !deps_.record || !deps_.normalize)
        throw std::invalid_argument("demo: clock, history, record and normalize are required");
}

Demo::~Demo() {
    stop();
}

void Demo::stop() {
    history_thread_.request_stop();
    emitter_thread_.request_stop();
    {
        std::lock_guard lk(wake_mu_);
    }
    wake_cv_.notify_all();
    if (history_thread_.joinable()) history_thread_.join();
    if (emitter_thread_.joinable()) emitter_thread_.join();
}

KindCounts Demo::start(long long n) {
    if (started_) throw std::logic_error("demo: started twice");
    started_ = true;
    if (n < 0) n = 0;
    // The status says "demo" before the first reading: with it the reading store also hands
    // each demo reading to the (demo) history database.
    if (deps_.status) {
        deps_.status->set_mqtt("DEMO MODE");
        deps_.status->demo = true;
    }
    rng_.seed(DEMO_SEED);
    now_ = deps_.clock->now();
    if (deps_.set_limits) deps_.set_limits(demo_limits());
    const KindCounts counts = kind_counts(n);
    {
        std::lock_guard lk(plans_mu_);
        plans_ = build_site(n, now_, rng_);
    }
    // The long history draws from a generator of its own, seeded from the demo generator once the
    // site is drawn: the two threads then never wait on each other for a draw, and the site stays
    // the same for the same n.
    history_rng_.seed(rng_.word());

    live_ctx_ = {now_, &rng_, deps_.record, deps_.normalize, {}};
    history::History* hist = deps_.hist;
    history_ctx_ = {now_, &history_rng_, {}, deps_.normalize,
                    [hist](const std::string& name, double ts, const registry::ReadingValues& v,
                           double rssi, double snr) { hist->add(name, ts, v, rssi, snr); }};

    // Decided before any demo reading is queued: the memory history below reaches the database
    // too and must not count as history that is already there.
    history_plan_ = plan_long_history(*hist, plans_, now_, opt_.history);
    std::vector<DemoSensor> copies;
    {
        std::lock_guard lk(plans_mu_);
        copies = plans_;
    }
    for (DemoSensor& q : copies) {
        q.hist = true;
        q.out.clear();
    }
    history_thread_ = std::jthread([this, copies = std::move(copies)](std::stop_token st) mutable {
        bool done = false;
        try {
            done = build_long_history(std::move(copies), history_plan_, history_ctx_,
                                      [this] { return deps_.hist->queued(); }, opt_.history, st);
        } catch (const std::exception& e) {
            core::logf("demo: long history stopped: {}", e.what());
        }
        history_done_ = done;
        {
            std::lock_guard lk(done_mu_);
            history_ended_ = true;
        }
        done_cv_.notify_all();
    });

    // The last days of every sensor, into the live table, before the dashboard's first view.
    {
        std::lock_guard lk(plans_mu_);
        for (DemoSensor& p : plans_)
            fill_memory(p, now_ - (registry::keep_span(p.kind) - 3600) - rng_.uniform(0, p.iv_s));
    }
    if (opt_.emitter_thread)
        emitter_thread_ = std::jthread([this](std::stop_token st) { emitter_loop(st); });
    core::log_line(startup_line(counts));
    return counts;
}

void Demo::fill_memory(DemoSensor& p, double from) {
    history::History& hist = *deps_.hist;
    // What an earlier demo run stored: shown again as it is, and never made a second time.
    std::optional<double> newest;
    if (auto n = hist.newest(p.name)) newest = static_cast<double>(n->first);
    if (newest && deps_.restore) {
        for (const auto& [ts, stored] : hist.raw(p.name, from, now_)) {
            registry::ReadingValues::Builder b;
            std::optional<double> rssi, snr;
            for (const auto& [k, v] : stored) {
                if (k == "rssi")
                    rssi = v;
                else if (k == "snr")
                    snr = v;
                else
                    b.set_real(k, v);
            }
            deps_.restore(p.name, p.kind, static_cast<double>(ts), b.build(), rssi, snr);
        }
    }
    double t = from;
    // The steps the earlier run already made: their frame counts are used up, as a real sensor's
    // counter goes on while nobody listens.
    while (newest && t <= *newest && t <= now_) {
        ++p.fcnt;
        t += p.iv_s + rng_.uniform(-8, 8);
    }
    if (newest && *newest >= from) t = std::max(t, *newest + p.iv_s + rng_.uniform(-8, 8));
    while (t <= now_) {
        emit(p, t, live_ctx_);
        t += p.iv_s + rng_.uniform(-8, 8);
    }
    p.next = t;
}

void Demo::emitter_pass(double t) {
    std::lock_guard lk(plans_mu_);
    double late = 0;
    for (DemoSensor& p : plans_) {
        if (p.next > t) continue;
        late = std::max(late, t - p.next);
        emit(p, t, live_ctx_);
        p.next = t + p.iv_s + rng_.uniform(-8, 8);
    }
    if (passes_++ == 0)
        first_pass_late_s_ = late;
    else if (late > max_late_s_.load())
        max_late_s_ = late;
}

void Demo::emitter_loop(std::stop_token st) {
    while (!st.stop_requested()) {
        try {
            emitter_pass(deps_.clock->now());
        } catch (const std::exception& e) {
            // A reading the store refuses must not end the site's live readings.
            core::logf("demo: live reading failed: {}", e.what());
        }
        std::unique_lock lk(wake_mu_);
        wake_cv_.wait_for(lk, st, std::chrono::duration<double>(opt_.pass_s),
                          [] { return false; });
    }
}

std::vector<DemoSensor> Demo::sensors() const {
    std::lock_guard lk(plans_mu_);
    return plans_;
}

bool Demo::wait_history(double timeout_s) {
    std::unique_lock lk(done_mu_);
    done_cv_.wait_for(lk, std::chrono::duration<double>(timeout_s),
                      [this] { return history_ended_.load(); });
    return history_done_.load();
}

}  // namespace tollamere::demo
