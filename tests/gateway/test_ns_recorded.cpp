// The journal as the network server's record of accepted uplinks: what a new server reads back
// from it, and the counters it then refuses.
#include <gtest/gtest.h>

#include <fstream>

#include "core/json_text.h"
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

// What the start takes of one journal line, read by the JSON parser: a network-server record
// ("gw") numbered ("seq") with a time ("t", not before `since`) and a sensor name (a text), and
// either a frame counter (a whole number of 32 bits) or, for a join, a DevNonce (a text); a
// repeated name counts with its last value, as the parser gives it.
std::optional<lw::RecordedFrame> parser_reading(const std::string& line, double since) {
    using tollamere::core::Json;
    Json j;
    try {
        if (line.empty() || line.front() != '{' || line.back() != '}') return std::nullopt;
        j = tollamere::core::parse_json(line);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!j.is_object() || !j.contains("gw") || !j.contains("seq")) return std::nullopt;
    auto text = [&](const char* k) -> std::optional<std::string> {
        auto it = j.find(k);
        if (it == j.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto whole = [&](const char* k) -> std::optional<std::int64_t> {
        auto it = j.find(k);
        if (it == j.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<std::int64_t>();
    };
    const auto t = j.find("t");
    const auto name = text("sensor");
    if (t == j.end() || !t->is_number() || t->get<double>() < since || !name) return std::nullopt;
    lw::RecordedFrame f;
    f.t = t->get<double>();
    f.name = *name;
    const auto seq = whole("seq");
    f.seq = seq && *seq >= 1 && *seq <= (std::int64_t{1} << 53) ? *seq : 0;
    f.dev_eui = text("dev_eui").value_or("");
    f.dev_addr = text("dev_addr").value_or("");
    if (!j.contains("fcnt")) {
        const auto nonce = text("dev_nonce");
        if (!nonce || nonce->empty()) return std::nullopt;
        f.nonce = *nonce;
        return f;
    }
    const auto fcnt = whole("fcnt");
    if (!fcnt || *fcnt < 0 || *fcnt > 0xFFFFFFFFll) return std::nullopt;
    f.fcnt = static_cast<std::uint32_t>(*fcnt);
    if (const auto mic = text("mic")) {
        lw::Mic m{};
        bool hex = mic->size() == 8;
        for (std::size_t i = 0; hex && i < 8; ++i) {
            const char c = (*mic)[i];
            const int v = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            hex = v >= 0;
            m[i / 2] = static_cast<std::uint8_t>(m[i / 2] << 4 | (v & 15));
        }
        if (hex) f.print = lw::mic_print(m);
    }
    if (const auto down = whole("fcnt_down"); down && *down >= 0) f.fcnt_down = *down;
    return f;
}

std::string describe(const lw::RecordedFrame& f) {
    return f.name + " fcnt " + std::to_string(f.fcnt) + " t " + tollamere::core::Json(f.t).dump() +
           " seq " + std::to_string(f.seq) + " print " + std::to_string(f.print) + " down " +
           std::to_string(f.fcnt_down) + " eui " + f.dev_eui + " addr " + f.dev_addr + " nonce " +
           f.nonce;
}

// Damaged and unusual lines among the journal's own: the start's quick read takes from each
// exactly what the JSON parser takes (a torn or otherwise broken line nothing), whether the
// quick read follows the line itself or leaves it to the parser.
TEST(RecordedFrames, OddLinesGiveWhatTheParserReads) {
    const fs::path dir = tmtest::scratch_dir() / "uplinks";
    fs::create_directories(dir);
    const char* lines[] = {
        R"({"sensor": "A", "fcnt": 1, "gw": "G", "mic": "a1b2c3d4", "dev_addr": "26011BDA", "fcnt_down": 4, "seq": 1, "t": 1700000000.5, "utc": "x", "status": "ok", "note": "", "fields": {"kind": "temp", "gw": 1, "t": [1, {"x": "\"y\""}]}})",
        // torn
        R"({"sensor": "A", "fcnt": 2, "gw": "G", "seq": 2, "t": 1700000001, "utc": "x", "fields": {"a": [1, 2)",
        R"({"sensor": "A", "fcnt": 3, "gw": "G", "seq": 3, "t": 1700000001, "note": "half)",
        R"({"sensor": "A", "fcnt": 4, "gw": "G", "seq": 4, "t": 1700000001, "fields": {"a": 1}})",
        R"(not json)",
        R"({"sensor":"compact","fcnt":5,"gw":"G","seq":5,"t":1700000002})",
        R"({"sensor": "K\u00fchlraum \"3\"", "fcnt": 6, "gw": "G", "seq": 6, "t": 1700000003})",
        "{\"sensor\": \"K\xc3\xbchlraum\", \"fcnt\": 7, \"gw\": \"G\", \"seq\": 7, \"t\": "
        "1700000004}",
        "{\"sensor\": \"bad \xc3\", \"fcnt\": 8, \"gw\": \"G\", \"seq\": 8, \"t\": 1700000004}",
        // repeated names: the last value
        R"({"sensor": "B", "sensor": "dup", "fcnt": 9, "fcnt": 10, "gw": "G", "seq": 10, "t": 1, "t": 1700000005, "mic": "a1b2c3d4", "mic": 5})",
        R"({"sensor": "dup", "fcnt": 11, "gw": "G", "seq": 11, "t": 1700000005, "t": "late"})",
        R"({"sensor": "dup", "fcnt": 12, "gw": "G", "seq": 12, "t": 1700000005, "utc": "x", "sensor": "after t", "fcnt": 13})",
        // odd numbers
        R"({"sensor": "N", "fcnt": 14, "gw": "G", "seq": 14, "t": 1700000006, "rssi": NaN, "snr": -Infinity})",
        R"({"sensor": "N", "fcnt": 15, "gw": "G", "seq": 15, "t": NaN})",
        R"({"sensor": "N", "fcnt": 16, "gw": "G", "seq": 16, "t": 1e400})",
        R"({"sensor": "N", "fcnt": 17, "gw": "G", "seq": 17, "t": 1700000006, "freq": 1e400, "x": 123456789012345678901234567890})",
        R"({"sensor": "N", "fcnt": 18446744073709551615, "gw": "G", "seq": 18, "t": 1700000006})",
        R"({"sensor": "N", "fcnt": 4294967296, "gw": "G", "seq": 19, "t": 1700000006})",
        R"({"sensor": "N", "fcnt": 4294967295, "gw": "G", "seq": 9007199254740993, "t": 1700000006, "fcnt_down": 18446744073709551615})",
        R"({"sensor": "N", "fcnt": 20.0, "gw": "G", "seq": 20, "t": 1700000006})",
        R"({"sensor": "N", "fcnt": 1e1, "gw": "G", "seq": 21, "t": 1700000006})",
        R"({"sensor": "N", "fcnt": -0, "gw": "G", "seq": -22, "t": -0})",
        R"({"sensor": "N", "fcnt": 23, "gw": "G", "seq": 23, "t": 01})",
        R"({"sensor": "N", "fcnt": 24, "gw": "G", "seq": 24, "t": 1.})",
        R"({"sensor": "N", "fcnt": 25, "gw": "G", "seq": "25", "t": 17e8})",
        // wrong kinds
        R"({"sensor": 5, "fcnt": 26, "gw": "G", "seq": 26, "t": 1700000007})",
        R"({"sensor": "W", "fcnt": "27", "gw": "G", "seq": 27, "t": 1700000007})",
        R"({"sensor": "W", "fcnt": 28, "gw": null, "seq": 28, "t": 1700000007, "dev_eui": 7, "dev_addr": ["x"], "mic": "zz"})",
        R"({"sensor": "W", "fcnt": 29, "seq": 29, "t": 1700000007})",
        R"({"sensor": "W", "fcnt": 30, "gw": "G", "t": 1700000007})",
        R"({"sensor": "W", "fcnt": 31, "gw": "G", "seq": 31})",
        // joins
        R"({"sensor": "J", "dev_nonce": "0102", "dev_eui": "a84041000181c0de", "gw": "G", "seq": 32, "t": 1700000008})",
        R"({"sensor": "J", "dev_nonce": "", "gw": "G", "seq": 33, "t": 1700000008})",
        R"({"sensor": "J", "dev_nonce": 5, "gw": "G", "seq": 34, "t": 1700000008})",
        R"({"sensor": "J", "dev_nonce": "0103", "fcnt": null, "gw": "G", "seq": 35, "t": 1700000008})",
        // escapes and structure
        R"({"sensor": "E", "fcnt": 36, "gw": "G", "seq": 36, "t": 1700000009, "note": "\x"})",
        R"({"sensor": "E", "fcnt": 37, "gw": "G", "seq": 37, "t": 1700000009, "note": "\udc00"})",
        R"({"sensor": "E", "fcnt": 38, "gw": "G", "seq": 38, "t": 1700000009, "note": "\ud83d\ude00", "fields": {"k\"": [[], {}, true, false, null, -1.5e-3]}})",
        R"({"sensor": "E", "fcnt": 39, "gw": "G", "seq": 39, "t": 1700000009} x)",
        R"({"sensor": "E", "fcnt": 40, "gw": "G", "seq": 40, "t": 1700000009}})",
        R"({"sensor": "E", "fcnt": 41, "gw": "G", "seq": 41, "t": 1700000009, "fields": {"a" 1}})",
        R"({"sensor": "E", "fcnt": 42, "gw": "G", "seq": 42, "t": 1700000009, "fields": [1 2]})",
        R"({"sensor": "E", "fcnt": 43, "gw": "G", "seq": 43, "t": 1700000009, "fields": tru})",
        R"({"sensor": "E", "fcnt": 44, "gw": "G", "seq": 44, "t": 1700000009,})",
        R"({"s\u0065nsor": "E", "f\u0063nt": 45, "gw": "G", "seq": 45, "t": 1700000009})",
        "{\"sensor\": \"E\", \"fcnt\": 46, \"gw\": \"G\", \"seq\": 46, \"t\": 1700000009, "
        "\"note\": \"a\tb\"}",
        "{ \"sensor\" :\"E\",\t\"fcnt\":47 , \"gw\":\"G\",\"seq\":47,\"t\":1700000009 }",
        R"({"sensor": "E", "fcnt": 48, "gw": "G", "seq": 48, "t": 1700000009, "deep": [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})",
        R"([1, 2])",
        R"({})",
        R"({"sensor": "Z", "fcnt": 50, "gw": "G", "seq": 50, "t": 1700000010})",
    };
    std::string text;
    for (const char* l : lines)
        text += std::string(l) + "\n";
    // The last line torn, as a power cut leaves it.
    text += R"({"sensor": "Z", "fcnt": 51, "gw": "G", "seq": 51, "t": 1700000010, "utc": )";
    std::ofstream(dir / "uplinks_2023-11-14.jsonl", std::ios::binary) << text;
    for (const double since : {0.0, 1700000004.0}) {
        std::vector<std::string> want;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (const auto f = parser_reading(line, since)) want.push_back(describe(*f));
        std::vector<std::string> got;
        gw::each_recorded(dir, {.since = since, .all = since == 0},
                          [&](const lw::RecordedFrame& f) { got.push_back(describe(f)); });
        EXPECT_EQ(got, want) << "since " << since;
        // The rule itself, on a few lines: a frame in full, the last of repeated names, a join.
        if (since == 0) {
            ASSERT_GE(want.size(), 3u);
            EXPECT_NE(want[0].find("A fcnt 1 t 1700000000.5 seq 1 print"), std::string::npos);
            EXPECT_NE(want[0].find("down 4 eui  addr 26011BDA nonce "), std::string::npos);
        }
    }
}

}  // namespace
