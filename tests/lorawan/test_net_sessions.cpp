// The session state across time: an ABP sensor's counter after a power-up restart and a replay of
// its earlier run, the session file's form (small, older files still read), and the writes that
// must reach the disk before a downlink goes on air, made beside the receive thread.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "core/state_file.h"
#include "net_harness.h"
#include "program_process.h"
#include "test_util.h"

namespace lw = tollamere::lorawan;
using tmtest::Bytes;
using tmtest::Harness;
using tmtest::hex;
using tmtest::kApp;
using tmtest::kGw;
using tmtest::kNwk;

namespace {

constexpr std::uint32_t kAddr = 0x26011BDA;

lw::DeviceEntry freezer() { return tmtest::abp_device(); }

Bytes uplink(std::uint32_t fcnt, std::uint8_t mhdr = 0x40) {
    return tmtest::push_data(kGw, tmtest::rxpk(tmtest::data_frame(kNwk, kApp, kAddr, fcnt, 2,
                                                                  hex("0A0B"), {}, mhdr)));
}

// A sensor that ran 5000 to 5300, was powered up again and counts 0 to 100 when a captured frame
// of its first run (5010) is sent again: the replay is refused and the sensor's own next frames
// are all taken.
TEST(AbpRestart, ReplayOfTheEarlierRunLeavesTheNewRunAlone) {
    Harness h;
    h.set_devices({freezer()});
    h.make();
    Bytes captured;
    auto run = [&](std::uint32_t from, std::uint32_t to) {
        for (std::uint32_t f = from; f <= to; ++f) {
            h.clock.advance(1);
            const Bytes d = uplink(f);
            if (f == 5010) captured = d;
            h.feed(d);
        }
    };
    run(5000, 5300);
    run(0, 100);
    ASSERT_EQ(h.ups.size(), 301u + 101u);
    h.clock.advance(30);
    h.feed(captured);
    EXPECT_EQ(h.ups.size(), 402u);
    EXPECT_EQ(h.ns->session("abp:26011BDA")->fcnt_up, 100);
    EXPECT_NE(h.events_of("info").back().text.find(
                  "5010 (last 100) belongs to the sensor's run before its restart"),
              std::string::npos)
        << h.events_of("info").back().text;
    run(101, 298);
    EXPECT_EQ(h.ups.size(), 402u + 198u);
    EXPECT_EQ(h.ups.back().meta.fcnt, 298u);
    // Once the new run has passed the old one, nothing of it is held any more.
    run(5301, 5302);
    EXPECT_EQ(h.ns->session("abp:26011BDA")->prior_top, -1);
}

// A sensor restarted several times; the captured early frames of each earlier run remembered
// (kEarlyRunsKept of them) are refused when sent again, although each would pass the counter
// rule as one more restart. The current run goes on undisturbed.
TEST(AbpRestart, EarlyFramesOfEveryRememberedRunAreRefused) {
    const auto dir = tmtest::scratch_dir();
    Harness h(dir);
    h.set_devices({freezer()});
    h.make();
    // Each run reports other values, so its frames differ from another run's of one counter.
    auto frame = [](std::uint32_t f, std::uint8_t run) {
        return tmtest::push_data(kGw, tmtest::rxpk(tmtest::data_frame(kNwk, kApp, kAddr, f, 2,
                                                                      Bytes{0x0A, run})));
    };
    std::map<std::uint8_t, std::vector<Bytes>> captured;
    std::size_t taken = 0;
    auto run = [&](std::uint8_t r, std::uint32_t to) {
        h.clock.advance(600);  // a restart comes long after the previous run's copies
        for (std::uint32_t f = 0; f <= to; ++f) {
            h.clock.advance(1);
            captured[r].push_back(frame(f, r));
            h.feed(captured[r].back());
            ++taken;
        }
        ASSERT_EQ(h.ups.size(), taken) << "run " << int(r);
    };
    run(1, 39);
    run(2, 29);
    run(3, 10);
    run(4, 5);  // the current run
    for (std::uint8_t r = 1; r <= 3; ++r) {
        h.clock.advance(30);
        for (std::uint32_t f = 0; f < 6 && f < captured[r].size(); ++f) {
            h.clock.advance(1);
            h.feed(captured[r][f]);
        }
        EXPECT_EQ(h.ups.size(), taken) << "an early frame of run " << int(r) << " was taken again";
    }
    h.clock.advance(30);
    h.feed(frame(6, 4));
    EXPECT_EQ(h.ups.size(), taken + 1);
    EXPECT_EQ(h.ns->session("abp:26011BDA")->fcnt_up, 6);

    // Stopped (as by SIGTERM) and started again: the memory of every run comes back from the
    // session file, and the same copies are refused again.
    h.ns->stop();
    Harness again(dir);
    again.set_devices({freezer()});
    again.clock.set(h.clock.now() + 600);
    again.make();
    for (std::uint8_t r = 1; r <= 4; ++r)
        for (std::uint32_t f = 0; f < 6 && f < captured[r].size(); ++f) {
            again.clock.advance(30);
            again.feed(captured[r][f]);
        }
    EXPECT_TRUE(again.ups.empty()) << again.ups.size() << " copies taken after the restart";
    again.feed(frame(7, 4));
    EXPECT_EQ(again.ups.size(), 1u);
}

// A file of the previous release (keys of an ABP session, its replay memory as "counter:MIC"
// texts) is read: an early frame it remembers is still refused, and the file written back is
// the compact form.
TEST(SessionFileForm, OlderFileReadAndWrittenSmall) {
    const auto dir = tmtest::scratch_dir();
    const Bytes frame0 = tmtest::data_frame(kNwk, kApp, kAddr, 0, 2, hex("0A0B"));
    std::string mic;
    for (std::size_t i = frame0.size() - 4; i < frame0.size(); ++i) {
        static const char* d = "0123456789ABCDEF";
        mic += d[frame0[i] >> 4];
        mic += d[frame0[i] & 15];
    }
    tmtest::write_file(dir / "lorawan_sessions.json",
                       "{\n \"abp:26011BDA\": {\n  \"dev_addr\": \"26011BDA\",\n  \"nwk_skey\": "
                       "\"2B7E151628AED2A6ABF7158809CF4F3C\",\n  \"app_skey\": "
                       "\"000102030405060708090A0B0C0D0E0F\",\n  \"fcnt_up\": 5000,\n  "
                       "\"fcnt_down\": 3,\n  \"confirmed\": false,\n  \"accepted\": [\n   \"0:" +
                           mic + "\",\n   \"4999:0A0B0C0D\",\n   \"5000:01020304\"\n  ],\n  "
                                 "\"note\": \"kept\"\n }\n}");
    Harness h(dir);
    h.set_devices({freezer()});
    h.make();
    h.feed(tmtest::push_data(kGw, tmtest::rxpk(frame0)));
    EXPECT_TRUE(h.ups.empty());
    EXPECT_NE(h.events_of("info").back().text.find("replayed frame refused"), std::string::npos);
    h.clock.advance(5);
    h.feed(uplink(5001));
    ASSERT_EQ(h.ups.size(), 1u);
    h.ns->stop();
    const std::string text = tmtest::read_file(dir / "lorawan_sessions.json");
    const auto j = nlohmann::ordered_json::parse(text);
    const auto& s = j["abp:26011BDA"];
    EXPECT_FALSE(s.contains("nwk_skey"));  // the sensor list's, not the file's
    EXPECT_FALSE(s.contains("accepted"));
    EXPECT_EQ(s["fcnt_up"], 5001);
    EXPECT_EQ(s["fcnt_down"], 3);
    EXPECT_EQ(s["note"], "kept");
    ASSERT_EQ(s["early"].size(), 1u);
    EXPECT_EQ(s["early"][0], lw::mic_print({frame0[frame0.size() - 4], frame0[frame0.size() - 3], 0, 0}));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);  // one session a line
}

// A full replay memory (the current run's and the remembered earlier runs') and every field
// set: one ABP session stays within 1,450 bytes of the file, one OTAA session within 7,450.
TEST(SessionFileForm, FullAbpSessionIsSmall) {
    lw::SessionMap m;
    for (int i = 0; i < 1000; ++i) {
        lw::NetSession s;
        s.dev_addr = lw::devaddr_text(0x26010000u + static_cast<std::uint32_t>(i));
        s.fcnt_up = 4294967295;
        s.fcnt_down = 4294967295;
        s.confirmed = true;
        s.time_sync = 1700000000.123456;
        s.prior_top = 4294967294;
        for (auto& e : s.early) e = 65535;
        s.early_prev.assign(lw::kEarlyRunsKept, s.early);
        s.jpos = 9007199254740992;
        const std::string key = "abp:" + s.dev_addr;
        m.put(key, std::move(s));
    }
    const auto dir = tmtest::scratch_dir();
    std::vector<std::string> logs;
    lw::SessionFile f(dir / "s.json", std::make_shared<tollamere::core::SecretBox>(dir / "k.key"),
                      [&](std::string_view l) { logs.emplace_back(l); });
    f.save(m);
    const auto size = std::filesystem::file_size(dir / "s.json");
    EXPECT_LE(size, 1450u * 1000u);
    // An OTAA session at its worst: sealed keys and every DevNonce it may keep (the same bound
    // holds for the DevNonces kept of a forgotten one).
    lw::SessionMap otaa;
    {
        lw::NetSession s;
        s.dev_addr = "01FFFFFF";
        s.nwk_skey = "2B7E151628AED2A6ABF7158809CF4F3C";
        s.app_skey = "000102030405060708090A0B0C0D0E0F";
        s.fcnt_up = 4294967295;
        s.fcnt_down = 4294967295;
        s.joined = 1700000000.123456;
        s.confirmed = true;
        s.time_sync = 1700000000.123456;
        s.jpos = 9007199254740992;
        for (std::size_t n = 0; n < lw::kMaxNonces; ++n) s.nonces.push_back(lw::devaddr_text(static_cast<std::uint32_t>(n)).substr(4));
        otaa.put("70B3D57ED0000001", std::move(s));
    }
    f.save(otaa);
    const auto line = std::filesystem::file_size(dir / "s.json");
    EXPECT_LE(line, 7450u);
    EXPECT_EQ(f.load().find("70B3D57ED0000001")->nonces.size(), lw::kMaxNonces);
    f.save(m);
    const lw::SessionMap back = f.load();
    ASSERT_EQ(back.size(), 1000u);
    const lw::NetSession& one = back.items().front().second;
    EXPECT_EQ(one.early_prev.size(), lw::kEarlyRunsKept);
    EXPECT_EQ(one.early_prev.back()[63], 65535);
    EXPECT_EQ(one.jpos, 9007199254740992);
    EXPECT_TRUE(logs.empty()) << logs.front();
}

// A downlink that cannot go on air (no PULL_DATA yet) takes its counter and reserves the next
// ones in memory only. The next downlink waits for a write that holds its counter: after a kill
// right after it went on air, the restarted server never uses that counter again.
TEST(DurableDownlinks, CounterAfterAFailedSendIsOnDiskBeforeItGoesOnAir) {
    const auto dir = tmtest::scratch_dir();
    std::vector<std::uint32_t> on_air;
    auto counters = [&](Harness& h) {
        for (const auto& tx : h.pull_resps()) {
            const auto phy = lw::pf::base64_decode(tx["data"].get<std::string>());
            on_air.push_back(phy[6] | phy[7] << 8);
        }
    };
    {
        Harness h(dir);
        h.set_devices({freezer()});
        h.make();
        h.feed(uplink(1, 0x80));  // no downlink path: its acknowledgement is not sent
        ASSERT_TRUE(h.pull_resps().empty());
        h.feed(tmtest::pf_header(2, 1, kGw));
        h.clock.advance(0.5);
        h.feed(uplink(2, 0x80));
        counters(h);
        ASSERT_EQ(on_air, std::vector<std::uint32_t>{1});
        // Killed: no stop.
    }
    Harness h(dir);
    h.set_devices({freezer()});
    h.make();
    h.feed(tmtest::pf_header(2, 1, kGw));
    for (std::uint32_t f = 3; f <= 5; ++f) {
        h.clock.advance(30);
        h.feed(uplink(f, 0x80));
    }
    counters(h);
    ASSERT_EQ(on_air.size(), 4u);
    for (std::size_t i = 1; i < on_air.size(); ++i) EXPECT_NE(on_air[i], 1u) << "counter 1 sent twice";
}

// The write a downlink waits for fails (the data folder is gone): the downlink is not sent,
// since a restart would not know its counter, and the events say why.
TEST(DurableDownlinks, NothingGoesOnAirWhenItsWriteFails) {
    const auto dir = tmtest::scratch_dir() / "data";
    std::filesystem::create_directories(dir);
    Harness h(dir);
    h.set_devices({freezer()});
    h.make();
    h.feed(tmtest::pf_header(2, 1, kGw));
    std::filesystem::remove_all(dir);
    h.feed(uplink(1, 0x80));
    EXPECT_EQ(h.ups.size(), 1u);  // the uplink itself is taken
    EXPECT_TRUE(h.pull_resps().empty());
    bool told = false;
    for (const auto& e : h.events_of("error"))
        told = told || e.text.find("the session file could not be written first") != std::string::npos;
    EXPECT_TRUE(told);
}

// The owner could not record an uplink (its journal's disk full): the session file, which holds
// the uplink's counter, is written at once, not with the minute's batch, and again each second
// until a write works.
TEST(DurableDownlinks, UplinkTheRecordCouldNotTakeIsWrittenAtOnce) {
    const auto dir = tmtest::scratch_dir() / "data";
    std::filesystem::create_directories(dir);
    Harness h(dir);
    h.set_devices({freezer()});
    lw::NetServerConfig cfg;
    cfg.udp_port = 0;
    h.options = [](lw::NetServer::Options& o) { o.bind_ip = "127.0.0.1"; };
    auto ns = h.make(cfg);
    ns->start();
    auto in_file = [&] {
        const auto j = nlohmann::json::parse(tmtest::read_file(dir / "lorawan_sessions.json"), nullptr, false);
        return j.is_object() && j.contains("abp:26011BDA") ? j["abp:26011BDA"].value("fcnt_up", -2) : -2;
    };
    h.feed(uplink(1));
    ASSERT_EQ(h.wait_uplinks(1), 1u);
    ns->not_recorded();
    EXPECT_TRUE(tmtest::eventually([&] { return in_file() == 1; }, tmtest::WAIT_LIMIT));
    // The data folder gone for a while: the write fails, and is made again once it is back.
    std::filesystem::remove_all(dir);
    h.feed(uplink(2));
    ASSERT_EQ(h.wait_uplinks(2), 2u);
    ns->not_recorded();
    EXPECT_TRUE(tmtest::eventually(
        [&] {
            std::lock_guard lk(h.mu);
            return std::any_of(h.logs.begin(), h.logs.end(), [](const std::string& l) {
                return l.starts_with("could not save LoRaWAN sessions");
            });
        },
        tmtest::WAIT_LIMIT));
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(tmtest::eventually([&] { return in_file() == 2; }, tmtest::WAIT_LIMIT));
    ns->stop();
}

// The write that a downlink needs (its counter past the reserve on disk) hangs in its flush:
// the receive thread goes on with the next uplinks, and the acknowledgement goes out once the
// write is done, with the counter it uses already in the file.
namespace stuck_disk {
std::mutex mu;
std::condition_variable cv;
bool stuck = true, inside = false;
int flush(int) {
    std::unique_lock lk(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lk, [] { return !stuck; });
    return 0;
}
}  // namespace stuck_disk

TEST(DurableDownlinks, AckWaitsForTheWriteNotTheReceiveThread) {
    const auto dir = tmtest::scratch_dir();
    Harness h(dir);
    h.set_devices({freezer()});
    std::vector<std::int64_t> on_disk;  // the file's fcnt_down when each PULL_RESP went out
    std::condition_variable sent_cv;
    h.options = [&](lw::NetServer::Options& o) {
        o.bind_ip = "127.0.0.1";
        o.transmit = [&](const lw::UdpAddr& to, lw::ByteView d) {
            std::lock_guard lk(h.mu);
            h.sent.emplace_back(to, Bytes(d.begin(), d.end()));
            if (d.size() < 4 || d[3] != 3) return;  // not a PULL_RESP
            const auto j = nlohmann::json::parse(tmtest::read_file(dir / "lorawan_sessions.json"));
            on_disk.push_back(j["abp:26011BDA"]["fcnt_down"].get<std::int64_t>());
            sent_cv.notify_all();
        };
    };
    lw::NetServerConfig cfg;
    cfg.udp_port = 0;
    auto ns = h.make(cfg);
    ns->start();
    h.feed(tmtest::pf_header(2, 1, kGw));
    tollamere::core::set_folder_flush_for_tests(&stuck_disk::flush);
    auto release = [] {
        {
            std::lock_guard lk(stuck_disk::mu);
            stuck_disk::stuck = false;
        }
        stuck_disk::cv.notify_all();
    };
    // A confirmed uplink, then unconfirmed ones, while the write hangs.
    auto receive = std::async(std::launch::async, [&] {
        h.feed(uplink(1, 0x80));
        for (std::uint32_t f = 2; f <= 20; ++f) h.feed(uplink(f));
    });
    const bool free = receive.wait_for(tmtest::WAIT_LIMIT) == std::future_status::ready;
    EXPECT_TRUE(free) << "the receive thread waited for the disk";
    {
        std::unique_lock lk(stuck_disk::mu);
        EXPECT_TRUE(
            stuck_disk::cv.wait_for(lk, tmtest::WAIT_LIMIT, [] { return stuck_disk::inside; }));
    }
    {
        std::lock_guard lk(h.mu);
        EXPECT_TRUE(h.pull_resps().empty()) << "the acknowledgement went on air before its counter was on disk";
    }
    release();
    receive.wait();
    EXPECT_EQ(h.wait_uplinks(20), 20u);
    {
        std::unique_lock lk(h.mu);
        ASSERT_TRUE(sent_cv.wait_for(lk, tmtest::WAIT_LIMIT, [&] { return !on_disk.empty(); }));
        // The counter 0 it uses can never be used again: the file holds counters taken ahead,
        // so the next acknowledgements need no write of their own.
        EXPECT_EQ(on_disk[0], 1 + lw::kDownlinkReserve);
    }
    for (std::uint32_t f = 21; f <= 25; ++f) h.feed(uplink(f, 0x80));
    {
        std::unique_lock lk(h.mu);
        ASSERT_TRUE(sent_cv.wait_for(lk, tmtest::WAIT_LIMIT, [&] { return on_disk.size() == 6; }));
        EXPECT_EQ(on_disk.back(), 1 + lw::kDownlinkReserve);
    }
    ns->stop();
    tollamere::core::set_folder_flush_for_tests(nullptr);
    // A clean stop writes the counter as it stands.
    const auto j = nlohmann::json::parse(tmtest::read_file(dir / "lorawan_sessions.json"));
    EXPECT_EQ(j["abp:26011BDA"]["fcnt_down"], 6);
}

}  // namespace
