// The network server driven through `handle` with a fake clock: the packet-forwarder protocol and
// what it takes from gateways, ABP uplinks (counter rebuild, duplicate and replay filters), MAC
// answers, the downlink queue and the session file.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <map>
#include <thread>

#include <filesystem>

#include "core/error.h"
#include "core/log.h"
#include "core/secret_box.h"
#include "core/state_file.h"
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

const char* kGw2 = "AA555A0000000002";

using tmtest::abp_device;
lw::DeviceEntry abp(std::string name, std::string addr, std::string nwk = "2B7E151628AED2A6ABF7158809CF4F3C") {
    return abp_device(std::move(name), std::move(addr), std::move(nwk));
}

TEST(PacketForwarder, AcknowledgesAndIgnoresWhatNamesNoGateway) {
    Harness h;
    h.make();
    // Too short, another version, a PUSH_DATA cut before the EUI: no answer, no record.
    h.feed(hex("020001"));
    h.feed(hex("01000100AA555A0000000001"));
    h.feed(hex("02000100AA555A00000000"));
    EXPECT_TRUE(h.sent.empty());
    EXPECT_FALSE(h.ns->gateway("AA555A00000000"));

    h.feed(tmtest::pf_header(2, 0xBEEF, kGw), {"127.0.0.1", 41000});
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(tmtest::to_hex(h.sent[0].second), "02beef04");
    EXPECT_EQ(h.sent[0].first.port, 41000);
    EXPECT_TRUE(h.ns->gateway(kGw)->pull);
    h.feed(tmtest::pf_header(2, 1, kGw), {"127.0.0.1", 41000});
    EXPECT_EQ(h.events_of("gateway").size(), 1u);
    // The downlink path moving is worth telling: downlinks now go somewhere else.
    h.feed(tmtest::pf_header(2, 2, kGw), {"127.0.0.2", 41001});
    const auto ev = h.events_of("gateway");
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].text, std::string(kGw) + ": downlink path moved from 127.0.0.1:41000 to 127.0.0.2:41001");
    EXPECT_EQ(h.ns->gateway(kGw)->pull->ip, "127.0.0.2");
}

TEST(PacketForwarder, StatusTotalsAndBounds) {
    Harness h;
    h.make();
    h.feed(tmtest::with_body(tmtest::pf_header(0, 1, kGw), R"({"stat":{"rxnb":5,"rxok":4}})"));
    h.feed(tmtest::with_body(tmtest::pf_header(0, 2, kGw), R"({"stat":{"rxnb":3,"rxfw":"x","txnb":2.9}})"));
    auto g = h.ns->gateway(kGw);
    ASSERT_TRUE(g && g->stat);
    EXPECT_EQ(g->tot.dump(), R"({"rxnb":8,"rxok":4,"rxfw":0,"dwnb":0,"txnb":2})");
    EXPECT_TRUE(g->stat->contains("t"));

    // A huge status report is not kept whole.
    const std::string big(10000, 'x');
    h.feed(tmtest::with_body(tmtest::pf_header(0, 3, kGw), R"({"stat":{"rxnb":1,"note":")" + big + R"("}})"));
    g = h.ns->gateway(kGw);
    EXPECT_LE(tollamere::core::dump_api(*g->stat).size(), lw::kMaxStatBytes);
    EXPECT_EQ((*g->stat)["rxnb"], 1);

    // Made-up EUIs cannot grow the table without end (one a 6.1 s: within what one address
    // may announce, from as many addresses as it takes to announce them all).
    for (int i = 0; i < 320; ++i) {
        char eui[17];
        std::snprintf(eui, sizeof eui, "%016X", 0x1000 + i);
        h.clock.advance(6.1);
        h.feed(tmtest::pf_header(2, 1, eui),
               {"127.0.4." + std::to_string(i / static_cast<int>(lw::kMaxGatewaysPerSource)), 40000});
    }
    EXPECT_EQ(h.ns->status()["gateways"].size(), lw::kMaxGateways);
    EXPECT_TRUE(h.ns->gateway("000000000000113F"));  // the newest stays
}

// Status counters stop at the largest value instead of wrapping; the other totals go on.
TEST(PacketForwarder, StatusTotalsSaturate) {
    const struct {
        const char* stat;  // sent twice
        const char* key;
        std::int64_t want;
    } cases[] = {
        {R"({"rxnb":9e18})", "rxnb", INT64_MAX},
        {R"({"rxok":9223372036854775807})", "rxok", INT64_MAX},
        {R"({"rxfw":-9e18})", "rxfw", INT64_MIN},
        {R"({"dwnb":18446744073709551615})", "dwnb", INT64_MAX},
        {R"({"txnb":4611686018427387904})", "txnb", INT64_MAX},
    };
    for (const auto& c : cases) {
        Harness h;
        h.make();
        for (std::uint16_t tok : {1, 2})
            h.feed(tmtest::with_body(tmtest::pf_header(0, tok, kGw), std::string(R"({"stat":)") + c.stat + "}"));
        const auto g = h.ns->gateway(kGw);
        ASSERT_TRUE(g) << c.stat;
        EXPECT_EQ(g->tot[c.key], c.want) << c.stat;
        EXPECT_EQ(g->tot["rxnb"].is_number_integer(), true) << c.stat;
    }
}

// A packet that cannot be used costs only itself: the status report and the good packets before
// and after it are taken, and the failure is reported once.
TEST(PacketForwarder, BadPacketsCostOnlyThemselves) {
    Harness h;
    h.set_devices({abp("Freezer", "26011BDA")});
    h.make();
    auto good = [](std::uint32_t fcnt) {
        return tmtest::rxpk(tmtest::data_frame(kNwk, kApp, 0x26011BDA, fcnt, 2, {7}));
    };
    const nlohmann::ordered_json body{
        {"stat", {{"rxnb", 4}}},
        {"rxpk", {good(1), 5, {{"data", "Q@=="}}, good(2)}}};
    EXPECT_THROW(h.feed(tmtest::with_body(tmtest::pf_header(0, 1, kGw), body.dump())),
                 std::invalid_argument);
    EXPECT_EQ(h.ups.size(), 2u);
    auto g = h.ns->gateway(kGw);
    ASSERT_TRUE(g && g->stat);
    EXPECT_EQ(g->tot["rxnb"], 4);
    // An `rxpk` that is no list: the report is still taken.
    EXPECT_THROW(h.feed(tmtest::with_body(tmtest::pf_header(0, 2, kGw), R"({"stat":{"rxnb":1},"rxpk":5})")),
                 std::invalid_argument);
    g = h.ns->gateway(kGw);
    EXPECT_EQ(g->tot["rxnb"], 5);
}

TEST(PacketForwarder, TxAckErrorsAreCountedAndCut) {
    Harness h;
    h.make();
    h.feed(tmtest::with_body(tmtest::pf_header(5, 1, kGw), R"({"txpk_ack":{"error":"NONE"}})"));
    h.feed(tmtest::pf_header(5, 1, kGw));
    EXPECT_EQ(h.ns->stats().tx_err, 0);
    const std::string noisy = "TOO_LATE\u0007\n" + std::string(500, 'y');
    h.feed(tmtest::with_body(tmtest::pf_header(5, 1, kGw),
                             nlohmann::json{{"txpk_ack", {{"error", noisy}}}}.dump()));
    EXPECT_EQ(h.ns->stats().tx_err, 1);
    const auto ev = h.events_of("error");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_TRUE(ev[0].text.starts_with("gateway refused a downlink: TOO_LATEyyy"));
    EXPECT_LE(ev[0].text.size(), lw::pf::kMaxText);
}

TEST(PacketForwarder, GatewayValuesAreTypedAtTheDoor) {
    const struct {
        const char* rx;
        bool tmst, freq, rssi, lsnr;
    } cases[] = {
        {R"({"tmst":4294967295,"freq":902.3,"rssi":-80,"lsnr":7.5,"data":"QA=="})", true, true, true, true},
        {R"({"tmst":4294967296,"freq":"902.3","rssi":"x","lsnr":true,"data":"QA=="})", false, false, false, false},
        {R"({"tmst":-1,"freq":null,"rssi":[],"lsnr":{},"data":"QA=="})", false, false, false, false},
        {R"({"tmst":12.5,"freq":1e999,"data":"QA=="})", false, false, false, false},
    };
    for (const auto& c : cases) {
        const auto pd = lw::pf::parse_push_data(std::string(R"({"rxpk":[)") + c.rx + "]}");
        ASSERT_EQ(pd.rxpk.size(), 1u) << c.rx;
        const auto& p = pd.rxpk[0];
        EXPECT_EQ(p.tmst.has_value(), c.tmst) << c.rx;
        EXPECT_EQ(p.freq.has_value(), c.freq) << c.rx;
        EXPECT_EQ(p.rssi.has_value(), c.rssi) << c.rx;
        EXPECT_EQ(p.lsnr.has_value(), c.lsnr) << c.rx;
    }
    EXPECT_FALSE(lw::pf::parse_push_data(R"({"rxpk":[{"data":"Q@=="}]})").rxpk[0].bad.empty());
    EXPECT_THROW(lw::pf::parse_push_data("[1]"), std::invalid_argument);
    // What cannot be read costs only itself: an entry that is no object is a bad packet, an
    // `rxpk` that is no list gives none, and the status report is kept either way.
    EXPECT_FALSE(lw::pf::parse_push_data(R"({"rxpk":[1]})").rxpk[0].bad.empty());
    const auto no_list = lw::pf::parse_push_data(R"({"stat":{"rxnb":1},"rxpk":5})");
    EXPECT_TRUE(no_list.stat);
    EXPECT_TRUE(no_list.rxpk.empty());
    EXPECT_FALSE(no_list.bad.empty());
}

TEST(MacAnswers, AnswersWholeCommandsInOrder) {
    // gps 258.75 s after the GPS epoch, leap seconds included.
    const double t = 315964800.0 - 18.0 + 258.75;
    const struct {
        const char* cmds;
        std::optional<double> lsnr;
        const char* answers;
    } cases[] = {
        {"0D", std::nullopt, "0D020100 00C0"},
        {"02 0D", 5.0, "021901 0D02010000C0"},
        {"0D 02", -7.5, "0D02010000C0 020C01"},
        {"02 02 0D", 9.5, "021E01 021E01 0D02010000C0"},
        {"03 07 0D", std::nullopt, "0D02010000C0"},
        {"0B 0D", std::nullopt, ""},
        {"06 FF 14", std::nullopt, ""},
        {"02", 240.0, "02FE01"},
        {"02", -25.0, "020001"},
        {"02", 10.5, "021E01"},
        {"", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        Bytes all;
        for (const auto& a : lw::NetServer::mac_answers(hex(c.cmds), c.lsnr, t))
            all.insert(all.end(), a.begin(), a.end());
        EXPECT_EQ(tmtest::to_hex(all), tmtest::to_hex(hex(c.answers))) << c.cmds;
    }
}

class AbpUplinks : public ::testing::Test {
protected:
    void SetUp() override {
        h.set_devices({abp("Freezer", "26011bda"), abp("Chiller", "26011BDB")});
        h.make();
        h.feed(tmtest::pf_header(2, 1, kGw));
        h.feed(tmtest::pf_header(2, 1, kGw2), {"127.0.0.1", 40001});
    }
    void up(std::uint32_t fcnt, const char* gw = kGw, std::uint32_t addr = 0x26011BDA,
            const Bytes& nwk = kNwk, std::uint8_t mhdr = 0x40, const Bytes& fopts = {}) {
        h.feed(tmtest::push_data(gw, tmtest::rxpk(tmtest::data_frame(nwk, kApp, addr, fcnt, 2,
                                                                     hex("0A0B"), fopts, mhdr))));
    }
    Harness h;
};

TEST_F(AbpUplinks, CountersDuplicatesAndReplays) {
    up(7 + 65536, kGw, 0x26011BDB);  // a new session takes the counter from the next block too
    ASSERT_EQ(h.ups.size(), 1u);
    EXPECT_EQ(h.ups[0].name, "Chiller");
    EXPECT_EQ(h.ups[0].meta.fcnt, 65543u);
    EXPECT_EQ(tmtest::to_hex(h.ups[0].payload), "0a0b");
    EXPECT_EQ(h.ups[0].port, 2);

    up(8, kGw);
    up(8, kGw2);  // the same frame through a second gateway counts once
    EXPECT_EQ(h.ups.size(), 2u);
    EXPECT_EQ(h.ns->stats().uplinks, 2);
    EXPECT_EQ(h.ups[1].meta.gw, kGw);
    EXPECT_EQ(h.ups[1].name, "Freezer");

    // An ABP device restarts its counter at power-up: counter 0 is taken again...
    h.clock.advance(30);
    up(0);
    EXPECT_EQ(h.ups.size(), 3u);
    // ... but a frame already accepted, sent again, is a replay, whatever its counter.
    h.clock.advance(30);
    up(8);
    up(0);
    EXPECT_EQ(h.ups.size(), 3u);
    const auto info = h.events_of("info");
    ASSERT_EQ(info.size(), 3u);
    EXPECT_EQ(info[0].text, "Freezer: frame counter restarted at 0 (last 8) - the sensor was restarted");
    for (std::size_t i = 1; i < info.size(); ++i)
        EXPECT_NE(info[i].text.find("replayed frame refused"), std::string::npos) << info[i].text;
    up(1);
    EXPECT_EQ(h.ups.size(), 4u);
    // Within the same block, a counter just below the last one is old.
    up(4000);
    up(3500);
    EXPECT_EQ(h.ups.size(), 5u);
    EXPECT_EQ(h.events_of("info").back().text, "Freezer: old frame counter 3500 (last 4000) ignored");
}

// Captured ABP frames sent again later: a counter far below the last one is a restart only
// near 0 (a power-up); a frame once accepted is refused whenever it comes back, also after a
// restart; a restart is said in an event. Each step sends a frame anew or the bytes of an
// earlier one, 30 s after the step before (past the duplicate filter).
TEST_F(AbpUplinks, ReplaysAndCounterRestarts) {
    struct Step {
        std::uint32_t fcnt;
        bool again;           // the captured bytes of the earlier frame with this counter
        bool taken;           // handed over
        std::int64_t fcnt_up; // the session's counter afterwards
        const char* event;    // part of the newest event's text; "" when none is new
    };
    const Step steps[] = {
        {70000, false, true, 70000, ""},
        {70001, false, true, 70001, ""},
        {70002, false, true, 70002, ""},
        {102000, false, true, 102000, ""},
        // Byte-identical copies of frames long past: refused, the counter stays.
        {70000, true, false, 102000, "old frame counter 70000 (last 102000) ignored - too high for a restart"},
        {70002, true, false, 102000, "old frame counter 70002 (last 102000) ignored"},
        {101500, false, false, 102000, "old frame counter 101500 (last 102000) ignored"},
        // A power-up restart past 65535: counted again from 0, said once.
        {0, false, true, 0, "Freezer: frame counter restarted at 0 (last 102000) - the sensor was restarted"},
        {1, false, true, 1, ""},
        // Frames of before the restart, above the new counter: replays.
        {70001, true, false, 1, "frame counter 70001 (last 1) belongs to the sensor's run before its restart, which reached 102000 - replayed frame refused"},
        {0, true, false, 1, "frame counter 0 was already accepted with the same MIC"},
        {5, false, true, 5, ""},
    };
    std::map<std::uint32_t, Bytes> sent;
    auto frame_of = [&](std::uint32_t fcnt, bool again) {
        if (!again)
            sent[fcnt] = tmtest::push_data(kGw, tmtest::rxpk(tmtest::data_frame(
                                                      kNwk, kApp, 0x26011BDA, fcnt, 2, hex("0A0B"))));
        return sent.at(fcnt);
    };
    std::size_t events = 0, ups = 0;
    for (const Step& st : steps) {
        SCOPED_TRACE(testing::Message() << "fcnt " << st.fcnt << (st.again ? " again" : ""));
        h.clock.advance(30);
        h.feed(frame_of(st.fcnt, st.again));
        if (st.taken) ++ups;
        ASSERT_EQ(h.ups.size(), ups);
        EXPECT_EQ(h.ns->session("abp:26011BDA")->fcnt_up, st.fcnt_up);
        const auto ev = h.events_of("info");
        if (*st.event) {
            ASSERT_GT(ev.size(), events);
            EXPECT_NE(ev.back().text.find(st.event), std::string::npos) << ev.back().text;
        } else {
            EXPECT_EQ(ev.size(), events);
        }
        events = ev.size();
    }

    // Long after the restart, its first frames are still known: a copy of one is no second
    // restart, however many frames came between.
    for (std::uint32_t f = 6; f < lw::kAbpRestartBelow; ++f) h.feed(frame_of(f, false));
    for (std::uint32_t f = 1050; f < 1306; ++f) h.feed(frame_of(f, false));
    const std::size_t before = h.ups.size();
    h.clock.advance(30);
    h.feed(sent.at(5));
    EXPECT_EQ(h.ups.size(), before);
    EXPECT_NE(h.events_of("info").back().text.find("replayed frame refused"), std::string::npos);
    EXPECT_EQ(h.ns->session("abp:26011BDA")->fcnt_up, 1305);
}

// An ABP sensor rebooted seconds after its first frames (counter 0 again, another reading) and
// copies of frames through three gateways, on the fake clock: a frame is the same frame only by
// its bytes. Copies within 20 s count once and say nothing; every other frame goes through the
// counter and replay checks, however soon it follows one with its counter.
TEST_F(AbpUplinks, DuplicateFilterKnowsAFrameByItsBytes) {
    const char* kGw3 = "AA555A0000000003";
    h.feed(tmtest::pf_header(2, 1, kGw3), {"127.0.0.1", 40002});
    struct Step {
        double after;  // seconds after the step before
        int run;       // 0 or 1: the reading differs, so the frames of one counter do
        std::uint32_t fcnt;
        const char* gw;
        bool taken;
        const char* event;  // the newest "info" event's text when one is new, else ""
    };
    const Step steps[] = {
        {0, 0, 0, kGw, true, ""},
        {0.3, 0, 0, kGw2, false, ""},
        {1, 0, 1, kGw, true, ""},
        {1, 0, 2, kGw, true, ""},
        // The reboot: counter 0 again 3 s after the first counter 0.
        {1, 1, 0, kGw, true,
         "Freezer: frame counter restarted at 0 (last 2) - the sensor was restarted"},
        {0.2, 1, 0, kGw2, false, ""},
        {0.2, 1, 0, kGw3, false, ""},
        {1, 1, 1, kGw3, true, ""},
        {0.2, 1, 1, kGw, false, ""},
        {1, 1, 2, kGw2, true, ""},
        // The first run's frames caught on air and sent again: a copy within 20 s of the frame
        // counts with it; later, or after the frame's window has passed, it is refused.
        {1, 0, 1, kGw, false, ""},
        {15, 0, 0, kGw, false,
         "Freezer: frame counter 0 was already accepted with the same MIC - replayed frame "
         "refused"},
        {1, 0, 2, kGw2, false, "Freezer: old frame counter 2 (last 2) ignored"},
        {1, 1, 2, kGw3, false, ""},
        {30, 1, 2, kGw, false, "Freezer: old frame counter 2 (last 2) ignored"},
        {1, 1, 3, kGw, true, ""},
    };
    std::map<std::pair<int, std::uint32_t>, Bytes> frames;
    std::size_t ups = 0, events = 0;
    const std::size_t ups_before = h.ups.size();
    for (const Step& st : steps) {
        SCOPED_TRACE(testing::Message()
                     << "run " << st.run << " fcnt " << st.fcnt << " via " << st.gw);
        h.clock.advance(st.after);
        auto [it, made] = frames.try_emplace({st.run, st.fcnt});
        if (made)
            it->second = tmtest::data_frame(kNwk, kApp, 0x26011BDA, st.fcnt, 2,
                                            {0x0A, static_cast<std::uint8_t>(st.run)});
        h.feed(tmtest::push_data(st.gw, tmtest::rxpk(it->second)));
        if (st.taken) ++ups;
        ASSERT_EQ(h.ups.size() - ups_before, ups);
        if (st.taken) {
            EXPECT_EQ(h.ups.back().meta.gw, st.gw);
            EXPECT_EQ(tmtest::to_hex(h.ups.back().payload),
                      tmtest::to_hex(Bytes{0x0A, static_cast<std::uint8_t>(st.run)}));
        }
        const auto ev = h.events_of("info");
        if (*st.event) {
            ASSERT_GT(ev.size(), events);
            EXPECT_EQ(ev.back().text, st.event);
        } else {
            EXPECT_EQ(ev.size(), events) << (ev.empty() ? "" : ev.back().text);
        }
        events = ev.size();
    }
    EXPECT_EQ(h.ns->stats().uplinks, static_cast<std::int64_t>(ups));
    EXPECT_EQ(h.ns->stats().bad_mic, 0);
}

TEST(SharedAddress, DuplicateFilterIsPerDevice) {
    // A joined sensor and an ABP sensor that happen to use one DevAddr: the same counter from
    // each is two frames, not one frame heard twice.
    const auto dir = tmtest::scratch_dir();
    tmtest::write_file(dir / "lorawan_sessions.json",
                       R"({"70B3D57ED0000001": {"dev_addr": "26011BDA", "nwk_skey": "00000000000000000000000000000001", "app_skey": "000102030405060708090A0B0C0D0E0F", "fcnt_up": -1, "fcnt_down": 0}})");
    Harness h(dir);
    lw::DeviceEntry otaa;
    otaa.name = "Joined";
    otaa.dev_eui = "70B3D57ED0000001";
    h.set_devices({otaa, abp("Fixed", "26011BDA")});
    h.make();
    const Bytes other = hex("00000000000000000000000000000001");
    h.feed(tmtest::push_data(kGw, tmtest::rxpk(tmtest::data_frame(kNwk, kApp, 0x26011BDA, 5, 2, {1}))));
    h.feed(tmtest::push_data(kGw, tmtest::rxpk(tmtest::data_frame(other, kApp, 0x26011BDA, 5, 2, {1}))));
    ASSERT_EQ(h.ups.size(), 2u);
    EXPECT_EQ(h.ups[0].name, "Fixed");
    EXPECT_EQ(h.ups[1].name, "Joined");

    // Two ABP entries on one address: the one whose key verifies the frame owns it, wherever it
    // stands in the list.
    h.set_devices({abp("Fixed", "26011BDA"), abp("Twin", "26011bda", "00000000000000000000000000000001")});
    h.feed(tmtest::push_data(kGw, tmtest::rxpk(tmtest::data_frame(other, kApp, 0x26011BDA, 6, 2, {1}))));
    ASSERT_EQ(h.ups.size(), 3u);
    EXPECT_EQ(h.ups[2].name, "Twin");
}

TEST_F(AbpUplinks, WrongKeysAndUnknownAddresses) {
    up(1, kGw, 0x26011BDA, hex("00000000000000000000000000000001"));
    up(1, kGw, 0x0000ABCD);
    EXPECT_EQ(h.ns->stats().bad_mic, 2);
    EXPECT_TRUE(h.ups.empty());
    ASSERT_EQ(h.events_of("error").size(), 1u);
    EXPECT_NE(h.events_of("error")[0].text.find("Freezer: an uplink failed its integrity check"), std::string::npos);
    EXPECT_NE(h.events_of("error")[0].text.find("the session keys don't match"), std::string::npos);
    ASSERT_EQ(h.events_of("unknown").size(), 1u);
    EXPECT_TRUE(h.events_of("unknown")[0].text.starts_with("uplink from DevAddr 0000ABCD - no matching session"));
}

TEST_F(AbpUplinks, ConfirmedUplinkIsAcknowledgedInRx1) {
    up(3, kGw2, 0x26011BDA, kNwk, 0x80, hex("02"));
    ASSERT_EQ(h.ups.size(), 1u);
    EXPECT_TRUE(h.ups[0].meta.confirmed);
    const auto tx = h.pull_resps();
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(tx[0]["tmst"], 2000000);
    EXPECT_EQ(tx[0]["freq"], 923.3);
    EXPECT_EQ(tx[0]["datr"], "SF10BW500");
    EXPECT_EQ(h.sent.back().first.port, 40001);  // through the gateway that heard it
    const Bytes phy = lw::pf::base64_decode(tx[0]["data"].get<std::string>());
    // MHDR 60, FCtrl ACK + 3 bytes of LinkCheckAns (margin 7.5 + 20 to even: 28), FCnt 0.
    EXPECT_EQ(tmtest::to_hex(Bytes(phy.begin(), phy.begin() + 11)), "60da1b0126230000021c" "01");
    EXPECT_EQ(phy.size(), 15u);
    EXPECT_EQ(h.ns->session("abp:26011BDA")->fcnt_down, 1);

    // Three DeviceTimeReq make 18 bytes of answers: only the two whole ones travel.
    up(4, kGw, 0x26011BDA, kNwk, 0x40, hex("0D0D0D"));
    const Bytes two = lw::pf::base64_decode(h.pull_resps().back()["data"].get<std::string>());
    EXPECT_EQ(two[5], 12);  // FOptsLen
    EXPECT_EQ(two[8], 0x0D);
    EXPECT_EQ(two[14], 0x0D);
    EXPECT_EQ(two.size(), 8u + 12u + 4u);
    EXPECT_EQ(h.ns->session("abp:26011BDA")->time_sync, h.clock.now());
}

TEST(DownlinkQueue, RefusalsAndReplacement) {
    Harness h;
    h.make();
    EXPECT_THROW(h.ns->queue("70b3d57ed0000001", 2, {1}), tollamere::core::ValidationError);
    lw::NetSession s;
    s.dev_addr = "01020304";
    s.nwk_skey = "2B7E151628AED2A6ABF7158809CF4F3C";
    // Through the file, as a server started after a join finds it.
    const auto dir = tmtest::scratch_dir();
    tmtest::write_file(dir / "lorawan_sessions.json",
                       R"({"70B3D57ED0000001": {"dev_addr": "01020304", "nwk_skey": "2B7E151628AED2A6ABF7158809CF4F3C", "app_skey": "000102030405060708090A0B0C0D0E0F", "fcnt_up": -1, "fcnt_down": 0}})");
    Harness f(dir);
    f.make();
    for (int port : {0, 224, -1})
        EXPECT_THROW(f.ns->queue("70B3D57ED0000001", port, {1}), tollamere::core::ValidationError) << port;
    EXPECT_EQ(f.ns->queue("70b3d57ed0000001", 2, hex("01AA")), 1);
    EXPECT_EQ(f.ns->queue("70B3D57ED0000001", 2, hex("01BB")), 1);
    EXPECT_EQ(f.ns->queue("70B3D57ED0000001", 2, hex("0200")), 2);
    for (int b = 3; b <= 8; ++b) f.ns->queue("70B3D57ED0000001", 2, {static_cast<std::uint8_t>(b)});
    EXPECT_EQ(f.ns->queue("70B3D57ED0000001", 2, {9}), 8);  // the eighth makes room for the ninth
    const auto q = f.ns->session("70B3D57ED0000001")->queue;
    EXPECT_EQ(q.front().payload, hex("01BB"));
    EXPECT_EQ(q.back().payload, Bytes{9});
    EXPECT_EQ(q[6].payload, Bytes{7});
    f.ns->forget("70B3D57ED0000001");
    EXPECT_THROW(f.ns->queue("70B3D57ED0000001", 2, {1}), tollamere::core::ValidationError);
}

TEST(DownlinkQueue, UnsentDownlinkStaysAtTheHead) {
    const auto dir = tmtest::scratch_dir();
    tmtest::write_file(dir / "lorawan_sessions.json",
                       R"({"70B3D57ED0000001": {"dev_addr": "01020304", "nwk_skey": "2B7E151628AED2A6ABF7158809CF4F3C", "app_skey": "000102030405060708090A0B0C0D0E0F", "fcnt_up": -1, "fcnt_down": 0}})");
    Harness h(dir);
    lw::DeviceEntry e;
    e.name = "Lab";
    e.dev_eui = "70b3d57ed0000001";
    h.set_devices({e});
    h.make();
    h.ns->queue("70B3D57ED0000001", 2, hex("01AA"));
    h.ns->queue("70B3D57ED0000001", 2, hex("0200"));
    // PUSH_DATA only: the gateway has no downlink path yet.
    h.feed(tmtest::push_data(kGw, tmtest::rxpk(tmtest::data_frame(kNwk, kApp, 0x01020304, 0, 2, {}))));
    ASSERT_EQ(h.ups.size(), 1u);
    auto q = h.ns->session("70B3D57ED0000001")->queue;
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q.front().payload, hex("01AA"));
    const auto err = h.events_of("error");
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0].text, "Lab: downlink 01 AA on FPort 2 not sent - the gateway has no downlink path yet (PULL_DATA not received); it stays queued for the next uplink");
    EXPECT_EQ(h.ns->stats().tx_err, 1);
    // With a path, it goes out at the next uplink and the event says so.
    h.feed(tmtest::pf_header(2, 1, kGw));
    h.feed(tmtest::push_data(kGw, tmtest::rxpk(tmtest::data_frame(kNwk, kApp, 0x01020304, 1, 2, {}))));
    EXPECT_EQ(h.events_of("info").back().text, "Lab: sent downlink 01 AA on FPort 2");
    EXPECT_EQ(h.ns->session("70B3D57ED0000001")->queue.size(), 1u);
    EXPECT_EQ(h.ns->session("70B3D57ED0000001")->fcnt_down, 2);
}

TEST(SessionFile, KeysProtectedFileCheckedPerEntry) {
    const auto dir = tmtest::scratch_dir();
    tmtest::write_file(dir / "lorawan_sessions.json", R"({
 "70B3D57ED0000001": {"dev_addr": "01020304", "nwk_skey": "2B7E151628AED2A6ABF7158809CF4F3C", "app_skey": "000102030405060708090A0B0C0D0E0F", "fcnt_up": 12, "fcnt_down": 4, "rssi_note": "kept"},
 "70B3D57ED0000002": {"dev_addr": "nope", "nwk_skey": "2B7E151628AED2A6ABF7158809CF4F3C"},
 "70B3D57ED0000003": [1, 2],
 "abp:26011BDA": {"dev_addr": "26011BDA", "nwk_skey": "", "app_skey": "", "fcnt_up": "7", "fcnt_down": 0}
})");
    auto box = std::make_shared<tollamere::core::SecretBox>(dir / "user" / "lorawan_secret.key");
    Harness h(dir, box);
    h.make();
    EXPECT_EQ(h.logs.size(), 3u);  // one line for each malformed entry
    for (const auto& l : h.logs) {
        EXPECT_TRUE(l.starts_with("skipped LoRaWAN session")) << l;
        EXPECT_EQ(l.find("2B7E15"), std::string::npos) << l;
    }
    ASSERT_TRUE(h.ns->session("70B3D57ED0000001"));
    EXPECT_EQ(h.ns->session("70B3D57ED0000001")->fcnt_down, 4);
    h.ns->forget("nothing");  // writes the file

    const std::string text = tmtest::read_file(dir / "lorawan_sessions.json");
    EXPECT_NE(text.find("\"nwk_skey\":\"enc1:"), std::string::npos);
    EXPECT_NE(text.find("\"rssi_note\":\"kept\""), std::string::npos);
    // The entries it could not use are written back as they stood (the one with a key too: a
    // damaged entry is the user's to mend, not the program's to drop), and named in the status.
    auto written = nlohmann::json::parse(text);  // not const: a missing entry reads as null
    EXPECT_EQ(written["70B3D57ED0000002"],
              nlohmann::json::parse(R"({"dev_addr": "nope", "nwk_skey": "2B7E151628AED2A6ABF7158809CF4F3C"})"));
    EXPECT_EQ(written["70B3D57ED0000003"], nlohmann::json::array({1, 2}));
    EXPECT_EQ(written["abp:26011BDA"]["fcnt_up"], "7");
    std::vector<std::string> named;
    auto status = h.ns->status();
    for (const auto& u : status["unusable"]) named.push_back(u["key"]);
    EXPECT_EQ(named, (std::vector<std::string>{"70B3D57ED0000002", "70B3D57ED0000003",
                                               "abp:26011BDA"}));
    struct stat st{};
    ASSERT_EQ(::stat((dir / "lorawan_sessions.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A new server opens the protected keys again.
    Harness again(dir, box);
    again.make();
    EXPECT_EQ(again.ns->session("70B3D57ED0000001")->nwk_skey, "2B7E151628AED2A6ABF7158809CF4F3C");
}

// Sessions sealed with a key this PC does not have (a data folder started with another folder's
// key, or restored before its key was put back) are never dropped: each stays in the file as it
// stands, through any number of saves, until the right key opens it again. An ABP session needs
// no key from the file (its keys come from the device list), so an earlier release's sealed ABP
// entry keeps its counters whichever key is at hand.
TEST(SessionFile, SessionsSealedWithAnotherKeyStayInTheFileUntilTheirKeyIsBack) {
    const auto dir = tmtest::scratch_dir();
    auto right = std::make_shared<tollamere::core::SecretBox>(dir / "right" / "lorawan_secret.key");
    auto other = std::make_shared<tollamere::core::SecretBox>(dir / "other" / "lorawan_secret.key");
    const std::string nwk = "2B7E151628AED2A6ABF7158809CF4F3C";
    const std::string app = "000102030405060708090A0B0C0D0E0F";
    // As an earlier release wrote it: indented, every key sealed, the ABP one's too.
    nlohmann::json file = {
        {"70B3D57ED0000001", {{"dev_addr", "01020304"}, {"nwk_skey", right->protect(nwk)},
                              {"app_skey", right->protect(app)}, {"fcnt_up", 20}, {"fcnt_down", 3}}},
        {"abp:26011BDA", {{"dev_addr", "26011BDA"}, {"nwk_skey", right->protect(nwk)},
                          {"app_skey", right->protect(app)}, {"fcnt_up", 40}, {"fcnt_down", 0}}},
    };
    tmtest::write_file(dir / "lorawan_sessions.json", file.dump(1));
    const auto entry = file["70B3D57ED0000001"];

    Harness wrong(dir, other);
    wrong.set_devices({abp("Freezer", "26011BDA")});
    wrong.make();
    EXPECT_FALSE(wrong.ns->session("70B3D57ED0000001"));
    ASSERT_TRUE(wrong.ns->session("abp:26011BDA"));
    EXPECT_EQ(wrong.ns->session("abp:26011BDA")->fcnt_up, 40);
    ASSERT_EQ(wrong.logs.size(), 1u);
    EXPECT_NE(wrong.logs[0].find("cannot be opened with " + other->key_file().string()),
              std::string::npos) << wrong.logs[0];
    EXPECT_NE(wrong.logs[0].find("stays in the file"), std::string::npos) << wrong.logs[0];
    EXPECT_EQ(wrong.logs[0].find(nwk), std::string::npos) << wrong.logs[0];
    auto st = wrong.ns->status();
    ASSERT_EQ(st["unusable"].size(), 1u);
    EXPECT_EQ(st["unusable"][0]["key"], "70B3D57ED0000001");
    // A replay of the ABP sensor's counter is still refused: its counters survived.
    wrong.feed(tmtest::push_data(kGw, tmtest::rxpk(tmtest::data_frame(kNwk, kApp, 0x26011BDA, 40, 2, {}))));
    EXPECT_TRUE(wrong.ups.empty());
    wrong.ns->forget("nothing");
    wrong.ns->forget("nothing");
    EXPECT_EQ(nlohmann::json::parse(tmtest::read_file(dir / "lorawan_sessions.json"))["70B3D57ED0000001"],
              entry);

    // The right key back: the session opens with its counter.
    Harness back(dir, right);
    back.make();
    ASSERT_TRUE(back.ns->session("70B3D57ED0000001"));
    EXPECT_EQ(back.ns->session("70B3D57ED0000001")->fcnt_up, 20);
    EXPECT_EQ(back.ns->session("70B3D57ED0000001")->nwk_skey, nwk);
    EXPECT_FALSE(back.ns->status().contains("unusable"));
}

// A session file damaged by a hand edit (a trailing comma) is set aside with one log line, and
// the save that follows the next uplink writes a new file beside it instead of over it. Its
// entries, one a line, are still read from the copy set aside: the counters they hold are not
// taken again.
TEST(SessionFile, DamagedFileIsSetAsideNotOverwritten) {
    const auto dir = tmtest::scratch_dir();
    const std::string damaged = R"({
 "70B3D57ED0000001": {"dev_addr": "01020304", "nwk_skey": "2B7E151628AED2A6ABF7158809CF4F3C", "app_skey": "000102030405060708090A0B0C0D0E0F", "fcnt_up": 12, "fcnt_down": 4},
})";
    tmtest::write_file(dir / "lorawan_sessions.json", damaged);
    static std::vector<std::string> core_log;
    core_log.clear();
    tollamere::core::set_log_sink(
        [](std::string_view l, void*) { core_log.emplace_back(l); }, nullptr);
    Harness h(dir);
    h.set_devices({abp("Freezer", "26011BDA")});
    h.make();
    tollamere::core::set_log_sink(nullptr, nullptr);
    ASSERT_TRUE(h.ns->session("70B3D57ED0000001"));
    EXPECT_EQ(h.ns->session("70B3D57ED0000001")->fcnt_up, 12);
    EXPECT_EQ(h.ns->session("70B3D57ED0000001")->fcnt_down, 4);
    ASSERT_EQ(core_log.size(), 1u);
    EXPECT_NE(core_log[0].find("lorawan_sessions.json"), std::string::npos) << core_log[0];
    EXPECT_NE(core_log[0].find("kept as lorawan_sessions.json.bad-"), std::string::npos) << core_log[0];

    h.feed(tmtest::push_data(kGw, tmtest::rxpk(tmtest::data_frame(kNwk, kApp, 0x26011BDA, 1, 2, {1}))));
    ASSERT_EQ(h.ups.size(), 1u);
    std::vector<std::filesystem::path> aside;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().starts_with("lorawan_sessions.json.bad-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(tmtest::read_file(aside[0]), damaged);
    const auto saved = nlohmann::json::parse(tmtest::read_file(dir / "lorawan_sessions.json"));
    EXPECT_TRUE(saved.contains("abp:26011BDA"));

    // A file whose top level is no object is set aside the same way.
    tmtest::write_file(dir / "lorawan_sessions.json", "[1, 2]");
    core_log.clear();
    tollamere::core::set_log_sink(
        [](std::string_view l, void*) { core_log.emplace_back(l); }, nullptr);
    Harness g(dir);
    g.make();
    tollamere::core::set_log_sink(nullptr, nullptr);
    EXPECT_EQ(core_log.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir / "lorawan_sessions.json"));
}

// A join request made with our own CMAC (the loopback test checks joins against lora-packet).
Bytes join_request(const Bytes& app_key, const char* join_eui, const char* dev_eui, const char* nonce) {
    Bytes p{0x00};
    for (const char* eui : {join_eui, dev_eui}) {
        const Bytes be = hex(eui);
        p.insert(p.end(), be.rbegin(), be.rend());
    }
    const Bytes n = hex(nonce);
    p.insert(p.end(), n.begin(), n.end());
    const auto mic = lw::cmac(app_key, p);
    p.insert(p.end(), mic.begin(), mic.begin() + 4);
    return p;
}

class OtaaJoin : public ::testing::Test {
protected:
    void SetUp() override {
        lw::DeviceEntry lab;
        lab.name = "Lab";
        lab.dev_eui = "A84041000181C0DE";
        lab.app_eui = "70b3d57ed0000001";
        lab.app_key = "2B7E151628AED2A6ABF7158809CF4F3C";
        lw::DeviceEntry nokey;
        nokey.name = "Hall";
        nokey.dev_eui = "A84041000181C0DF";
        lw::DeviceEntry as_abp = abp("Door", "26011BDA");
        as_abp.dev_eui = "A84041000181C0E0";
        h.set_devices({lab, nokey, as_abp});
    }
    void join(const Bytes& p, const char* gw = kGw, int rssi = -80) {
        auto rx = tmtest::rxpk(p);
        rx["rssi"] = rssi;
        h.feed(tmtest::push_data(gw, rx));
    }
    Harness h;
};

TEST_F(OtaaJoin, RefusalsAndFoundDevices) {
    h.make();
    const Bytes stranger = join_request(kNwk, "70B3D57ED0000001", "0004A30B001C0530", "0102");
    join(stranger, kGw, -110);
    join(stranger, kGw2, -95);  // the same request through a second gateway
    join(join_request(kNwk, "70B3D57ED0000001", "A84041000181C0E0", "0102"));  // ABP asks to join
    join(join_request(kNwk, "70B3D57ED0000001", "A84041000181C0DF", "0102"));  // no AppKey
    join(join_request(kApp, "0000000000000000", "A84041000181C0DE", "0102"));  // wrong key and JoinEUI
    join(join_request(kNwk, "70B3D57ED0000002", "A84041000181C0DE", "0102"));  // other JoinEUI
    const auto st = h.ns->stats();
    EXPECT_EQ(st.unknown, 2);
    EXPECT_EQ(st.bad_mic, 1);
    EXPECT_EQ(st.joins, 0);
    const auto found = h.events_of("found");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].text, "new sensor asking to join: DevEUI 0004A30B001C0530 (not in your sensor list yet - see Found devices)");
    EXPECT_EQ(found[0].extra[0], (std::pair<std::string, std::string>{"dev_eui", "0004A30B001C0530"}));
    const auto err = h.events_of("error");
    ASSERT_EQ(err.size(), 3u);
    EXPECT_EQ(err[0].text, "Hall: join request heard but no AppKey is entered");
    EXPECT_EQ(err[1].text, "Lab: join request MIC is wrong - the AppKey in Tollamere doesn't match the sensor's label");
    EXPECT_EQ(err[2].text, "Lab: the sensor sent AppEUI/JoinEUI 70B3D57ED0000002; Tollamere has 70b3d57ed0000001. Fix one of them.");

    auto status = h.ns->status();
    // The ABP device asking to join is configured, so the snapshot drops it from the table.
    ASSERT_EQ(status["found"].size(), 1u);
    const auto& row = status["found"][0];
    EXPECT_EQ(row["dev_eui"], "0004A30B001C0530");
    EXPECT_EQ(row["n"], 1);
    ASSERT_EQ(row["gws"].size(), 2u);
    EXPECT_EQ(row["gws"][0]["eui"], kGw2);  // strongest first
    // A day later the stranger leaves the table too.
    h.clock.advance(86401);
    EXPECT_TRUE(h.ns->status()["found"].empty());
}

TEST_F(OtaaJoin, AcceptedOnceThenReplayRefused) {
    h.make();
    const Bytes req = join_request(kNwk, "70B3D57ED0000001", "A84041000181C0DE", "0102");
    join(req);  // no PULL_DATA yet: joined, but the accept cannot go out
    join(req, kGw2);
    EXPECT_EQ(h.ns->stats().joins, 1);
    EXPECT_EQ(h.ns->stats().tx_err, 1);
    const auto joined = h.events_of("join");
    ASSERT_EQ(joined.size(), 1u);
    const auto s = h.ns->session("A84041000181C0DE");
    ASSERT_TRUE(s);
    EXPECT_EQ(joined[0].text, "Lab joined (DevAddr " + s->dev_addr +
                                  ") - but the gateway has no downlink path yet (PULL_DATA not received)");
    EXPECT_EQ(s->nonces, std::vector<std::string>{"0102"});
    EXPECT_EQ(s->fcnt_up, -1);
    const auto addr = std::stoul(s->dev_addr, nullptr, 16);
    EXPECT_GE(addr, 256u);
    EXPECT_LE(addr, 0x01FFFFFFu);
    h.clock.advance(30);
    join(req);
    EXPECT_EQ(h.events_of("info").back().text, "Lab: repeated join request (DevNonce 0102) ignored");
    EXPECT_EQ(h.ns->stats().joins, 1);

    // Without CFList the accept is 17 bytes.
    Harness g;
    g.devices = h.devices;
    lw::NetServerConfig cfg;
    cfg.cflist = false;
    g.make(cfg);
    g.feed(tmtest::pf_header(2, 1, kGw));
    g.feed(tmtest::push_data(kGw, tmtest::rxpk(req)));
    ASSERT_EQ(g.pull_resps().size(), 1u);
    EXPECT_EQ(g.pull_resps()[0]["size"], 17);
    EXPECT_EQ(g.pull_resps()[0]["tmst"], 6000000);
}

// A device that joins again (a battery change, its rejoin button) replaces its session in place:
// the new address owns its uplinks, the old one no longer does, and the record keeps its place.
TEST_F(OtaaJoin, JoiningAgainReplacesTheSession) {
    const auto dir = tmtest::scratch_dir();
    Harness f(dir);
    f.devices = h.devices;
    f.make();
    f.feed(tmtest::pf_header(2, 1, kGw));
    auto join_with = [&](const char* nonce) {
        f.feed(tmtest::push_data(kGw, tmtest::rxpk(join_request(kNwk, "70B3D57ED0000001",
                                                                "A84041000181C0DE", nonce))));
    };
    join_with("0102");
    const auto first = f.ns->session("A84041000181C0DE");
    ASSERT_TRUE(first);
    f.clock.advance(60);
    join_with("0103");
    EXPECT_EQ(f.ns->stats().joins, 2);
    const auto second = f.ns->session("A84041000181C0DE");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->nonces, (std::vector<std::string>{"0102", "0103"}));
    EXPECT_NE(second->nwk_skey, first->nwk_skey);
    // An uplink under the new session is taken; one under the old session is not.
    const Bytes nwk = hex(second->nwk_skey), app = hex(second->app_skey);
    const auto addr = static_cast<std::uint32_t>(std::stoul(second->dev_addr, nullptr, 16));
    f.feed(tmtest::push_data(kGw, tmtest::rxpk(tmtest::data_frame(nwk, app, addr, 1, 2, {7}))));
    ASSERT_EQ(f.ups.size(), 1u);
    EXPECT_EQ(f.ups[0].name, "Lab");
    if (second->dev_addr != first->dev_addr) {
        const auto old_addr = static_cast<std::uint32_t>(std::stoul(first->dev_addr, nullptr, 16));
        f.feed(tmtest::push_data(kGw, tmtest::rxpk(tmtest::data_frame(
                                          hex(first->nwk_skey), hex(first->app_skey), old_addr, 2, 2, {7}))));
        EXPECT_EQ(f.ups.size(), 1u);
        EXPECT_EQ(f.events_of("unknown").size(), 1u);
    }
    // The file holds the one record, with both DevNonces.
    const auto saved = nlohmann::json::parse(tmtest::read_file(dir / "lorawan_sessions.json"));
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved["A84041000181C0DE"]["nonces"], (nlohmann::json{"0102", "0103"}));

    // A file that names one device twice (edited by hand): the later entry is the session.
    tmtest::write_file(dir / "lorawan_sessions.json", R"({
 "A84041000181C0DE": {"dev_addr": "01020304", "nwk_skey": "2B7E151628AED2A6ABF7158809CF4F3C", "app_skey": "000102030405060708090A0B0C0D0E0F", "fcnt_up": 5, "fcnt_down": 1},
 "abp:26011BDA": {"dev_addr": "26011BDA", "nwk_skey": "", "app_skey": "", "fcnt_up": 3, "fcnt_down": 0},
 "A84041000181C0DE": {"dev_addr": "01020305", "nwk_skey": "2B7E151628AED2A6ABF7158809CF4F3C", "app_skey": "000102030405060708090A0B0C0D0E0F", "fcnt_up": 9, "fcnt_down": 2}
})");
    Harness g(dir);
    g.devices = h.devices;
    g.make();
    const auto s = g.ns->session("A84041000181C0DE");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->dev_addr, "01020305");
    EXPECT_EQ(s->fcnt_up, 9);
    g.feed(tmtest::push_data(kGw, tmtest::rxpk(tmtest::data_frame(kNwk, kApp, 0x01020305, 10, 2, {7}))));
    EXPECT_EQ(g.ups.size(), 1u);
    g.feed(tmtest::push_data(kGw, tmtest::rxpk(tmtest::data_frame(kNwk, kApp, 0x01020304, 11, 2, {7}))));
    EXPECT_EQ(g.ups.size(), 1u);
}

TEST(NetServerLife, EventRingStatusAndStop) {
    Harness h;
    auto ns = h.make();
    for (int i = 0; i < 61; ++i) ns->event("info", "event " + std::to_string(i) + "\n\x01");
    const auto ev = ns->events();
    ASSERT_EQ(ev.size(), lw::kMaxEvents);
    EXPECT_EQ(ev.front().text, "event 1");
    const auto st = ns->status();
    ASSERT_EQ(st["events"].size(), lw::kStatusEvents);
    EXPECT_EQ(st["events"].back()["text"], "event 60");
    EXPECT_EQ(st["region"], "US915");
    ns->stop();  // never started: no error
    ns->stop();

    // A started server lets its port go when stopped, so the next one can bind it.
    Harness r;
    auto a = r.make({}, true);
    a->start();
    const int port = a->port();
    a->stop();
    lw::NetServerConfig cfg;
    cfg.udp_port = port;
    lw::NetServer::Options o;
    o.bind_ip = "127.0.0.1";
    o.log = [](std::string_view) {};
    auto b = std::make_shared<lw::NetServer>(cfg, nullptr, nullptr, o);
    b->start();
    EXPECT_EQ(b->port(), port);
    EXPECT_EQ(b->events().back().text, "listening for gateways on UDP port " + std::to_string(port));
    b->stop();
}

// An on_uplink stuck past the stop wait is left behind: the port is free for the next server at
// once, and once it comes back nothing more is handed over (the second frame of the datagram,
// accepted meanwhile) and no file is written.
TEST(NetServerLife, ThreadLeftInOnUplinkReleasesThePortAndStaysQuiet) {
    const auto dir = tmtest::scratch_dir();
    auto devices = std::make_shared<std::vector<lw::DeviceEntry>>(
        std::vector<lw::DeviceEntry>{abp("Freezer", "26011BDA")});
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    bool release = false;
    lw::NetServer::Options o;
    o.data_dir = dir;
    o.bind_ip = "127.0.0.1";
    o.stop_wait_s = 0.2;
    o.log = [](std::string_view) {};
    lw::NetServerConfig cfg;
    cfg.udp_port = 0;
    auto a = std::make_shared<lw::NetServer>(
        cfg, [devices] { return lw::DeviceList(devices); },
        [&](const std::string&, std::optional<int>, const Bytes&, const lw::UplinkMeta&) {
            std::unique_lock lk(mu);
            ++calls;
            cv.notify_all();
            cv.wait(lk, [&] { return release; });
        },
        o);
    a->start();
    const int port = a->port();
    // One datagram with two frames: the first one's hand-over blocks.
    nlohmann::ordered_json body{{"rxpk", {tmtest::rxpk(tmtest::data_frame(kNwk, kApp, 0x26011BDA, 1, 2, {1})),
                                          tmtest::rxpk(tmtest::data_frame(kNwk, kApp, 0x26011BDA, 2, 2, {2}))}}};
    const Bytes d = tmtest::with_body(tmtest::pf_header(0, 9, kGw), body.dump());
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, tmtest::WAIT_LIMIT, [&] { return calls == 1; }));
    }
    a->stop();
    const auto saved = tmtest::read_file(dir / "lorawan_sessions.json");
    const auto fcnt_up = nlohmann::json::parse(saved)["abp:26011BDA"]["fcnt_up"].get<int>();
    EXPECT_GE(fcnt_up, 1);

    // The next server binds the same port at its first attempt.
    cfg.udp_port = port;
    auto b = std::make_shared<lw::NetServer>(cfg, [devices] { return lw::DeviceList(devices); },
                                             nullptr, o);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_NO_THROW(b->start());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));

    {
        std::lock_guard lk(mu);
        release = true;
    }
    cv.notify_all();
    // The old thread ends (dropping its reference to its server) within its receive time-out.
    for (int i = 0; i < tmtest::WAIT_LIMIT_S * 20 && a.use_count() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(a.use_count(), 1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(a->stats().uplinks, fcnt_up);
    EXPECT_EQ(tmtest::read_file(dir / "lorawan_sessions.json"), saved);
    b->stop();
}

// Polls `done` until it holds or `limit` passed; whether it held.
template <typename F>
bool until(F&& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A server on a loopback port whose device list and uplink callback the test controls; what it
// hands over is counted. For the stop cases below. When it goes (a failed assertion included)
// it lets the callback go, stops the server and waits until the server's threads, which call
// into it, have ended.
struct StopRig {
    StopRig() = default;
    StopRig(const StopRig&) = delete;
    StopRig& operator=(const StopRig&) = delete;
    ~StopRig() {
        let_go();
        if (!ns) return;
        ns->stop();
        const auto end = std::chrono::steady_clock::now() + tmtest::WAIT_LIMIT;
        while (ns.use_count() > 1 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::uint32_t> got;  // the counters handed over, in order
    bool release = true;             // while false, on_uplink waits
    std::function<void()> on_devices;
    std::shared_ptr<lw::NetServer> ns;
    std::shared_ptr<std::vector<lw::DeviceEntry>> devices = std::make_shared<std::vector<lw::DeviceEntry>>(
        std::vector<lw::DeviceEntry>{abp("Freezer", "26011BDA")});

    void make(lw::NetServer::Options o) {
        o.bind_ip = "127.0.0.1";
        o.log = [](std::string_view) {};
        lw::NetServerConfig cfg;
        cfg.udp_port = 0;
        ns = std::make_shared<lw::NetServer>(
            cfg,
            [this] {
                if (on_devices) on_devices();
                return lw::DeviceList(devices);
            },
            [this](const std::string&, std::optional<int>, const Bytes&, const lw::UplinkMeta& m) {
                std::unique_lock lk(mu);
                got.push_back(m.fcnt);
                cv.notify_all();
                cv.wait(lk, [&] { return release; });
            },
            std::move(o));
        ns->start();
    }
    // One PUSH_DATA carrying the frames with these counters.
    void send(std::initializer_list<std::uint32_t> fcnts) {
        nlohmann::ordered_json rx = nlohmann::ordered_json::array();
        for (auto f : fcnts)
            rx.push_back(tmtest::rxpk(tmtest::data_frame(kNwk, kApp, 0x26011BDA, f, 2, {static_cast<std::uint8_t>(f)})));
        const Bytes d = tmtest::with_body(tmtest::pf_header(0, 9, kGw), nlohmann::ordered_json{{"rxpk", rx}}.dump());
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(ns->port()));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::close(fd);
    }
    std::size_t count() {
        std::lock_guard lk(mu);
        return got.size();
    }
    void let_go() {
        {
            std::lock_guard lk(mu);
            release = true;
        }
        cv.notify_all();
    }
};

// A stop that begins while the receive thread is inside the first frame of an acknowledged
// datagram: that frame (its counter taken) and the two after it are all handed over before stop
// returns, so the gateway's PUSH_ACK promised nothing that is lost.
TEST(NetServerLife, StopDuringAnAcknowledgedDatagramHandlesItWhole) {
    StopRig r;
    std::thread stopper;
    std::atomic<bool> first{true};
    // Set on the receive thread once `stopper` is assigned: the test thread reads `stopper` only
    // after it sees this.
    std::atomic<bool> stopper_made{false};
    r.on_devices = [&] {
        if (!first.exchange(false)) return;
        stopper = std::thread([&] { r.ns->stop(); });
        stopper_made = true;
        ASSERT_TRUE(until([&] { return r.ns->stopping(); }, tmtest::WAIT_LIMIT));
    };
    r.make({});
    r.send({1, 2, 3});
    ASSERT_TRUE(until([&] { return stopper_made.load(); }, tmtest::WAIT_LIMIT));
    stopper.join();  // stop has returned: everything it waited for is in
    EXPECT_EQ(r.got, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(r.ns->stats().uplinks, 3);
}

// A receive thread that stop gives up on (waiting for room in a full hand-over queue behind a
// stuck on_uplink) hands over nothing more, neither through the queue nor on its own thread: the
// owner's callback sees no second call, before or after stop returns.
TEST(NetServerLife, ThreadLeftBehindHandsOverNothingAfterStop) {
    StopRig r;
    r.release = false;
    lw::NetServer::Options o;
    o.stop_wait_s = 0.2;
    o.max_handover = 1;
    r.make(std::move(o));
    // Frame 1 blocks in on_uplink, frame 2 fills the queue, frame 3 waits for room.
    r.send({1, 2, 3});
    ASSERT_TRUE(until([&] { return r.ns->stats().uplinks == 3; }, tmtest::WAIT_LIMIT));
    // The intake thread calls the callback a moment after the receive thread counted frame 1.
    ASSERT_TRUE(until([&] { return r.count() == 1; }, tmtest::WAIT_LIMIT)) << r.count();
    r.ns->stop();
    EXPECT_EQ(r.count(), 1u);
    EXPECT_EQ(r.ns->handover_pending(), 2u);  // frame 1 still in the callback, frame 2 queued
    r.let_go();
    // Both threads end (dropping their references) once the callback returns.
    EXPECT_TRUE(until([&] { return r.ns.use_count() == 1; }, tmtest::WAIT_LIMIT));
    EXPECT_EQ(r.count(), 1u);
}

// The session file is written beside the receive thread, not on it: while a write hangs in its
// flush to disk, uplinks go on being acknowledged and handed over.
namespace stuck_disk {
std::mutex mu;
std::condition_variable cv;
bool inside = false, release = false;
int flush(int) {
    std::unique_lock lk(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lk, [] { return release; });
    return 0;
}
}  // namespace stuck_disk

TEST(NetServerLife, SessionWritesWaitNotTheReceiveThread) {
    const auto dir = tmtest::scratch_dir();
    Harness h(dir);
    h.set_devices({abp("Freezer", "26011BDA")});
    auto ns = h.make({}, true);
    ns->start();
    tollamere::core::set_folder_flush_for_tests(&stuck_disk::flush);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(ns->port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto send = [&](std::uint32_t fcnt) {
        const Bytes d = tmtest::push_data(kGw, tmtest::rxpk(tmtest::data_frame(kNwk, kApp, 0x26011BDA, fcnt, 2, {1})));
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    };
    send(1);  // asks for a write, which then hangs
    {
        std::unique_lock lk(stuck_disk::mu);
        EXPECT_TRUE(
            stuck_disk::cv.wait_for(lk, tmtest::WAIT_LIMIT, [] { return stuck_disk::inside; }));
    }
    for (std::uint32_t f = 2; f <= 30; ++f) send(f);
    EXPECT_EQ(h.wait_uplinks(30), 30u);
    {
        std::lock_guard lk(stuck_disk::mu);
        stuck_disk::release = true;
    }
    stuck_disk::cv.notify_all();
    ns->stop();
    tollamere::core::set_folder_flush_for_tests(nullptr);
    ::close(fd);
    // The write at stop holds the last counter.
    const auto saved = nlohmann::json::parse(tmtest::read_file(dir / "lorawan_sessions.json"));
    EXPECT_EQ(saved["abp:26011BDA"]["fcnt_up"], 30);
}

// Web threads queue commands and take snapshots while the receive thread handles uplinks and
// sends downlinks: every uplink is handed over once, every downlink counter is used once.
TEST(NetServerLife, WebThreadsBesideTheReceiveThread) {
    const auto dir = tmtest::scratch_dir();
    tmtest::write_file(dir / "lorawan_sessions.json",
                       R"({"70B3D57ED0000001": {"dev_addr": "01020304", "nwk_skey": "2B7E151628AED2A6ABF7158809CF4F3C", "app_skey": "000102030405060708090A0B0C0D0E0F", "fcnt_up": -1, "fcnt_down": 0}})");
    Harness h(dir);
    lw::DeviceEntry e;
    e.name = "Lab";
    e.dev_eui = "70B3D57ED0000001";
    h.set_devices({e});
    auto ns = h.make({}, true);
    ns->start();

    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in srv{};
    srv.sin_family = AF_INET;
    srv.sin_port = htons(static_cast<std::uint16_t>(ns->port()));
    srv.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{tmtest::WAIT_LIMIT_S, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Sends one datagram and waits for its acknowledgement (PULL_RESPs in between are read).
    auto send_acked = [&](const Bytes& d) {
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&srv), sizeof srv);
        Bytes b(65535);
        for (;;) {
            const ssize_t n = ::recv(fd, b.data(), b.size(), 0);
            if (n < 0) return false;
            if (n == 4 && b[1] == d[1] && b[2] == d[2]) return true;
        }
    };
    ASSERT_TRUE(send_acked(tmtest::pf_header(2, 0xFFFF, kGw)));

    constexpr int kUplinks = 150;
    ns->queue("70B3D57ED0000001", 2, {0xEE});
    std::atomic<bool> done{false};
    std::thread web([&] {
        std::uint8_t cmd = 0;
        while (!done) {
            const int n = ns->queue("70b3d57ed0000001", 2, {static_cast<std::uint8_t>(cmd++ % 12), 1});
            EXPECT_GE(n, 1);
            EXPECT_LE(n, 8);
            const auto st = ns->status();
            EXPECT_LE(st["joined"]["70B3D57ED0000001"]["queued"].size(), 8u);
        }
    });
    for (int i = 0; i < kUplinks; ++i)
        ASSERT_TRUE(send_acked(tmtest::push_data(kGw, tmtest::rxpk(tmtest::data_frame(
                                                          kNwk, kApp, 0x01020304, i, 2, {0x42})),
                                                 static_cast<std::uint16_t>(i))));
    EXPECT_EQ(h.wait_uplinks(kUplinks), static_cast<std::size_t>(kUplinks));
    done = true;
    web.join();
    ns->stop();
    ::close(fd);
    const auto st = ns->stats();
    EXPECT_EQ(st.uplinks, kUplinks);
    EXPECT_GE(st.tx, 1);
    EXPECT_LE(st.tx, kUplinks);
    EXPECT_EQ(st.tx_err, 0);
    EXPECT_EQ(ns->session("70B3D57ED0000001")->fcnt_down, st.tx);
    EXPECT_EQ(ns->session("70B3D57ED0000001")->fcnt_up, kUplinks - 1);
}

TEST(SignalFile, RestoredUpToTheFirstBadEntryAndWrittenAtStop) {
    const auto dir = tmtest::scratch_dir();
    nlohmann::ordered_json file;
    file[kGw] = {{"first", 1.5}, {"sig", nlohmann::json::array()}, {"crc_bad", 3}, {"last", 2.5}, {"ip", "10.0.0.7"}};
    for (int i = 0; i < 7000; ++i) file[kGw]["sig"].push_back({i, -80});
    file[kGw2] = 5;
    file["AA555A0000000003"] = {{"first", 1.0}};
    tmtest::write_file(dir / "gateway_signal.json", file.dump());
    Harness h(dir);
    h.make();
    const auto g = h.ns->gateway(kGw);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->sig.size(), lw::kMaxSignalSamples);
    EXPECT_EQ(g->sig.front().t, 1000);
    EXPECT_EQ(g->crc_bad, 3);
    EXPECT_FALSE(g->pull);
    EXPECT_FALSE(h.ns->gateway(kGw2));
    EXPECT_FALSE(h.ns->gateway("AA555A0000000003"));
    const auto row = h.ns->status()["gateways"][0];
    EXPECT_EQ(row["ip"], "10.0.0.7");
    EXPECT_EQ(row["down"], false);
    // Its first datagram announces it again.
    h.feed(tmtest::pf_header(2, 1, kGw));
    EXPECT_EQ(h.events_of("gateway").size(), 1u);
    h.ns->stop();
    const auto saved = nlohmann::json::parse(tmtest::read_file(dir / "gateway_signal.json"));
    EXPECT_EQ(saved[kGw]["ip"], "127.0.0.1");
    EXPECT_EQ(saved[kGw]["sig"].size(), lw::kMaxSignalSamples);
}

// What a gateway has not sent is written as null, not as an empty list or map.
TEST(SignalFile, WhatIsMissingIsNull) {
    const auto dir = tmtest::scratch_dir();
    Harness h(dir);
    h.make();
    h.feed(tmtest::pf_header(2, 1, kGw2));  // PULL_DATA only: no packet, no status report
    h.ns->stop();
    const auto saved = nlohmann::json::parse(tmtest::read_file(dir / "gateway_signal.json"));
    EXPECT_TRUE(saved[kGw2]["sig"].is_null());
    EXPECT_TRUE(saved[kGw2]["stat"].is_null());
    EXPECT_TRUE(saved[kGw2]["tot"].is_null());
    EXPECT_EQ(saved[kGw2]["crc_bad"], 0);
}

}  // namespace
