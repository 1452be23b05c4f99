// The Modbus TCP server against libmodbus (the C library most PLC gateways and SCADA tools
// use) and against hand-made frames for what no library sends.
#include <modbus.h>  // libmodbus (its own folder is on the include path)

#include <cerrno>
#include <thread>
#include <vector>

#include "modbus_fixture.h"
#include "raw_client.h"

namespace {

using tmtest::image_value;
using tmtest::ModbusServer;
using tmtest::RawModbus;
using tmtest::read_pdu;
namespace mb = tollamere::modbus;

// A connected libmodbus client; null when it could not connect.
struct Lib {
    modbus_t* ctx;
    Lib(int port, int slave = 1, double timeout_s = tmtest::WAIT_LIMIT_S) {
        ctx = modbus_new_tcp("127.0.0.1", port);
        modbus_set_slave(ctx, slave);
        modbus_set_response_timeout(ctx, static_cast<uint32_t>(timeout_s),
                                    static_cast<uint32_t>((timeout_s - static_cast<int>(timeout_s)) * 1e6));
        if (modbus_connect(ctx) != 0) {
            modbus_free(ctx);
            ctx = nullptr;
        }
    }
    ~Lib() {
        if (ctx) {
            modbus_close(ctx);
            modbus_free(ctx);
        }
    }
};

TEST(ModbusServerLib, ReadsEveryBlockOfTheMapWithBothReadCodes) {
    ModbusServer s;
    s.start();
    Lib c(s.port);
    ASSERT_TRUE(c.ctx);
    for (int fc : {3, 4}) {
        for (int a = 0; a < mb::TOP; a += 125) {
            const int n = std::min(125, mb::TOP - a);
            uint16_t regs[125];
            const int got = fc == 3 ? modbus_read_registers(c.ctx, a, n, regs)
                                    : modbus_read_input_registers(c.ctx, a, n, regs);
            ASSERT_EQ(got, n) << "fc " << fc << " at " << a << ": " << modbus_strerror(errno);
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(static_cast<int16_t>(regs[i]), image_value(a + i)) << a + i;
        }
    }
    uint16_t two[2];
    ASSERT_EQ(modbus_read_registers(c.ctx, 20, 2, two), 2);
    EXPECT_EQ(two[0], 0x8000);  // NOVAL
    EXPECT_EQ(two[1], 0xFFFF);  // -1
    EXPECT_EQ(s.mb->errors(), 0);
    EXPECT_EQ(s.mb->requests(), 2 * 41 + 1);
}

TEST(ModbusServerLib, WritesAndRangesPastTheMapAreRefusedWithTheirExceptions) {
    ModbusServer s;
    s.start();
    Lib c(s.port);
    ASSERT_TRUE(c.ctx);
    EXPECT_EQ(modbus_write_register(c.ctx, 10, 1), -1);
    EXPECT_EQ(errno, EMBXILFUN);
    const uint16_t vals[2] = {1, 2};
    EXPECT_EQ(modbus_write_registers(c.ctx, 10, 2, vals), -1);
    EXPECT_EQ(errno, EMBXILFUN);
    uint16_t regs[125];
    EXPECT_EQ(modbus_read_registers(c.ctx, 4885, 125, regs), 125);  // ends at 5009
    EXPECT_EQ(modbus_read_registers(c.ctx, 4886, 125, regs), -1);
    EXPECT_EQ(errno, EMBXILADD);
    EXPECT_EQ(modbus_read_input_registers(c.ctx, 5009, 2, regs), -1);
    EXPECT_EQ(errno, EMBXILADD);
    // The connection survives every refusal.
    EXPECT_EQ(modbus_read_registers(c.ctx, 0, 1, regs), 1);
    EXPECT_EQ(s.mb->errors(), 4);
    EXPECT_EQ(s.mb->requests(), 6);
}

TEST(ModbusServerLib, AnotherUnitIdGetsNoAnswerAndTheConnectionStays) {
    ModbusServer s;
    s.start(120, 5);
    Lib c(s.port, 6, 0.3);
    ASSERT_TRUE(c.ctx);
    uint16_t r;
    EXPECT_EQ(modbus_read_registers(c.ctx, 0, 1, &r), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(modbus_write_register(c.ctx, 0, 1), -1);  // a write to another unit: silence too
    EXPECT_EQ(errno, ETIMEDOUT);
    // The silences above took the short time-out; the answer below may take longer to come.
    modbus_set_response_timeout(c.ctx, tmtest::WAIT_LIMIT_S, 0);
    modbus_set_slave(c.ctx, 5);
    EXPECT_EQ(modbus_read_registers(c.ctx, 3, 1, &r), 1);
    EXPECT_EQ(static_cast<int16_t>(r), image_value(3));
    EXPECT_EQ(s.mb->requests(), 1);
    EXPECT_EQ(s.mb->errors(), 0);
}

TEST(ModbusServerLib, TenClientsAtOnceEachGetTheirOwnAnswers) {
    ModbusServer s;
    s.start();
    std::atomic<int> wrong{0}, done{0};
    std::vector<std::thread> ts;
    for (int k = 0; k < 10; ++k)
        ts.emplace_back([&, k] {
            Lib c(s.port);
            if (!c.ctx) {
                ++wrong;
                return;
            }
            for (int i = 0; i < 200; ++i) {
                const int a = (k * 487 + i * 13) % (mb::TOP - 10);
                uint16_t regs[10];
                if (modbus_read_input_registers(c.ctx, a, 10, regs) != 10) {
                    ++wrong;
                    continue;
                }
                for (int j = 0; j < 10; ++j)
                    if (static_cast<int16_t>(regs[j]) != image_value(a + j)) ++wrong;
                ++done;
            }
        });
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(done.load(), 2000);
    EXPECT_EQ(s.mb->requests(), 2000);
    const auto st = s.mb->public_json();
    ASSERT_EQ(st["clients"].size(), 1u);  // one record per address, shared by its connections
    EXPECT_EQ(st["clients"][0]["ip"], "127.0.0.1");
    EXPECT_EQ(st["clients"][0]["n"], 2000);
    EXPECT_TRUE(tmtest::eventually([&] { return s.mb->connections() == 0; }));
    EXPECT_FALSE(s.mb->public_json()["clients"][0]["connected"].get<bool>());
}

// Frames no library sends, each with the bytes that must come back (nullopt: no answer, the
// connection stays open).
TEST(ModbusServerRaw, FrameTable) {
    ModbusServer s;
    s.image_size = 70;  // a short image: reads past its end but inside the map give zeros
    s.start();
    struct Case {
        const char* what;
        std::uint8_t uid;
        std::string pdu;
        std::optional<std::uint16_t> length;
        std::optional<std::string> reply_pdu;
        int errors;  // added to the error count
    };
    const std::string x83_03{'\x83', '\x03'};
    const std::vector<Case> cases = {
        {"quantity 0", 1, read_pdu(3, 0, 0), {}, x83_03, 0},
        {"quantity 126", 1, read_pdu(3, 0, 126), {}, x83_03, 0},
        {"three-byte read", 1, std::string{'\x03', 0, 0}, {}, x83_03, 0},
        {"write single register", 1, std::string{'\x06', 0, 10, 0, 1}, {}, std::string{'\x86', '\x01'}, 1},
        {"fc 04 past the map", 1, read_pdu(4, 5000, 11), {}, std::string{'\x84', '\x02'}, 1},
        {"length 1, empty PDU", 1, "", {}, std::nullopt, 0},
        {"length 0", 1, "", std::uint16_t{0}, std::nullopt, 0},
        {"past the image, inside the map", 255, read_pdu(3, 68, 4), {},
         std::string{'\x03', 8, static_cast<char>(image_value(68) >> 8 & 0xFF),
                     static_cast<char>(image_value(68) & 0xFF),
                     static_cast<char>(image_value(69) >> 8 & 0xFF),
                     static_cast<char>(image_value(69) & 0xFF), 0, 0, 0, 0},
         0},
        {"unit 0, trailing bytes ignored", 0, read_pdu(4, 20, 2) + "zz", {},
         std::string{'\x04', 4, '\x80', 0, '\xff', '\xff'}, 0},
    };
    RawModbus c(s.port);
    ASSERT_TRUE(c.connected());
    std::uint16_t tid = 0x1200;
    for (const auto& k : cases) {
        const long long e0 = s.mb->errors();
        c.send_frame(++tid, k.uid, k.pdu, 0, k.length);
        const auto got = c.reply(k.reply_pdu ? tmtest::WAIT_LIMIT_S * 1000 : 150);
        if (!k.reply_pdu) {
            EXPECT_FALSE(got) << k.what;
            EXPECT_FALSE(c.closed()) << k.what;
            continue;
        }
        ASSERT_TRUE(got) << k.what;
        const std::string want =
            std::string{static_cast<char>(tid >> 8), static_cast<char>(tid & 0xFF), 0, 0, 0,
                        static_cast<char>(k.reply_pdu->size() + 1), static_cast<char>(k.uid)} +
            *k.reply_pdu;
        EXPECT_EQ(*got, want) << k.what;
        EXPECT_EQ(s.mb->errors() - e0, k.errors) << k.what;
    }
    // A wrong protocol id: its PDU is read, nothing is answered, the connection is closed.
    c.send_frame(7, 1, read_pdu(3, 0, 1), 1);
    EXPECT_FALSE(c.reply(tmtest::WAIT_LIMIT_S * 1000));  // it returns as the server closes
    EXPECT_TRUE(c.closed());
}

TEST(ModbusServerRaw, TwoRequestsInOneSegmentAreBothAnswered) {
    ModbusServer s;
    s.start();
    RawModbus c(s.port);
    std::string two;
    for (std::uint16_t tid : {1, 2}) {
        const std::string p = read_pdu(3, tid, 1);
        two += std::string{0, static_cast<char>(tid), 0, 0, 0, 6, 1} + p;
    }
    c.send_bytes(two);
    auto a = c.reply(), b = c.reply();
    ASSERT_TRUE(a && b);
    EXPECT_EQ((*a)[1], 1);
    EXPECT_EQ((*b)[1], 2);
}

TEST(ModbusServerRaw, AllowListComparesAddressesAndRefusesOthersSilently) {
    ModbusServer s;
    s.start(120, 0, "10.0.0.5,127.000.000.001");  // typed with leading zeros
    {
        RawModbus other(s.port, "127.0.0.2");
        ASSERT_TRUE(other.connected());
        EXPECT_TRUE(other.wait_closed(tmtest::WAIT_LIMIT_S * 1000));
    }
    EXPECT_EQ(s.mb->errors(), 1);
    RawModbus ok(s.port, "127.0.0.1");
    ok.send_frame(1, 1, read_pdu(3, 0, 1));
    EXPECT_TRUE(ok.reply());
    const auto clients = s.mb->public_json()["clients"];
    ASSERT_EQ(clients.size(), 1u);  // the refused peer has no record
    EXPECT_EQ(clients[0]["ip"], "127.0.0.1");
    EXPECT_EQ(s.mb->cfg().allow, "10.0.0.5,127.000.000.001");  // stored as typed
}

TEST(ModbusServerRaw, SilentPeerIsDisconnectedAfterTheIdleTimeOut) {
    ModbusServer s;
    s.start(0.3);
    RawModbus c(s.port);
    c.send_frame(1, 1, read_pdu(3, 0, 1));
    ASSERT_TRUE(c.reply());
    EXPECT_TRUE(c.wait_closed(tmtest::WAIT_LIMIT_S * 1000));
    const auto cl = s.mb->public_json()["clients"][0];
    EXPECT_TRUE(tmtest::eventually(
        [&] { return !s.mb->public_json()["clients"][0]["connected"].get<bool>(); }));
    EXPECT_EQ(cl["n"], 1);
    EXPECT_TRUE(cl["ago"].is_number());
}

// Which settings changes cut an open connection: switching off, moving port and dropping the
// peer from the allow list do; applying the same settings does not.
TEST(ModbusServerRaw, SettingsChangesCloseExactlyTheConnectionsTheyMust) {
    struct Case {
        const char* what;
        std::function<void(mb::ModbusSettings&)> change;
        bool closes;
    };
    const std::vector<Case> cases = {
        {"same settings", [](mb::ModbusSettings&) {}, false},
        {"unit id", [](mb::ModbusSettings& c) { c.unit_id = 1; }, false},
        {"switched off", [](mb::ModbusSettings& c) { c.enabled = false; }, true},
        {"new port", [](mb::ModbusSettings& c) { c.port = tmtest::free_port(); }, true},
        {"peer no longer allowed", [](mb::ModbusSettings& c) { c.allow = "10.0.0.9"; }, true},
        {"peer still allowed", [](mb::ModbusSettings& c) { c.allow = "127.0.0.1"; }, false},
    };
    for (const auto& k : cases) {
        ModbusServer s;
        s.start();
        RawModbus c(s.port);
        c.send_frame(1, 1, read_pdu(3, 0, 1));
        ASSERT_TRUE(c.reply()) << k.what;
        auto cfg = s.mb->cfg();
        k.change(cfg);
        s.mb->apply(cfg);
        if (k.closes) {
            EXPECT_TRUE(c.wait_closed(tmtest::WAIT_LIMIT_S * 1000)) << k.what;
        } else {
            c.send_frame(2, 1, read_pdu(3, 1, 1));
            EXPECT_TRUE(c.reply()) << k.what;
        }
    }
}

TEST(ModbusServerRaw, RestartOnTheSamePortWithAClosedPlcConnectionIsNotInUse) {
    ModbusServer s;
    s.start();
    RawModbus c(s.port);
    c.send_frame(1, 1, read_pdu(3, 0, 1));
    ASSERT_TRUE(c.reply());
    auto cfg = s.mb->cfg();
    cfg.enabled = false;
    s.mb->apply(cfg);  // the server closes first: its side of the port lingers in TIME_WAIT
    ASSERT_TRUE(c.wait_closed(tmtest::WAIT_LIMIT_S * 1000));
    cfg.enabled = true;
    s.mb->apply(cfg);
    EXPECT_TRUE(s.mb->running()) << s.mb->error();
    EXPECT_EQ(s.mb->error(), "");
}

TEST(ModbusServerRaw, PortHeldByAnotherProgramShowsInTheStatus) {
    ModbusServer s;
    s.start();
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(other, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(other, reinterpret_cast<sockaddr*>(&a), &len);
    auto cfg = s.mb->cfg();
    cfg.port = ntohs(a.sin_port);
    s.mb->apply(cfg);
    EXPECT_FALSE(s.mb->running());
    EXPECT_EQ(s.mb->error(), "Port " + std::to_string(cfg.port) +
                                 " is already in use by another program on this PC. Close it or "
                                 "choose another port.");
    ::close(other);
    s.mb->start();  // the next start clears the text
    EXPECT_TRUE(s.mb->running());
    EXPECT_EQ(s.mb->error(), "");
}

TEST(ModbusServer, PortErrorTexts) {
    EXPECT_EQ(mb::port_error_text(502, EACCES),
              "port 502 needs administrator rights; choose a port above 1024 or grant the "
              "program CAP_NET_BIND_SERVICE");
    EXPECT_EQ(mb::port_error_text(5020, EADDRINUSE),
              "Port 5020 is already in use by another program on this PC. Close it or choose "
              "another port.");
    EXPECT_EQ(mb::port_error_text(5020, EADDRNOTAVAIL),
              "Cannot open port 5020: Cannot assign requested address");
}

}  // namespace
