// The alert loop: what one pass hands the check, a failing sensor's previous row, the pass
// timing of the thread (through an injected wait, no sleeping).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "alarm_fixtures.h"
#include "alarms/alert_loop.h"
#include "core/app_context.h"
#include "core/log.h"
#include "intake/normalize.h"
#include "registry/reading_store.h"
#include "test_util.h"

namespace {

using namespace tmtest;
using tollamere::alarms::AlertLoop;
using tollamere::alarms::ExposureFn;
using tollamere::alarms::StatsRow;
using K = tollamere::registry::SensorKind;

constexpr double NOW = 1'700'000'000;

// Collects log lines through the process-wide sink, which gets this object as a raw pointer.
// Declare it before the loop under test, so that it is destroyed last and no line reaches a dead
// object. The mutex is there because lines can come from another thread.
struct Captured {
    std::mutex mu;
    std::vector<std::string> lines;
    static void sink(std::string_view line, void* self) {
        auto* c = static_cast<Captured*>(self);
        std::lock_guard lk(c->mu);
        c->lines.emplace_back(line);
    }
    Captured() { tollamere::core::set_log_sink(&Captured::sink, this); }
    ~Captured() { tollamere::core::set_log_sink(nullptr, nullptr); }
};

// Member order matters: ctx is initialised from w.ctx() and its callbacks point back into w, so w
// must come first. For the same reason, and because deps() captures this, a Site must not be
// copied or moved.
struct Site {
    World w;
    tollamere::alarms::AlarmContext ctx = w.ctx();
    tollamere::core::FakeClock clock{NOW};
    reg::SensorTable table;
    std::vector<std::vector<StatsRow>> passes;
    std::vector<std::vector<std::string>> skipped;
    std::vector<Json> exposures;

    // With the default limits t1 is high (120 against 95) and g1 is at its top level (20 against
    // 15). The sensor "empty" is in the table without a reading, so that a pass has something to
    // pass over.
    Site() {
        std::lock_guard lk(table.lock);
        table.add("t1", K::temp) = entry("t1", K::temp, {R{NOW - 60, {{"temp_f", 120}}}});
        table.add("empty", K::temp);
        table.add("g1", K::gas) = entry("g1", K::gas, {R{NOW - 60, {{"h2s", 20}}}});
    }

    AlertLoop::Deps deps() {
        return AlertLoop::Deps{
            table,
            ctx,
            clock,
            [] { return tollamere::intake::GatewayLiveness{}; },
            [] { return reg::CalibrationMap{}; },
            [this](const std::vector<StatsRow>& rows, const tollamere::intake::GatewayLiveness&,
                   const ExposureFn& exposure, const reg::CalibrationMap&,
                   const std::vector<std::string>& left_out) {
                passes.push_back(rows);
                skipped.push_back(left_out);
                // Calling the exposure function from within the check is deliberate: it would
                // block here if the pass still held the table's lock.
                exposures.push_back(exposure("g1").to_json());
            },
        };
    }
};

std::vector<std::string> names(const std::vector<StatsRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows)
        out.push_back(r.n + ":" + std::string(r.st));
    return out;
}

TEST(AlertLoop, PassHandsOverRowsOfSensorsWithReadings) {
    Site site;
    AlertLoop loop(site.deps());
    EXPECT_TRUE(loop.run_pass());
    ASSERT_EQ(site.passes.size(), 1u);
    // The rows come in the order the sensors were added, and "empty" has none.
    EXPECT_EQ(names(site.passes[0]), (std::vector<std::string>{"t1:hi", "g1:hi"}));
    // The exposure function takes the table's lock itself, outside the pass's hold.
    EXPECT_EQ(site.exposures[0]["h2s"]["stel"], 1.333);  // 20 ppm for the last 60 s of 900
}

TEST(AlertLoop, CheckRunsWithNoSensors) {
    // The two empty braces are unset functions for the gateway liveness and the calibrations, so
    // this pass also shows that the loop runs without either of them. The check must still be
    // called once, with an empty list of rows.
    World w;
    const auto ctx = w.ctx();
    tollamere::core::FakeClock clock{NOW};
    reg::SensorTable table;
    int calls = 0;
    AlertLoop loop({table,
                    ctx,
                    clock,
                    {},
                    {},
                    [&](const std::vector<StatsRow>& rows, const auto&, const auto&, const auto&,
                        const auto&) {
                        EXPECT_TRUE(rows.empty());
                        ++calls;
                    }});
    EXPECT_TRUE(loop.run_pass());
    EXPECT_EQ(calls, 1);
}

TEST(AlertLoop, CorruptEntryLeavesTheOtherSensorsWorking) {
    Site site;
    // The context already exists at this point; its callback reads w.lim at lookup time, so the
    // limits still take effect. None of the three members has a usable shape.
    site.w.lim["bad"] = Json::parse(R"({"t": [[1, 2, 3], "x"], "hum": 7, "gas": [1]})");
    {
        std::lock_guard lk(site.table.lock);
        // Only the second reading becomes the entry's current values. Its cartridge code 2.5 is
        // not a whole number, so the node is judged as having no cartridge, which gives the
        // expected "warn" instead of an exception.
        site.table.add("bad", K::corr_node) = entry(
            "bad", K::corr_node,
            {R{NOW - 60,
               {{"metal_code", "copper"}, {"isa", 99}, {"a30", "many"}, {"rate_nm", nullptr}}},
             R{NOW - 60,
               {{"metal_code", 2.5}, {"isa", -1}, {"life_used", "x"}, {"flags", {"adc_fault"}}}}});
        // Added after the bad entry, so its row shows that the pass went on beyond it; 20 is below
        // the default low limit of 35.
        site.table.add("t2", K::temp) = entry("t2", K::temp, {R{NOW - 60, {{"temp_f", 20}}}});
    }
    AlertLoop loop(site.deps());
    EXPECT_TRUE(loop.run_pass());
    EXPECT_EQ(names(site.passes[0]),
              (std::vector<std::string>{"t1:hi", "g1:hi", "bad:warn", "t2:lo"}));
}

TEST(AlertLoop, FailingRowIsReplacedByThePreviousOneAndLoggedOnce) {
    Captured log;
    Site site;
    std::atomic<bool> fail{false};
    auto deps = site.deps();
    // Fails for t1 alone and only while the switch is on; other sensors go through the real
    // stats(), so their rows stay genuine.
    deps.row = [&](const reg::SensorEntry& s, double now) {
        if (fail && s.name == "t1") throw std::runtime_error("broken entry");
        return tollamere::alarms::stats(s, now, site.ctx);
    };
    AlertLoop loop(deps);
    ASSERT_TRUE(loop.run_pass());
    fail = true;
    {
        std::lock_guard lk(site.table.lock);
        site.table.find("g1")->hist.clear();  // g1 moves on while t1 fails
        site.table.find("g1")->hist.emplace_back(NOW - 30, vals({{"h2s", 1}}), reg::Value::null(),
                                                 reg::Value::null(), std::nullopt);
        // The history was edited by hand, so v has to be brought in line with the newest reading,
        // as entry() does.
        site.table.find("g1")->v = site.table.find("g1")->hist.back().values();
    }
    ASSERT_TRUE(loop.run_pass());
    ASSERT_TRUE(loop.run_pass());
    // Index 2 is the second failing pass. The row for t1 is still the one from the first pass, so
    // the replacement survives repeated failures and is not used up by the first of them.
    EXPECT_EQ(names(site.passes[2]), (std::vector<std::string>{"t1:hi", "g1:ok"}));
    EXPECT_EQ(site.passes[2][1].eval.gases.at(0).a, 0);  // g1's new reading was judged
    // Two failing passes have run by now, yet there is one line.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "alerts: std::runtime_error broken entry (sensor t1)");

    // Recovered, then failing again: logged again.
    fail = false;
    // One good pass for t1 ends the failure, so the next exception counts as a new one and is
    // logged at once, with no ten-minute wait.
    ASSERT_TRUE(loop.run_pass());
    fail = true;
    ASSERT_TRUE(loop.run_pass());
    EXPECT_EQ(log.lines.size(), 2u);
}

// A sensor that fails from its very first pass has no row to stand in: it is left out (and
// named, so the check keeps its alerts) while the others are checked; its line comes again at
// most every ten minutes while it lasts.
TEST(AlertLoop, SensorFailingFromItsFirstPassIsLeftOutAndTheOthersChecked) {
    Captured log;
    Site site;
    auto deps = site.deps();
    deps.row = [&](const reg::SensorEntry& s, double now) -> StatsRow {
        if (s.name == "t1") throw std::logic_error("no row for " + s.name);
        return tollamere::alarms::stats(s, now, site.ctx);
    };
    AlertLoop loop(deps);
    const std::string line =
        "alerts: std::logic_error no row for t1 (sensor t1); left out of the alert check";
    // The clock advances before each pass, so the passes fall at 0, 15, 599, 600, 615 and 1215
    // seconds. The line comes at 0, is held back at 599, returns at 600, and then at 1215, which
    // is 615 seconds after the second one. The interval runs from the last logged line, not from
    // each failure.
    struct Step {
        double advance_s;
        size_t lines;
    } steps[] = {{0, 1}, {15, 1}, {584, 1}, {1, 2}, {15, 2}, {600, 3}};
    for (const auto& st : steps) {
        site.clock.advance(st.advance_s);
        ASSERT_TRUE(loop.run_pass());
        EXPECT_EQ(names(site.passes.back()), (std::vector<std::string>{"g1:hi"}));
        // The name is handed over on every pass, including those where the log line is held back.
        EXPECT_EQ(site.skipped.back(), (std::vector<std::string>{"t1"}));
        // This lock ends with the loop body. Held any longer, it would block the sink when the
        // next pass logs its line.
        std::lock_guard lk(log.mu);
        EXPECT_EQ(log.lines, std::vector<std::string>(st.lines, line)) << st.advance_s;
    }
}

TEST(AlertLoop, CheckFailureIsLoggedAndTheNextPassRuns) {
    Captured log;
    Site site;
    auto deps = site.deps();
    int calls = 0;
    deps.check = [&](const auto&, const auto&, const auto&, const auto&, const auto&) {
        // Only the first call throws, so the same loop object can show that it recovers.
        if (++calls == 1) throw std::runtime_error("engine down");
    };
    AlertLoop loop(deps);
    EXPECT_FALSE(loop.run_pass());
    // The line names no sensor, since the exception came from the check as a whole and not from a
    // row. The pass reports it by returning false and does not let it escape.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"alerts: std::runtime_error engine down"}));
    EXPECT_TRUE(loop.run_pass());
}

// The "alerts" thread passing over the live table while recorders add sensors and readings
// through the reading store (its lock, the rows, the exposure function that takes the lock
// again inside the check). Run under the thread sanitizer by ./test.sh.
TEST(AlertLoop, PassesBesideRecorders) {
    tollamere::core::AppContext app;
    app.data = tmtest::scratch_dir();
    app.settings.log_dir = "logs";
    tollamere::core::FakeClock clock{NOW};
    reg::ReadingStore store(
        app, [](const Json& f) { return tollamere::intake::normalize(f); }, clock);
    World w;
    const auto ctx = w.ctx();
    std::atomic<int> passes{0};
    std::atomic<bool> done{false};
    AlertLoop loop({store.table(),
                    ctx,
                    clock,
                    {},
                    {},
                    [&](const std::vector<StatsRow>& rows, const auto&, const ExposureFn& exposure,
                        const auto&, const auto&) {
                        // Asking for exposures here takes the table's lock again while the
                        // recorders compete for it, which is the interleaving this test is after.
                        for (const auto& r : rows)
                            if (r.k == K::gas) exposure(r.n);
                        ++passes;
                    },
                    // No waiting: passes follow each other until the recorders are done.
                    [&](std::stop_token st, double) { return !st.stop_requested() && !done; }});
    loop.start();
    std::vector<std::thread> recorders;
    // Each thread writes to 20 names of its own, 15 readings apiece, so 3 x 20 gives the 60
    // sensors expected at the end. Thread 0 records gas and the others temperature; the thread
    // number in the name keeps a sensor from changing kind.
    for (int t = 0; t < 3; ++t)
        recorders.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                const std::string name = "s" + std::to_string(t) + "-" + std::to_string(i % 20);
                const Json fields = t == 0 ? Json{{"kind", "gas"}, {"h2s", i % 30}}
                                           : Json{{"kind", "temp"}, {"temp_c", 20 + i % 10}};
                // The times run from NOW - 300 to NOW - 1, so no reading lies ahead of the fake
                // clock, which stands still.
                store.record(name, fields, reg::Value::integer(-90), reg::Value::real(5.5), i,
                             NOW - 300 + i, false);
            }
        });
    for (auto& r : recorders)
        r.join();
    // Makes the injected wait return false, which ends the thread's loop; stop() then sets the
    // stop token as well.
    done = true;
    loop.stop();
    EXPECT_GT(passes.load(), 0);
    // The table's size is read under its lock, as with any other access to the live table.
    std::lock_guard lk(store.table().lock);
    EXPECT_EQ(store.table().size(), 60u);
}

TEST(AlertLoop, ThreadWaitsTwentySecondsThenFifteenAfterEachPass) {
    Site site;
    auto deps = site.deps();
    std::mutex mu;
    std::condition_variable_any cv;
    std::vector<double> waits;
    // Stands in for sleeping: it notes the requested seconds and wakes the test. Returning true
    // lets the loop go on, false ends it.
    deps.wait = [&](std::stop_token st, double s) {
        std::unique_lock lk(mu);
        waits.push_back(s);
        cv.notify_all();
        if (waits.size() <= 3) return true;  // three waits end at once; then wait for stop
        // The predicate is never true, so only the stop request ends this wait. That parks the
        // thread after exactly three passes.
        cv.wait(lk, st, [] { return false; });
        return false;
    };
    AlertLoop loop(deps);
    loop.start();
    {
        std::unique_lock lk(mu);
        // Stopping before the fourth wait would make the number of passes depend on timing.
        cv.wait(lk, [&] { return waits.size() == 4; });
    }
    loop.stop();
    // The first wait comes before the first pass, so four waits enclose three passes: 20 s, pass,
    // 15 s, pass, 15 s, pass, 15 s.
    EXPECT_EQ(waits, (std::vector<double>{20, 15, 15, 15}));
    EXPECT_EQ(site.passes.size(), 3u);
}

}  // namespace
