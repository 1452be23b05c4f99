// What the service tells of one sensor: sensor_info, backup_state, sensor_limits and ns_heard,
// each as a table of configurations, diagnosis and network-server sessions.
#include "gateway_fixture.h"

namespace tmtest {
namespace {

using Fixture = GatewayFixture;

// Three sensors cover the variations: T has keys, a session and its own interval, G is disabled
// and has a device index, and Q has nothing but its model. Later the gateway is switched to the
// direct source to see which members turn null.
TEST_F(Fixture, SensorInfoTable) {
    auto& gw = make(lorawan_cfg({
        sensor("T", "d22lb", {{"keys", {{"dev_eui", "a1b2c3d4e5f60708"}}}, {"start", 4},
                              {"sp", Json::array()}, {"location", "Bay 1"}, {"interval_s", 600}}),
        sensor("G", "fumarel", {{"dev_index", 3}, {"enabled", false}}),
        sensor("Q", "vm_gj4"),
    }));
    gw.start();
    lw::NetSession s;
    s.dev_addr = "26000001";
    s.queue = {{2, {1, 2, 10}}, {3, {0xff}}};
    // The session is filed under the upper-case DevEUI while the configuration has it in lower
    // case, so the lookup must not depend on case. Its two queued payloads come out as hex text,
    // {1, 2, 10} as "01 02 0A", without the number in front of each.
    fakes[0]->sessions = {{"A1B2C3D4E5F60708", s}};

    EXPECT_FALSE(gw.sensor_info("nobody"));
    struct Case {
        const char* name;
        Json expected;  // the entries checked
    };
    const Case cases[] = {
        {"T",
         {{"model", "Dragino D22-LB (2 temperature probes)"},
          {"probes", {"Probe 1 (white)", "Probe 2 (red)"}},
          {"start", 4},
          {"len", 11},
          {"note", ""},
          {"raw", ""},
          {"setpoints", nullptr},
          {"sp_time", nullptr},
          {"alarm", false},
          {"sp_entered", Json::array()},
          {"location", "Bay 1"},
          {"heard", false},
          {"port", 2},
          {"source", "lorawan"},
          {"activation", "otaa"},
          {"joined", "26000001"},
          {"queued", {"01 02 0A", "FF"}},
          {"model_id", "d22lb"},
          {"interval_s", 600.0},
          {"interval_default", 1200},
          {"backup",
           {{"requested", nullptr}, {"confirmed", nullptr}, {"time_sync", nullptr},
            {"recovered", 0}, {"recovered_last", nullptr}}}}},
        {"G",
         {{"probes", nullptr}, {"dev_index", 3}, {"port", 12}, {"joined", nullptr},
          {"queued", Json::array()}, {"interval_default", 300}, {"tdc_choices", nullptr},
          {"backup", nullptr}, {"interval_s", nullptr}}},
        {"Q", {{"interval_default", 3600}, {"start", nullptr}, {"len", 17}}},
    };
    for (const auto& c : cases) {
        const auto info = gw.sensor_info(c.name);
        ASSERT_TRUE(info) << c.name;
        // The count is the same for every sensor: what does not apply is present as null, not left
        // out. The table checks chosen members, so this line is what notices one added or lost.
        EXPECT_EQ(info->size(), 25u);
        for (const auto& [k, v] : c.expected.items()) EXPECT_EQ((*info)[k], v) << c.name << " " << k;
    }
    EXPECT_EQ((*gw.sensor_info("T"))["tdc_choices"].size(), 17u);
    // The object keeps its insertion order; sorted by key, "activation" would come before "model".
    EXPECT_EQ(gw.sensor_info("T")->begin().key(), "model");

    // Without the network server: no session, heard from the diagnosis (none here).
    // (The gateway's address is on loopback, where nothing answers: no data reaches the sensor.)
    gw.apply({{"enabled", true},
              {"source", "direct"},
              {"direct", {{"ip", "127.0.0.1"}}},
              {"sensors", {sensor("T", "d22lb")}}});
    const auto info = gw.sensor_info("T");
    EXPECT_EQ((*info)["joined"], nullptr);
    // With the network server, an unheard sensor gives false; with the direct source, and nothing
    // in the diagnosis, the answer is null.
    EXPECT_EQ((*info)["heard"], nullptr);
    EXPECT_EQ((*info)["backup"], nullptr);
}

// D has a session and a recorded request, N has keys but no session, and L and P have no backup
// state at all.
TEST_F(Fixture, BackupStateTable) {
    auto& gw = make(lorawan_cfg({
        sensor("D", "d22lb", {{"keys", {{"dev_eui", "00000000000000AA"}}}, {"backup_req", 123.5}}),
        sensor("N", "d23lb", {{"keys", {{"dev_eui", "00000000000000BB"}}}}),
        sensor("L", "lht65n"),
        sensor("P", "pa_er"),
    }));
    gw.start();
    lw::NetSession s;
    s.confirmed = true;
    s.time_sync = 456.0;
    fakes[0]->sessions = {{"00000000000000AA", s}};
    // The recovered counts come from the diagnosis passed in, not from the session. N therefore
    // shows 4 recovered although its session members are null.
    gw::SensorDiag d;
    d.stored_in = 4;
    d.stored_last = 99.0;
    // The configuration is held in a variable because the sensor entries used below belong to it,
    // even after the gateway stops.
    const auto cfg = gw.config();
    struct Case {
        const char* name;
        Json expected;
    };
    const Case cases[] = {
        {"D", {{"requested", 123.5}, {"confirmed", true}, {"time_sync", 456.0}, {"recovered", 4},
               {"recovered_last", 99.0}}},
        {"N", {{"requested", nullptr}, {"confirmed", nullptr}, {"time_sync", nullptr},
               {"recovered", 4}, {"recovered_last", 99.0}}},
        {"L", nullptr},
        {"P", nullptr},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gw.backup_state(*cfg->sensor(c.name), d), c.expected) << c.name;
    // An empty diagnosis gives a count of 0, not null.
    EXPECT_EQ(gw.backup_state(*cfg->sensor("N"), {})["recovered"], 0);
    gw.stop();
    // The same D that had a full answer gives null once the gateway is stopped.
    EXPECT_EQ(gw.backup_state(*cfg->sensor("D"), d), nullptr);
}

// Limits can come from the entered setpoints or from those the sensor reported. The names tell the
// cases apart: switch off, entered alone, entered with a zero, entered but blank, none, and
// reported with and without entered ones.
TEST_F(Fixture, SensorLimitsTable) {
    const Json unset = Json::parse(R"([{"min": null, "max": null}, {"min": null, "max": null}])");
    make(lorawan_cfg({
        sensor("Off", "d22lb", {{"sp", {{{"min", 2}, {"max", 8}}}}}),
        sensor("Entered", "d22lb", {{"use_sensor_limits", true}, {"sp", {{{"min", 2}, {"max", 8}}}}}),
        sensor("Zero", "d20lb", {{"use_sensor_limits", true}, {"sp", {{{"min", 0}, {"max", 5}}}}}),
        sensor("Unset", "d22lb", {{"use_sensor_limits", true}, {"sp", unset}}),
        sensor("None", "d22lb", {{"use_sensor_limits", true}}),
        sensor("D22", "d22lb", {{"use_sensor_limits", true}, {"sp", {{{"min", 2}, {"max", 8}}}}}),
        sensor("D20", "d20lb", {{"use_sensor_limits", true}}),
    }));
    // Off has both entered and reported limits, but lacks use_sensor_limits, so neither may be
    // used.
    g->keep_setpoints("Off", Json::parse(R"([{"min": 1, "max": 2}])"));
    // In a report a 0 stands for no limit, unlike an entered 0. The second probe's 0/0 becomes a
    // pair of empty values, and D20's 0/30 keeps its maximum alone.
    g->keep_setpoints("D22", Json::parse(R"([{"min": -25, "max": -10}, {"min": 0, "max": 0}])"));
    g->keep_setpoints("D20", Json::parse(R"([{"min": 0, "max": 30}])"));
    g->reset_state();  // the remembered reports seed the diagnosis, as after a restart

    using P = std::pair<std::optional<double>, std::optional<double>>;
    using L = std::optional<std::vector<P>>;
    // An empty outer value means that the sensor has no limits to apply. A list may still hold
    // empty ends, and it keeps a place for each probe so that the positions match: D22's second
    // probe stays as an empty pair.
    const std::pair<const char*, L> cases[] = {
        {"nobody", std::nullopt},
        {"Off", std::nullopt},
        {"Entered", std::vector<P>{{2, 8}}},
        {"Zero", std::vector<P>{{0, 5}}},  // an entered 0 is a real limit
        {"Unset", std::nullopt},
        {"None", std::nullopt},
        {"D22", std::vector<P>{{-25, -10}, {std::nullopt, std::nullopt}}},  // the report wins
        {"D20", std::vector<P>{{std::nullopt, 30}}},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(g->sensor_limits(name), expected) << name;
}

TEST_F(Fixture, HeardForThreeIntervalsAndNeverLessThanHalfAnHour) {
    make(lorawan_cfg({
        sensor("I", "d22lb", {{"interval_s", 1200.7}}),
        sensor("Five", "fumarel"),
        sensor("Silent", "d22lb"),
    }));
    g->start();
    g->on_uplink("I", 0, {}, {});
    g->on_uplink("Five", 0, {}, {});
    const auto cfg = g->config();
    const auto& i = *cfg->sensor("I");
    const auto& five = *cfg->sensor("Five");
    // A sensor without any uplink is not heard, however recently the gateway started.
    EXPECT_FALSE(g->ns_heard(*cfg->sensor("Silent")));
    clock.advance(1799);
    EXPECT_TRUE(g->ns_heard(five));
    clock.advance(1);
    EXPECT_FALSE(g->ns_heard(five));  // 5 min x 3 is less than the 30-minute floor
    clock.advance(3599 - 1800);
    EXPECT_TRUE(g->ns_heard(i));
    clock.advance(1);
    EXPECT_FALSE(g->ns_heard(i));
    // sensor_info must agree with ns_heard at the limit, where the time passed equals it exactly.
    EXPECT_EQ((*g->sensor_info("I"))["heard"], false);
}

}  // namespace
}  // namespace tmtest
