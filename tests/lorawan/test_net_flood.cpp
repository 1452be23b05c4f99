// The network server under a junk flood over loopback UDP: made-up gateway EUIs from many
// loopback addresses, each datagram full of packets from made-up DevAddrs, beside one real
// gateway and two real devices. The sample store stays within its bound, the real gateway keeps
// its place and downlink path (a join accept still goes out), and every uplink of the real
// device is recorded. Then a burst of made-up gateways from thousands of forged loopback
// addresses against the gateways that relay a sensor's verified frames.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "lorawan/aes.h"
#include "net_harness.h"
#include "test_util.h"

namespace lw = tollamere::lorawan;
using tmtest::Bytes;
using tmtest::Harness;
using tmtest::hex;
using tmtest::kApp;
using tmtest::kGw;
using tmtest::kNwk;

namespace {

const char* kAppKey = "2B7E151628AED2A6ABF7158809CF4F3C";

// One UDP socket on a loopback address of its own, talking to the server's port.
class Peer {
public:
    Peer(const std::string& ip, int server_port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        timeval tv{tmtest::WAIT_LIMIT_S, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        srv_.sin_family = AF_INET;
        srv_.sin_port = htons(static_cast<std::uint16_t>(server_port));
        srv_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~Peer() { ::close(fd_); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool bound() const { return bound_; }
    // Sends one datagram and waits (WAIT_LIMIT at most) for its acknowledgement; PULL_RESPs that
    // come in between are kept.
    bool send_acked(const Bytes& d) {
        ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&srv_), sizeof srv_);
        Bytes& b = scratch();
        for (;;) {
            const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
            if (n < 0) return false;
            if (n >= 4 && b[3] == 3) ++pull_resps;
            if (n == 4 && b[1] == d[1] && b[2] == d[2]) return true;
        }
    }
    // Waits (WAIT_LIMIT at most) for a PULL_RESP, unless one came already.
    bool await_pull_resp() {
        Bytes& b = scratch();
        while (pull_resps == 0) {
            const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
            if (n < 0) return false;
            if (n >= 4 && b[3] == 3) ++pull_resps;
        }
        return true;
    }
    int pull_resps = 0;

private:
    // One receive buffer for all peers: a datagram's worth of zeroes a source would cost more
    // than the datagrams it sends.
    static Bytes& scratch() {
        static thread_local Bytes b(65535);
        return b;
    }
    int fd_ = -1;
    bool bound_ = false;
    sockaddr_in srv_{};
};

Bytes join_request(const char* dev_eui_be, std::uint16_t nonce) {
    Bytes p(9, 0x00);  // MHDR 0, JoinEUI 0
    const Bytes eui = hex(dev_eui_be);
    p.insert(p.end(), eui.rbegin(), eui.rend());
    p.push_back(static_cast<std::uint8_t>(nonce));
    p.push_back(static_cast<std::uint8_t>(nonce >> 8));
    const auto mic = lw::cmac(hex(kAppKey), p);
    p.insert(p.end(), mic.begin(), mic.begin() + 4);
    return p;
}

TEST(JunkFlood, BoundedStoreRealGatewayKeptRealUplinksRecorded) {
    Harness h;
    lw::DeviceEntry lab;
    lab.name = "Lab";
    lab.dev_eui = "A84041000181C0DE";
    lab.app_key = kAppKey;
    h.set_devices({lab, tmtest::abp_device()});
    // A sample hook that keeps everything it is given: only the server's own bound holds.
    h.options = [&h](lw::NetServer::Options& o) {
        o.sample = [&h](lw::GatewayEntry& g, const lw::pf::RxPacket& rx, lw::ByteView,
                        const std::optional<std::string>& who) {
            lw::SignalSample s;
            s.t = h.clock.now();
            s.rssi = rx.rssi;
            s.set_sender(who);
            g.sig.push_back(std::move(s));
        };
    };
    auto ns = h.make({}, true);
    ns->start();

    Peer real("127.0.0.1", ns->port());
    ASSERT_TRUE(real.send_acked(tmtest::pf_header(2, 1, kGw)));  // PULL_DATA: the downlink path
    constexpr int kSources = 100;
    std::vector<std::unique_ptr<Peer>> junk;
    for (int k = 0; k < kSources; ++k) {
        junk.push_back(std::make_unique<Peer>("127.0.1." + std::to_string(k + 2), ns->port()));
        ASSERT_TRUE(junk.back()->bound());
    }

    // 500 datagrams from new EUIs (200 more than the table holds, 100 over what the sources may
    // hold), 50 made-up packets each, and a real uplink after every tenth.
    std::mt19937_64 rnd(31);
    constexpr int kDatagrams = 500, kPackets = 50;
    std::uint32_t real_sent = 0;
    for (int i = 0; i < kDatagrams; ++i) {
        nlohmann::ordered_json body{{"rxpk", nlohmann::ordered_json::array()}};
        for (int j = 0; j < kPackets; ++j)
            body["rxpk"].push_back(tmtest::rxpk(tmtest::data_frame(
                kNwk, kApp, static_cast<std::uint32_t>(rnd()), 1, 2, {1, 2, 3})));
        char eui[17];
        std::snprintf(eui, sizeof eui, "%016llX", static_cast<unsigned long long>(rnd()));
        ASSERT_TRUE(junk[static_cast<std::size_t>(i % kSources)]->send_acked(
            tmtest::with_body(tmtest::pf_header(0, static_cast<std::uint16_t>(i), eui), body.dump())));
        if (i % 10 == 9) {
            ASSERT_TRUE(real.send_acked(tmtest::push_data(
                kGw, tmtest::rxpk(tmtest::data_frame(kNwk, kApp, 0x26011BDA, real_sent, 2, {0x42})),
                static_cast<std::uint16_t>(real_sent))));
            ++real_sent;
        }
    }
    EXPECT_EQ(h.wait_uplinks(real_sent), real_sent);

    const lw::CarriedState st = ns->carry();
    std::size_t samples = 0;  // of the made-up gateways, which have no downlink path
    for (const auto& [eui, g] : st.gateways)
        if (eui != kGw) samples += g.sig.size();
    EXPECT_LE(samples, lw::kMaxSignalTotal);
    EXPECT_GE(samples, lw::kMaxSignalTotal * 98 / 100);  // the store was filled, then held
    EXPECT_LE(st.gateways.size(), lw::kMaxGateways);
    // The real gateway is still there with its path, and its samples were not given up.
    const auto g = ns->gateway(kGw);
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->pull);
    EXPECT_EQ(g->sig.size(), real_sent);

    // The real gateway's path is still there for a join accept.
    ASSERT_TRUE(real.send_acked(tmtest::push_data(kGw, tmtest::rxpk(join_request(lab.dev_eui.c_str(), 0x0102)))));
    ASSERT_TRUE(real.send_acked(tmtest::pf_header(2, 2, kGw)));  // handled after the join
    const auto joins = h.events_of("join");
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(joins[0].text.find(" - but "), std::string::npos) << joins[0].text;
    EXPECT_EQ(real.pull_resps, 1);
    ns->stop();
}

// A source address of its own on loopback (one of many an attacker forges): opened for its
// datagrams, each acknowledged, then closed.
void from_source(int port, const std::string& ip, std::initializer_list<Bytes> datagrams) {
    Peer p(ip, port);
    ASSERT_TRUE(p.bound()) << ip;
    for (const Bytes& d : datagrams) ASSERT_TRUE(p.send_acked(d)) << ip;
}

std::string forged_ip(int net, int k) {
    return "127." + std::to_string(net) + "." + std::to_string(k / 250) + "." +
           std::to_string(k % 250 + 1);
}

std::string forged_eui(int net, int k) {
    char eui[17];
    std::snprintf(eui, sizeof eui, "FA%02X%012X", net, k);
    return eui;
}

// A made-up packet: a data frame from a DevAddr no session has.
Bytes junk_push(const std::string& eui, std::uint32_t addr) {
    return tmtest::push_data(eui, tmtest::rxpk(tmtest::data_frame(kNwk, kApp, addr, 1, 2, {1, 2, 3})));
}

// The site's gateway and its ABP sensor against a flood of made-up gateways from many source
// addresses: 299 announce themselves (PULL_DATA and a junk PUSH_DATA each), a minute later 4,500
// more arrive within a second, each from an address of its own. The gateway that relays the
// sensor's verified frames keeps its place and downlink path, over a configuration change and a
// restart too; every uplink it relays is recorded, and its confirmed one answered. A second real
// gateway first heard while the source table is full gets its place with its first verified
// frame. A frame of the sensor caught on air and replayed under the flood's EUIs buys a place for
// no more gateways than one frame may prove.
TEST(ManySourceFlood, GatewaysThatRelayVerifiedFramesKeepTheirPlace) {
    enum class Before { nothing, config_change, restart };
    struct Case {
        const char* what;
        Before before;
        bool replay;  // the first 400 of the burst carry the sensor's frames
    };
    const Case cases[] = {
        {"sensor frames replayed under the burst's EUIs", Before::nothing, true},
        {"after a configuration change", Before::config_change, false},
        {"after a restart", Before::restart, false},
    };
    const std::string gw2 = "AA555A0000000002";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h(tmtest::scratch_dir());
        h.set_devices({tmtest::abp_device()});
        auto ns = h.make({}, true);
        ns->start();
        std::uint32_t fcnt = 0;
        auto frame = [&](bool confirmed = false) {
            return tmtest::data_frame(kNwk, kApp, 0x26011BDA, fcnt++, 2, {0x42},
                                      {}, confirmed ? 0x80 : 0x40);
        };
        auto real = std::make_unique<Peer>("127.0.0.1", ns->port());
        ASSERT_TRUE(real->send_acked(tmtest::pf_header(2, 1, kGw)));
        ASSERT_TRUE(real->send_acked(tmtest::push_data(kGw, tmtest::rxpk(frame()))));
        ASSERT_EQ(h.wait_uplinks(1), 1u);

        if (c.before != Before::nothing) {
            // The next server takes the table over (a saved gateway configuration), or reads it
            // back from its file (a restart).
            ns->stop();
            const lw::CarriedState st = ns->carry();
            ns = h.make({}, true);
            if (c.before == Before::config_change) ns->adopt(st);
            ns->start();
            real = std::make_unique<Peer>("127.0.0.1", ns->port());
            ASSERT_TRUE(real->send_acked(tmtest::pf_header(2, 2, kGw)));
        }
        const int port = ns->port();
        std::uint32_t junk_addr = 0x11000000;
        for (int k = 0; k < 299; ++k)
            from_source(port, forged_ip(1, k),
                        {tmtest::pf_header(2, 1, forged_eui(1, k)), junk_push(forged_eui(1, k), junk_addr++)});
        h.clock.advance(62);
        ASSERT_TRUE(real->send_acked(tmtest::pf_header(2, 3, kGw)));  // its keep-alive

        // The sensor's latest frame, relayed by the site's gateway, and an old one.
        const Bytes fresh = frame();
        ASSERT_TRUE(real->send_acked(tmtest::push_data(kGw, tmtest::rxpk(fresh))));
        const Bytes old = tmtest::data_frame(kNwk, kApp, 0x26011BDA, 0, 2, {0x42});
        std::size_t recorded = 2;
        for (int k = 0; k < 4500; ++k) {
            const std::string eui = forged_eui(2, k);
            const Bytes push = c.replay && k < 400
                                   ? tmtest::push_data(eui, tmtest::rxpk(k % 2 ? old : fresh))
                                   : junk_push(eui, junk_addr++);
            from_source(port, forged_ip(2, k), {tmtest::pf_header(2, 1, eui), push});
            h.clock.advance(0.0002);
            if (k % 500 == 499) {
                ASSERT_TRUE(real->send_acked(tmtest::push_data(kGw, tmtest::rxpk(frame()))));
                ++recorded;
            }
        }
        // A second gateway of the site, first heard now: its PULL_DATA finds no room, its first
        // verified frame makes it.
        Peer second("127.0.0.2", port);
        ASSERT_TRUE(second.send_acked(tmtest::pf_header(2, 1, gw2)));
        ASSERT_TRUE(second.send_acked(tmtest::push_data(gw2, tmtest::rxpk(frame()))));
        ++recorded;
        ASSERT_TRUE(second.send_acked(tmtest::pf_header(2, 2, gw2)));
        ASSERT_TRUE(second.send_acked(tmtest::push_data(gw2, tmtest::rxpk(frame(true)))));
        ++recorded;
        EXPECT_TRUE(second.await_pull_resp()) << "the confirmed uplink's ACK";
        ASSERT_TRUE(real->send_acked(tmtest::push_data(kGw, tmtest::rxpk(frame(true)))));
        ++recorded;
        EXPECT_TRUE(real->await_pull_resp()) << "the confirmed uplink's ACK";
        ASSERT_TRUE(real->send_acked(tmtest::pf_header(2, 4, kGw)));  // all before it handled

        EXPECT_EQ(h.wait_uplinks(recorded), recorded);
        const auto g = ns->gateway(kGw);
        ASSERT_TRUE(g) << "the site's gateway was pushed out";
        EXPECT_TRUE(g->pull);
        EXPECT_TRUE(ns->gateway(gw2)) << "the second gateway found no place";
        if (c.replay) {
            std::size_t kept = 0;
            for (int k = 0; k < 400; ++k) kept += ns->gateway(forged_eui(2, k)).has_value();
            EXPECT_LE(kept, lw::kMaxGatewaysProvedByFrame);
        }
        EXPECT_LE(ns->carry().gateways.size(), lw::kMaxGateways);
        ns->stop();
    }
}

}  // namespace
