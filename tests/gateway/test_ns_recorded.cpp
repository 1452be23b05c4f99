// The journal as the network server's record of accepted uplinks: what a new server reads back
// from it, and the counters it then refuses.
#include <gtest/gtest.h>

#include "gateway/journal.h"
#include "net_harness.h"
#include "test_util.h"

namespace fs = std::filesystem;
namespace gw = tollamere::gateway;
namespace lw = tollamere::lorawan;
using tmtest::Bytes;
using tmtest::hex;

namespace {

tollamere::core::Json ns_record(const std::string& sensor, std::uint32_t fcnt) {
    tollamere::core::Json r = tollamere::core::Json::object();
    r["sensor"] = sensor;
    r["model"] = "d22lb";
    r["port"] = 2;
    r["fcnt"] = fcnt;
    r["gw"] = tmtest::kGw;
    return r;
}

// Only the network server's records (a "gw" member) after the given time, oldest first.
TEST(RecordedFrames, NetworkServerRecordsSinceATime) {
    const fs::path dir = tmtest::scratch_dir() / "uplinks";
    tollamere::core::FakeClock clock{1'700'000'000.0};
    {
        gw::Journal j(dir, {.clock = &clock, .sync_s = 0});
        j.add(ns_record("A", 7), "ok");
        clock.advance(100);
        j.add(ns_record("A", 8), "rejected", "not plausible");
        tollamere::core::Json poll = tollamere::core::Json::object();
        poll["sensor"] = "B";
        poll["fcnt"] = 3;  // an EtherNet/IP gateway's counter: not the network server's
        j.add(poll, "ok");
        j.add(ns_record("C", 70000), "ok");
    }
    const auto all = gw::recorded_frames(dir, {});
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].name, "A");
    EXPECT_EQ(all[0].fcnt, 7u);
    EXPECT_EQ(all[2].fcnt, 70000u);
    const auto later = gw::recorded_frames(dir, {.since = 1'700'000'050.0});
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0].fcnt, 8u);
    EXPECT_DOUBLE_EQ(later[0].t, 1'700'000'100.0);
    EXPECT_TRUE(gw::recorded_frames(dir / "none", {}).empty());
}

// Day files whose numbers interleave (the clock set back a day, then forward again) are read
// side by side: the records come in the order they were numbered, each with its DevEUI and
// DevAddr, a line in a form the quick reading does not follow (an escaped name) among them.
TEST(RecordedFrames, InterleavedDayFilesComeInTheOrderRecorded) {
    const fs::path dir = tmtest::scratch_dir() / "uplinks";
    tollamere::core::FakeClock clock{1'700'000'000.0};
    {
        gw::Journal j(dir, {.clock = &clock, .sync_s = 0});
        auto add = [&](const std::string& name, std::uint32_t fcnt) {
            auto r = ns_record(name, fcnt);
            r["dev_eui"] = "a84041000181c0de";
            r["dev_addr"] = "26011BDA";
            j.add(r, "ok");
        };
        add("A", 1);
        clock.advance(86400);
        add("A", 2);
        clock.advance(-86400);
        add("A", 3);
        clock.advance(86400);
        add("A \"B\"", 4);
        clock.advance(-86400);
        add("A", 5);
    }
    ASSERT_EQ(gw::journal_files(dir).size(), 2u);
    std::vector<std::uint32_t> fcnts;
    gw::each_recorded(dir, {.all = true}, [&](const lw::RecordedFrame& f) {
        fcnts.push_back(f.fcnt);
        EXPECT_EQ(f.dev_eui, "a84041000181c0de");
        EXPECT_EQ(f.dev_addr, "26011BDA");
        EXPECT_EQ(f.seq, f.fcnt);
    });
    EXPECT_EQ(fcnts, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
}

// A server killed after its journal recorded frames 1 to 50 and its file only frame 1: the next
// server refuses every one of them sent again, and takes the next.
TEST(RecordedFrames, NewServerRefusesWhatTheJournalHolds) {
    const fs::path data = tmtest::scratch_dir();
    const lw::DeviceEntry dev = tmtest::abp_device();
    auto frame = [](std::uint32_t f) {
        return tmtest::push_data(tmtest::kGw, tmtest::rxpk(tmtest::data_frame(
                                                  tmtest::kNwk, tmtest::kApp, 0x26011BDA, f, 2, hex("01"))));
    };
    gw::Journal journal(data / "uplinks", {.sync_s = 0});
    auto with_journal = [&](lw::NetServer::Options& o) {
        o.recorded = [&](lw::RecordRange r, const lw::RecordSink& each) { gw::each_recorded(journal.dir(), r, each); };
    };
    {
        tmtest::Harness a(data);
        a.set_devices({dev});
        a.options = with_journal;
        a.make();
        for (std::uint32_t f = 1; f <= 50; ++f) {
            a.feed(frame(f));
            journal.add(ns_record("Freezer", f), "ok");
        }
        ASSERT_EQ(a.ups.size(), 50u);
        // Killed: no stop, so the file holds what its first write took.
    }
    tmtest::Harness b(data);
    b.set_devices({dev});
    b.options = with_journal;
    b.make();
    EXPECT_EQ(b.ns->session("abp:26011BDA")->fcnt_up, 50);
    for (std::uint32_t f = 2; f <= 51; ++f) b.feed(frame(f));
    ASSERT_EQ(b.ups.size(), 1u);
    EXPECT_EQ(b.ups[0].meta.fcnt, 51u);
}

}  // namespace
