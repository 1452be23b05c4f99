// The check cycle as a table of cycles over recorded hooks (raise, delay, escalation, clear,
// offline, reminders, failing log writes), and the engine over a real history database: reload of
// open alerts, acknowledgement, a bad row among good ones, the periodic save.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "alerts/alerts.h"
#include "alerts/check.h"
#include "core/clock.h"
#include "core/log.h"
#include "registry/present.h"
#include "test_util.h"

namespace {

using namespace tollamere;
using alerts::ActiveAlert;
using alerts::AlertCondition;
using alerts::Conditions;
using alerts::CycleState;

const double T0 = 1'700'000'000;  // remainder 200 of 600: no periodic save

// ---- the cycle over recorded hooks ---------------------------------------------------------

struct Recorder {
    std::vector<std::string> events;  // "raise cid sev", "clear cid", "repeat cid", "new cid", ...
    std::vector<std::string> lines;
    std::int64_t next_id = 1;
    bool db_fails = false;
    bool commit_fails = false;
    std::vector<std::optional<std::int64_t>> notified_ids;
    std::map<std::int64_t, double> ended;
    alerts::CycleHooks hooks() {
        alerts::CycleHooks h;
        h.db_new = [this](const std::string& cid, const AlertCondition&, double since, double) {
            if (db_fails) throw std::runtime_error("database is locked");
            events.push_back("new " + cid + " " + std::to_string(static_cast<long>(since - T0)));
            return next_id++;
        };
        h.db_end = [this](std::int64_t id, double now) {
            if (db_fails) throw std::runtime_error("database is locked");
            ended[id] = now;
            events.push_back("end " + std::to_string(id));
        };
        h.notify = [this](const std::string& what, const ActiveAlert& s, const std::string& cid) {
            events.push_back(what + " " + cid + " " + s.sev);
            notified_ids.push_back(s.id);
        };
        h.note = [this](const std::string& line) { lines.push_back(line); };
        return h;
    }
    std::vector<std::string> take() { return std::exchange(events, {}); }
};

AlertCondition cond(const std::string& sensor, const std::string& sev, const std::string& title,
                    double delay = 0) {
    return {sensor, sev, title, "detail", 1.5, delay};
}

Conditions conds(std::vector<std::pair<std::string, AlertCondition>> list,
                 std::vector<std::string> offline = {}) {
    Conditions c;
    for (auto& [cid, x] : list)
        c.map.add(cid, x);
    for (auto& n : offline)
        c.offline.insert(n);
    return c;
}

using Events = std::vector<std::string>;

TEST(Cycle, DelayRaiseAndRestartOfTheCount) {
    Recorder rec;
    CycleState st;
    auto h = rec.hooks();
    alerts::CycleSettings set;
    auto c = conds({{"A|temp_f|hi", cond("A", "alarm", "A hot", 5)}});
    // Present at T0, T0+150, missing at T0+300, back at T0+315 ... raised 300 s after that.
    alerts::run_cycle(st, c, T0, set, h);
    alerts::run_cycle(st, c, T0 + 150, set, h);
    EXPECT_EQ(rec.take(), Events{});
    alerts::run_cycle(st, conds({}), T0 + 300, set, h);
    alerts::run_cycle(st, c, T0 + 315, set, h);
    alerts::run_cycle(st, c, T0 + 614, set, h);
    EXPECT_EQ(rec.take(), Events{});
    alerts::run_cycle(st, c, T0 + 615, set, h);
    EXPECT_EQ(rec.take(), (Events{"new A|temp_f|hi 315", "raise A|temp_f|hi alarm"}));
    const ActiveAlert* a = st.state.find("A|temp_f|hi");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->since, T0 + 315);
    EXPECT_EQ(a->sent_t, T0 + 615);
    EXPECT_EQ(a->id, 1);

    // Delay 0: raised in the first cycle, since = that cycle.
    alerts::run_cycle(st, conds({{"B|offline", cond("B", "alarm", "B lost")}}), T0 + 700, set, h);
    EXPECT_EQ(st.state.find("B|offline")->since, T0 + 700);
}

TEST(Cycle, EscalationOnlyWithANewTitle) {
    struct Step {
        const char* sev;
        const char* title;
        Events events;
        const char* sev_after;
        const char* title_after;
    } steps[] = {
        {"warning", "w1", {"new A|x 0", "raise A|x warning"}, "warning", "w1"},
        {"alarm", "w1", {}, "warning", "w1"},                 // same title: nothing
        {"info", "i1", {}, "warning", "i1"},                  // lower: texts only
        {"alarm", "a1", {"raise A|x alarm"}, "alarm", "a1"},  // escalation
        {"warning", "w2", {}, "alarm", "w2"},
    };
    Recorder rec;
    CycleState st;
    auto h = rec.hooks();
    double t = T0;
    for (const auto& s : steps) {
        if (ActiveAlert* a = st.state.find("A|x")) a->ack = t;  // acknowledged before each step
        alerts::run_cycle(st, conds({{"A|x", cond("A", s.sev, s.title)}}), t, {}, h);
        EXPECT_EQ(rec.take(), s.events) << s.title;
        const ActiveAlert* a = st.state.find("A|x");
        EXPECT_EQ(a->sev, s.sev_after);
        EXPECT_EQ(a->title, s.title_after);
        if (std::string(s.title) == "a1") {
            EXPECT_FALSE(a->ack);  // escalation takes the acknowledgement away
            EXPECT_EQ(a->sent_t, t);
        }
        t += 15;
    }
}

TEST(Cycle, ClearOfflineAndOnClear) {
    Recorder rec;
    CycleState st;
    auto h = rec.hooks();
    alerts::run_cycle(st,
                      conds({{"A|temp_f|hi", cond("A", "alarm", "hot")},
                             {"A|cal", cond("A", "warning", "cal")},
                             {"B|battery", cond("B", "warning", "bat")},
                             {"C|hum|hi", cond("C", "alarm", "wet")}}),
                      T0, {}, h);
    rec.take();
    // A goes offline: its measurement alert stays, its calibration alert clears; B's row is
    // gone entirely; C clears without a notification when on_clear is off.
    alerts::run_cycle(st, conds({{"A|offline", cond("A", "alarm", "lost")}}, {"A"}), T0 + 15,
                      {false, 0}, h);
    EXPECT_EQ(rec.take(),
              (Events{"new A|offline 15", "end 2", "end 3", "end 4", "raise A|offline alarm"}));
    alerts::run_cycle(st, conds({}), T0 + 30, {true, 0}, h);
    EXPECT_EQ(rec.take(),
              (Events{"end 1", "end 5", "clear A|temp_f|hi alarm", "clear A|offline alarm"}));
    EXPECT_TRUE(st.state.empty());
    EXPECT_TRUE(st.seen.empty());
}

TEST(Cycle, Reminders) {
    Recorder rec;
    CycleState st;
    auto h = rec.hooks();
    auto c = conds({{"A|x", cond("A", "alarm", "x")},
                    {"A|cal", cond("A", "warning", "cal")},
                    {"B|y", cond("B", "alarm", "y")}});
    alerts::run_cycle(st, c, T0, {true, 30}, h);
    rec.take();
    st.state.find("B|y")->ack = T0 + 1;
    alerts::run_cycle(st, c, T0 + 1799, {true, 30}, h);
    EXPECT_EQ(rec.take(), Events{});
    alerts::run_cycle(st, c, T0 + 1800, {true, 30}, h);
    EXPECT_EQ(rec.take(), Events{"repeat A|x alarm"});
    // repeat_min 0: only calibration alerts, once a day after their raise.
    alerts::run_cycle(st, c, T0 + 86399, {true, 0}, h);
    EXPECT_EQ(rec.take(), Events{});
    alerts::run_cycle(st, c, T0 + 86400, {true, 0}, h);
    EXPECT_EQ(rec.take(), Events{"repeat A|cal warning"});
    EXPECT_EQ(st.state.find("A|cal")->sent_t, T0 + 86400);
}

// A log write that fails neither stops the cycle nor keeps the alert from being raised and
// notified; the row is written, with the times of the event, once the database takes it.
TEST(Cycle, FailingLogWritesWaitInTheBacklog) {
    Recorder rec;
    CycleState st;
    auto h = rec.hooks();
    rec.db_fails = true;
    alerts::run_cycle(
        st, conds({{"A|x", cond("A", "alarm", "x")}, {"B|y", cond("B", "alarm", "y")}}), T0, {}, h);
    EXPECT_EQ(rec.take(), (Events{"raise A|x alarm", "raise B|y alarm"}));
    EXPECT_EQ(st.backlog.size(), 2u);
    EXPECT_FALSE(st.state.find("A|x")->id);
    ASSERT_EQ(rec.lines.size(), 2u);  // A failed; B deferred without another busy wait
    EXPECT_NE(rec.lines[0].find("A|x"), std::string::npos);
    EXPECT_NE(rec.lines[1].find("B|y"), std::string::npos);

    // B clears while the log is still down: it leaves the state, its row will be written closed.
    alerts::run_cycle(st, conds({{"A|x", cond("A", "alarm", "x")}}), T0 + 15, {}, h);
    EXPECT_EQ(rec.take(), Events{"clear B|y alarm"});
    rec.db_fails = false;
    alerts::run_cycle(st, conds({{"A|x", cond("A", "alarm", "x")}}), T0 + 30, {}, h);
    EXPECT_EQ(rec.take(), (Events{"new A|x 0", "new B|y 0", "end 2"}));
    EXPECT_EQ(rec.ended[2], T0 + 15);
    EXPECT_EQ(st.state.find("A|x")->id, 1);
    EXPECT_TRUE(st.backlog.empty());

    // An end that fails: cleared in memory and notified now, written later with its own time.
    rec.db_fails = true;
    alerts::run_cycle(st, conds({}), T0 + 45, {}, h);
    EXPECT_EQ(rec.take(), Events{"clear A|x alarm"});
    rec.db_fails = false;
    alerts::run_cycle(st, conds({}), T0 + 60, {}, h);
    EXPECT_EQ(rec.take(), Events{"end 1"});
    EXPECT_EQ(rec.ended[1], T0 + 45);
}

// The cycle's writes share one transaction; when its commit fails they are all redone later, and
// the ids of the rolled-back rows are not handed to the notifications.
TEST(Cycle, FailedCommitPutsTheCycleWritesBack) {
    Recorder rec;
    CycleState st;
    auto h = rec.hooks();
    int begins = 0;
    h.begin = [&] { ++begins; };
    h.commit = [&] {
        if (rec.commit_fails) throw std::runtime_error("disk I/O error");
    };
    h.rollback = [&] { rec.events.push_back("rollback"); };
    alerts::run_cycle(st, conds({{"A|x", cond("A", "alarm", "x")}}), T0, {}, h);
    rec.take();
    rec.commit_fails = true;
    rec.notified_ids.clear();
    alerts::run_cycle(st, conds({{"B|y", cond("B", "alarm", "y")}}), T0 + 15, {}, h);
    EXPECT_EQ(rec.take(),
              (Events{"new B|y 15", "end 1", "rollback", "raise B|y alarm", "clear A|x alarm"}));
    EXPECT_EQ(rec.notified_ids, (std::vector<std::optional<std::int64_t>>{std::nullopt, 1}));
    EXPECT_FALSE(st.state.find("B|y")->id);
    ASSERT_EQ(st.backlog.size(), 2u);
    rec.commit_fails = false;
    alerts::run_cycle(st, conds({{"B|y", cond("B", "alarm", "y")}}), T0 + 30, {}, h);
    EXPECT_EQ(rec.take(), (Events{"new B|y 15", "end 1"}));
    EXPECT_EQ(st.state.find("B|y")->id, 3);
    EXPECT_EQ(rec.ended[1], T0 + 15);
    EXPECT_TRUE(st.backlog.empty());
    EXPECT_EQ(begins, 3);
}

TEST(Cycle, AlertsOfAFailedRuleStayAsTheyAre) {
    Recorder rec;
    CycleState st;
    auto h = rec.hooks();
    alerts::run_cycle(st,
                      conds({{"A|twa|co", cond("A", "alarm", "twa")},
                             {"A|battery", cond("A", "warning", "bat")},
                             {"B|twa|co", cond("B", "alarm", "twa", 10)}}),
                      T0, {}, h);
    rec.take();
    Conditions c;
    c.keep("A", {"twa|", "stel|"});
    c.keep("B", {"twa|", "stel|"});
    alerts::run_cycle(st, c, T0 + 15, {}, h);
    EXPECT_EQ(rec.take(), (Events{"end 2", "clear A|battery warning"}));
    EXPECT_TRUE(st.state.contains("A|twa|co"));
    ASSERT_TRUE(st.seen.count("B|twa|co"));  // its delay goes on counting
    EXPECT_EQ(st.seen["B|twa|co"].first, T0);
}

// ---- the engine over a history database -----------------------------------------------------

std::vector<std::string> g_log;
std::mutex g_log_mu;
void capture(std::string_view line, void*) {
    std::lock_guard g(g_log_mu);
    g_log.emplace_back(line);
}

struct Notes {
    std::mutex mu;
    std::vector<std::string> titles;
    alerts::DesktopNote fn() {
        return [this](const std::string& title, const std::string& text, bool) {
            std::lock_guard g(mu);
            titles.push_back(title + "|" + text.substr(0, text.find('\n')));
            return true;
        };
    }
    std::vector<std::string> take() {
        std::lock_guard g(mu);
        return std::exchange(titles, {});
    }
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = tmtest::scratch_dir();
        clock.set(T0);
        // A short busy wait: the cases that hold the write lock from another connection fail fast.
        open_history(200);
        core::set_log_sink(capture, nullptr);
        std::lock_guard g(g_log_mu);
        g_log.clear();
    }
    void TearDown() override {
        engine.reset();
        core::set_log_sink(nullptr, nullptr);
    }
    void open_history(int busy_timeout_ms) {
        hist.reset();
        hist = std::make_unique<history::History>(dir / "history.db", [&] {
            history::HistoryOptions o;
            o.busy_timeout_ms = busy_timeout_ms;
            o.clock = &clock;
            return o;
        }());
    }
    void start() {
        alerts::AlertsOptions opt;
        opt.clock = &clock;
        opt.secret_key_file = dir / "user" / "alerts_secret.key";
        opt.sender_wait = [](double) { return true; };
        engine = std::make_unique<alerts::Alerts>(
            dir / "alerts.json", *hist,
            [](std::string_view k, std::optional<double> v) { return registry::fmt(k, v, true); },
            notes.fn(), "http://pc:8080", opt);
    }
    void check(const std::vector<alarms::StatsRow>& rows, alarms::ExposureFn exposure = {}) {
        engine->check(rows, std::nullopt, exposure, {});
        engine->wait_idle();
    }
    // A log row as a raise writes it; its title is the one the limit rule gives at 45 F.
    std::int64_t insert(const std::string& cid, const std::string& sensor, const std::string& sev,
                        double start, std::optional<double> active) {
        alerts::AlertLog log(*hist);
        std::int64_t id =
            log.insert(cid, {sensor, sev, sensor + ": Temperature HIGH 45.0 \u00B0F", "d", 1.0, 0},
                       start, active.value_or(0));
        if (!active) {
            auto& db = hist->db();
            history::Stmt s(db, "UPDATE alerts SET active=NULL WHERE id=?");
            s.bind(1, id);
            s.step();
        }
        return id;
    }

    static alarms::StatsRow hot(const std::string& name, double temp) {
        alarms::StatsRow r;
        r.n = name;
        r.meta.lb = name;
        r.ls = T0;
        registry::ReadingValues::Builder b;
        b.set_real("temp_f", temp);
        r.v = b.build();
        r.eval.plim = {{32.0, 40.0}};
        return r;
    }

    std::filesystem::path dir;
    core::FakeClock clock;
    std::unique_ptr<history::History> hist;
    Notes notes;
    std::unique_ptr<alerts::Alerts> engine;
};

TEST_F(EngineTest, RestoreFromOpenRows) {
    std::int64_t old_a = insert("A|temp_f|hi", "A", "alarm", T0 - 4 * 3600, T0 - 4 * 3600);
    std::int64_t new_a = insert("A|temp_f|hi", "A", "alarm", T0 - 3 * 3600 + 60, T0 - 3 * 3600);
    std::int64_t no_active = insert("B|temp_f|hi", "B", "alarm", T0 - 3 * 3600, std::nullopt);
    std::int64_t acked = insert("C|temp_f|hi", "C", "alarm", T0 - 3 * 3600, T0 - 3 * 3600);
    std::int64_t closed = insert("D|temp_f|hi", "D", "alarm", T0 - 100, T0 - 100);
    alerts::AlertLog(*hist).end(closed, T0 - 50);
    alerts::AlertLog(*hist).ack(alerts::AckIds::of({acked}), T0 - 60, "me", "");

    start();
    auto active = engine->active();
    ASSERT_EQ(active.size(), 3u);  // A (the later row), B, C; D was closed
    EXPECT_EQ(active[0].cond, "A|temp_f|hi");
    EXPECT_EQ(active[0].id, new_a);
    EXPECT_EQ(active[1].id, no_active);
    EXPECT_EQ(active[2].id, acked);
    EXPECT_TRUE(active[2].ack);
    // The superseded row is closed where the later one starts.
    auto rows = engine->log(0, T0 + 1);
    for (const auto& r : rows)
        if (r.id == old_a) {
            EXPECT_EQ(r.end, T0 - 3 * 3600 + 60);
        }

    // With reminders every hour, the unacknowledged ones are reminded in the first cycle
    // (counted from the row's active time, or its start when it has none); the acknowledged
    // one is not.
    core::Json body = {{"notify", {{"repeat_min", 60}}}};
    engine->update_cfg(body);
    check({hot("A", 45), hot("B", 45), hot("C", 45)});
    auto titles = notes.take();
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles,
              (std::vector<std::string>{"ALARM (still active)|A: Temperature HIGH 45.0 \u00B0F",
                                        "ALARM (still active)|B: Temperature HIGH 45.0 \u00B0F"}));
    // Their deliveries are recorded in the rows.
    for (const auto& r : engine->log(0, T0 + 1, "A"))
        if (r.id == new_a) {
            ASSERT_EQ(r.sent.size(), 1u);
            EXPECT_EQ(r.sent[0]["ch"], "windows");
            EXPECT_EQ(r.sent[0]["what"], "repeat");
        }
}

TEST_F(EngineTest, AckWritesFirstAndMarksAfterTheCommit) {
    start();
    check({hot("A", 45), hot("B", 20)});
    ASSERT_EQ(engine->active().size(), 2u);
    std::int64_t a_id = *engine->active()[0].id;

    // Hold the write lock from another connection: the acknowledgement fails and marks nothing.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "history.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_THROW(engine->ack(alerts::AckIds::every(), "this PC"), history::DbError);
    for (const auto& v : engine->active())
        EXPECT_FALSE(v.ack);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    clock.advance(5);
    EXPECT_EQ(engine->ack(alerts::AckIds::of({}), "this PC"), 0);
    EXPECT_EQ(engine->ack(alerts::AckIds::of({a_id}), "this PC", std::string(250, 'n')), 1);
    EXPECT_EQ(engine->ack(alerts::AckIds::of({a_id}), "someone else", "x"), 0);
    EXPECT_EQ(engine->ack(alerts::AckIds::every(), "op"), 1);
    EXPECT_EQ(engine->ack(alerts::AckIds::every(), "op"), 0);
    auto rows = engine->log(0, T0 + 10);
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) {
        EXPECT_EQ(r.ack, T0 + 5);
        if (r.id == a_id) {
            EXPECT_EQ(r.ack_by, "this PC");
            EXPECT_EQ(r.ack_note, std::string(200, 'n'));
        } else {
            EXPECT_EQ(r.ack_by, "op");
            EXPECT_EQ(r.ack_note, "");
        }
    }
}

TEST_F(EngineTest, ActiveOrder) {
    insert("A|x", "A", "alarm", T0 - 300, T0 - 300);    // acknowledged alarm
    insert("B|x", "B", "warning", T0 - 200, T0 - 200);  // warning
    insert("C|x", "C", "alarm", T0 - 100, T0 - 100);    // newer alarm
    insert("D|x", "D", "alarm", T0 - 400, T0 - 400);    // older alarm
    alerts::AlertLog(*hist).ack(alerts::AckIds::of({1}), T0, "me", "");
    start();
    std::vector<std::string> order;
    for (const auto& v : engine->active())
        order.push_back(v.cond);
    EXPECT_EQ(order, (std::vector<std::string>{"C|x", "D|x", "B|x", "A|x"}));
}

// One sensor whose exposure cannot be read keeps its alerts (no "BACK TO NORMAL") and says so
// once; the other sensors' alerts are raised and cleared as usual.
TEST_F(EngineTest, BadRowLeavesTheOthersWorking) {
    start();
    auto gas = [](const std::string& n) {
        alarms::StatsRow r;
        r.n = n;
        r.k = registry::SensorKind::gas;
        r.meta.lb = n;
        r.ls = T0;
        return r;
    };
    bool broken = false;
    alarms::ExposureFn exposure = [&](std::string_view name) {
        if (broken && name == "G1") throw std::runtime_error("table busy");
        alarms::ExposureMap m;
        m.entries.push_back({"co", {40.0, 1.0, alarms::LimitPair{35.0, 200.0}}});
        return m;
    };
    check({gas("G1"), gas("G2"), hot("T1", 45)}, exposure);
    EXPECT_EQ(notes.take().size(), 3u);

    broken = true;
    for (int i = 0; i < 3; ++i) {
        clock.advance(15);
        check({gas("G1"), gas("G2"), hot("T1", i == 2 ? 35 : 45)}, exposure);
    }
    EXPECT_EQ(notes.take(),
              std::vector<std::string>{"BACK TO NORMAL|T1: Temperature HIGH 45.0 \u00B0F"});
    std::vector<std::string> conds;
    for (const auto& v : engine->active())
        conds.push_back(v.cond);
    std::sort(conds.begin(), conds.end());
    EXPECT_EQ(conds, (std::vector<std::string>{"G1|twa|co", "G2|twa|co"}));
    std::lock_guard g(g_log_mu);
    EXPECT_EQ(
        std::count(g_log.begin(), g_log.end(), "alerts: rule exposure skipped for G1: table busy"),
        1);
}

// A sensor the alert loop had to leave out (no row at all) keeps its alerts, restored ones
// included: no "BACK TO NORMAL" for a sensor nobody could look at.
TEST_F(EngineTest, SkippedSensorKeepsItsAlerts) {
    insert("A|temp_f|hi", "A", "alarm", T0 - 600, T0 - 600);
    start();
    engine->check({hot("B", 45)}, std::nullopt, {}, {}, {"A"});
    engine->wait_idle();
    std::vector<std::string> conds;
    for (const auto& v : engine->active())
        conds.push_back(v.cond);
    std::sort(conds.begin(), conds.end());
    EXPECT_EQ(conds, (std::vector<std::string>{"A|temp_f|hi", "B|temp_f|hi"}));
    EXPECT_EQ(notes.take(), std::vector<std::string>{"ALARM|B: Temperature HIGH 45.0 \u00B0F"});

    clock.advance(15);
    check({hot("A", 35), hot("B", 45)});
    EXPECT_EQ(notes.take(),
              std::vector<std::string>{"BACK TO NORMAL|A: Temperature HIGH 45.0 \u00B0F"});
}

TEST_F(EngineTest, LockedLogStillRaisesAndWritesLater) {
    start();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "history.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    check({hot("A", 45), hot("B", 45)});
    EXPECT_EQ(notes.take().size(), 2u);
    EXPECT_EQ(engine->pending_log_writes(), 2u);
    EXPECT_FALSE(engine->active()[0].id);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    clock.advance(15);
    check({hot("A", 45), hot("B", 45)});
    EXPECT_EQ(engine->pending_log_writes(), 0u);
    auto rows = engine->log(0, T0 + 100);
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) {
        EXPECT_EQ(r.start, T0);
        EXPECT_EQ(r.active, T0);
    }
    for (const auto& v : engine->active())
        EXPECT_TRUE(v.id);
}

// "Acknowledge all" while the rows of two alerts still wait for the log: the rows go in later
// already acknowledged, so the alerts stay acknowledged after a restart.
TEST_F(EngineTest, AckAllCoversRowsStillInTheBacklog) {
    start();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "history.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    check({hot("A", 45), hot("B", 45)});
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    ASSERT_EQ(engine->pending_log_writes(), 2u);

    clock.advance(5);
    EXPECT_EQ(engine->ack(alerts::AckIds::every(), "op", "seen"), 2);
    clock.advance(10);
    check({hot("A", 45)});  // B cleared before its row was written
    EXPECT_EQ(engine->pending_log_writes(), 0u);
    auto rows = engine->log(0, T0 + 100);
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) {
        EXPECT_EQ(r.ack, T0 + 5) << *r.cond;
        EXPECT_EQ(r.ack_by, "op");
        EXPECT_EQ(r.ack_note, "seen");
    }

    engine.reset();
    start();
    auto active = engine->active();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].cond, "A|temp_f|hi");
    EXPECT_EQ(active[0].ack, T0 + 5);
}

// The "alerts" thread's cycles beside web requests that acknowledge, list, read the log and
// change the settings, and the sender thread delivering. Run under the thread sanitizer by
// ./test.sh; here it checks only that everything ends acknowledged and consistent.
TEST_F(EngineTest, CyclesBesideAcksAndSettingsUpdates) {
    // Two threads write here at once; on a slow machine one may wait longer than the short busy
    // wait of the other cases, which would fail an acknowledgement with "database is locked".
    open_history(30'000);
    start();
    std::atomic<bool> done{false};
    std::thread cycles([&] {
        for (int i = 0; i < 120; ++i) {
            clock.advance(15);
            std::vector<alarms::StatsRow> rows;
            for (int s = 0; s < 6; ++s)
                rows.push_back(hot("S" + std::to_string(s), (i / 4 + s) % 3 == 0 ? 35 : 45));
            engine->check(rows, std::nullopt, {}, {});
        }
        done = true;
    });
    std::thread web([&] {
        int n = 0;
        while (!done) {
            engine->ack(alerts::AckIds::every(), "op");
            for (const auto& v : engine->active())
                if (v.id && ++n % 3 == 0) engine->ack(alerts::AckIds::of({*v.id}), "pc");
            engine->log(0, clock.now());
            engine->public_cfg(false);
            engine->update_cfg({{"notify", {{"repeat_min", n % 2 ? 1 : 0}}}});
            engine->sendlog();
        }
    });
    cycles.join();
    web.join();
    engine->wait_idle();
    engine->ack(alerts::AckIds::every(), "op");
    for (const auto& v : engine->active())
        EXPECT_TRUE(v.ack) << v.cond;
    for (const auto& r : engine->log(0, clock.now()))
        EXPECT_TRUE(r.ack) << r.id;
}

TEST_F(EngineTest, PeriodicSaveInTheFirstTwentySeconds) {
    struct Case {
        double t;
        bool saved;
    } cases[] = {
        {1'700'000'400, true}, {1'700'000'419.9, true}, {1'700'000'420, false}, {T0, false}};
    for (const auto& c : cases) {
        std::filesystem::remove(dir / "alerts.json");
        engine.reset();
        clock.set(c.t);
        start();
        check({});
        EXPECT_EQ(std::filesystem::exists(dir / "alerts.json"), c.saved) << c.t;
    }
}

TEST_F(EngineTest, GwLastSurvivesARestart) {
    start();
    clock.advance(60);
    engine->check({}, intake::SourceHeard{T0 + 30, "gateway not responding"}, {}, {});
    EXPECT_EQ(engine->gw_last(), T0 + 30);
    engine->save();
    engine.reset();
    start();
    EXPECT_EQ(engine->gw_last(), T0 + 30);
}

}  // namespace
