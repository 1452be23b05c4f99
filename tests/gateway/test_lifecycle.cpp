// The gateway service's runs: off when disabled, the network server for "lorawan" with its state
// carried over restarts, the busy-port message, poll sources started, the device list, forget,
// the configuration read over its defaults, and the status snapshot (key sheet, joined
// sessions, "receiving" falling back when no gateway is heard).
#include <condition_variable>
#include <mutex>
#include <thread>

#include "gateway_fixture.h"

namespace tmtest {
namespace {

using Fixture = GatewayFixture;

TEST_F(Fixture, DisabledPollAndLorawanRuns) {
    auto& gw = make(lorawan_cfg(Json::array(), false));
    EXPECT_EQ(gw.state().conn, "off");
    gw.start();
    EXPECT_EQ(gw.state().conn, "off");
    EXPECT_TRUE(fakes.empty());
    EXPECT_FALSE(gw.ns_running());

    // The poll sources (the EtherNet/IP ones aimed at loopback, where nothing answers on their
    // port); the simulated gateway is part of every build.
    for (const char* src : {"direct", "plc", "simulate"}) {
        gw.apply({{"enabled", true},
                  {"source", src},
                  {"direct", {{"ip", "127.0.0.1"}}},
                  {"plc", {{"ip", "127.0.0.1"}}}});
        EXPECT_EQ(gw.public_status()["source_name"], std::string(gw::source_name(src)));
    }
    EXPECT_EQ(gw.state().error, "");
    gw.apply({{"enabled", true}, {"source", "modem"}});
    EXPECT_EQ(gw.public_status()["source_name"], "");
    EXPECT_EQ(gw.state().conn, "error");

    gw.apply(lorawan_cfg(Json::array()));
    ASSERT_EQ(fakes.size(), 1u);
    EXPECT_TRUE(fakes[0]->started);
    EXPECT_EQ(gw.state().conn, "listening");
    EXPECT_EQ(ns_cfg.udp_port, 1700);
    EXPECT_EQ(gw.public_status()["source_name"], "Built-in LoRaWAN network server (any gateway)");
    gw.stop();
    EXPECT_TRUE(fakes[0]->stopped);
    EXPECT_FALSE(gw.ns_running());
    EXPECT_EQ(gw.state().conn, "listening");  // the stopped run's last state stays shown
}

TEST_F(Fixture, CarriedStateSurvivesRestartsAndFailedStarts) {
    auto& gw = make(lorawan_cfg(Json::array()));
    EXPECT_FALSE(gw.carried());
    gw.start();
    fakes[0]->to_carry.stats.uplinks = 7;
    fakes[0]->to_carry.recent.seen["k"] = 1.0;

    // To a poll source and back: the second server starts with what the first carried.
    gw.apply({{"enabled", true}, {"source", "simulate"}});
    ASSERT_TRUE(gw.carried());
    gw.apply(lorawan_cfg(Json::array()));
    ASSERT_EQ(fakes.size(), 2u);
    ASSERT_TRUE(fakes[1]->adopted);
    EXPECT_EQ(fakes[1]->adopted->stats.uplinks, 7);
    EXPECT_EQ(fakes[1]->adopted->recent.seen.count("k"), 1u);
    fakes[1]->to_carry.stats.uplinks = 9;

    // A busy port: the error text, no server, and the earlier carry kept for the next start.
    next_port_busy = true;
    Json busy = lorawan_cfg(Json::array());
    gw.apply(busy);
    EXPECT_EQ(gw.state().conn, "error");
    EXPECT_TRUE(gw.state().error.starts_with("UDP port 1700 is already in use on this PC"))
        << gw.state().error;
    EXPECT_TRUE(gw.state().error.ends_with(")"));
    EXPECT_FALSE(gw.ns_running());
    next_port_busy = false;
    gw.stop();  // nothing runs: carry unchanged
    EXPECT_EQ(gw.carried()->stats.uplinks, 9);
    gw.apply(lorawan_cfg(Json::array()));
    EXPECT_EQ(gw.state().conn, "listening");
    EXPECT_EQ(fakes.back()->adopted->stats.uplinks, 9);
}

// Saves from two request threads at once, with status reads beside them: when all have
// returned, exactly one network server runs, and it is that of the configuration in force.
TEST_F(Fixture, ConcurrentAppliesLeaveOneRun) {
    auto& gw = make(lorawan_cfg(Json::array()));
    gw.start();
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&gw, t] {
            for (int i = 0; i < 20; ++i) {
                Json doc = lorawan_cfg(Json::array());
                doc["lorawan"] = {{"udp_port", 2000 + t}};
                gw.apply(doc);
            }
        });
    threads.emplace_back([&gw] {
        for (int i = 0; i < 200; ++i) (void)gw.public_status();
    });
    for (auto& t : threads) t.join();
    std::lock_guard lk(mu);
    int running = 0;
    for (const auto& f : fakes) running += f->started && !f->stopped;
    EXPECT_EQ(running, 1);
    EXPECT_EQ(fakes.size(), 41u);
    EXPECT_EQ(ns_cfg.udp_port, gw.config()->lorawan.udp_port);
}

TEST_F(Fixture, DeviceListForgetAndConfigurationOnDisk) {
    auto& gw = make(lorawan_cfg({
        sensor("A", "d22lb", {{"enabled", false}, {"keys", {{"dev_eui", "00AA"}}}}),
        sensor("B", "d22lb", {{"keys", {{"dev_eui", "a1b2c3d4e5f60708"}, {"app_key", "K"}}}}),
        sensor("C", "lht65n", {{"activation", "abp"}, {"keys", {{"dev_addr", "26011BDA"}}}}),
        sensor("D", "d20lb", {{"future_key", 1}}),
    }));
    gw.start();
    const auto list = devices_fn();
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].name, "B");
    EXPECT_EQ((*list)[0].activation, "otaa");
    EXPECT_EQ((*list)[0].dev_eui, "a1b2c3d4e5f60708");
    EXPECT_EQ((*list)[1].activation, "abp");
    EXPECT_EQ((*list)[1].dev_addr, "26011BDA");
    EXPECT_EQ((*list)[2].name, "D");
    EXPECT_TRUE((*list)[2].dev_eui.empty());

    EXPECT_FALSE(gw.forget("nobody"));
    EXPECT_FALSE(gw.forget("D"));  // no DevEUI
    EXPECT_TRUE(gw.forget("B"));
    EXPECT_EQ(fakes[0]->forgotten, std::vector<std::string>{"A1B2C3D4E5F60708"});

    // The document keeps what this program does not know, and the defaults fill the rest.
    const Json doc = gw.config()->doc;
    EXPECT_EQ(doc["sensors"][3]["future_key"], 1);
    EXPECT_EQ(doc["lorawan"]["tx_power"], 20);
    EXPECT_EQ(doc["plc"]["tag"], "HD67F25:I.Data");

    // A saved configuration is read back whole; poll sources never forget.
    Json next = doc;
    next["source"] = "direct";
    next["lorawan"] = {{"region", "AU915"}};
    gw.apply(next);
    EXPECT_FALSE(gw.forget("B"));
    const Json back = tollamere::core::parse_json(read_file(dir / "gateway.json"));
    EXPECT_EQ(back["source"], "direct");
    EXPECT_EQ(back["lorawan"]["sub_band"], 2);  // merged over the defaults before the save
    EXPECT_EQ(gw::load_config(dir)->lorawan.region, "AU915");
}

TEST_F(Fixture, BrokenConfigurationFileGivesDefaults) {
    write_file(dir / "gateway.json", "[1, 2");
    gw::GatewayDeps d;
    d.data_dir = dir;
    d.clock = &clock;
    gw::Gateway gw(std::move(d));
    EXPECT_EQ(gw.config()->source, "simulate");
    EXPECT_FALSE(gw.config()->enabled);
    EXPECT_EQ(gw.public_status()["conn"], "off");
    EXPECT_FALSE(gw.public_status().contains("ns"));
}

TEST_F(Fixture, MaskedCopyHidesSecrets) {
    const std::string key = "000102030405060708090A0B0C0D0E0F";
    const Json doc = {{"sensors",
                       {sensor("A", "d22lb",
                               {{"keys",
                                 {{"dev_eui", "A1B2C3D4E5F60708"},
                                  {"app_key", key},
                                  {"nwk_skey", ""},
                                  {"at_pin", "123456"},
                                  {"ota_pin", "0011223344556677"}}}}),
                        sensor("B", "d22lb")}}};
    const Json m = gw::masked(doc);
    const Json& k = m["sensors"][0]["keys"];
    std::string dots28;
    for (int i = 0; i < 28; ++i) dots28 += "•";
    EXPECT_EQ(k["app_key"], dots28 + "0E0F");
    EXPECT_EQ(k["dev_eui"], "A1B2C3D4E5F60708");
    EXPECT_EQ(k["nwk_skey"], "");
    EXPECT_EQ(k["at_pin"], "••••••");
    EXPECT_EQ(k["ota_pin"].get<std::string>().substr(k["ota_pin"].get<std::string>().size() - 4), "6677");
    EXPECT_EQ(m["sensors"][1], doc["sensors"][1]);
    EXPECT_EQ(doc["sensors"][0]["keys"]["app_key"], key);
}

TEST_F(Fixture, StatusWithTheNetworkServer) {
    write_file(dir / "keysheet.json",
               R"({"70B3D57ED0000001": {"model": "d22lb", "name": "Cold room", "location": "North"},
                   "70B3D57ED0000002": {}, "70B3D57ED0000003": {"name": "X"}})");
    auto& gw = make(lorawan_cfg({
        sensor("Joined", "d22lb", {{"keys", {{"dev_eui", "a1b2c3d4e5f60708"}}}}),
        sensor("Plain", "d22lb"),
    }));
    gw.start();
    gw.refresh_caches();
    auto& ns = *fakes[0];
    ns.status_json["found"] = Json::array({{{"dev_eui", "70B3D57ED0000001"}},
                                           {{"dev_eui", "70B3D57ED0000002"}},
                                           {{"dev_eui", "70B3D57ED0000009"}}});
    ns.status_json["joined"] = {{"A1B2C3D4E5F60708", {{"dev_addr", "26000001"}}}};

    Json st = gw.public_status();
    EXPECT_EQ(st["ns"]["sheet_count"], 3);
    EXPECT_EQ(st["ns"]["found"][0]["sheet"], true);
    EXPECT_EQ(st["ns"]["found"][0]["name"], "Cold room");
    EXPECT_EQ(st["ns"]["found"][0]["location"], "North");
    EXPECT_EQ(st["ns"]["found"][1]["sheet"], false);  // an empty entry is no entry
    EXPECT_FALSE(st["ns"]["found"][2].contains("model"));
    EXPECT_EQ(st["sensors"]["Joined"], Json({{"joined", "26000001"}}));
    EXPECT_EQ(st["sensors"]["Plain"]["joined"], nullptr);
    EXPECT_TRUE(st["ips"].is_array());
    st["ns"]["found"][0]["sheet"] = "changed";  // the snapshot is a copy
    EXPECT_EQ(gw.public_status()["ns"]["found"][0]["sheet"], true);

    // "receiving" holds only while some gateway was heard in the last 90 s.
    gw.on_uplink("Plain", 0, {}, {});
    ns.status_json["gateways"] = Json::array({{{"eui", "AA"}, {"ago", 89}}});
    EXPECT_EQ(gw.public_status()["conn"], "receiving");
    ns.status_json["gateways"] = Json::array({{{"eui", "AA"}, {"ago", 90}}, {{"eui", "BB"}, {"ago", 400}}});
    EXPECT_EQ(gw.public_status()["conn"], "listening");
    EXPECT_EQ(gw.state().conn, "receiving");  // the record itself is not rewritten
}

// A receive thread left inside the intake by a restart (its journal write stalled past the
// server's stop) finishes its uplink later: the reading is still journaled and recorded, but
// the new run's state and diagnosis stay as the reset made them.
TEST_F(Fixture, UplinkOfAStoppedServerLeavesTheNewRunAlone) {
    std::vector<lw::OnUplinkFn> ups;
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    bool inside = false, release = false;
    journal_to = [&](const Json&, std::string_view, std::string_view, const Json&) {
        std::unique_lock lk(gate_mu);
        inside = true;
        gate_cv.notify_all();
        gate_cv.wait(lk, [&] { return release; });
    };
    const Json cfg = lorawan_cfg({sensor("Freezer", "d22lb")});
    auto& gw = make(cfg, [&](const lw::NetServerConfig&, lw::DevicesFn, lw::OnUplinkFn up) {
        ups.push_back(std::move(up));
        fakes.push_back(std::make_shared<FakeNs>());
        return fakes.back();
    });
    gw.start();
    ASSERT_EQ(ups.size(), 1u);
    lw::UplinkMeta meta;
    meta.fcnt = 12;
    std::thread rx([&] { ups[0]("Freezer", 2, hex("0C E4 00 D5 00 00 01 FF 38 7F FF"), meta); });
    {
        std::unique_lock lk(gate_mu);
        ASSERT_TRUE(gate_cv.wait_for(lk, tmtest::WAIT_LIMIT, [&] { return inside; }));
    }
    gw.apply(cfg);  // the old server stops (it leaves its thread behind), the state is reset
    ASSERT_EQ(ups.size(), 2u);
    {
        std::lock_guard lk(gate_mu);
        release = true;
    }
    gate_cv.notify_all();
    rx.join();
    EXPECT_EQ(gw.state().uplinks, 0);
    EXPECT_EQ(gw.state().conn, "listening");
    EXPECT_FALSE(gw.diag("Freezer"));
    EXPECT_EQ(wait_records(1), 1u);  // the reading itself is kept

    // The new server's uplinks count as always.
    journal_to = nullptr;
    ups[1]("Freezer", 2, hex("0C E4 00 D5 00 00 01 FF 38 7F FF"), meta);
    EXPECT_EQ(gw.state().uplinks, 1);
    ASSERT_TRUE(gw.diag("Freezer"));
    EXPECT_EQ(gw.diag("Freezer")->uplinks, 1);
}

}  // namespace
}  // namespace tmtest
