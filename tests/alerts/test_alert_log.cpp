// The alert log over a real history database: window queries and filters, delivery records,
// acknowledgement of rows, time in alarm.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "alerts/alert_log.h"
#include "core/clock.h"
#include "test_util.h"

namespace {

using namespace tollamere;
using alerts::AckIds;
using alerts::AlertLog;

// Gives each test a log on top of a file database, with helpers that write rows through the log
// itself. The rows' times are small plain numbers passed in by the tests, so the expected windows
// can be checked by hand.
class AlertLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambda is called on the spot to fill in the options. They keep a pointer to the
        // fixture's clock, and the log is then built on this same history object.
        hist = std::make_unique<history::History>(tmtest::scratch_dir() / "history.db", [&] {
            history::HistoryOptions o;
            o.busy_timeout_ms = 1000;
            o.clock = &clock;
            return o;
        }());
        log = std::make_unique<AlertLog>(*hist);
    }
    // The condition key is the sensor name plus "|x", and start is passed for both time arguments,
    // which is why active equals start in these rows. Without an end the alert stays open.
    std::int64_t row(const std::string& sensor, const std::string& sev, double start,
                     std::optional<double> end, std::optional<double> val = std::nullopt) {
        std::int64_t id = log->insert(sensor + "|x", {sensor, sev, "t", "d", val, 0}, start, start);
        if (end) log->end(id, *end);
        return id;
    }
    std::vector<std::int64_t> ids(const std::vector<alerts::AlertLogRow>& rows) {
        std::vector<std::int64_t> out;
        for (const auto& r : rows)
            out.push_back(r.id);
        return out;
    }
    // Writes the column directly, past AlertLog, to plant text that the log would not store
    // itself. A null pointer becomes SQL NULL, which is different from an empty string.
    void set_sent(std::int64_t id, const char* text) {
        history::Stmt s(hist->db(), "UPDATE alerts SET sent=? WHERE id=?");
        if (text)
            s.bind(1, std::string_view(text));
        else
            s.bind_null(1);
        s.bind(2, id);
        s.step();
    }

    // The order of these members matters: they are destroyed in reverse, so the log goes before
    // the database it refers to, and the database before the clock it points to.
    core::FakeClock clock;
    std::unique_ptr<history::History> hist;
    std::unique_ptr<AlertLog> log;
};

// Both edges of the window count: an alert that ended exactly at 100 and one that starts exactly
// at 200 are found, while 99.9 and 200.1 fall outside.
TEST_F(AlertLogTest, WindowEdgesFiltersAndLimit) {
    std::int64_t open_before = row("A", "alarm", 50, std::nullopt);
    std::int64_t ended_at_t0 = row("A", "warning", 60, 100);
    std::int64_t starts_at_t1 = row("B", "alarm", 200, 300);
    row("B", "alarm", 10, 99.9);             // ended before t0
    row("A", "alarm", 200.1, std::nullopt);  // starts after t1
    // The newest start comes first: 200, 60, 50. An open alert belongs to the window however early
    // it began.
    EXPECT_EQ(ids(log->log(100, 200)),
              (std::vector<std::int64_t>{starts_at_t1, ended_at_t0, open_before}));
    EXPECT_EQ(ids(log->log(100, 200, "A")), (std::vector<std::int64_t>{ended_at_t0, open_before}));
    EXPECT_EQ(ids(log->log(100, 200, "A", "alarm")), std::vector<std::int64_t>{open_before});
    // An empty sensor name means no filter on the sensor.
    EXPECT_EQ(ids(log->log(100, 200, "", "alarm")),
              (std::vector<std::int64_t>{starts_at_t1, open_before}));
    // The limit applies after the sorting, so it drops the oldest match.
    EXPECT_EQ(ids(log->log(100, 200, {}, {}, 2)),
              (std::vector<std::int64_t>{starts_at_t1, ended_at_t0}));

    auto r = log->log(100, 200, "A", "alarm")[0];
    core::Json j = r.to_json();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "sensor", "cond", "sev", "title", "detail",
                                              "val", "start", "active", "end", "ack", "ack_by",
                                              "ack_note", "sent"}));
    EXPECT_TRUE(j["val"].is_null());
    EXPECT_TRUE(j["end"].is_null());
    // Without deliveries this is an empty list, while the missing value and end above are null.
    EXPECT_EQ(j["sent"], core::Json::array());
    EXPECT_EQ(j["cond"], "A|x");
}

TEST_F(AlertLogTest, DeliveriesKeepTheLastThirty) {
    std::int64_t id = row("A", "alarm", 100, 200);  // a closed row still takes its deliveries
    for (int i = 0; i < 31; ++i)
        log->add_delivery(
            id, {{"t", i}, {"ch", "email"}, {"what", "raise"}, {"ok", true}, {"err", nullptr}});
    auto sent = log->log(0, 1000)[0].sent;
    // Entries 0 to 30 were added; the oldest is dropped, so the list runs from 1 to 30.
    ASSERT_EQ(sent.size(), 30u);
    EXPECT_EQ(sent[0]["t"], 1);
    EXPECT_EQ(sent[29]["t"], 30);

    // Damaged, non-list, empty and NULL text must each read as no deliveries, and the next
    // delivery must start a fresh list. The cast gives the braced list a single element type.
    for (const char* bad : {"not json", "{\"a\": 1}", "", static_cast<const char*>(nullptr)}) {
        set_sent(id, bad);
        EXPECT_EQ(log->log(0, 1000)[0].sent, core::Json::array());
        log->add_delivery(id, {{"t", 99}});
        EXPECT_EQ(log->log(0, 1000)[0].sent, core::Json::parse(R"([{"t": 99}])"));
    }
    log->add_delivery(12345, {{"t", 1}});  // no such row: nothing happens
    EXPECT_EQ(log->log(0, 1000).size(), 1u);
}

TEST_F(AlertLogTest, AckRows) {
    std::int64_t a = row("A", "alarm", 100, std::nullopt);
    std::int64_t b = row("B", "alarm", 100, 150);  // ended alerts are acknowledged too
    std::int64_t c = row("C", "alarm", 100, std::nullopt);
    // The unknown id 999 must not stop row a from being acknowledged, and the 70-character name is
    // stored uncut.
    log->ack(AckIds::of({a, 999}), 200, std::string(70, 'w'), "");
    // The first acknowledgement wins: neither this call nor the one for every row may change what
    // row a holds.
    log->ack(AckIds::of({a}), 300, "late", "ignored");
    log->ack(AckIds::every(), 400, "all", "n\u00E9");
    for (const auto& r : log->log(0, 1000)) {
        if (r.id == a) {
            EXPECT_EQ(r.ack, 200);
            EXPECT_EQ(r.ack_by, std::string(70, 'w'));
            EXPECT_EQ(r.ack_note, "");
        } else {
            EXPECT_TRUE(r.id == b || r.id == c);
            EXPECT_EQ(r.ack, 400);
            EXPECT_EQ(r.ack_note, "n\u00E9");
        }
    }
}

TEST_F(AlertLogTest, TimeInAlarm) {
    row("A", "alarm", 0, 1000);            // across the whole window [100, 200]: 100
    row("A", "alarm", 150, std::nullopt);  // open, starts inside: 50
    row("A", "warning", 0, 1000);          // not an alarm
    row("B", "alarm", 0, 1000);            // other sensor
    // Each row is cut to the window and the pieces are added: 100 + 50 = 150. The open row counts
    // up to the end of the window, and the stretch from 150 to 200 that both rows cover counts
    // twice.
    EXPECT_DOUBLE_EQ(log->time_in_alarm("A", 100, 200), 150);
    EXPECT_DOUBLE_EQ(log->time_in_alarm("C", 100, 200), 0);
}

TEST_F(AlertLogTest, OpenRowsInIdOrder) {
    std::int64_t a = row("A", "alarm", 10, std::nullopt, 3.5);
    row("B", "alarm", 5, 20);
    std::int64_t c = row("C", "info", 1, std::nullopt);
    auto open = log->open_rows();
    // Row c started earlier, at 1 against 10, yet comes second, because the order is by id and not
    // by time.
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].id, a);
    EXPECT_EQ(open[0].val, 3.5);
    EXPECT_EQ(open[0].active, 10);
    EXPECT_EQ(open[1].id, c);
    EXPECT_FALSE(open[1].val);
}

}  // namespace
