// Gateway signal health: the link margin and its rating, the samples a packet leaves (through the
// real network server's hooks, with who sent it), the rebuild from the uplink journal, and the
// per-gateway summary the dashboard shows.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/clock.h"
#include "core/json_text.h"
#include "gateway/journal.h"
#include "gateway/signal.h"
#include "net_harness.h"
#include "test_util.h"

namespace tmtest {
namespace {

namespace gw = tollamere::gateway;
namespace fs = std::filesystem;
using tollamere::core::Json;
using std::nullopt;
using std::optional;

constexpr double NOW = 1'767'225'600.0;

TEST(LinkMargin, Table) {
    struct Case {
        optional<double> rssi, snr;
        optional<int> sf;
        optional<double> want;
        const char* rating;
    };
    const Case cases[] = {
        {-110, 7, 9, 20.0, "good"},        {-118, 2, 10, 14.0, "marginal"},
        {-100, -5, 7, 22.5, "good"},       {-90, -20, 12, 20.0, "good"},
        {-80, 5, 7, 32.5, "excellent"},    {-80, 5.1, 7, 44.0, "excellent"},
        {-100, nullopt, 8, 27.0, "good"},  {nullopt, 3, 9, nullopt, "unknown"},
        {-100, 3, 13, nullopt, "unknown"}, {-100, 3, nullopt, nullopt, "unknown"},
        {-140, 0, 12, -3.0, "poor"},       {-104.75, 8, 7, 19.2, "marginal"},
        {-104.25, 8, 7, 19.8, "marginal"},
    };
    for (const auto& c : cases) {
        const auto m = gw::link_margin(c.rssi, c.snr, c.sf);
        EXPECT_EQ(m, c.want) << c.rssi.value_or(0) << "/" << c.snr.value_or(0);
        EXPECT_EQ(gw::margin_rating(m), c.rating);
    }
    const std::pair<optional<double>, const char*> ratings[] = {
        {30.0, "excellent"}, {29.9, "good"}, {20.0, "good"}, {10.0, "marginal"},
        {9.9, "poor"},       {-3.0, "poor"}, {nullopt, "unknown"}};
    for (const auto& [m, r] : ratings) EXPECT_EQ(gw::margin_rating(m), r);
    EXPECT_EQ(gw::round1(-100.25), -100.2);
    EXPECT_EQ(gw::round1(-100.35), -100.3);
}

TEST(LinkMargin, SpreadingFactorOfDataRate) {
    const std::pair<Json, optional<int>> cases[] = {
        {"SF9BW125", 9}, {"sf12bw500", 12}, {"SF10", 10},   {"SF7BW125 ", 7},
        {"SF5BW125", 5}, {"SFxBW125", nullopt}, {"BW125", nullopt}, {"", nullopt},
        {nullptr, nullopt}, {50000, nullopt}, {"SF 8 BW125", 8}, {"SF-3BW1", -3},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(gw::sf_of_value(in), want) << in.dump();
}

lw::pf::RxPacket packet(optional<double> rssi, optional<double> rssis = nullopt,
                        optional<std::int64_t> chan = 3) {
    lw::pf::RxPacket p;
    p.rssi = rssi;
    p.rssis = rssis;
    p.rssis_given = rssis.has_value();
    p.lsnr = 7.5;
    p.datr = "SF10BW125";
    p.freq = 902.3;
    p.chan = chan;
    return p;
}

TEST(SignalSamples, OneSamplePerPacketWithPruning) {
    lw::GatewayEntry g;
    gw::add_sample(g, packet(-95, -97), std::string("Freezer"), NOW + 0.04);
    gw::add_sample(g, packet(-95), nullopt, NOW + 1);
    gw::add_sample(g, packet(nullopt, nullopt, nullopt), nullopt, NOW + 2);
    EXPECT_EQ(gw::Journal::line_of(lw::ring_json(g.sig)),
              "[[1767225600.0, -97, 7.5, 10, 902.3, \"Freezer\", 3], "
              "[1767225601.0, -95, 7.5, 10, 902.3, null, 3], "
              "[1767225602.0, null, 7.5, 10, 902.3, null, null]]");
    // The 6001st sample pushes the oldest out.
    lw::GatewayEntry h;
    for (int i = 0; i < 6001; ++i) gw::add_sample(h, packet(-90), nullopt, NOW + i);
    ASSERT_EQ(h.sig.size(), 6000u);
    EXPECT_EQ(h.sig[0].t, NOW + 1);
    // A sample when the oldest is 7 days and 1 s old drops everything older than 7 days.
    lw::GatewayEntry k;
    gw::add_sample(k, packet(-90), nullopt, NOW - 604801);
    gw::add_sample(k, packet(-90), nullopt, NOW - 604000);
    gw::add_sample(k, packet(-90), nullopt, NOW);
    ASSERT_EQ(k.sig.size(), 2u);
    EXPECT_EQ(k.sig[0].t, NOW - 604000);
    // "rssis": null says the gateway has no signal RSSI: the sample has none, not the channel's.
    const auto pd = lw::pf::parse_push_data(
        R"({"rxpk":[{"rssi":-95,"rssis":null,"data":"QA=="},{"rssi":-95,"data":"QA=="}]})");
    lw::GatewayEntry n;
    for (const auto& rx : pd.rxpk) gw::add_sample(n, rx, nullopt, NOW);
    ASSERT_EQ(n.sig.size(), 2u);
    EXPECT_FALSE(n.sig[0].rssi);
    EXPECT_EQ(n.sig[1].rssi, -95);
}

// A network server (no socket) with the signal hooks as the program wires them.
std::shared_ptr<lw::NetServer> hooked_server(tollamere::core::FakeClock& clock, lw::DevicesFn devices) {
    lw::NetServer::Options o;
    o.clock = &clock;
    o.log = [](std::string_view) {};
    o.transmit = [](const lw::UdpAddr&, lw::ByteView) {};
    o.sample = [&clock](lw::GatewayEntry& g, const lw::pf::RxPacket& rx, lw::ByteView,
                        const optional<std::string>& who) { gw::add_sample(g, rx, who, clock.now()); };
    o.signal = gw::signal_summary;
    return std::make_shared<lw::NetServer>(
        lw::NetServerConfig{}, std::move(devices),
        [](const std::string&, optional<int>, const Bytes&, const lw::UplinkMeta&) {}, o);
}

// The real network server with the hooks as the program wires them: each LoRa packet leaves a
// sample named after its sender, before the frame is checked.
TEST(SignalSamples, ThroughTheNetworkServer) {
    tollamere::core::FakeClock clock(NOW);
    auto devices = std::make_shared<std::vector<lw::DeviceEntry>>();
    devices->push_back({"Freezer 2", "otaa", "70B3D57ED0000001", "", std::string(32, '1'), "", "", ""});
    devices->push_back({"Cold room", "abp", "", "", "", "26011F22", std::string(32, '2'),
                        std::string(32, '3')});
    auto ns = hooked_server(clock, [&] { return lw::DeviceList(devices); });
    auto join = [](const char* dev_eui_le, std::size_t len) {
        Bytes p{0x00};
        const Bytes join_eui(8, 0);
        p.insert(p.end(), join_eui.begin(), join_eui.end());
        const Bytes d = hex(dev_eui_le);
        p.insert(p.end(), d.begin(), d.end());
        while (p.size() < len) p.push_back(0x11);
        return p;
    };
    auto data = [](std::uint32_t addr) {
        return data_frame(Bytes(16, 0x44), Bytes(16, 0x55), addr, 1, 2, {1, 2, 3});
    };
    const std::pair<Bytes, Json> cases[] = {
        {data(0x01A2B3C4), "DevAddr 01A2B3C4"},
        {data(0x26011F22), "Cold room"},
        {join("010000D07ED5B370", 23), "Freezer 2 (join)"},
        {join("0200000000000000", 23), "DevEUI 0000000000000002 (join)"},
        {join("0200000000000000", 24), nullptr},
        {Bytes(11, 0x40), nullptr},
    };
    const std::string eui = "AA555A0000000001";
    for (const auto& [phy, want] : cases) {
        clock.advance(1);
        ns->handle(push_data(eui, rxpk(phy)), {"127.0.0.1", 40000});
    }
    // A packet with a failed CRC leaves no sample and counts as bad.
    auto bad = rxpk(Bytes(14, 0x40));
    bad["stat"] = -1;
    ns->handle(push_data(eui, bad), {"127.0.0.1", 40000});
    const auto g = ns->gateway(eui);
    ASSERT_TRUE(g);
    ASSERT_EQ(g->sig.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(lw::sample_json(g->sig[i])[5], cases[i].second) << i;
    EXPECT_EQ(g->crc_bad, 1);
    const Json st = ns->status();
    EXPECT_EQ(st["gateways"][0]["sig"]["h1"]["n"], std::size(cases));
    EXPECT_EQ(st["gateways"][0]["sig"]["last"]["name"], nullptr);
}

TEST(SignalSeed, RebuiltFromTheJournal) {
    const fs::path dir = scratch_dir() / "uplinks";
    fs::create_directories(dir);
    auto line = [](const Json& r) { return gw::Journal::line_of(r) + "\n"; };
    for (int d = 1; d <= 10; ++d) {
        char name[64];
        std::snprintf(name, sizeof name, "uplinks_2025-12-%02d.jsonl", 21 + d);
        std::string text;
        const double t = NOW - (10 - d) * 3600.0 - 100;
        // Written out of time order within the file: the seed sorts each gateway's samples.
        text += line({{"sensor", "B"}, {"gw", "GW2"}, {"t", t + 50}, {"rssi", -90}, {"datr", "SF9BW125"}});
        text += line({{"sensor", "A"}, {"gw", "GW1"}, {"t", t}, {"rssi", -80}, {"snr", 7},
                      {"freq", 902.3}, {"datr", "SF7BW125"}});
        text += line({{"sensor", "P"}, {"t", t}});                          // a polled record
        text += line({{"sensor", "O"}, {"gw", "GW1"}, {"t", NOW - 691200}}); // 8 days old
        text += "not json\n";
        text += line({{"sensor", "Z"}, {"gw", ""}, {"t", t}});
        std::ofstream(dir / name, std::ios::binary) << text;
    }
    auto got = gw::seed_from_journal(dir, NOW, 300);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, "GW2");
    EXPECT_EQ(got[1].first, "GW1");
    const auto& g1 = got[1].second;
    ASSERT_EQ(g1.sig.size(), 8u);  // only the 8 newest files
    EXPECT_EQ(lw::sample_json(g1.sig[0]), Json::array({NOW - 7 * 3600.0 - 100, -80, 7, 7, 902.3, "A", nullptr}));
    for (std::size_t i = 1; i < g1.sig.size(); ++i) EXPECT_LT(g1.sig[i - 1].t, g1.sig[i].t);
    EXPECT_EQ(g1.first, NOW - 7 * 3600.0 - 100);
    EXPECT_EQ(g1.last, NOW - 100);
    EXPECT_EQ(g1.rx, 0);
    // The gateway cap bounds what the journal can bring back.
    EXPECT_EQ(gw::seed_from_journal(dir, NOW, 1).size(), 1u);
    EXPECT_TRUE(gw::seed_from_journal(dir / "missing", NOW, 300).empty());
}

// The network server seeds only when its signal file gave no gateway, and its file stays within
// the gateway cap whatever the journal holds.
TEST(SignalSeed, OnlyWithoutASignalFileAndWithinTheCap) {
    const fs::path data = scratch_dir();
    fs::create_directories(data / "uplinks");
    std::string text;
    for (std::size_t i = 0; i < lw::kMaxGateways + 50; ++i) {
        char eui[20];
        std::snprintf(eui, sizeof eui, "00000000%08zX", i);
        text += gw::Journal::line_of({{"gw", eui}, {"t", NOW - 10}, {"rssi", -100}}) + "\n";
    }
    std::ofstream(data / "uplinks" / "uplinks_2026-01-01.jsonl") << text;
    tollamere::core::FakeClock clock(NOW);
    auto make = [&] {
        lw::NetServer::Options o;
        o.data_dir = data;
        o.clock = &clock;
        o.log = [](std::string_view) {};
        o.transmit = [](const lw::UdpAddr&, lw::ByteView) {};
        o.seed = [&] { return gw::seed_from_journal(data / "uplinks", clock.now(), lw::kMaxGateways); };
        return std::make_shared<lw::NetServer>(
            lw::NetServerConfig{}, [] { return lw::DeviceList(); },
            [](const std::string&, optional<int>, const Bytes&, const lw::UplinkMeta&) {}, o);
    };
    auto first = make();
    first->stop();  // saves the signal file
    const std::string file = read_file(data / lw::SIGNAL_FILE);
    // One line with ", " and ": ", no line break at the end.
    EXPECT_EQ(file.find('\n'), std::string::npos);
    EXPECT_EQ(file.rfind("{\"0000000000000000\": {\"first\": ", 0), 0u) << file.substr(0, 80);
    const Json saved = Json::parse(file);
    EXPECT_EQ(saved.size(), lw::kMaxGateways);
    EXPECT_EQ(saved["0000000000000000"]["sig"].size(), 1u);
    EXPECT_EQ(saved["0000000000000000"]["crc_bad"], 0);
    // A file with one gateway: no seed.
    std::ofstream(data / lw::SIGNAL_FILE) << R"({"AA00000000000001": {"first": 1, "sig": null}})";
    auto second = make();
    EXPECT_EQ(second->carry().gateways.size(), 1u);
}

// The rebuild as first written: every line of the newest eight files parsed whole, every
// sample of the last 7 days held, then each gateway's sorted by time (equal times in reading
// order) and cut to its newest 6000. The streaming rebuild must give exactly this.
std::vector<std::pair<std::string, lw::GatewayEntry>> seed_reference(const fs::path& dir,
                                                                     double now, std::size_t cap) {
    std::vector<std::pair<std::string, lw::GatewayEntry>> out;
    std::vector<std::vector<lw::SignalSample>> all;
    auto files = gw::journal_files(dir);
    if (files.size() > gw::SEED_FILES) files.erase(files.begin(), files.end() - gw::SEED_FILES);
    auto num = [](const Json& r, const char* k) -> optional<double> {
        auto v = r.find(k);
        if (v == r.end() || !v->is_number() || !std::isfinite(v->get<double>())) return nullopt;
        return v->get<double>();
    };
    for (const auto& f : files)
        gw::read_journal_file(f, [&](const Json& r) {
            auto g = r.find("gw");
            const auto t = num(r, "t");
            if (g == r.end() || !g->is_string() || g->get<std::string>().empty() ||
                r.contains("dev_nonce") || !t || *t < now - gw::SIGNAL_KEEP_S)
                return true;
            const std::string eui = lw::pf::printable(g->get<std::string>(), 32);
            auto at =
                std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == eui; });
            if (at == out.end()) {
                if (out.size() >= cap) return true;
                lw::GatewayEntry e;
                e.first = *t;
                out.emplace_back(eui, std::move(e));
                all.emplace_back();
                at = out.end() - 1;
            }
            lw::SignalSample s;
            s.t = *t;
            s.rssi = num(r, "rssi");
            s.snr = num(r, "snr");
            s.freq = num(r, "freq");
            s.sf = r.contains("datr") ? gw::sf_of_value(r["datr"]) : nullopt;
            if (r.contains("sensor") && r["sensor"].is_string())
                s.set_sender(r["sensor"].get<std::string>());
            all[at - out.begin()].push_back(std::move(s));
            at->second.last = std::max(at->second.last, *t);
            return true;
        });
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto& v = all[i];
        std::stable_sort(v.begin(), v.end(),
                         [](const auto& a, const auto& b) { return a.t < b.t; });
        const std::size_t skip =
            v.size() > gw::SIGNAL_MAX_SAMPLES ? v.size() - gw::SIGNAL_MAX_SAMPLES : 0;
        out[i].second.sig.assign(v.begin() + static_cast<std::ptrdiff_t>(skip), v.end());
    }
    return out;
}

// Where two rebuilds differ ("" when they do not): a gateway's name, first, last or counters, or
// a sample (each as its JSON array).
std::string difference(const std::vector<std::pair<std::string, lw::GatewayEntry>>& a,
                       const std::vector<std::pair<std::string, lw::GatewayEntry>>& b) {
    if (a.size() != b.size())
        return "gateways " + std::to_string(a.size()) + " / " + std::to_string(b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto& [ea, ga] = a[i];
        const auto& [eb, gb] = b[i];
        const std::string at = "gateway " + std::to_string(i) + " (" + ea + "): ";
        if (ea != eb || ga.first != gb.first || ga.last != gb.last || ga.rx != gb.rx ||
            ga.tx != gb.tx)
            return at + eb + " first/last differ";
        if (ga.sig.size() != gb.sig.size())
            return at + std::to_string(ga.sig.size()) + " / " + std::to_string(gb.sig.size()) +
                   " samples";
        for (std::size_t k = 0; k < ga.sig.size(); ++k) {
            const auto& x = ga.sig[k];
            const auto& y = gb.sig[k];
            if (x.t != y.t || x.rssi != y.rssi || x.snr != y.snr || x.sf != y.sf ||
                x.freq != y.freq || x.chan != y.chan || x.sender_text() != y.sender_text())
                return at + "sample " + std::to_string(k) + " " + lw::sample_json(x).dump() +
                       " / " + lw::sample_json(y).dump();
        }
    }
    return "";
}

// Ten days and more of a journal in the journal's form: one gateway with more uplinks than the
// 6000 kept, others with fewer, more past a cap of two; the clock set back a day and a half in
// the middle (newer records in older days' files, the files' numbers interleaved, times heard
// before heard again), uplinks a second out of order or at the time of the one before, joins,
// polled records; then lines in every form the journal or damage can leave: torn, not JSON,
// other spacing, escaped and non-ASCII texts, numbers of each kind, members of the wrong type,
// repeated members, decoded fields that name the same members.
fs::path mixed_journal(tollamere::core::FakeClock& clock) {
    const fs::path dir = scratch_dir() / "uplinks";
    fs::create_directories(dir);
    // Each record as the journal writes it (Journal::line_of of the uplink's members, then its
    // own), into the day file of its time; written as text, so the test spends its time reading.
    std::map<std::string, std::string> days;
    std::int64_t seq = 0;
    auto add = [&](const std::string& members, double t) {
        const std::time_t secs = static_cast<std::time_t>(t);
        std::tm tm{};
        gmtime_r(&secs, &tm);
        char name[64];
        std::snprintf(name, sizeof name, "uplinks_%04d-%02d-%02d.jsonl", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday);
        days[name] +=
            "{" + members + ", \"seq\": " + std::to_string(++seq) + ", \"t\": " + Json(t).dump() +
            R"(, "utc": "", "status": "ok", "note": "", "fields": {"kind": "temp", "gw": "F", "t": 1, "rssi": [1, {"x": "\"y\""}]}})"
            "\n";
    };
    auto shortest = [](double v) { return Json(v).dump(); };
    for (int i = 0; i < 12000; ++i) {
        if (i == 8000) clock.step(-129600);  // set back a day and a half
        clock.advance(i < 4000 ? 200 : 30);
        const int g = i % 4 ? 0 : 1 + i % 3 + (i > 11000 ? 3 : 0);
        std::string r =
            "\"sensor\": \"S" + std::to_string(i % 40) + "\", \"fcnt\": " + std::to_string(i) +
            ", \"rssi\": " + std::to_string(-80 - i % 37) +
            ", \"snr\": " + shortest(7.25 - i % 11) +
            ", \"freq\": " + shortest(902.3 + (i % 8) * 0.2) + ", \"datr\": \"SF" +
            std::to_string(7 + i % 6) + "BW125\", \"gw\": \"GW" + std::to_string(g) + "\"";
        double t = clock.now();
        if (i % 97 == 0) t -= 1.25;  // a little out of order
        if (i % 89 == 0) t -= 30;    // the time of the uplink before
        if (i % 500 == 0) r = R"("sensor": "S1", "dev_nonce": "0102", "gw": "GW1")";
        if (i % 300 == 0) r = R"("sensor": "polled", "source": "enip")";
        add(r, t);
    }
    for (const auto& [name, text] : days)
        std::ofstream(dir / name, std::ios::binary) << text;
    const auto files = gw::journal_files(dir);
    std::string odd;
    const double t = clock.now() - 5000;
    const char* lines[] = {
        R"({"sensor": "A", "gw": "GW1", "rssi": -90, "seq": 1, "t": %T, "utc": "x", "fields": {"a": [1, 2)",  // torn
        R"(not json)",
        R"({"sensor":"compact","gw":"GW1","t":%T,"rssi":-91})",
        R"({"sensor": "K\u00fchlraum \"3\"", "gw": "GW2", "rssi": -92, "seq": 2, "t": %T})",
        "{\"sensor\": \"K\xc3\xbchlraum\", \"gw\": \"GW2\", \"rssi\": -93, \"t\": %T}",
        R"({"sensor": "N", "gw": "GW\u0031", "rssi": NaN, "snr": -0, "freq": 9.023e2, "t": %T})",
        R"({"sensor": "N", "gw": "GW1", "rssi": 18446744073709551615, "snr": -Infinity, "freq": 1e400, "t": %T})",
        R"({"sensor": 5, "gw": "GW1", "datr": 12, "rssi": "-90", "snr": null, "t": %T})",
        R"({"sensor": "dup", "gw": "GW9", "gw": "GW1", "rssi": -1, "rssi": -94, "t": 1, "t": %T})",
        R"({"sensor": "dup", "gw": "GW1", "t": %T, "t": "late"})",
        R"({"sensor": "bad escape", "gw": "GW1", "t": %T, "note": "\x"})",
        R"({"sensor": "lone", "gw": "GW1", "t": %T, "note": "\udc00"})",
        R"({"sensor": "pair", "gw": "GW1", "t": %T, "note": "\ud83d\ude00", "fields": {"k\"": [[], {}, true, false, null, -1.5e-3]}})",
        R"({"sensor": "trailing", "gw": "GW1", "t": %T} x)",
        R"({"sensor": "number", "gw": "GW1", "t": 01})",
        R"({"sensor": "number", "gw": "GW1", "t": 1.})",
        R"({"sensor": "long gw", "gw": "GW1 with a name far longer than thirty-two characters", "t": %T})",
        R"({"sensor": "empty gw", "gw": "", "t": %T})",
        R"({"sensor": "DevAddr 01A2B3C4", "gw": "GW2", "t": %T, "datr": "sf9bw125"})",
        R"([1, 2])",
        R"({})",
    };
    for (const char* l : lines) {
        std::string line = l;
        if (auto at = line.find("%T"); at != std::string::npos) line.replace(at, 2, Json(t).dump());
        odd += line + "\n";
    }
    std::ofstream(files.back(), std::ios::binary | std::ios::app) << odd;
    std::ofstream(files[files.size() - 3], std::ios::binary | std::ios::app)
        << odd << "{\"gw\": \"GW1\", \"t\": ";
    return dir;
}

TEST(SignalSeed, StreamedRebuildEqualsTheWholeRead) {
    tollamere::core::FakeClock clock(NOW - 12 * 86400.0);
    const fs::path dir = mixed_journal(clock);
    ASSERT_GE(gw::journal_files(dir).size(), 10u);
    // A cap only passes over the records of the gateways past it.
    const auto all = seed_reference(dir, clock.now(), 300);
    for (const std::size_t cap : {std::size_t{300}, std::size_t{2}}) {
        const auto want = std::vector(
            all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(cap, all.size())));
        const auto got = gw::seed_from_journal(dir, clock.now(), cap);
        ASSERT_EQ(got.size(), cap == 2 ? 2u : 8u);
        EXPECT_EQ(got[0].second.sig.size(), gw::SIGNAL_MAX_SAMPLES);
        EXPECT_EQ(difference(got, want), "") << "cap " << cap;
    }
}

lw::SignalSample sample(double t, Json rssi, Json snr, Json sf, Json freq, Json name) {
    return *lw::sample_from_json(Json::array({t, rssi, snr, sf, freq, name, nullptr}));
}

TEST(SignalSummary, EmptyAndOldAndWindowEdges) {
    lw::GatewayEntry g;
    g.tot = nullptr;
    Json s = gw::signal_summary(g, NOW);
    EXPECT_EQ(s.dump(), R"({"last":null,"h1":null,"h24":null,"sensors":[],"chans":[],"series":[],"stat":null,"tot":{},"crc_bad":0})");

    g.sig = lw::SignalRing({sample(NOW - 90000, -90, 5, 7, 902.3, "A")});
    s = gw::signal_summary(g, NOW);
    EXPECT_EQ(s["last"]["name"], "A");
    EXPECT_EQ(s["h24"], nullptr);
    EXPECT_TRUE(s["sensors"].empty());

    g.sig = lw::SignalRing({sample(NOW - 86400, -100, 0, 7, 902.3, "A"),
                         sample(NOW - 3600, -120, -10, 12, 902.3, "B"),
                         sample(NOW + 5, -90, 5.1, 7, 902.5, nullptr)});
    s = gw::signal_summary(g, NOW);
    EXPECT_EQ(s["h1"]["n"], 2);
    EXPECT_EQ(s["h24"]["n"], 3);
    // Noise from the samples with an SNR of 5 dB or less: -103.01 and -120.41.
    EXPECT_EQ(s["h24"]["noise"], gw::round1((-100 - 10 * std::log10(2.0) +
                                             -120 - 10 * std::log10(1.1)) / 2));
    EXPECT_EQ(s["h24"]["rssi_min"], -120);
    EXPECT_EQ(s["h24"]["rssi_max"], -90);
    EXPECT_EQ(s["last"]["name"], nullptr);
    EXPECT_EQ(s["sensors"].back()["name"], "?");
}

TEST(SignalSummary, FrequencyWithoutRssiHasNoAverage) {
    lw::GatewayEntry g;
    g.sig = lw::SignalRing({sample(NOW - 10, nullptr, 3, 9, 902.3, "A"),
                         sample(NOW - 9, nullptr, 3, 9, 902.3, "A"),
                         sample(NOW - 8, -97, 3, 9, 902.5, "A"),
                         sample(NOW - 7, -99, 3, 9, nullptr, "A")});
    const Json s = gw::signal_summary(g, NOW);
    EXPECT_EQ(s["chans"].dump(), R"([{"freq":null,"n":1,"rssi_avg":-99.0},{"freq":902.3,"n":2,"rssi_avg":null},{"freq":902.5,"n":1,"rssi_avg":-97.0}])");
    lw::GatewayEntry none;
    none.sig = lw::SignalRing({sample(NOW - 10, nullptr, 3, 9, 902.3, "A")});
    const Json n = gw::signal_summary(none, NOW);
    EXPECT_EQ(n["h24"]["rssi_avg"], nullptr);
    EXPECT_EQ(n["h24"]["noise"], nullptr);
    EXPECT_EQ(n["chans"][0]["rssi_avg"], nullptr);
}

TEST(SignalSummary, SensorsWeakestFirstAndRecentMedian) {
    lw::GatewayEntry g;
    g.sig.clear();
    // "Strong" is first heard, "NoMargin" has no SF, "Weak" has the smallest margin.
    g.sig.push_back(sample(NOW - 100, -80, 8, 7, 902.3, "Strong"));
    g.sig.push_back(sample(NOW - 99, -80, 8, nullptr, 902.3, "NoMargin"));
    for (int i = 0; i < 13; ++i)
        g.sig.push_back(sample(NOW - 90 + i, i == 0 ? -50 : (i % 2 ? -90 : -100), 8, 7, 902.3, "Weak"));
    g.sig.push_back(sample(NOW - 50, -80, 8, nullptr, 902.3, ""));
    const Json s = gw::signal_summary(g, NOW);
    std::vector<std::string> names;
    for (const auto& r : s["sensors"]) names.push_back(r["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"Weak", "Strong", "NoMargin", "?"}));
    const Json& weak = s["sensors"][0];
    EXPECT_EQ(weak["n"], 13);
    EXPECT_EQ(weak["rssi_recent"], -95.0);  // the -50 is the 13th from the end
    EXPECT_EQ(weak["rating"], "good");  // -100 dBm at SF 7: 24 dB
    EXPECT_EQ(s["sensors"][2]["rating"], "unknown");
    EXPECT_EQ(s["sensors"][1]["rssi_recent"], -80);
}

TEST(SignalSummary, SeriesThinningAndStatus) {
    for (const auto& [n, points] : std::vector<std::pair<int, std::size_t>>{
             {1199, 1199}, {1200, 600}, {1500, 750}, {1799, 900}, {1800, 600}, {6000, 600}}) {
        lw::GatewayEntry g;
        g.sig.clear();
        for (int i = 0; i < n; ++i) g.sig.push_back(sample(NOW - n + i, -90, 1, 9, 902.3, "A"));
        EXPECT_EQ(gw::signal_summary(g, NOW)["series"].size(), points) << n;
    }
    lw::GatewayEntry g;
    g.stat = Json{{"rxnb", 5}, {"rxok", 4}, {"lati", 1.5}, {"t", NOW}};
    g.tot = Json{{"rxnb", 50}};
    g.crc_bad = 3;
    // Broken samples of a signal file: what is no list with a time is left out, texts where
    // numbers belong are absent values, never a failure.
    g.sig = lw::ring_from_json(Json::array({"junk", Json::array({NOW, "loud", nullptr}), 7}));
    const Json s = gw::signal_summary(g, NOW);
    EXPECT_EQ(s["stat"].dump(), R"({"rxnb":5,"rxok":4,"rxfw":null,"ackr":null,"dwnb":null,"txnb":null,"pfrm":null,"desc":null,"t":1767225600.0})");
    EXPECT_EQ(s["tot"]["rxnb"], 50);
    EXPECT_EQ(s["crc_bad"], 3);
    EXPECT_EQ(s["h24"]["n"], 1);
}

// Senders known only by an address get a few rows, then share one: made-up DevAddrs cannot
// grow the table, while every configured device keeps its own row.
TEST(SignalSummary, AddressOnlySendersShareARowAfterAFew) {
    lw::GatewayEntry g;
    g.sig.push_back(sample(NOW - 100, -80, 8, 7, 902.3, "Freezer"));
    for (int i = 0; i < 10; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "DevAddr %08X", 0x100 + i);
        g.sig.push_back(sample(NOW - 90 + i, -100, 8, 7, 902.3, name));
    }
    g.sig.push_back(sample(NOW - 50, -100, 8, 7, 902.3, "DevEUI 0000000000000002 (join)"));
    g.sig.push_back(sample(NOW - 40, -80, 8, 7, 902.3, "Freezer (join)"));
    const Json s = gw::signal_summary(g, NOW);
    std::map<std::string, Json> rows;
    for (const auto& r : s["sensors"]) rows[r["name"]] = r["n"];
    EXPECT_EQ(rows.size(), 2u + gw::SIGNAL_OTHER_ROWS + 1);
    EXPECT_EQ(rows["Freezer"], 1);
    EXPECT_EQ(rows["Freezer (join)"], 1);
    EXPECT_EQ(rows["DevAddr 00000100"], 1);
    EXPECT_EQ(rows[std::string(gw::SIGNAL_OTHER_NAME)], 11 - static_cast<int>(gw::SIGNAL_OTHER_ROWS));
    // The samples themselves keep their senders.
    EXPECT_EQ(s["series"][11][3], "DevEUI 0000000000000002 (join)");
}

// A full table of made-up gateways, each flooded with packets of made-up DevAddrs on made-up
// frequencies, through the real server and hooks: the sample store holds its bound and the
// status the dashboard receives stays small.
TEST(SignalSummary, FullTableOfMadeUpGatewaysStaysSmall) {
    tollamere::core::FakeClock clock(NOW);
    auto ns = hooked_server(clock, [] { return lw::DeviceList(); });
    std::uint32_t addr = 0x00C0FFEE;
    for (std::size_t i = 0; i < lw::kMaxGateways; ++i) {
        char eui[17];
        std::snprintf(eui, sizeof eui, "%016zX", 0xBAD0000 + i);
        nlohmann::ordered_json body{{"rxpk", nlohmann::ordered_json::array()}};
        for (int j = 0; j < 60; ++j) {
            auto rx = rxpk(data_frame(Bytes(16, 1), Bytes(16, 2), addr++ * 2654435761u, 1, 2, {1}));
            rx["freq"] = 902.0 + 0.001 * static_cast<double>(addr % 997);
            body["rxpk"].push_back(rx);
        }
        clock.advance(0.01);
        // From as many sources as it takes to announce them all within the per-address limit.
        ns->handle(with_body(pf_header(0, 1, eui), body.dump()),
                   {"127.0.3." + std::to_string(i / lw::kMaxGatewaysPerSource), 40000});
    }
    const auto carried = ns->carry();
    ASSERT_EQ(carried.gateways.size(), lw::kMaxGateways);
    std::size_t samples = 0;
    for (const auto& [eui, g] : carried.gateways) samples += g.sig.size();
    EXPECT_LE(samples, lw::kMaxSignalTotal);
    EXPECT_GE(samples, lw::kMaxSignalTotal * 98 / 100);
    const Json st = ns->status();
    const std::size_t size = tollamere::core::dump_api(st).size();
    EXPECT_LT(size, 2'000'000u);
    RecordProperty("status_bytes", static_cast<int>(size));
    for (const auto& row : st["gateways"])
        EXPECT_LE(row["sig"]["sensors"].size(), gw::SIGNAL_OTHER_ROWS + 1);
}

}  // namespace
}  // namespace tmtest
