// The demo simulator: with `--demo [N]` the program runs a simulated site of N sensors in place
// of live intake. start() marks the status as a demo, puts the demo's own temperature limits in
// force, draws the site (the same site for the same N at every start), decides which sensors
// still need their 13 months of back history, fills the live table with the last days of
// readings, then leaves two threads running: the long-history builder (long_history.h) and the
// live emitter, which once a second makes a reading of every sensor whose report time has come.
//
//   Demo demo({&clock, &ctx.status, hist.get(), record, normalize, set_limits});
//   demo.start(60);   // returns once the live table holds the last days
//
// A restart resumes each sensor from what the demo history holds: the stored reports of the
// memory span go back into the live table as they are, and new readings begin one interval after
// the sensor's newest stored report, so no stretch of readings is written twice.
//
// The composition root owns one Demo; the history database it is handed is the demo's own file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/app_context.h"
#include "core/clock.h"
#include "core/settings.h"
#include "demo/long_history.h"
#include "demo/random.h"
#include "demo/readings.h"
#include "demo/site.h"
#include "history/history.h"

namespace tollamere::demo {

// One stored reading back into the live table: name, kind, time, values, radio data.
using RestoreFn = std::function<void(const std::string& name, registry::SensorKind kind, double ts,
                                     registry::ReadingValues vals, std::optional<double> rssi,
                                     std::optional<double> snr)>;

struct DemoDeps {
    const core::Clock* clock = nullptr;
    core::Status* status = nullptr;
    history::History* hist = nullptr;  // the demo's own history database
    RecordFn record;                   // the reading store, log = false
    registry::Normalizer normalize;
    // Puts the demo's temperature limit list in force in place of the settings' one.
    std::function<void(std::vector<core::LimitEntry>)> set_limits;
    // Puts a reading the demo history already holds back in the live table, without handing it
    // to the history again (the reading store's restore). Empty: stored readings are not shown
    // in the live table, but still not written twice.
    RestoreFn restore;
};

struct DemoOptions {
    LongHistoryOptions history;
    double pass_s = 1.0;  // pause between two passes of the live emitter
    bool emitter_thread = true;  // false: the caller drives emitter_pass itself (tests)
};

class Demo {
public:
    explicit Demo(DemoDeps deps, DemoOptions opt = {});
    // Stops both threads (they end within a pass or a queue poll).
    ~Demo();
    Demo(const Demo&) = delete;
    Demo& operator=(const Demo&) = delete;

    // Builds and starts the site of n sensors; once per object. Returns the kind counts it
    // printed. Errors of the reading store pass to the caller.
    KindCounts start(long long n);
    void stop();

    // One pass of the live emitter at time t (the emitter thread calls it every pass_s).
    void emitter_pass(double t);

    // ---- for tests, benchmarks and the status ----
    double now() const { return now_; }
    std::vector<DemoSensor> sensors() const;  // a copy, taken under the records' lock
    const LongHistoryPlan& history_plan() const { return history_plan_; }
    bool history_done() const { return history_done_.load(); }
    // Waits until the builder thread has ended; true when it wrote everything it planned.
    bool wait_history(double timeout_s);
    // The largest delay so far of a live reading behind its sensor's report time, seconds, from
    // the second pass on; the first pass catches up on the report times that fell due while the
    // start-up wrote the memory history, and its delay is kept apart.
    double max_late_s() const { return max_late_s_.load(); }
    double first_pass_late_s() const { return first_pass_late_s_.load(); }

private:
    void emitter_loop(std::stop_token st);
    // The memory history of p from `from` to now_, resumed after what the history holds.
    void fill_memory(DemoSensor& p, double from);

    DemoDeps deps_;
    DemoOptions opt_;
    DemoRandom rng_{DEMO_SEED};
    DemoRandom history_rng_;
    double now_ = 0;

    mutable std::mutex plans_mu_;  // guards every record of plans_ (fcnt, next)
    std::vector<DemoSensor> plans_;
    EmitContext live_ctx_;
    EmitContext history_ctx_;
    LongHistoryPlan history_plan_;

    std::mutex done_mu_;
    std::condition_variable done_cv_;
    std::atomic<bool> history_done_{false};
    std::atomic<bool> history_ended_{false};
    std::atomic<double> max_late_s_{0};
    std::atomic<double> first_pass_late_s_{0};
    std::size_t passes_ = 0;  // guarded by plans_mu_
    bool started_ = false;

    std::mutex wake_mu_;
    std::condition_variable_any wake_cv_;
    std::jthread history_thread_;
    std::jthread emitter_thread_;
};

}  // namespace tollamere::demo
