/*
 * Plans and writes the old part of each demo sensor's history. The plan compares a sensor's oldest
 * stored report with the wanted span and yields one task per sensor that lacks data; the builder
 * then turns each task into a list of times and emits a reading for each. The plan has to be made
 * before new demo readings are queued, or those would pass for stored history. The builder pauses
 * whenever the history writer falls behind.
 */
#include "demo/long_history.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/log.h"
#include "core/settings.h"
#include "registry/reading_store.h"

namespace tollamere::demo {

double history_stop(const DemoSensor& p, double now) {
    return now - registry::keep_span(p.kind) + 3600;
}

LongHistoryPlan plan_long_history(history::History& hist, const std::vector<DemoSensor>& plans,
                                  double now, const LongHistoryOptions& opt) {
    LongHistoryPlan plan;
    const history::HistorySpan span = hist.span();
    const double start = now - opt.span_days * core::DAY;
    const double built_before = now - opt.built_days * core::DAY;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        double end = history_stop(plans[i], now);
        if (span.first) {
            if (auto first = hist.first_heard(plans[i].name)) {
                const double f = static_cast<double>(*first);
                // With the default options, a sensor whose oldest report is 395 days old is
                // skipped, while one at 200 days gets a task from 400 to 200 days back.
                if (f <= built_before) continue;  // built by an earlier run
                // What an earlier run stored stays; the build fills in below it.
                end = std::min(end, f);
            }
        }
        if (end > start) plan.tasks.push_back({i, end});
    }
    // With no sensors and few stored reports the builder still runs, but has no tasks and only
    // writes its log lines.
    plan.build = !plan.tasks.empty() || (plans.empty() && span.reports <= 5000);
    return plan;
}

std::vector<double> history_times(const DemoSensor& p, double now, double end,
                                  const LongHistoryOptions& opt, DemoRandom& rng) {
    std::vector<double> ts;
    const double detail_from = now - opt.full_detail_days * core::DAY;
    const double iv = p.iv_s;
    for (double t = now - opt.span_days * core::DAY; t < end;) {
        ts.push_back(t);
        // A 600 s sensor steps by 1800 s in the thinned part and by 600 s in the last 35 days, by
        // default.
        const double step = t > detail_from ? iv : std::max(iv, opt.thin_step_s);
        t += step + rng.uniform(-8, 8);
    }
    return ts;
}

namespace {

// Sleeps while the writer's backlog is above the limit; false when asked to stop.
bool wait_for_writer(const std::function<std::size_t()>& queued, const LongHistoryOptions& opt,
                     std::stop_token st) {
    // An empty queued function means no throttling; the stop request is still honoured below.
    while (queued && queued() > opt.queue_limit) {
        if (st.stop_requested()) return false;
        std::this_thread::sleep_for(std::chrono::duration<double>(opt.queue_poll_s));
    }
    return !st.stop_requested();
}

}  // namespace

bool build_long_history(std::vector<DemoSensor> copies, const LongHistoryPlan& plan,
                        const EmitContext& c, const std::function<std::size_t()>& queued,
                        const LongHistoryOptions& opt, std::stop_token st) {
    if (!plan.build) return true;
    core::log_line("demo: building 13 months of history ...");
    for (const HistoryTask& task : plan.tasks) {
        // A reference, so what emit changes in the record carries over to the sensor's next
        // reading.
        DemoSensor& q = copies.at(task.index);
        const std::vector<double> ts = history_times(q, c.now, task.end, opt, *c.rng);
        // Newest first: whatever the writer has committed when the program stops is the newest
        // part, so the next start can continue below the oldest stored report.
        std::size_t n = 0;
        for (auto it = ts.rbegin(); it != ts.rend(); ++it) {
            emit(q, *it, c);
            if (++n % opt.queue_check_every == 0 && !wait_for_writer(queued, opt, st)) return false;
        }
        // Covers sensors with fewer readings than queue_check_every, which would otherwise never
        // look at the queue or the stop request.
        if (!wait_for_writer(queued, opt, st)) return false;
    }
    core::log_line("demo: history ready");
    return true;
}

}  // namespace tollamere::demo
