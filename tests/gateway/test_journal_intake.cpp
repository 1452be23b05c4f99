// The journal and the signal hooks wired as the program wires them: a packet forwarder on
// loopback sends data frames to the real network server that the gateway service runs; each
// accepted uplink lands in the day file as one line in the network-server road's member order,
// the gateway's signal summary names the sensor, and a new service whose signal file is gone
// rebuilds the gateway's samples from the journal.
#include "gateway/journal.h"
#include "gateway/signal.h"
#include "loopback_forwarder.h"

namespace tmtest {
namespace {

class JournalIntake : public GatewayFixture {
protected:
    // A gateway service like the program's: uplinks to the journal, the network server with
    // the sample, summary and seed hooks, on a loopback port the kernel picks.
    void start_service() {
        gw::Journal::Options jo;
        jo.clock = &clock;
        jo.log = [](std::string_view) {};
        jr = std::make_unique<gw::Journal>(dir / gw::JOURNAL_DIR, jo);
        journal_to = [this](const Json& rec, std::string_view st, std::string_view note,
                            const Json& f) { jr->add(rec, st, note, f); };
        make(freezer_cfg(), real_ns(dir, &clock, real, [this](lw::NetServer::Options& o) {
                 o.sample = [this](lw::GatewayEntry& g, const lw::pf::RxPacket& rx, lw::ByteView,
                                   const std::optional<std::string>& who) {
                     gw::add_sample(g, rx, who, clock.now());
                 };
                 o.signal = gw::signal_summary;
                 o.seed = [this] {
                     return gw::seed_from_journal(jr->dir(), clock.now(), lw::kMaxGateways);
                 };
             }));
        g->start();
        ASSERT_TRUE(real);
    }

    std::unique_ptr<gw::Journal> jr;
    std::shared_ptr<lw::NetServer> real;
};

TEST_F(JournalIntake, UplinksJournaledAndSignalRebuiltFromTheJournal) {
    start_service();
    for (std::uint32_t fcnt : {12u, 13u}) {
        clock.advance(60);
        send_udp(real->port(), freezer_push(fcnt, "0C E4 00 D5 00 00 01 FF 38 7F FF"));
        ASSERT_EQ(wait_records(fcnt - 11), fcnt - 11);
    }
    // The records are in memory at once; the day file holds the same lines.
    const auto lines = jr->since(0);
    ASSERT_EQ(lines.size(), 2u);
    const auto files = gw::journal_files(dir / gw::JOURNAL_DIR);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(read_file(files[0]), lines[0] + "\n" + lines[1] + "\n");
    const Json first = Json::parse(lines[0]);
    std::vector<std::string> keys;
    for (const auto& [k, v] : first.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"sensor", "model", "dev_eui", "port", "raw", "fcnt",
                                               "rssi", "snr", "freq", "datr", "gw", "mic",
                                               "dev_addr", "seq", "t", "utc", "status", "note",
                                               "fields"}));
    EXPECT_EQ(first["seq"], 1);
    EXPECT_EQ(first["gw"], kGw);
    EXPECT_EQ(first["status"], "ok");
    EXPECT_EQ(first["fields"]["temp_c"], 21.3);
    EXPECT_FALSE(first["fields"].contains("_gw"));
    // A whole-number RSSI is kept as the gateway reported it, in the journal and the diagnosis.
    EXPECT_NE(lines[0].find("\"rssi\": -80, \"snr\": 7.5, "), std::string::npos) << lines[0];
    EXPECT_TRUE(g->public_status()["sensors"]["Freezer"]["meta"]["rssi"].is_number_integer());

    const Json sig = g->public_status()["ns"]["gateways"][0]["sig"];
    EXPECT_EQ(sig["h1"]["n"], 2);
    // The Modbus "receiving" bit, from the cheap path: a gateway heard under 90 s ago counts,
    // as the status's "ago" says.
    const auto ago = [&] { return g->public_status()["ns"]["gateways"][0]["ago"].get<double>(); };
    EXPECT_TRUE(g->receiving());
    clock.advance(89.4);
    EXPECT_LT(ago(), gw::RECEIVING_S);
    EXPECT_TRUE(g->receiving());
    clock.advance(1);
    EXPECT_GE(ago(), gw::RECEIVING_S);
    EXPECT_FALSE(g->receiving());
    EXPECT_EQ(sig["sensors"][0]["name"], "Freezer");
    EXPECT_EQ(sig["last"]["rating"], "excellent");  // -80 dBm at SF 10
    g->stop();
    g.reset();

    // The signal file is lost; a new service (a new program start) rebuilds from the journal.
    std::filesystem::remove(dir / lw::SIGNAL_FILE);
    real.reset();
    start_service();
    EXPECT_EQ(jr->info().seq, 2);
    const Json st = g->public_status();
    ASSERT_EQ(st["ns"]["gateways"].size(), 1u);
    EXPECT_EQ(st["ns"]["gateways"][0]["eui"], kGw);
    EXPECT_EQ(st["ns"]["gateways"][0]["sig"]["h24"]["n"], 2);
    EXPECT_EQ(st["ns"]["gateways"][0]["sig"]["sensors"][0]["name"], "Freezer");
    g->stop();
}

}  // namespace
}  // namespace tmtest
