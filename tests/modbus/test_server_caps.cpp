// The Modbus TCP server under hostile peers on loopback: one address opening many connections,
// idle connections filling every slot, a peer trickling bytes that never make a request, and
// many addresses passing through the client list.
#include <deque>
#include <memory>
#include <string>

#include "modbus_fixture.h"
#include "raw_client.h"

namespace {

using tmtest::ModbusServer;
using tmtest::RawModbus;
using tmtest::read_pdu;
namespace mb = tollamere::modbus;

// True when the connection answers a read of one register.
bool answers(RawModbus& c, std::uint16_t tid) {
    c.send_frame(tid, 1, read_pdu(3, 0, 1));
    return c.reply().has_value();
}

TEST(ModbusServerCaps, OneAddressCannotLockOtherPlcsOut) {
    ModbusServer s;
    s.start();  // the program's caps: 64 in all, 16 per address
    // 64 idle connections from one host: it keeps its newest 16, the others are closed.
    std::deque<RawModbus> flood;
    for (int i = 0; i < 64; ++i) flood.emplace_back(s.port, "127.0.0.1");
    EXPECT_TRUE(tmtest::eventually([&] { return s.mb->connections() <= 16; }))
        << s.mb->connections();
    RawModbus plc(s.port, "127.0.0.2");
    ASSERT_TRUE(plc.connected());
    EXPECT_TRUE(answers(plc, 1));
    EXPECT_FALSE(flood.front().reply(200));
    EXPECT_TRUE(flood.front().closed());  // the oldest of the host's own went
    EXPECT_TRUE(answers(flood.back(), 2));  // the newest is served
}

TEST(ModbusServerCaps, WhenFullTheStalestConnectionMakesRoomAndPollingPlcsStay) {
    ModbusServer s;
    s.tune = [](mb::ModbusOptions& o) {
        o.max_connections = 4;
        o.max_per_address = 2;
    };
    s.start();
    RawModbus plc(s.port, "127.0.0.2");
    ASSERT_TRUE(answers(plc, 1));
    // Idle connections from two other hosts fill the server and go on arriving.
    std::deque<RawModbus> idle;
    for (const char* from : {"127.0.0.3", "127.0.0.3", "127.0.0.4", "127.0.0.4", "127.0.0.5"})
        idle.emplace_back(s.port, from);
    RawModbus late(s.port, "127.0.0.6");
    EXPECT_TRUE(answers(late, 2));  // admitted by closing a silent one
    EXPECT_TRUE(answers(plc, 3));   // the PLC that polls keeps its connection
    EXPECT_TRUE(tmtest::eventually([&] { return s.mb->connections() <= 4; }))
        << s.mb->connections();
    EXPECT_FALSE(idle.front().reply(200));
    EXPECT_TRUE(idle.front().closed());  // the oldest silent connection went first
}

TEST(ModbusServerCaps, IdleTimeCountsFromTheLastWholeRequest) {
    ModbusServer s;
    s.start(0.5);
    // A byte at a time that never makes a request: closed once the idle time has passed since
    // the connection opened, however often bytes come.
    RawModbus trickle(s.port, "127.0.0.1");
    trickle.send_bytes(std::string("\x00\x01\x00\x00\xff\xff\x01", 7));  // 65534 PDU bytes to come
    bool closed = false;
    for (int i = 0; i < tmtest::WAIT_LIMIT_S * 10 && !closed; ++i) {
        trickle.send_bytes("x");
        closed = trickle.wait_closed(100);
    }
    EXPECT_TRUE(closed);
    // A PLC with whole requests more often than the idle time stays well past it.
    RawModbus plc(s.port, "127.0.0.2");
    for (std::uint16_t i = 0; i < 12; ++i) {
        ASSERT_TRUE(answers(plc, i)) << i;
        EXPECT_FALSE(plc.wait_closed(150)) << i;
    }
}

TEST(ModbusServerCaps, TheClientListForgetsOldPeers) {
    ModbusServer s;
    s.tune = [](mb::ModbusOptions& o) { o.max_clients = 8; };
    s.start();
    RawModbus keeps(s.port, "127.0.0.1");  // stays connected: never forgotten
    ASSERT_TRUE(answers(keeps, 1));
    for (int i = 10; i < 40; ++i) {
        const std::string from = "127.0.0." + std::to_string(i);
        {
            RawModbus c(s.port, from.c_str());
            ASSERT_TRUE(answers(c, 2)) << from;
        }
        ASSERT_TRUE(tmtest::eventually([&] { return s.mb->connections() == 1; }));
    }
    const auto clients = s.mb->public_json()["clients"];
    ASSERT_LE(clients.size(), 8u);
    bool has_open = false, has_newest = false;
    for (const auto& c : clients) {
        has_open = has_open || c["ip"] == "127.0.0.1";
        has_newest = has_newest || c["ip"] == "127.0.0.39";
    }
    EXPECT_TRUE(has_open);
    EXPECT_TRUE(has_newest);
}

}  // namespace
