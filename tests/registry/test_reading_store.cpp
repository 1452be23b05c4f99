// The reading store: capacity, duplicates of back-filled readings, placement, the battery rule,
// retention, the log and history hand-offs.
#include "registry/reading_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/settings.h"
#include "registry/csv_log.h"
#include "store_fixture.h"

using tmtest::Json;
using tmtest::StoreTest;
namespace reg = tollamere::registry;
using tollamere::core::DAY;

namespace {
constexpr double T0 = 1'700'000'000.0;
}

TEST_F(StoreTest, FieldsWithoutAReadingTouchNothing) {
    EXPECT_FALSE(rec("s1", Json{{"Hum_SHT", 40.0}}));
    EXPECT_FALSE(rec("s1", Json::object()));
    EXPECT_EQ(store->table().size(), 0u);
    EXPECT_EQ(ctx.status.rejected.load(), 0);
    EXPECT_TRUE(queued.empty());
    EXPECT_FALSE(std::filesystem::exists(ctx.log_folder()));
}

TEST_F(StoreTest, FullTableRefusesNewSensorsAndCountsEachReading) {
    ctx.settings.max_sensors = 2;
    EXPECT_EQ(store->effective_max(), 2);
    EXPECT_TRUE(rec("a", gas(0)));
    EXPECT_TRUE(rec("b", gas(0)));
    EXPECT_FALSE(rec("c", gas(0)));
    EXPECT_FALSE(rec("c", gas(1)));
    EXPECT_EQ(ctx.status.rejected.load(), 2);
    EXPECT_TRUE(rec("a", gas(2)));  // known sensors go on as usual
    EXPECT_EQ(store->table().size(), 2u);
    EXPECT_EQ(queued.size(), 3u);  // refused readings are neither logged nor queued
    auto rows = tmtest::read_file(reg::log_path(ctx, T0));
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 4);  // header + 3 rows
}

TEST_F(StoreTest, MissingOrZeroTimeMeansNow) {
    clock.set(T0 + 12.5);
    EXPECT_TRUE(rec("s", gas(0), std::nullopt));
    EXPECT_TRUE(rec("s", gas(0), 0.0));
    EXPECT_EQ(times("s"), (std::vector<double>{T0 + 12.5, T0 + 12.5}));
    EXPECT_EQ(queued.at(0).ts, T0 + 12.5);
}

TEST_F(StoreTest, BackfillDuplicatesWithinFiveSeconds) {
    struct Case {
        double offset;
        bool stored;
    };
    const Case cases[] = {{4.9, false}, {-4.9, false}, {0.0, false},
                          {5.0, true},  {-5.0, true},  {60.0, true}};
    for (const auto& c : cases) {
        make_store();
        ASSERT_TRUE(rec("s", gas(0), T0 - 3600));
        ASSERT_TRUE(rec("s", gas(0), T0 - 600));
        EXPECT_EQ(rec("s", gas(1), T0 - 3600 + c.offset, true, true), c.stored) << c.offset;
        EXPECT_EQ(times("s").size(), c.stored ? 3u : 2u) << c.offset;
    }
}

TEST_F(StoreTest, BackfillDuplicateCheckLooksAtTheNewest2000Only) {
    for (int i = 0; i < 2001; ++i)
        ASSERT_TRUE(rec("s", gas(0), T0 - 20000 + i * 6.0, false));
    // The oldest reading is outside the newest 2000: a copy of it is stored.
    EXPECT_TRUE(rec("s", gas(0), T0 - 20000, false, true));
    // The second oldest is inside.
    EXPECT_FALSE(rec("s", gas(0), T0 - 20000 + 6.0, false, true));
    // Live readings get no duplicate check at all.
    EXPECT_TRUE(rec("s", gas(0), T0 - 20000 + 6.0, false));
}

TEST_F(StoreTest, PlacementOfLateAndEqualReadings) {
    ASSERT_TRUE(rec("s", gas(1), T0 - 100));
    ASSERT_TRUE(rec("s", gas(2), T0 - 50));
    // A live reading from a skewed clock goes in time order and leaves the latest alone.
    ASSERT_TRUE(rec("s", temp_c(20), T0 - 75));
    // Equal times: after the ones held, in arrival order.
    ASSERT_TRUE(rec("s", gas(3), T0 - 100));
    ASSERT_TRUE(rec("s", gas(4), T0 - 50));
    // The same live reading twice is stored twice.
    ASSERT_TRUE(rec("s", gas(4), T0 - 50));

    std::lock_guard lk(store->table().lock);
    const auto* e = store->table().find("s");
    ASSERT_TRUE(e);
    std::vector<std::pair<double, std::optional<double>>> got;
    for (const auto& r : e->hist)
        got.emplace_back(r.ts(), r.values().number("h2s"));
    using P = std::pair<double, std::optional<double>>;
    EXPECT_EQ(got, (std::vector<P>{{T0 - 100, 1.0},
                                   {T0 - 100, 3.0},
                                   {T0 - 75, std::nullopt},
                                   {T0 - 50, 2.0},
                                   {T0 - 50, 4.0},
                                   {T0 - 50, 4.0}}));
    EXPECT_EQ(e->kind, reg::SensorKind::gas);
    EXPECT_EQ(e->v.number("h2s"), 4.0);  // equal time to the last: becomes the latest
    // Consecutive equal values share one block.
    EXPECT_TRUE(e->hist[4].values().same_block(e->hist[5].values()));
    EXPECT_TRUE(e->v.same_block(e->hist[5].values()));
}

TEST_F(StoreTest, BackfilledReadingWithoutBatteryKeepsTheLatestWithOne) {
    struct Case {
        std::optional<double> held_battery;
        std::optional<double> new_battery;
        bool backfill;
        bool becomes_latest;
    };
    const Case cases[] = {
        {3.6, std::nullopt, true, false},          // the rule: latest values stay
        {std::nullopt, std::nullopt, true, true},  // nothing to keep
        {3.6, 3.5, true, true},                    // the reading has a battery
        {3.6, std::nullopt, false, true},          // live readings always become latest
    };
    for (const auto& c : cases) {
        make_store();
        ASSERT_TRUE(rec("s", gas(1, c.held_battery), T0 - 100));
        ASSERT_TRUE(rec("s", gas(9, c.new_battery), T0 - 10, true, c.backfill));
        std::lock_guard lk(store->table().lock);
        const auto* e = store->table().find("s");
        EXPECT_EQ(e->v.number("h2s"), c.becomes_latest ? 9.0 : 1.0);
        EXPECT_EQ(e->hist.back().values().number("h2s"), 9.0);  // appended either way
    }
    // The first reading of a new sensor is always its latest, back-filled or not.
    make_store();
    ASSERT_TRUE(rec("n", gas(5, std::nullopt), T0 - 10, true, true));
    std::lock_guard lk(store->table().lock);
    EXPECT_EQ(store->table().find("n")->v.number("h2s"), 5.0);
}

TEST_F(StoreTest, ReadingOfAnotherKindChangesTheEntryAndItsSpan) {
    ASSERT_TRUE(rec("s", Json{{"kind", "corr_q"}, {"cu_A", 10}, {"temp_c", 20}}, T0 - 10 * DAY));
    ASSERT_TRUE(rec("s", Json{{"kind", "corr_q"}, {"cu_A", 11}, {"temp_c", 20}}, T0 - 5 * DAY));
    EXPECT_EQ(times("s").size(), 2u);
    // Now a temperature reading becomes the latest: the temperature span (2 days) applies.
    ASSERT_TRUE(rec("s", temp_c(21), T0));
    std::lock_guard lk(store->table().lock);
    const auto* e = store->table().find("s");
    EXPECT_EQ(e->kind, reg::SensorKind::temp);
    ASSERT_EQ(e->hist.size(), 1u);
    EXPECT_EQ(e->hist[0].ts(), T0);
}

TEST_F(StoreTest, RetentionFollowsTheClockAndKeepsTheNewest) {
    // A temperature reading three days old for a new sensor stays as its only reading.
    ASSERT_TRUE(rec("s", temp_c(20), T0 - 3 * DAY));
    EXPECT_EQ(times("s"), std::vector<double>{T0 - 3 * DAY});
    // A newer reading that is also out of span replaces it (the newest alone stays).
    ASSERT_TRUE(rec("s", temp_c(20), T0 - 2.5 * DAY));
    EXPECT_EQ(times("s"), std::vector<double>{T0 - 2.5 * DAY});
    // A reading exactly at the cut-off stays; one a fraction older goes.
    ASSERT_TRUE(rec("s", temp_c(20), T0 - 2 * DAY));
    ASSERT_TRUE(rec("s", temp_c(20), T0 - 60));
    EXPECT_EQ(times("s"), (std::vector<double>{T0 - 2 * DAY, T0 - 60}));
    clock.advance(0.5);
    ASSERT_TRUE(rec("s", temp_c(21), T0));
    EXPECT_EQ(times("s"), (std::vector<double>{T0 - 60, T0}));

    // A silent sensor keeps what it holds until it reports again.
    clock.advance(10 * DAY);
    EXPECT_EQ(times("s").size(), 2u);

    // A back-filled reading older than the span is dropped again by the same call, but still
    // logged, queued and reported as stored.
    const auto before = queued.size();
    EXPECT_TRUE(rec("s", temp_c(19), T0 - 1000, true, true));
    EXPECT_EQ(queued.size(), before + 1);
    EXPECT_EQ(times("s"), std::vector<double>{T0});  // nothing of it is within span any more
}

TEST_F(StoreTest, RetentionDropsFewOrManyExpiredReadings) {
    // `expired` readings fall out of span at the next call.
    for (int expired : {1, 2, 7, 8, 9, 15, 20}) {
        make_store();
        clock.set(T0);
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(rec("s", gas(i), T0 - 2 * DAY + i * 60));
        // Move the clock so that `expired` readings are older than the span, then record.
        clock.set(T0 + expired * 60 - 30);
        ASSERT_TRUE(rec("s", gas(99), clock.now()));
        const auto t = times("s");
        const std::size_t left = 20 - static_cast<std::size_t>(expired) + 1;
        ASSERT_EQ(t.size(), left) << expired;
        EXPECT_EQ(t.back(), clock.now());
        if (left > 1) {
            EXPECT_EQ(t.front(), T0 - 2 * DAY + expired * 60) << expired;
        }
    }
}

TEST_F(StoreTest, StoredFieldAddsTheStoredFlag) {
    Json f = gas(0);
    f["fault"] = true;
    f["stored"] = true;
    ASSERT_TRUE(rec("a", f));
    Json g = Json{{"TempC_SHT", 20.0}, {"stored", 1}};  // vendor form: values without flags
    ASSERT_TRUE(rec("b", g));
    Json h = gas(0);
    h["stored"] = 0;  // not true: no flag
    ASSERT_TRUE(rec("c", h));
    std::lock_guard lk(store->table().lock);
    EXPECT_EQ(store->table().find("a")->v.flag_list(),
              (std::vector<std::string>{"fault", "stored"}));
    EXPECT_EQ(store->table().find("b")->v.flag_list(), std::vector<std::string>{"stored"});
    EXPECT_EQ(store->table().find("c")->v.flag_list(), std::vector<std::string>{});
}

TEST_F(StoreTest, LogFalseSkipsTheLogAndQueuesOnlyInDemoMode) {
    ASSERT_TRUE(rec("s", gas(0), T0, false));
    EXPECT_TRUE(queued.empty());
    EXPECT_FALSE(std::filesystem::exists(reg::log_path(ctx, T0)));

    ctx.status.demo = true;
    ASSERT_TRUE(rec("s", gas(1), T0 + 1, false));
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].name, "s");
    EXPECT_EQ(queued[0].v.number("h2s"), 1.0);
    EXPECT_FALSE(std::filesystem::exists(reg::log_path(ctx, T0)));
}

TEST_F(StoreTest, LoggedReadingGoesToTheFileAndTheHistoryWithReception) {
    ASSERT_TRUE(
        store->record("s", gas(0.5), reg::Value::integer(-97), reg::Value::real(7.25), 42, T0));
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].rssi, -97.0);
    EXPECT_EQ(queued[0].snr, 7.25);
    auto text = tmtest::read_file(reg::log_path(ctx, T0));
    EXPECT_NE(text.find(",0.5,"), std::string::npos) << text;
    EXPECT_NE(text.find(",-97,7.25,42\r\n"), std::string::npos) << text;

    std::lock_guard lk(store->table().lock);
    const auto& r = store->table().find("s")->hist.back();
    EXPECT_EQ(r.rssi_value().type(), reg::ValueType::integer);
    EXPECT_EQ(r.fcnt(), 42);
}

TEST_F(StoreTest, FailedLogAppendIsPrintedAndTheReadingStillQueued) {
    // The logs folder cannot be made: a plain file stands in its place.
    tmtest::write_file(ctx.log_folder(), "not a folder");
    EXPECT_TRUE(rec("s", gas(0), T0));
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(times("s").size(), 1u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("csv log: ", 0), 0u) << lines[0];
}

TEST_F(StoreTest, NormalizerFailurePassesToTheCaller) {
    reg::ReadingStore s(
        ctx, [](const Json&) -> reg::Normalized { throw std::invalid_argument("bad gas"); }, clock);
    EXPECT_THROW(s.record("x", gas(0), {}, {}, {}), std::invalid_argument);
    EXPECT_EQ(s.table().size(), 0u);
}

TEST(Reading, ReceptionDataComesBackExactly) {
    using reg::Value;
    struct Case {
        Value rssi, snr;
        std::optional<std::int64_t> fcnt;
    };
    const Case cases[] = {
        {Value::integer(-120), Value::real(-7.5), 0},
        {Value::real(-97.0), Value::integer(9), 4294967295LL},
        {Value::null(), Value::null(), std::nullopt},
        {Value::real(-97.123456), Value::real(0.1), 1},        // not whole hundredths
        {Value::real(-0.0), Value::real(5.0), 3},              // -0.0 keeps its sign
        {Value::integer(-5), Value::real(1.5), 4294967296LL},  // counter past 32 bits
        {Value::integer(5'000'000'000LL), Value::null(), -1},  // integer past 32 bits
        {Value::real(1e300), Value::real(std::nan("")), 7},
    };
    for (const auto& c : cases) {
        reg::Reading r(1.0, {}, c.rssi, c.snr, c.fcnt);
        reg::Reading copy = r;
        reg::Reading moved = std::move(copy);
        for (const reg::Reading* x : {&r, &moved}) {
            EXPECT_EQ(x->rssi_value().type(), c.rssi.type());
            EXPECT_EQ(x->snr_value().type(), c.snr.type());
            if (c.rssi.type() == reg::ValueType::real) {
                EXPECT_EQ(std::signbit(x->rssi_value().as_real()), std::signbit(c.rssi.as_real()));
                EXPECT_EQ(x->rssi_value().as_real(), c.rssi.as_real());
            }
            if (c.rssi.type() == reg::ValueType::integer) {
                EXPECT_EQ(x->rssi_value().as_int(), c.rssi.as_int());
            }
            if (c.snr.type() == reg::ValueType::real && !std::isnan(c.snr.as_real())) {
                EXPECT_EQ(x->snr_value().as_real(), c.snr.as_real());
            }
            EXPECT_EQ(x->fcnt(), c.fcnt);
        }
    }
    EXPECT_LE(sizeof(reg::Reading), 32u);
}

// Names come from devices: control characters never reach the table, the log or the history,
// a name is capped at 128 characters, and each changed name is printed once.
TEST_F(StoreTest, NamesAreCleanedAtTheDoor) {
    const std::string long_name = std::string(130, 'x');
    const std::string accented = std::string(127, 'a') + "\xc3\xa9\xc3\xa9";  // 129 chars
    struct Case {
        std::string raw, kept;
    } cases[] = {
        {std::string("bad\0name", 8), "badname"},
        {"line\r\nbreak\ttab\x7f", "linebreaktab"},
        {"c1\xc2\x85here", "c1here"},
        {long_name, std::string(128, 'x')},
        {accented, std::string(127, 'a') + "\xc3\xa9"},
        {"plain name, with comma", "plain name, with comma"},
    };
    for (const auto& c : cases) {
        lines.clear();
        ASSERT_TRUE(rec(c.raw, gas(1))) << c.kept;
        ASSERT_TRUE(rec(c.raw, gas(2))) << c.kept;
        std::lock_guard lk(store->table().lock);
        ASSERT_NE(store->table().find(c.kept), nullptr) << c.kept;
        EXPECT_EQ(store->table().find(c.kept)->hist.size(), 2u);
        EXPECT_EQ(queued.back().name, c.kept);
        const auto printed = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("reading store: sensor name") != std::string::npos;
        });
        EXPECT_EQ(printed, c.raw == c.kept ? 0 : 1) << c.kept;
    }
    EXPECT_EQ(store->table().size(), std::size(cases));
    const auto text = tmtest::read_file(reg::log_path(ctx, T0));
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_EQ(text.find('\t'), std::string::npos);
    // 1 header and 12 rows: no name added a line break.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);
}

// A full table: one line per refused name per hour, and the refused names for the status.
TEST_F(StoreTest, RefusedNamesAreLoggedHourlyAndListed) {
    ctx.settings.max_sensors = 1;
    EXPECT_TRUE(rec("a", gas(0)));
    auto refusals = [&] {
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("refused: the live table is full") != std::string::npos;
        });
    };
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(rec("b", gas(i)));
        EXPECT_FALSE(rec("c", gas(i)));
    }
    EXPECT_EQ(refusals(), 2);
    EXPECT_EQ(store->refused_names(), (std::vector<std::string>{"c", "b"}));
    clock.set(clock.now() + 3599);
    EXPECT_FALSE(rec("b", gas(9)));
    EXPECT_EQ(refusals(), 2);
    clock.set(clock.now() + 1);
    EXPECT_FALSE(rec("b", gas(9)));
    EXPECT_EQ(refusals(), 3);
    EXPECT_EQ(store->refused_names(), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(ctx.status.rejected.load(), 12);
    for (int i = 0; i < 30; ++i)
        EXPECT_FALSE(rec("n" + std::to_string(i), gas(0)));
    EXPECT_EQ(store->refused_names().size(), reg::ReadingStore::REFUSED_SHOWN);
    EXPECT_EQ(store->refused_names().front(), "n29");
}

// This PC's clock ran two hours ahead and was put right (a wrong real-time clock, then the first
// time sync). The readings that arrive after the correction are the sensors' latest values and
// last-seen times; the ones stamped while the clock was ahead go back among the older readings
// in memory (a sensor that fell silent is no longer seen in the future), and reach the daily log
// and the history as stamped. A later step forward is only said.
TEST_F(StoreTest, ReadingsAfterThisClockIsSetBackTakeTheLiveValues) {
    tollamere::core::ClockStepWatch watch(clock);
    make_store(&watch);
    const double ahead = clock.now();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(rec("s", temp_c(30)));
        clock.advance(600);
    }
    ASSERT_TRUE(rec("quiet", temp_c(31)));
    const double last_ahead = clock.now();
    clock.step(-7200);
    clock.advance(600);
    ASSERT_TRUE(rec("s", temp_c(10)));
    const double after = clock.now();
    auto latest = [&](const std::string& name) {
        std::lock_guard lk(store->table().lock);
        const auto* e = store->table().find(name);
        return std::pair{e->v.number("temp_f"), e->hist.back().ts()};
    };
    EXPECT_EQ(latest("s"), (std::pair{std::optional(50.0), after}));
    EXPECT_EQ(times("s"),
              (std::vector<double>{ahead - 7200, ahead - 6600, ahead - 6000, after}));
    EXPECT_EQ(times("quiet"), std::vector<double>{last_ahead - 7200});
    ASSERT_TRUE(rec("s", temp_c(5)));
    EXPECT_EQ(latest("s").first, 41.0);
    {
        std::lock_guard lk(mu);
        std::vector<double> stamped;
        for (const auto& q : queued) stamped.push_back(q.ts);
        EXPECT_EQ(stamped, (std::vector<double>{ahead, ahead + 600, ahead + 1200, last_ahead,
                                                after, after}));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("clock: this PC's clock was set back by 2 h 0 min"))
            << lines[0];
        EXPECT_NE(lines[0].find("4 readings of 2 sensors"), std::string::npos) << lines[0];
    }
    clock.step(86400);
    ASSERT_TRUE(rec("s", temp_c(6)));
    EXPECT_EQ(times("s").size(), 6u);
    std::lock_guard lk(mu);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].starts_with("clock: this PC's clock was set forward by 1 day 0 h"))
        << lines[1];
}

// The readings of one spell of the clock move together, by how far it ran ahead of the clock as
// it is set now: a right clock set back moves everything recorded since the start alike, and a
// correction that goes further back than the step forward before it moves that spell by the
// whole step and the one before it by the rest. Order and spacing stay as they arrived.
TEST_F(StoreTest, EachSpellOfTheClockMovesWhole) {
    struct Case {
        const char* what;
        std::vector<double> steps;     // before each of three readings 600 s apart, then a last
        std::vector<double> moved_by;  // how far each of the four ends up from its stamp
    };
    const Case cases[] = {
        {"set back with no step before", {0, 0, 0, -900}, {-900, -900, -900, 0}},
        {"ahead, then back past it", {0, 0, 600, -900}, {-300, -300, -900, 0}},
        {"ahead, then back by as much", {0, 600, 0, -600}, {0, -600, -600, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tollamere::core::ClockStepWatch watch(clock);
        make_store(&watch);
        std::vector<double> stamped;
        for (std::size_t i = 0; i < 4; ++i) {
            clock.advance(600);
            clock.step(c.steps[i]);
            stamped.push_back(clock.now());
            ASSERT_TRUE(rec("s", temp_c(static_cast<double>(i))));
        }
        std::vector<double> want;
        for (std::size_t i = 0; i < 4; ++i)
            want.push_back(stamped[i] + c.moved_by[i]);
        EXPECT_EQ(times("s"), want);
        std::lock_guard lk(store->table().lock);
        const auto& h = store->table().find("s")->hist;
        for (std::size_t i = 0; i < h.size(); ++i)
            EXPECT_NEAR(h[i].values().number("temp_f").value_or(0),
                        32 + 1.8 * static_cast<double>(i), 1e-9);
    }
}

// After this PC's clock was set back, every reading that arrives counts in the order of arrival,
// whether the store stamps it or its source brings the time it reached this PC (a network-server
// frame): on a second that a reading stamped ahead holds, it takes that second in the history. A
// reading the sensor kept by its own clock, and one that is not logged (the reload, which
// chooses from the log itself, and the demo), do not.
TEST_F(StoreTest, EveryRoadOfAnArrivingReadingTakesTheSecondAfterAStepBack) {
    struct Case {
        const char* road;
        std::optional<double> ago;  // the reading's own time, this long before the clock
        bool log, backfill, stored, takes;
    };
    const Case cases[] = {
        {"stamped by the store (MQTT, the gateway's polls)", std::nullopt, true, false, false,
         true},
        {"with the time its frame reached this PC", 0.3, true, false, false, true},
        {"kept by the sensor and sent later", 600, true, true, true, false},
        {"flagged stored by its source", std::nullopt, true, false, true, false},
        {"not logged (the reload, the demo)", 0.3, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.road);
        tollamere::core::ClockStepWatch watch(clock);
        make_store(&watch);
        std::vector<double> taking;
        store->set_history_taking([&](const std::string&, double ts, const reg::ReadingValues&,
                                      std::optional<double>,
                                      std::optional<double>) { taking.push_back(ts); });
        ASSERT_TRUE(rec("s", temp_c(30)));
        clock.advance(5);
        ASSERT_TRUE(rec("s", temp_c(31)));
        clock.advance(1);
        clock.step(-60);
        Json f = temp_c(10);
        if (c.stored) f["stored"] = true;
        const auto ts = c.ago ? std::optional(clock.now() - *c.ago) : std::nullopt;
        ASSERT_TRUE(rec("s", f, ts, c.log, c.backfill));
        EXPECT_EQ(taking.size(), c.takes ? 1u : 0u);
    }
}

// Without a step of this clock, a live reading stamped older than the latest (a source whose own
// clock is behind) still leaves the latest values alone, and small slewing is no step.
TEST_F(StoreTest, OlderReadingWithoutAStepLeavesTheLatestAlone) {
    tollamere::core::ClockStepWatch watch(clock);
    make_store(&watch);
    ASSERT_TRUE(rec("s", temp_c(30)));
    clock.step(-5);
    ASSERT_TRUE(rec("s", temp_c(10), clock.now() - 3600));
    std::lock_guard lk(store->table().lock);
    EXPECT_EQ(store->table().find("s")->v.number("temp_f"), 86.0);
    std::lock_guard lk2(mu);
    EXPECT_TRUE(lines.empty());
}
