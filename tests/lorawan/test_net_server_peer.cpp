// The network server over loopback UDP against a simulated packet forwarder (two gateways) and an
// end device whose frames are built and checked by the npm package lora-packet: OTAA join, data
// uplinks, duplicates, replay, ACK in RX1, DeviceTimeReq, a queued downlink and a restart.
// Under CI (CI=true) a missing node or lora-packet fails the test instead of skipping it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "lorawan/channel_plan.h"
#include "net_harness.h"
#include "test_util.h"

namespace lw = tollamere::lorawan;
using tmtest::Bytes;
using tmtest::hex;
using nlohmann::json;

namespace {

const std::filesystem::path kPeers = std::filesystem::path(TM_SOURCE_DIR) / "tests" / "peers";

std::string missing_peer() {
    if (std::system("command -v node >/dev/null 2>&1") != 0)
        return "node is not installed (scripts/deps.sh installs nodejs)";
    if (!std::filesystem::exists(kPeers / "node_modules" / "lora-packet" / "package.json"))
        return "npm package lora-packet is missing: run `npm install` in tests/peers (scripts/deps.sh does)";
    return {};
}

#define REQUIRE_LORA_PACKET()                                                      \
    do {                                                                           \
        const std::string why = missing_peer();                                    \
        if (!why.empty()) {                                                        \
            const char* ci = std::getenv("CI");                                    \
            if (ci && std::string(ci) == "true") FAIL() << why;                    \
            GTEST_SKIP() << why;                                                   \
        }                                                                          \
    } while (0)

// The end device: one lora-packet command a call.
json device(const json& cmd) {
    const std::string out = tmtest::run_capture("node '" + (kPeers / "lorawan_device.js").string() +
                                                "' '" + cmd.dump() + "'");
    return json::parse(out);
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A packet forwarder on its own loopback socket.
class Forwarder {
public:
    explicit Forwarder(std::string eui) : eui_(std::move(eui)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        timeval tv{tmtest::WAIT_LIMIT_S, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Forwarder() { ::close(fd_); }

    void to(int port) { port_ = port; }

    std::optional<Bytes> recv(bool wait = true) {
        Bytes b(65535);
        const ssize_t n = ::recv(fd_, b.data(), b.size(), wait ? 0 : MSG_DONTWAIT);
        if (n < 0) return std::nullopt;
        b.resize(static_cast<std::size_t>(n));
        return b;
    }

    void pull() {
        send(tmtest::pf_header(2, ++tok_, eui_));
        const auto ack = recv();
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->size(), 4u);
        EXPECT_EQ((*ack)[3], 4);
    }

    void push(const Bytes& phy, std::uint32_t tmst) {
        send(tmtest::push_data(eui_, tmtest::rxpk(phy, tmst), ++tok_));
        const auto ack = recv();
        ASSERT_TRUE(ack);
        EXPECT_EQ(tmtest::to_hex(*ack), tmtest::to_hex(Bytes{2, static_cast<std::uint8_t>(tok_ >> 8),
                                                             static_cast<std::uint8_t>(tok_), 1}));
    }

    // The next PULL_RESP's txpk.
    json txpk() {
        const auto d = recv();
        if (!d || d->size() < 4 || (*d)[3] != 3) return nullptr;
        return json::parse(d->begin() + 4, d->end()).at("txpk");
    }

private:
    void send(const Bytes& d) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }

    std::string eui_;
    int fd_ = -1;
    int port_ = 0;
    std::uint16_t tok_ = 0;
};

TEST(NetServerPeer, OtaaDeviceThroughTwoGateways) {
    REQUIRE_LORA_PACKET();
    const auto dir = tmtest::scratch_dir();
    const std::string app_key = "8ACD1F0E39D5C2B7A4E6F0123456789A";
    const std::string dev_eui = "A84041000181C0DE";
    auto box = std::make_shared<tollamere::core::SecretBox>(dir / "user" / "lorawan_secret.key");
    tmtest::Harness h(dir, box);
    lw::DeviceEntry e;
    e.name = "Cold room";
    e.dev_eui = "a84041000181c0de";
    e.app_eui = "70b3d57ed0000001";
    e.app_key = app_key;
    h.set_devices({e});
    auto ns = h.make({}, true);
    ns->start();
    Forwarder a("AA555A0000000001"), b("AA555A0000000002");
    a.to(ns->port());
    b.to(ns->port());
    a.pull();
    b.pull();

    // Join: the request heard by both gateways is answered once, through the first.
    const json req = device({{"cmd", "join_request"}, {"app_key", app_key}, {"app_eui", "70B3D57ED0000001"},
                             {"dev_eui", dev_eui}, {"dev_nonce", "1234"}});
    const Bytes join = hex(req["phy"].get<std::string>());
    a.push(join, 1000000);
    const json acc = a.txpk();
    b.push(join, 1000400);
    ASSERT_TRUE(acc.is_object());
    EXPECT_EQ(acc["tmst"], 6000000);  // join-accept delay 5 s
    EXPECT_EQ(acc["freq"], 923.3);
    EXPECT_EQ(acc["datr"], "SF10BW500");
    EXPECT_EQ(acc["size"], 33);
    EXPECT_EQ(acc["ipol"], true);
    const Bytes accept = lw::pf::base64_decode(acc["data"].get<std::string>());
    const json ja = device({{"cmd", "join_accept"}, {"app_key", app_key},
                            {"phy", tmtest::to_hex(accept)}, {"dev_nonce", "1234"}});
    EXPECT_EQ(ja["mic_ok"], true);
    EXPECT_EQ(ja["net_id"], "000000");
    EXPECT_EQ(ja["dl_settings"], "08");
    EXPECT_EQ(ja["rx_delay"], "01");
    EXPECT_EQ(ja["cflist"], tmtest::to_hex(lw::cflist_mask(2)));
    const auto s = ns->session(dev_eui);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->dev_addr, upper(ja["dev_addr"].get<std::string>()));
    EXPECT_EQ(s->nonces, std::vector<std::string>{"3412"});  // frame order
    // Both sides derive the same session keys.
    const std::string nwk = ja["nwk_skey"], app = ja["app_skey"];
    EXPECT_EQ(s->nwk_skey, upper(nwk));
    EXPECT_EQ(s->app_skey, upper(app));

    auto uplink = [&](std::uint32_t fcnt, bool confirmed, const char* payload, const char* fopts = "") {
        return hex(device({{"cmd", "uplink"}, {"nwk_skey", nwk}, {"app_skey", app},
                           {"dev_addr", ja["dev_addr"]}, {"fcnt", fcnt}, {"fport", 2},
                           {"payload", payload}, {"fopts", fopts}, {"confirmed", confirmed}})["phy"]
                       .get<std::string>());
    };
    auto downlink = [&](const json& tx) {
        return device({{"cmd", "downlink"}, {"nwk_skey", nwk}, {"app_skey", app},
                       {"phy", tmtest::to_hex(lw::pf::base64_decode(tx["data"].get<std::string>()))}});
    };

    // Uplink 0 through both gateways: decrypted and handed over once.
    const Bytes up0 = uplink(0, false, "0102");
    a.push(up0, 2000000);
    b.push(up0, 2000300);
    ASSERT_EQ(h.wait_uplinks(1), 1u);
    EXPECT_EQ(h.ups[0].name, "Cold room");
    EXPECT_EQ(h.ups[0].port, 2);
    EXPECT_EQ(tmtest::to_hex(h.ups[0].payload), "0102");
    EXPECT_EQ(h.ups[0].meta.gw, "AA555A0000000001");
    EXPECT_EQ(h.ups[0].meta.rssi, -80);

    // The same frame replayed later is refused; the next confirmed one is answered in RX1.
    h.clock.advance(30);
    a.push(up0, 3000000);
    a.push(uplink(1, true, "03"), 4000000);
    ASSERT_EQ(h.wait_uplinks(2), 2u);
    EXPECT_EQ(tmtest::to_hex(h.ups[1].payload), "03");
    EXPECT_TRUE(h.ups[1].meta.confirmed);
    const json ack = a.txpk();
    ASSERT_TRUE(ack.is_object());
    EXPECT_EQ(ack["tmst"], 5000000);  // tmst + 1 s
    const json d1 = downlink(ack);
    EXPECT_EQ(d1["mic_ok"], true);
    EXPECT_EQ(d1["ack"], true);
    EXPECT_EQ(d1["fcnt"], 0);
    EXPECT_EQ(d1["mtype"], "Unconfirmed Data Down");

    // DeviceTimeReq in FOpts: DeviceTimeAns with the GPS time of the uplink.
    a.push(uplink(2, false, "04", "0d"), 7000000);
    ASSERT_EQ(h.wait_uplinks(3), 3u);
    const json d2 = downlink(a.txpk());
    EXPECT_EQ(d2["mic_ok"], true);
    EXPECT_EQ(d2["fcnt"], 1);
    const Bytes ans = hex(d2["fopts"].get<std::string>());
    ASSERT_EQ(ans.size(), 6u);
    EXPECT_EQ(ans[0], 0x0D);
    const std::uint32_t gps = ans[1] | ans[2] << 8 | ans[3] << 16 | static_cast<std::uint32_t>(ans[4]) << 24;
    EXPECT_EQ(gps, static_cast<std::uint32_t>(std::floor(h.clock.now() - 315964800.0 + 18.0)));
    EXPECT_EQ(ans[5], 64);  // .25 s of the fake clock in 1/256 s
    EXPECT_EQ(ns->session(dev_eui)->time_sync, h.clock.now());

    // A queued command goes out at the next uplink, encrypted for FPort 2.
    EXPECT_EQ(ns->queue(dev_eui, 2, hex("01AABB")), 1);
    a.push(uplink(3, false, "05"), 9000000);
    ASSERT_EQ(h.wait_uplinks(4), 4u);
    const json d3 = downlink(a.txpk());
    EXPECT_EQ(d3["mic_ok"], true);
    EXPECT_EQ(d3["fport"], 2);
    EXPECT_EQ(d3["payload"], "01aabb");
    EXPECT_EQ(d3["fcnt"], 2);
    EXPECT_TRUE(ns->session(dev_eui)->queue.empty());

    // Gateway B carried no downlink at all; one join, four uplinks, one replay refused.
    EXPECT_FALSE(b.recv(false));
    const auto st = ns->stats();
    EXPECT_EQ(st.joins, 1);
    EXPECT_EQ(st.uplinks, 4);
    EXPECT_EQ(st.tx, 4);
    EXPECT_EQ(h.events_of("info").size(), 3u);  // listening, old counter, sent downlink

    // Restart: a new server reads what the old one saved at stop; the downlink counter rises on.
    ns->stop();
    const std::string file = tmtest::read_file(dir / "lorawan_sessions.json");
    EXPECT_EQ(file.find(upper(nwk)), std::string::npos);
    tmtest::Harness h2(dir, box);
    h2.set_devices({e});
    auto ns2 = h2.make({}, true);
    ASSERT_TRUE(ns2->session(dev_eui));
    EXPECT_EQ(ns2->session(dev_eui)->fcnt_down, 3);
    EXPECT_EQ(ns2->session(dev_eui)->fcnt_up, 3);
    ns2->start();
    a.to(ns2->port());
    a.pull();
    a.push(uplink(4, true, "06"), 11000000);
    ASSERT_EQ(h2.wait_uplinks(1), 1u);
    const json d4 = downlink(a.txpk());
    EXPECT_EQ(d4["mic_ok"], true);
    EXPECT_EQ(d4["fcnt"], 3);
    ns2->stop();
}

}  // namespace
