// The demo's long history: about 13 months of readings of every demo sensor, older than what the
// live table keeps, written into the demo's own history database once, so that trends, reports
// and long-range statistics have data the first time the demo runs.
//
// Whether a sensor still needs its long history is decided at start-up, before any demo reading
// is queued, per sensor: its history counts as built when its oldest stored report lies
// `built_days` or more before the start. The builder writes each sensor's readings newest first,
// and the history writer commits them in that order, so an interrupted build leaves each sensor
// with an unbroken stretch that ends where its history ends; the next start builds only the older
// part below that sensor's oldest stored report.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <vector>

#include "demo/readings.h"
#include "demo/site.h"
#include "history/history.h"

namespace tollamere::demo {

struct LongHistoryOptions {
    double span_days = 400;        // the history begins this long before the start
    double built_days = 390;       // a sensor whose oldest report is this old is done
    double full_detail_days = 35;  // every interval within this span; thinned before it
    double thin_step_s = 1800;     // the least step of the thinned part
    std::size_t queue_limit = 20000;  // wait while more reports than this are queued
    double queue_poll_s = 0.2;
    std::size_t queue_check_every = 2000;  // readings between two looks at the queue
};

// One sensor's share of the build: plans[index] from the history start up to (not including)
// `end`.
struct HistoryTask {
    std::size_t index = 0;
    double end = 0;
};

struct LongHistoryPlan {
    bool build = false;  // the builder writes its log lines
    std::vector<HistoryTask> tasks;
};

// Decides what the builder writes. Reads the database's span and each sensor's oldest report.
LongHistoryPlan plan_long_history(history::History& hist, const std::vector<DemoSensor>& plans,
                                  double now, const LongHistoryOptions& opt);

// The times of one sensor's long history up to `end` (exclusive), oldest first: from exactly
// now - span_days, each step the sensor's interval inside the full-detail span (tested on the
// time before the step), else at least thin_step_s, plus a jitter drawn in -8..8 s.
std::vector<double> history_times(const DemoSensor& p, double now, double end,
                                  const LongHistoryOptions& opt, DemoRandom& rng);

// Where the live table's memory of a kind begins relative to `now` (one hour inside its span).
double history_stop(const DemoSensor& p, double now);

// The builder thread's body. `copies` are the history copies (hist = true, no outages) of the
// sensors, in plans order; `queued` tells how many reports wait for the history writer. Ends
// early when `st` asks. Returns true when every task was written.
bool build_long_history(std::vector<DemoSensor> copies, const LongHistoryPlan& plan,
                        const EmitContext& c, const std::function<std::size_t()>& queued,
                        const LongHistoryOptions& opt, std::stop_token st);

}  // namespace tollamere::demo
