// The intake road end to end over loopback UDP: a packet forwarder sends a PUSH_DATA with an ABP
// data frame to the real network server that the gateway service started; the reading reaches
// the store with its reception data, the status shows the gateway and "receiving", and a
// restart carries the server's state so the same frame again counts as a duplicate.
#include "loopback_forwarder.h"

namespace tmtest {
namespace {

// Polls `done` for tmtest::WAIT_LIMIT at most; whether it held.
template <typename F>
bool wait_until(F&& done) {
    const auto end = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST_F(GatewayFixture, UplinkOverLoopbackBecomesAReading) {
    std::shared_ptr<lw::NetServer> real;
    make(freezer_cfg(), real_ns(dir, &clock, real));
    g->start();
    ASSERT_TRUE(real);
    EXPECT_EQ(g->state().conn, "listening");

    const Bytes push = freezer_push(12, "0C E4 00 D5 00 00 01 FF 38 7F FF");
    send_udp(real->port(), push);
    ASSERT_EQ(wait_records(1), 1u);
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(records[0].name, "Freezer");
        EXPECT_EQ(records[0].fields["temp_c"], 21.3);
        EXPECT_EQ(records[0].rssi.number(), -80.0);
        EXPECT_EQ(records[0].snr.number(), 7.5);
        EXPECT_EQ(records[0].fcnt, 12);
        EXPECT_EQ(journal.back().rec["gw"], kGw);
        EXPECT_EQ(journal.back().rec["datr"], "SF10BW125");
    }
    const Json st = g->public_status();
    EXPECT_EQ(st["conn"], "receiving");
    EXPECT_EQ(st["ns"]["gateways"][0]["eui"], kGw);
    EXPECT_EQ(st["sensors"]["Freezer"]["uplinks"], 1);
    EXPECT_EQ(st["sensors"]["Freezer"]["meta"]["fcnt"], 12);

    // A restart by a saved configuration: the duplicate filter comes along, so the same frame
    // through the new server is not a second reading, while the next counter is.
    g->apply(g->config()->doc);
    ASSERT_TRUE(g->ns_running());
    send_udp(real->port(), push);
    send_udp(real->port(), freezer_push(13, "0C E4 00 D6 00 00 01 FF 38 7F FF"));
    ASSERT_EQ(wait_records(2), 2u);
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(records[1].fcnt, 13);
    }
    EXPECT_EQ(real->stats().uplinks, 2);  // carried counters: one before, one after
    g->stop();
}

// A sensor renamed in place while one of its accepted frames waits to be handed over: that
// frame's counter was taken, so it is journaled all the same (without a reading, under the
// device's DevAddr), never passed over as if recorded.
TEST_F(GatewayFixture, FrameOfASensorRenamedWhileItWaitedIsJournaled) {
    std::mutex hold_mu;
    std::condition_variable hold_cv;
    bool first = true, held = false, go = false;
    // The first journaled uplink waits until the test lets it go: the next one queues.
    journal_to = [&](const Json&, std::string_view, std::string_view, const Json&) {
        std::unique_lock lk(hold_mu);
        if (!std::exchange(first, false)) return;
        held = true;
        hold_cv.notify_all();
        hold_cv.wait_for(lk, WAIT_LIMIT, [&] { return go; });
    };
    std::shared_ptr<lw::NetServer> real;
    make(freezer_cfg(), real_ns(dir, &clock, real));
    g->start();
    ASSERT_TRUE(real);
    send_udp(real->port(), freezer_push(12, "0C E4 00 D5 00 00 01 FF 38 7F FF"));
    {
        std::unique_lock lk(hold_mu);
        ASSERT_TRUE(hold_cv.wait_for(lk, WAIT_LIMIT, [&] { return held; }));
    }
    send_udp(real->port(), freezer_push(13, "0C E4 00 D6 00 00 01 FF 38 7F FF"));
    const auto until = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (real->stats().uplinks < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    g->edit_config(
        [](const Json& cur) -> std::optional<Json> {
            Json next = cur;
            next["sensors"][0]["name"] = "Freezer 2";
            return next;
        },
        false);
    {
        std::lock_guard lk(hold_mu);
        go = true;
    }
    hold_cv.notify_all();
    EXPECT_TRUE(wait_until([&] { return real->handover_pending() == 0; }));
    g->stop();
    std::lock_guard lk(mu);
    ASSERT_EQ(journal.size(), 2u) << "the frame that waited was not journaled";
    EXPECT_EQ(journal[1].rec["fcnt"], 13);
    EXPECT_EQ(journal[1].rec["sensor"], "Freezer");
    EXPECT_EQ(journal[1].rec["dev_addr"], journal[0].rec["dev_addr"]);
    EXPECT_EQ(journal[1].status, "rejected");
}

}  // namespace
}  // namespace tmtest
