// The gateway table and the signal store against gateways anyone can make up on the UDP port:
// what one source address may hold, who gives way when the table is full, what the sample store
// keeps for gateways with and without a downlink path, and the signal file written off the
// receive thread while the server runs. All on the fake clock, through the datagram handler.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "lorawan/aes.h"
#include "net_harness.h"
#include "program_process.h"
#include "test_util.h"

namespace tmtest {
namespace {

std::string made_up_eui(unsigned n) {
    char eui[17];
    std::snprintf(eui, sizeof eui, "%016X", 0xBAD00000u + n);
    return eui;
}

Bytes pull_data(const std::string& eui) { return pf_header(2, 1, eui); }

// One PUSH_DATA of `n` packets (samples) from `eui`; each too short to be a frame, so it
// costs only its sample.
Bytes packets(const std::string& eui, int n) {
    nlohmann::ordered_json body{{"rxpk", nlohmann::ordered_json::array()}};
    for (int j = 0; j < n; ++j) body["rxpk"].push_back(rxpk(Bytes(11, 0x40)));
    return with_body(pf_header(0, 1, eui), body.dump());
}

// A sample hook that keeps one plain sample a packet (the signal code's own bounds aside).
void plain_samples(Harness& h) {
    h.options = [&h](lw::NetServer::Options& o) {
        o.sample = [&h](lw::GatewayEntry& g, const lw::pf::RxPacket& rx, lw::ByteView,
                        const std::optional<std::string>&) {
            lw::SignalSample s;
            s.t = h.clock.now();
            s.rssi = rx.rssi;
            g.sig.push_back(std::move(s));
            while (g.sig.size() > lw::kMaxSignalSamples) g.sig.pop_front();
        };
    };
}

// Attackers announce new EUIs as fast as the per-minute count lets them and keep every one alive
// with a PULL_DATA every 5 minutes; after 31 minutes a real gateway from another address is still
// taken, and stays while the attack goes on.
TEST(GatewayTable, MadeUpGatewaysKeptAliveLeaveRoomForARealOne) {
    struct Case {
        const char* what;
        int attackers;  // source addresses
        int minutes;    // of attack before the real gateway comes
    };
    const Case cases[] = {{"one address", 1, 31}, {"a hundred addresses", 100, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.make();
        unsigned n = 0;
        int minute = 0;
        auto attack_minute = [&] {
            for (int a = 0; a < c.attackers; ++a) {
                const std::string ip = "10.9." + std::to_string(a / 250) + "." + std::to_string(a % 250 + 1);
                for (std::size_t k = 0; k < lw::kMaxNewGatewaysPerMinute; ++k)
                    h.feed(pull_data(made_up_eui(n++)), {ip, 1700});
            }
            // Every one the table took is kept alive: a PULL_DATA every 5 minutes.
            std::size_t i = 0;
            for (const auto& [eui, g] : h.ns->carry().gateways) {
                if (eui != kGw && i++ % 5 == static_cast<std::size_t>(minute % 5))
                    h.feed(pull_data(eui), {*g.ip, 1700});
            }
            h.clock.advance(60);
            ++minute;
        };
        for (int m = 0; m < c.minutes; ++m) attack_minute();
        const auto table = h.ns->carry().gateways;
        if (c.attackers > 1) {
            EXPECT_EQ(table.size(), lw::kMaxGateways);
        }
        // One address holds no more than its share.
        std::map<std::string, std::size_t> held;
        for (const auto& [eui, g] : table) ++held[g.ip.value_or("")];
        for (const auto& [ip, count] : held) EXPECT_LE(count, lw::kMaxGatewaysPerSource) << ip;

        h.feed(pull_data(kGw), {"192.168.1.50", 1700});
        ASSERT_TRUE(h.ns->gateway(kGw)) << "a real gateway was refused";
        for (int m = 0; m < 6; ++m) {
            attack_minute();
            h.feed(pull_data(kGw), {"192.168.1.50", 1700});
        }
        EXPECT_TRUE(h.ns->gateway(kGw)) << "the real gateway was pushed out";
        EXPECT_LE(h.ns->carry().gateways.size(), lw::kMaxGateways);
    }
}

// Twice as many made-up gateways as the table holds, from as many forged addresses within a
// fifth of a second, each with a downlink path.
void forged_burst(Harness& h) {
    for (unsigned k = 0; k < 2 * lw::kMaxGateways; ++k) {
        const std::string ip = "10." + std::to_string(k / 62500) + "." +
                               std::to_string(k / 250 % 250) + "." + std::to_string(k % 250 + 1);
        h.feed(pull_data(made_up_eui(k)), {ip, 1700});
        h.clock.advance(0.0002);
    }
}

lw::DeviceEntry freezer_abp() { return tmtest::abp_device(); }

const char* const kLabKey = "2B7E151628AED2A6ABF7158809CF4F3C";

lw::DeviceEntry lab_otaa() {
    lw::DeviceEntry d;
    d.name = "Lab";
    d.dev_eui = "A84041000181C0DE";
    d.app_key = kLabKey;
    return d;
}

Bytes join_request(const char* key_hex, std::uint16_t nonce) {
    Bytes p(9, 0x00);  // MHDR 0, JoinEUI 0
    const Bytes eui = hex("A84041000181C0DE");
    p.insert(p.end(), eui.rbegin(), eui.rend());
    p.push_back(static_cast<std::uint8_t>(nonce));
    p.push_back(static_cast<std::uint8_t>(nonce >> 8));
    const auto mic = lw::cmac(hex(key_hex), p);
    p.insert(p.end(), mic.begin(), mic.begin() + 4);
    return p;
}

TEST(GatewayTable, WhatAGatewayRelayedDecidesWhetherAForgedBurstPushesItOut) {
    struct Case {
        const char* what;
        Bytes relayed;  // what the gateway relayed before the burst
        bool kept;
    };
    const Case cases[] = {
        {"a data uplink of a session", data_frame(kNwk, kApp, 0x26011BDA, 0, 2, {0x42}), true},
        {"a join request signed with the configured AppKey", join_request(kLabKey, 0x0102), true},
        {"a join request with a wrong MIC", join_request("00112233445566778899AABBCCDDEEFF", 0x0102), false},
        {"a frame of a DevAddr without a session", data_frame(kNwk, kApp, 0x26011BDB, 0, 2, {0x42}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.set_devices({freezer_abp(), lab_otaa()});
        h.make();
        h.feed(pull_data(kGw), {"192.168.1.50", 1700});
        h.feed(push_data(kGw, rxpk(c.relayed)), {"192.168.1.50", 1700});
        forged_burst(h);
        EXPECT_EQ(h.ns->gateway(kGw).has_value(), c.kept);
        EXPECT_LE(h.ns->carry().gateways.size(), lw::kMaxGateways);
    }
}

// The mark of a gateway that relayed verified frames comes back from the signal file; a file
// written before there was such a mark, or with a mark that is no time, still loads.
TEST(SignalStore, ProvenMarkReadBackFromTheFile) {
    struct Case {
        const char* what;
        const char* mark;  // the member added to the gateway's object
        bool kept;
    };
    const Case cases[] = {
        {"with the mark", R"(,"proven":1699999000.5)", true},
        {"written before the mark existed", "", false},
        {"a mark that is no time", R"(,"proven":"yes")", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto dir = scratch_dir();
        write_file(dir / "gateway_signal.json",
                   std::string(R"({")") + kGw +
                       R"(":{"first":1699990000,"sig":null,"stat":null,"tot":null,"crc_bad":2,"last":1699999000,"ip":"192.168.1.50")" +
                       c.mark + "}}");
        Harness h(dir);
        h.make();
        const auto restored = h.ns->gateway(kGw);
        ASSERT_TRUE(restored);
        EXPECT_EQ(restored->crc_bad, 2);
        h.feed(pull_data(kGw), {"192.168.1.50", 1700});
        forged_burst(h);
        EXPECT_EQ(h.ns->gateway(kGw).has_value(), c.kept);
    }
}

// A kill leaves the signal file of the last periodic save: the mark is in it, and the next server
// (built without the first one's stop) keeps the gateway through a forged burst.
TEST(SignalStore, ProvenMarkInThePeriodicSave) {
    const auto dir = scratch_dir();
    Harness h(dir);
    h.set_devices({freezer_abp()});
    h.make();
    h.feed(pull_data(kGw), {"192.168.1.50", 1700});
    h.feed(push_data(kGw, rxpk(data_frame(kNwk, kApp, 0x26011BDA, 0, 2, {0x42}))), {"192.168.1.50", 1700});
    h.clock.advance(301);
    h.feed(push_data(kGw, rxpk(data_frame(kNwk, kApp, 0x26011BDA, 1, 2, {0x42}))), {"192.168.1.50", 1700});
    ASSERT_EQ(h.ups.size(), 2u);
    const auto saved = nlohmann::json::parse(read_file(dir / "gateway_signal.json"));
    ASSERT_TRUE(saved[kGw].contains("proven"));
    h.make();  // the first server is dropped without its stop, as a kill leaves it
    h.feed(pull_data(kGw), {"192.168.1.50", 1700});
    forged_burst(h);
    EXPECT_TRUE(h.ns->gateway(kGw));
}

// A few gateways behind one NAT are taken; the next one from that address is refused with one
// event, and another address is not affected.
TEST(GatewayTable, OneAddressHoldsAFew) {
    Harness h;
    h.make();
    for (unsigned i = 0; i < lw::kMaxGatewaysPerSource + 3; ++i) {
        h.feed(pull_data(made_up_eui(i)), {"10.0.0.1", 1700});
        h.clock.advance(61);  // well within the per-minute count
    }
    for (unsigned i = 0; i < lw::kMaxGatewaysPerSource + 3; ++i)
        EXPECT_EQ(h.ns->gateway(made_up_eui(i)).has_value(), i < lw::kMaxGatewaysPerSource) << i;
    std::size_t told = 0;
    for (const auto& e : h.events_of("gateway")) told += e.text.find("10.0.0.1 already has") != std::string::npos;
    EXPECT_GE(told, 1u);
    h.feed(pull_data(kGw), {"10.0.0.2", 1700});
    EXPECT_TRUE(h.ns->gateway(kGw));
    // A gateway already known moving to that address is still known.
    h.feed(pull_data(kGw), {"10.0.0.1", 1700});
    EXPECT_TRUE(h.ns->gateway(kGw));
}

// Three real gateways (each with a downlink path) keep their full history each, while gateways
// without a path share their own bound.
TEST(SignalStore, EachGatewayWithAPathKeepsItsOwnHistory) {
    Harness h;
    plain_samples(h);
    h.make();
    const std::string real[] = {"AA555A00000000A1", "AA555A00000000A2", "AA555A00000000A3"};
    // 130 rounds of 50 packets: 6500 packets each, more than one gateway keeps.
    for (int round = 0; round < 130; ++round) {
        for (int k = 0; k < 3; ++k) {
            const std::string ip = "192.168.1." + std::to_string(10 + k);
            h.feed(pull_data(real[k]), {ip, 1700});
            h.feed(packets(real[k], 50), {ip, 1700});
        }
        // Push-only gateways (no downlink path), a new one now and then from many addresses.
        if (round % 2 == 0) {
            const std::string ip = "10.1." + std::to_string(round) + ".1";
            h.feed(packets(made_up_eui(static_cast<unsigned>(round)), 50), {ip, 1700});
            h.feed(packets(made_up_eui(static_cast<unsigned>(round)), 50), {ip, 1700});
            h.feed(packets(made_up_eui(static_cast<unsigned>(round)), 50), {ip, 1700});
            h.feed(packets(made_up_eui(static_cast<unsigned>(round)), 50), {ip, 1700});
        }
        h.clock.advance(1);
    }
    std::size_t without_path = 0;
    for (const auto& [eui, g] : h.ns->carry().gateways) {
        if (eui.starts_with("AA555A")) {
            EXPECT_EQ(g.sig.size(), lw::kMaxSignalSamples) << eui;
        } else {
            without_path += g.sig.size();
        }
    }
    EXPECT_LE(without_path, lw::kMaxSignalTotal);
    EXPECT_GE(without_path, lw::kMaxSignalTotal * 98 / 100);  // filled, then held
}

// While the server runs, the signal file is written every 300 s by its writer (not the receive
// thread), whole, and once more at stop.
TEST(SignalStore, FileWrittenWhileRunningAndAtStop) {
    const auto dir = scratch_dir();
    Harness h(dir);
    plain_samples(h);
    auto ns = h.make({}, true);
    ns->start();
    h.feed(pull_data(kGw));
    h.feed(packets(kGw, 20));
    EXPECT_FALSE(std::filesystem::exists(dir / "gateway_signal.json"));
    h.clock.advance(301);
    h.feed(packets(kGw, 5));  // asks for the save
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "gateway_signal.json"); },
                           WAIT_LIMIT));
    nlohmann::json saved;
    ASSERT_TRUE(eventually(
        [&] {
            try {
                saved = nlohmann::json::parse(read_file(dir / "gateway_signal.json"));
                return saved.contains(kGw);
            } catch (const std::exception&) {
                return false;
            }
        },
        WAIT_LIMIT));
    EXPECT_EQ(saved[kGw]["sig"].size(), 25u);
    h.feed(packets(kGw, 5));
    ns->stop();
    saved = nlohmann::json::parse(read_file(dir / "gateway_signal.json"));
    EXPECT_EQ(saved[kGw]["sig"].size(), 30u);
    EXPECT_FALSE(std::filesystem::exists(dir / "gateway_signal.json.tmp"));
}

}  // namespace
}  // namespace tmtest
