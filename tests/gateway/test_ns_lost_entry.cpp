// A device whose entry of the session file cannot be used (the file deleted, its line torn or
// edited, sealed with a key this PC lacks, the session forgotten or replaced): the replay guard
// still knows its counters and DevNonces, from what the entry still shows and from the journal,
// or holds the device. The network server is wired to a real journal as the program wires it.
#include <gtest/gtest.h>

#include <set>

#include "core/secret_box.h"
#include "gateway/journal.h"
#include "net_harness.h"
#include "test_util.h"

namespace fs = std::filesystem;
namespace gw = tollamere::gateway;
namespace lw = tollamere::lorawan;
using tollamere::core::Json;
using tmtest::Bytes;
using tmtest::hex;

namespace {

constexpr const char* kEui = "A84041000181C0DE";
constexpr const char* kJoinEui = "70B3D57ED0000001";
const Bytes kAppKey = hex("2B7E151628AED2A6ABF7158809CF4F3C");

lw::DeviceEntry lab() {
    lw::DeviceEntry e;
    e.name = "Lab";
    e.dev_eui = kEui;
    e.app_eui = kJoinEui;
    e.app_key = tmtest::hex_text(kAppKey);
    return e;
}

Bytes join_request(std::uint16_t nonce) {
    Bytes p{0x00};
    for (const char* eui : {kJoinEui, kEui}) {
        const Bytes be = hex(eui);
        p.insert(p.end(), be.rbegin(), be.rend());
    }
    p.push_back(static_cast<std::uint8_t>(nonce >> 8));
    p.push_back(static_cast<std::uint8_t>(nonce));
    const auto mic = lw::cmac(kAppKey, p);
    p.insert(p.end(), mic.begin(), mic.begin() + 4);
    return tmtest::push_data(tmtest::kGw, tmtest::rxpk(p));
}

Bytes abp_uplink(std::uint32_t fcnt, bool confirmed = false) {
    return tmtest::push_data(tmtest::kGw, tmtest::rxpk(tmtest::data_frame(
                                              tmtest::kNwk, tmtest::kApp, 0x26011BDA, fcnt, 2,
                                              hex("0A0B"), {}, confirmed ? 0x80 : 0x40)));
}

// An uplink of the OTAA session `s` as the device sends it.
Bytes otaa_uplink(const lw::NetSession& s, std::uint32_t fcnt) {
    return tmtest::push_data(tmtest::kGw, tmtest::rxpk(tmtest::data_frame(
                                              hex(s.nwk_skey), hex(s.app_skey),
                                              static_cast<std::uint32_t>(std::stoul(s.dev_addr, nullptr, 16)),
                                              fcnt, 2, hex("01"))));
}

// A data folder's journal, with the network server wired to it as the program wires it: each
// join accepted and each uplink handed over is journaled with what the server needs back.
struct Site {
    fs::path data = tmtest::scratch_dir();
    tollamere::core::FakeClock clock{1'700'000'000.0};
    std::unique_ptr<gw::Journal> journal;
    std::size_t journaled = 0;  // uplinks of the harness journaled so far

    Site() { open_journal(); }
    void open_journal() { journal = std::make_unique<gw::Journal>(data / "uplinks", gw::Journal::Options{.clock = &clock, .sync_s = 0}); }

    void wire(tmtest::Harness& h) {
        h.clock.set(clock.now());
        journaled = 0;
        h.options = [this](lw::NetServer::Options& o) {
            o.recorded = [this](lw::RecordRange r, const lw::RecordSink& each) { gw::each_recorded(journal->dir(), r, each); };
            o.journal_position = [this] { return journal->info().seq; };
            o.on_join = [this](const std::string& name, const std::string& eui,
                               const std::string& nonce, const std::string& addr,
                               const std::string& g) {
                Json rec = Json::object();
                rec["sensor"] = name;
                rec["dev_eui"] = eui;
                rec["gw"] = g;
                rec["dev_nonce"] = nonce;
                rec["dev_addr"] = addr;
                return journal->add(rec, "join") == gw::JournalWrite::written;
            };
        };
    }
    // Feeds a datagram and journals what the server handed over (the harness's server is not
    // started: it hands over on the calling thread).
    void feed(tmtest::Harness& h, const Bytes& d) {
        clock.set(h.clock.now());
        h.feed(d);
        for (; journaled < h.ups.size(); ++journaled) {
            const auto& u = h.ups[journaled];
            Json rec = Json::object();
            rec["sensor"] = u.name;
            rec["fcnt"] = u.meta.fcnt;
            rec["gw"] = u.meta.gw;
            std::string mic;
            for (auto b : u.meta.mic) {
                static const char* dg = "0123456789abcdef";
                mic += dg[b >> 4];
                mic += dg[b & 15];
            }
            rec["mic"] = mic;
            if (u.meta.fcnt_down) rec["fcnt_down"] = *u.meta.fcnt_down;
            rec["dev_addr"] = u.meta.dev_addr;
            journal->add(rec, "ok");
        }
    }
    fs::path file() const { return data / "lorawan_sessions.json"; }
    // The line of `key` in the session file changed by `edit`.
    void edit_line(const std::string& key, const std::function<void(std::string&)>& edit) const {
        std::string text = tmtest::read_file(file());
        const auto at = text.find("\"" + key + "\"");
        ASSERT_NE(at, std::string::npos) << text;
        const auto end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        edit(line);
        text.replace(at, end - at, line);
        tmtest::write_file(file(), text);
    }
};

std::vector<std::uint32_t> ack_counters(const tmtest::Harness& h) {
    std::vector<std::uint32_t> out;
    for (const auto& tx : h.pull_resps()) {
        const auto phy = lw::pf::base64_decode(tx["data"].get<std::string>());
        out.push_back(phy[6] | phy[7] << 8);
    }
    return out;
}

// An ABP sensor's confirmed uplinks acknowledged with FCntDown 0..19, a clean stop, then its
// entry damaged in ways that leave it unusable as a whole. Copies of its frames are refused and
// no acknowledgement carries a counter sent before, whether the entry still shows its counters
// (an edited address), or the journal must give them (the file deleted, the acknowledgements
// older than the journal days a start reads by default).
TEST(LostSessionEntry, AbpCountersComeBackFromTheEntryOrTheWholeJournal) {
    struct Damage {
        const char* what;
        std::function<void(Site&)> apply;
    };
    const std::vector<Damage> damages = {
        {"one character of its dev_addr changed",
         [](Site& s) { s.edit_line("abp:26011BDA", [](std::string& l) { l[l.find("26011BDA", 10) + 3] = 'Z'; }); }},
        {"its fcnt_down made unreadable",
         [](Site& s) { s.edit_line("abp:26011BDA", [](std::string& l) { l.insert(l.find("\"fcnt_down\":") + 12, "\"x"); l.insert(l.find(',', l.find("\"fcnt_down\":")), "\""); }); }},
        {"the file deleted", [](Site& s) { fs::remove(s.file()); }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        Site site;
        std::vector<Bytes> sent;
        std::vector<std::uint32_t> before;
        {
            tmtest::Harness h(site.data);
            h.set_devices({tmtest::abp_device()});
            site.wire(h);
            h.make();
            h.feed(tmtest::pf_header(2, 1, tmtest::kGw));
            for (std::uint32_t f = 1; f <= 20; ++f) {
                h.clock.advance(60);
                sent.push_back(abp_uplink(f, true));
                site.feed(h, sent.back());
            }
            // Three days of unconfirmed uplinks follow: the acknowledgements lie further back
            // than the newest two journal days.
            for (std::uint32_t f = 21; f <= 24; ++f) {
                h.clock.advance(86400);
                sent.push_back(abp_uplink(f));
                site.feed(h, sent.back());
            }
            before = ack_counters(h);
            ASSERT_EQ(before.size(), 20u);
            h.ns->stop();
        }
        damage.apply(site);
        tmtest::Harness h(site.data);
        h.set_devices({tmtest::abp_device()});
        site.wire(h);
        h.clock.set(site.clock.now() + 600);
        h.make();
        h.feed(tmtest::pf_header(2, 1, tmtest::kGw));
        for (const Bytes& d : sent) {
            h.clock.advance(30);
            site.feed(h, d);
        }
        EXPECT_TRUE(h.ups.empty()) << h.ups.size() << " copies taken";
        for (std::uint32_t f = 25; f <= 29; ++f) {
            h.clock.advance(60);
            site.feed(h, abp_uplink(f, true));
        }
        EXPECT_EQ(h.ups.size(), 5u);
        const auto after = ack_counters(h);
        EXPECT_EQ(after.size(), 5u);
        const std::set<std::uint32_t> old(before.begin(), before.end());
        for (auto c : after) EXPECT_FALSE(old.count(c)) << "FCntDown " << c << " sent again";
    }
}

// With no record of the sensor's downlinks at all, a lost entry holds the sensor: no downlink
// goes to it (one could carry a counter sent before), though its uplinks are taken.
TEST(LostSessionEntry, AbpSensorWithoutAnyRecordOfItsDownlinksIsHeld) {
    Site site;
    {
        tmtest::Harness h(site.data);
        h.set_devices({tmtest::abp_device()});
        site.wire(h);
        h.make();
        for (std::uint32_t f = 1; f <= 3; ++f) {
            h.clock.advance(60);
            site.feed(h, abp_uplink(f));
        }
        h.ns->stop();
    }
    fs::remove(site.file());
    tmtest::Harness h(site.data);
    h.set_devices({tmtest::abp_device()});
    site.wire(h);
    h.clock.set(site.clock.now() + 600);
    h.make();
    h.feed(tmtest::pf_header(2, 1, tmtest::kGw));
    site.feed(h, abp_uplink(4, true));
    EXPECT_EQ(h.ups.size(), 1u);
    EXPECT_TRUE(ack_counters(h).empty());
    EXPECT_FALSE(h.ns->session("abp:26011BDA")->down_held.empty());
}

// An OTAA device joined with DevNonce 1111, then 2222; its entry is then lost. Copies of both
// join requests are refused (they would displace its session), a new join is accepted, and
// the DevNonces stay known across further starts.
TEST(LostSessionEntry, JoinRequestsOfALostEntryAreRefused) {
    struct Damage {
        const char* what;
        std::function<void(Site&)> apply;
    };
    const std::vector<Damage> damages = {
        {"the file deleted", [](Site& s) { fs::remove(s.file()); }},
        {"its line torn", [](Site& s) { s.edit_line(kEui, [](std::string& l) { l.resize(30); }); }},
        {"one character of its dev_addr changed",
         [](Site& s) { s.edit_line(kEui, [](std::string& l) { l[l.find("\"dev_addr\":\"") + 13] = 'Z'; }); }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        Site site;
        {
            tmtest::Harness h(site.data);
            h.set_devices({lab()});
            site.wire(h);
            h.make();
            site.feed(h, join_request(0x1111));
            h.clock.advance(600);
            site.feed(h, join_request(0x2222));
            const auto s = h.ns->session(kEui);
            ASSERT_TRUE(s);
            for (std::uint32_t f = 0; f < 3; ++f) {
                h.clock.advance(60);
                site.feed(h, otaa_uplink(*s, f));
            }
            ASSERT_EQ(h.ups.size(), 3u);
            h.ns->stop();
        }
        damage.apply(site);
        for (int start = 0; start < 2; ++start) {
            tmtest::Harness h(site.data);
            h.set_devices({lab()});
            site.wire(h);
            h.clock.set(site.clock.now() + 600);
            h.make();
            site.feed(h, join_request(0x1111));
            h.clock.advance(30);
            site.feed(h, join_request(0x2222));
            EXPECT_EQ(h.ns->stats().joins, 0) << "start " << start << ": a copy of a join request was accepted";
            h.ns->stop();
            site.clock.advance(3600);
        }
        tmtest::Harness h(site.data);
        h.set_devices({lab()});
        site.wire(h);
        h.clock.set(site.clock.now());
        h.make();
        site.feed(h, join_request(0x3333));
        EXPECT_EQ(h.ns->stats().joins, 1);
        const auto s = h.ns->session(kEui);
        ASSERT_TRUE(s);
        h.clock.advance(60);
        site.feed(h, otaa_uplink(*s, 0));
        EXPECT_EQ(h.ups.size(), 1u);
    }
}

// A run without the data folder's key keeps the device's sealed entry unopened: a copy of its
// join request (3333), or of an older one (4444), gets no join accept there, so the sealed
// session stays, and with the key back the device's next uplinks are taken. A genuine new join
// in that run keeps every DevNonce the device used.
TEST(LostSessionEntry, RunWithoutTheKeyRefusesTheUnopenedEntrysJoinRequests) {
    Site site;
    auto key = std::make_shared<tollamere::core::SecretBox>(site.data / "key" / "lorawan_secret.key");
    auto other = std::make_shared<tollamere::core::SecretBox>(site.data / "other" / "lorawan_secret.key");
    lw::NetSession session;
    {
        tmtest::Harness h(site.data, key);
        h.set_devices({lab()});
        site.wire(h);
        h.make();
        site.feed(h, join_request(0x4444));
        h.clock.advance(600);
        site.feed(h, join_request(0x3333));
        session = *h.ns->session(kEui);
        for (std::uint32_t f = 0; f < 3; ++f) {
            h.clock.advance(60);
            site.feed(h, otaa_uplink(session, f));
        }
        h.ns->stop();
    }
    {
        tmtest::Harness h(site.data, other);
        h.set_devices({lab()});
        site.wire(h);
        h.clock.set(site.clock.now() + 600);
        h.make();
        ASSERT_FALSE(h.ns->session(kEui));
        site.feed(h, join_request(0x3333));
        h.clock.advance(30);
        site.feed(h, join_request(0x4444));
        EXPECT_EQ(h.ns->stats().joins, 0);
        h.ns->stop();
    }
    {
        tmtest::Harness h(site.data, key);
        h.set_devices({lab()});
        site.wire(h);
        h.clock.set(site.clock.now() + 600);
        h.make();
        for (std::uint32_t f = 3; f <= 5; ++f) {
            h.clock.advance(60);
            site.feed(h, otaa_uplink(session, f));
        }
        EXPECT_EQ(h.ups.size(), 3u) << "the device's session was displaced";
        site.feed(h, join_request(0x4444));
        EXPECT_EQ(h.ns->stats().joins, 0);
        h.ns->stop();
    }
    {
        // A genuine new join without the key: accepted, and it keeps the DevNonces before it.
        tmtest::Harness h(site.data, other);
        h.set_devices({lab()});
        site.wire(h);
        h.clock.set(site.clock.now() + 600);
        h.make();
        site.feed(h, join_request(0x5555));
        EXPECT_EQ(h.ns->stats().joins, 1);
        const auto nonces = h.ns->session(kEui)->nonces;
        EXPECT_EQ(nonces, (std::vector<std::string>{"4444", "3333", "5555"}));
        h.ns->stop();
    }
    // And with the key back, the entry sealed under the other key is unopened here: its
    // DevNonces still refuse the copies.
    tmtest::Harness h(site.data, key);
    h.set_devices({lab()});
    site.wire(h);
    h.clock.set(site.clock.now() + 600);
    h.make();
    for (std::uint16_t n : {0x3333, 0x4444, 0x5555}) {
        h.clock.advance(30);
        site.feed(h, join_request(n));
    }
    EXPECT_EQ(h.ns->stats().joins, 0);
}

// A join while the PC's clock was two hours ahead, the clock corrected, 100 uplinks of the new
// session recorded, then a kill before the session file took them: every copy is refused.
TEST(LostSessionEntry, OtaaCatchUpGoesByTheSessionNotTheClock) {
    Site site;
    std::vector<Bytes> frames;
    {
        tmtest::Harness h(site.data);
        h.set_devices({lab()});
        site.wire(h);
        h.clock.advance(7200);
        h.make();
        site.feed(h, join_request(0x0102));
        const auto s = h.ns->session(kEui);
        ASSERT_TRUE(s);
        h.clock.advance(-7200);  // the clock corrected
        for (std::uint32_t f = 0; f < 100; ++f) {
            frames.push_back(otaa_uplink(*s, f));
            site.feed(h, frames.back());
        }
        ASSERT_EQ(h.ups.size(), 100u);
        // Killed: no stop.
    }
    tmtest::Harness h(site.data);
    h.set_devices({lab()});
    site.wire(h);
    h.clock.set(site.clock.now() + 60);
    h.make();
    for (const Bytes& d : frames) {
        h.clock.advance(1);
        site.feed(h, d);
    }
    EXPECT_TRUE(h.ups.empty()) << h.ups.size() << " of 100 copies taken";
}

// DevNonces are kept across many joins and across a forgotten session: a copy of the device's
// first join request is refused after 300 more joins, and after the session was forgotten.
TEST(LostSessionEntry, DevNoncesOutliveManyJoinsAndAForget) {
    Site site;
    tmtest::Harness h(site.data);
    h.set_devices({lab()});
    site.wire(h);
    h.make();
    for (std::uint16_t n = 1; n <= 301; ++n) {
        h.clock.advance(60);
        site.feed(h, join_request(n));
    }
    EXPECT_EQ(h.ns->stats().joins, 301);
    h.clock.advance(60);
    site.feed(h, join_request(1));
    EXPECT_EQ(h.ns->stats().joins, 301) << "the first join request was accepted again";
    h.ns->forget(kEui);
    ASSERT_FALSE(h.ns->session(kEui));
    h.ns->stop();
    tmtest::Harness again(site.data);
    again.set_devices({lab()});
    site.wire(again);
    again.clock.set(site.clock.now() + 60);
    again.make();
    for (std::uint16_t n : {1, 150, 301}) {
        again.clock.advance(30);
        site.feed(again, join_request(n));
    }
    EXPECT_EQ(again.ns->stats().joins, 0);
    site.feed(again, join_request(302));
    EXPECT_EQ(again.ns->stats().joins, 1);
    EXPECT_EQ(again.ns->session(kEui)->nonces.size(), 302u);
}

}  // namespace
