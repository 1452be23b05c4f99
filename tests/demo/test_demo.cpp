// The demo start-up and its long history, on a real demo history database (SQLite) and a real
// reading store, with a fake clock: the start-up line and status, the limit list, the memory
// history in the live table, the long history's rows, times and step spacing, and its resume
// after an interrupted build. The long history's span is shortened (40 days, 3 of them at full
// detail) so the test runs in seconds; the full 400-day build is measured in bench/demo.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "demo/demo.h"
#include "history/history.h"
#include "intake/normalize.h"
#include "registry/reading_store.h"
#include "test_util.h"

namespace {

using namespace tollamere;
using namespace tollamere::demo;
using core::DAY;

constexpr double T0 = 1'765'000'000.5;

struct LogCapture {
    std::mutex mu;
    std::vector<std::string> lines;
    LogCapture() {
        core::set_log_sink(
            [](std::string_view l, void* self) {
                auto* c = static_cast<LogCapture*>(self);
                std::lock_guard lk(c->mu);
                c->lines.emplace_back(l);
            },
            this);
    }
    ~LogCapture() { core::set_log_sink(nullptr, nullptr); }
    int count(std::string_view text) {
        std::lock_guard lk(mu);
        return static_cast<int>(std::count(lines.begin(), lines.end(), text));
    }
};

// 40 days (so the corrosion sensors, whose memory is 31 days, get some), thinned to 2 h steps,
// the last 3 days at every interval.
DemoOptions short_history() {
    DemoOptions o;
    o.history.span_days = 40;
    o.history.built_days = 39;
    o.history.full_detail_days = 3;
    o.history.thin_step_s = 7200;
    return o;
}

// Start-up tests: a history start so close that the builder has next to nothing to do.
DemoOptions no_history() {
    DemoOptions o = short_history();
    o.history.span_days = 2;
    o.history.built_days = 1.9;
    return o;
}

// One start of the program in demo mode: its own context, reading store and Demo, on a shared
// history database and clock.
struct DemoRun {
    core::AppContext ctx;
    std::unique_ptr<registry::ReadingStore> store;
    std::vector<core::LimitEntry> limits;
    std::unique_ptr<Demo> demo;

    DemoRun(history::History& hist, const core::Clock& clock, DemoOptions opt = short_history()) {
        store = std::make_unique<registry::ReadingStore>(
            ctx, [](const core::Json& f) { return intake::normalize(f); }, clock,
            [&hist](const std::string& n, double ts, const registry::ReadingValues& v,
                    std::optional<double> rssi, std::optional<double> snr) {
                hist.add(n, ts, v, rssi, snr);
            });
        demo = std::make_unique<Demo>(
            DemoDeps{&clock, &ctx.status, &hist,
                     [this](const std::string& name, const core::Json& f, std::int64_t rssi,
                            double snr, std::int64_t fcnt, double ts) {
                         store->record(name, f, registry::Value::integer(rssi),
                                       registry::Value::real(snr), fcnt, ts, false);
                     },
                     [](const core::Json& f) { return intake::normalize(f); },
                     [this](std::vector<core::LimitEntry> l) { limits = std::move(l); },
                     [this](const std::string& name, registry::SensorKind kind, double ts,
                            registry::ReadingValues vals, std::optional<double> rssi,
                            std::optional<double> snr) {
                         auto v = [](std::optional<double> x) {
                             return x ? registry::Value::real(*x) : registry::Value::null();
                         };
                         store->restore(name, kind, std::move(vals), ts, v(rssi), v(snr));
                     }},
            opt);
    }
};

struct Db {
    std::filesystem::path dir = tmtest::scratch_dir();
    core::FakeClock clock{T0};
    std::unique_ptr<history::History> hist;
    Db() { open(); }
    void open() {
        history::HistoryOptions o;
        o.clock = &clock;
        hist = std::make_unique<history::History>(dir / "history_demo.db", o);
    }
};

TEST(DemoStart, SixtySensorSiteFillsTheLiveTable) {
    LogCapture log;
    Db db;
    DemoRun run(*db.hist, db.clock, no_history());
    const KindCounts c = run.demo->start(60);
    EXPECT_EQ(c, (KindCounts{46, 5, 2, 7}));
    EXPECT_EQ(log.count("Demo: 46 temperature, 5 crystal corrosion, 2 ER corrosion, 7 gas sensors"), 1);
    EXPECT_EQ(run.ctx.status.mqtt(), "DEMO MODE");
    EXPECT_TRUE(run.ctx.status.demo.load());
    ASSERT_EQ(run.limits.size(), 10u);
    EXPECT_EQ(run.limits[0].pattern, "Walk-in Freezer*");

    const auto plans = run.demo->sensors();
    ASSERT_EQ(plans.size(), 60u);
    std::lock_guard lk(run.store->table().lock);
    EXPECT_EQ(run.store->table().size(), 60u);
    for (const auto& p : plans) {
        const registry::SensorEntry* e = run.store->table().find(p.name);
        ASSERT_NE(e, nullptr) << p.name;
        ASSERT_GT(e->hist.size(), 0u);
        EXPECT_EQ(e->kind, p.kind);
        const double first = e->hist[0].ts(), last = e->hist[e->hist.size() - 1].ts();
        const double span = registry::keep_span(p.kind) - 3600;
        // The first step lies within one interval before now - (span); a lost first packet
        // moves the first reading on by a step.
        EXPECT_GE(first, T0 - span - p.iv_s) << p.name;
        EXPECT_LE(first, T0 - span + 2 * (p.iv_s + 8)) << p.name;
        EXPECT_LE(last, T0);
        EXPECT_GT(p.next, T0) << p.name;
        EXPECT_LE(p.next, T0 + p.iv_s + 8) << p.name;
        const bool current_outage =
            std::any_of(p.out.begin(), p.out.end(), [](const Outage& o) { return o.end > T0; });
        if (!current_outage) {
            EXPECT_GT(last, T0 - 2 * (p.iv_s + 8) - 5 * p.iv_s) << p.name;
        }
        // About one reading per interval, less lost packets and outage windows (at most 200 + 90
        // minutes, 145 readings at 120 s).
        EXPECT_NEAR(static_cast<double>(e->hist.size()), span / p.iv_s, 0.05 * span / p.iv_s + 150)
            << p.name;
    }
}

TEST(DemoStart, EmitterReportsDueSensorsAndMeasuresDelay) {
    Db db;
    DemoOptions o = no_history();
    o.emitter_thread = false;
    DemoRun run(*db.hist, db.clock, o);
    run.demo->start(25);
    auto before = run.demo->sensors();
    // A sensor whose next time has come reports in the next pass; its next moves one interval on.
    db.clock.set(T0 + 1300);
    run.demo->emitter_pass(T0 + 1300);
    const auto after = run.demo->sensors();
    for (std::size_t i = 0; i < before.size(); ++i) {
        if (before[i].next <= T0 + 1300) {
            EXPECT_EQ(after[i].fcnt, before[i].fcnt + 1) << after[i].name;
            EXPECT_NEAR(after[i].next, T0 + 1300 + after[i].iv_s, 8.0001);
        } else {
            EXPECT_EQ(after[i].fcnt, before[i].fcnt);
        }
    }
    // The first pass catches up on what fell due during the start-up; later passes only lag by
    // how far apart the passes are.
    EXPECT_LE(run.demo->first_pass_late_s(), 1300);
    EXPECT_EQ(run.demo->max_late_s(), 0);
    const auto due = std::min_element(after.begin(), after.end(), [](const auto& a, const auto& b) {
                         return a.next < b.next;
                     })->next;
    run.demo->emitter_pass(due + 0.75);
    EXPECT_NEAR(run.demo->max_late_s(), 0.75, 1e-6);
}

struct Gaps {
    std::size_t n = 0;
    double min = 1e18, max = 0;
    std::size_t long_gaps = 0;  // more than one step: lost packets, or an earlier run's junction
};

Gaps gaps(const std::vector<std::int64_t>& ts, double t0, double t1, double step) {
    Gaps g;
    for (std::size_t i = 1; i < ts.size(); ++i) {
        if (ts[i - 1] < t0 || ts[i] >= t1) continue;
        const double d = static_cast<double>(ts[i] - ts[i - 1]);
        ++g.n;
        g.min = std::min(g.min, d);
        g.max = std::max(g.max, d);
        g.long_gaps += d > step + 9;
    }
    return g;
}

// Every sensor's long history through SQLite: first report at the history start, last below the
// live table's memory, thinned steps before the full-detail span and interval steps within it.
void expect_complete(history::History& hist, const std::vector<DemoSensor>& plans, double now,
                     const DemoOptions& o, double check_from, double check_to,
                     double earlier_now = 0) {
    const bool resumed = earlier_now != 0;
    for (const auto& p : plans) {
        const double stop = now - registry::keep_span(p.kind) + 3600;
        const auto ts = hist.report_times(p.name, now - 450 * DAY, std::min(stop, check_to) - 1);
        ASSERT_FALSE(ts.empty()) << p.name;
        EXPECT_LE(static_cast<double>(ts.front()), now - o.history.built_days * DAY) << p.name;
        if (!resumed) {
            // The first call is at exactly now - span; the stored time is cut to whole seconds.
            EXPECT_NEAR(static_cast<double>(ts.front()), std::floor(now - o.history.span_days * DAY),
                        2 * std::max(o.history.thin_step_s, 1.0 * p.iv_s) + 20)
                << p.name;
            EXPECT_LT(static_cast<double>(ts.back()), stop);
        }
        const double detail = now - o.history.full_detail_days * DAY;
        const double thin = std::max(o.history.thin_step_s, 1.0 * p.iv_s);
        // Where this run's memory history begins: within one interval below stop.
        const double memory = stop - p.iv_s - 8;
        double thin_end = std::min({detail - thin, check_to, memory});
        // ... and where the earlier run's memory history of this sensor began.
        if (resumed) thin_end = std::min(thin_end, memory - (now - earlier_now));
        const Gaps g1 = gaps(ts, check_from, thin_end, thin);
        if (g1.n > 0) {
            EXPECT_GE(g1.min, resumed ? 0 : thin - 17) << p.name;
            EXPECT_LE(g1.long_gaps, g1.n / 10 + (resumed ? 1 : 0)) << p.name;
            EXPECT_LE(g1.max, 6 * (thin + 8)) << p.name;
            // No stretch written twice: a resumed build meets the earlier part once.
            std::size_t small = 0;
            for (std::size_t i = 1; i < ts.size() && ts[i] < thin_end; ++i)
                small += ts[i] - ts[i - 1] < thin - 17;
            EXPECT_LE(small, resumed ? 1u : 0u) << p.name;
        }
        // Up to where this run's memory history begins (within one interval below stop).
        if (stop > detail + 3 * p.iv_s && check_to > stop) {
            const Gaps g2 = gaps(ts, detail + thin, memory, p.iv_s);
            ASSERT_GT(g2.n, 0u) << p.name;
            EXPECT_GE(g2.min, p.iv_s - 17) << p.name;
            EXPECT_LE(g2.long_gaps, g2.n / 10 + 1) << p.name;
        }
        // Rows: one per step, less the lost packets.
        if (!resumed) {
            const double want =
                std::max(0.0, std::min(detail, stop) - (now - o.history.span_days * DAY)) / thin +
                                std::max(0.0, stop - detail) / p.iv_s;
            EXPECT_NEAR(static_cast<double>(ts.size()), want, want * 0.06 + 3) << p.name;
        }
    }
}

TEST(DemoLongHistory, WrittenOnceThroughSqlite) {
    LogCapture log;
    Db db;
    const DemoOptions o = short_history();
    {
        DemoRun run(*db.hist, db.clock, o);
        run.demo->start(25);
        ASSERT_TRUE(run.demo->wait_history(tmtest::WAIT_LIMIT_S));
        ASSERT_TRUE(db.hist->flush(tmtest::WAIT_LIMIT_S));
        EXPECT_EQ(log.count("demo: building 13 months of history ..."), 1);
        EXPECT_EQ(log.count("demo: history ready"), 1);
        expect_complete(*db.hist, run.demo->sensors(), T0, o, T0 - 41 * DAY, T0);
    }
    // The next start finds every sensor's history built: nothing more is written, no log line.
    db.clock.set(T0 + 2 * 3600);
    DemoRun again(*db.hist, db.clock, o);
    again.demo->start(25);
    EXPECT_TRUE(again.demo->history_plan().tasks.empty());
    EXPECT_FALSE(again.demo->history_plan().build);
    again.demo->wait_history(30);
    EXPECT_EQ(log.count("demo: building 13 months of history ..."), 1);
}

// A build cut short (the program ended) is resumed at the next start, below what each sensor
// already has, without doubling any stretch of its history.
TEST(DemoLongHistory, InterruptedBuildIsResumed) {
    Db db;
    DemoOptions o = short_history();
    // Small steps between looks at the writer, so the stop lands in the middle of the build.
    o.history.queue_limit = 0;
    o.history.queue_check_every = 100;
    o.history.queue_poll_s = 0.005;
    std::int64_t written_a = 0;
    {
        DemoRun a(*db.hist, db.clock, o);
        a.demo->start(25);
        std::int64_t memory = 0;
        {
            std::lock_guard lk(a.store->table().lock);
            a.store->table().for_each(
                [&](const registry::SensorEntry& e) { memory += static_cast<std::int64_t>(e.hist.size()); });
        }
        // About 15,000 long-history reports in all; stop after the first 4,000.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (db.hist->span().reports < memory + 4000 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        a.demo->stop();
        EXPECT_FALSE(a.demo->history_done()) << "the build was meant to be cut short";
        ASSERT_TRUE(db.hist->flush(tmtest::WAIT_LIMIT_S));
        written_a = db.hist->span().reports;
    }
    // Reopen the file as a new start would.
    db.hist.reset();
    db.open();
    const double t1 = T0 + DAY;
    db.clock.set(t1);
    DemoRun b(*db.hist, db.clock, o);
    b.demo->start(25);
    EXPECT_FALSE(b.demo->history_plan().tasks.empty());
    ASSERT_TRUE(b.demo->wait_history(tmtest::WAIT_LIMIT_S));
    ASSERT_TRUE(db.hist->flush(tmtest::WAIT_LIMIT_S));
    EXPECT_GT(db.hist->span().reports, written_a);
    // Checked where both runs thinned: below the first run's full-detail days and memory.
    expect_complete(*db.hist, b.demo->sensors(), t1, o, t1 - 39 * DAY,
                    T0 - o.history.full_detail_days * DAY - o.history.thin_step_s, T0);
}

// Start, stop and start again, three times over, the way a user tries the demo: every restart
// resumes each sensor from what the demo history holds. No sensor gets a reading twice (no two
// stored reports closer than its interval less the jitter), a 5-minute sensor has its 288
// reports in the last 24 h, and the live table shows exactly the stored reports of its span.
TEST(DemoRestart, ThreeRestartsWriteEachReadingOnce) {
    Db db;
    const DemoOptions o = no_history();
    // Restarts 30 s apart (the case that doubled every reading) and one after a 2 h pause (the
    // demo fills the pause on its usual rhythm).
    const std::vector<double> pauses = {30, 2 * 3600, 30};
    double now = T0;
    std::unique_ptr<DemoRun> run;
    for (std::size_t i = 0; i <= pauses.size(); ++i) {
        if (i > 0) {
            run->demo->stop();
            ASSERT_TRUE(db.hist->flush(tmtest::WAIT_LIMIT_S));
            run.reset();
            db.hist.reset();
            now += pauses[i - 1];
            db.clock.set(now);
            db.open();
        }
        run = std::make_unique<DemoRun>(*db.hist, db.clock, o);
        run->demo->start(60);
        run->demo->wait_history(tmtest::WAIT_LIMIT_S);
    }
    ASSERT_TRUE(db.hist->flush(tmtest::WAIT_LIMIT_S));

    int five_minute = 0;
    for (const DemoSensor& p : run->demo->sensors()) {
        // From the first run's memory history on; below it the long history joins it.
        const double from = T0 - (registry::keep_span(p.kind) - 3600);
        const auto ts = db.hist->report_times(p.name, from, now);
        ASSERT_FALSE(ts.empty()) << p.name;
        for (std::size_t k = 1; k < ts.size(); ++k)
            ASSERT_GE(ts[k] - ts[k - 1], p.iv_s - 17) << p.name << " at " << ts[k];
        const bool quiet = std::any_of(p.out.begin(), p.out.end(), [&](const Outage& w) {
            return w.end > now - DAY - 3 * 3600;
        });
        if (p.iv_s == 300 && p.rssi > -105 && !quiet) {
            ++five_minute;
            EXPECT_NEAR(static_cast<double>(db.hist->count(p.name, now - DAY, now)), 288, 3)
                << p.name;
        }
        // The live table holds the stored reports of its span, each once.
        std::vector<std::int64_t> table;
        {
            std::lock_guard lk(run->store->table().lock);
            const registry::SensorEntry* e = run->store->table().find(p.name);
            ASSERT_NE(e, nullptr) << p.name;
            for (std::size_t k = 0; k < e->hist.size(); ++k)
                table.push_back(static_cast<std::int64_t>(std::floor(e->hist[k].ts())));
        }
        ASSERT_FALSE(table.empty());
        EXPECT_EQ(table, db.hist->report_times(p.name, static_cast<double>(table.front()), now))
            << p.name;
    }
    EXPECT_GT(five_minute, 3);
}

}  // namespace
