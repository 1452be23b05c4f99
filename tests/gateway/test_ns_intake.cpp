// The intake road end to end over loopback UDP: a packet forwarder sends a PUSH_DATA with an ABP
// data frame to the real network server that the gateway service started; the reading reaches
// the store with its reception data, the status shows the gateway and "receiving", and a
// restart carries the server's state so the same frame again counts as a duplicate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gateway_fixture.h"
#include "net_harness.h"

namespace tmtest {
namespace {

const char* kGw = "AA555A0000000001";
const Bytes kNwk = hex("2B7E151628AED2A6ABF7158809CF4F3C");
const Bytes kApp = hex("000102030405060708090A0B0C0D0E0F");

void send_udp(int port, const Bytes& d) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_EQ(::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
    ::close(fd);
}

TEST_F(GatewayFixture, UplinkOverLoopbackBecomesAReading) {
    std::shared_ptr<lw::NetServer> real;
    auto factory = [&](const lw::NetServerConfig& c, lw::DevicesFn devices, lw::OnUplinkFn up) {
        lw::NetServer::Options o;
        o.data_dir = dir;
        o.clock = &clock;
        o.bind_ip = "127.0.0.1";
        o.log = [](std::string_view) {};
        lw::NetServerConfig cfg = c;
        cfg.udp_port = 0;
        real = std::make_shared<lw::NetServer>(cfg, std::move(devices), std::move(up), o);
        return gw::wrap_net_server(real);
    };
    make(lorawan_cfg({sensor("Freezer", "d22lb",
                             {{"activation", "abp"},
                              {"keys",
                               {{"dev_addr", "26011BDA"},
                                {"nwk_skey", "2B7E151628AED2A6ABF7158809CF4F3C"},
                                {"app_skey", "000102030405060708090A0B0C0D0E0F"}}}})}),
         factory);
    g->start();
    ASSERT_TRUE(real);
    EXPECT_EQ(g->state().conn, "listening");

    const Bytes frame =
        data_frame(kNwk, kApp, 0x26011BDA, 12, 2, hex("0C E4 00 D5 00 00 01 FF 38 7F FF"));
    send_udp(real->port(), push_data(kGw, rxpk(frame)));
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
    send_udp(real->port(), push_data(kGw, rxpk(frame)));
    send_udp(real->port(), push_data(kGw, rxpk(data_frame(kNwk, kApp, 0x26011BDA, 13, 2,
                                                          hex("0C E4 00 D6 00 00 01 FF 38 7F FF")))));
    ASSERT_EQ(wait_records(2), 2u);
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(records[1].fcnt, 13);
    }
    EXPECT_EQ(real->stats().uplinks, 2);  // carried counters: one before, one after
    g->stop();
}

}  // namespace
}  // namespace tmtest
