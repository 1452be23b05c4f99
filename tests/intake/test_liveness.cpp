// Data-source liveness: which source is watched, and the time and description reported for each.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "intake/liveness.h"

namespace {

using tollamere::core::FakeClock;
using tollamere::core::Json;
using tollamere::core::Settings;
using tollamere::core::Status;
using tollamere::intake::GatewayLiveness;
using tollamere::intake::GatewayState;
using tollamere::intake::Liveness;
using tollamere::intake::MqttState;

constexpr double NOW = 1'700'000'000.0;

// Without credentials the settings keep their defaults, which must count as MQTT not being set up.
Settings mqtt_settings(bool configured) {
    Settings s;
    if (configured) {
        s.mqtt_user = "app@ttn";
        s.mqtt_pass = "NNSXS.KEY";
    }
    return s;
}

// By default MQTT is configured and connected and there is no gateway, so each test changes only
// what it is about. The gateway's snapshot callback holds a pointer to this object, so a fixture
// must not be copied or moved after gateway() is called.
struct Fixture {
    Status status;
    Settings settings = mqtt_settings(true);
    FakeClock clock{NOW};
    std::optional<GatewayState> gw;
    MqttState mqtt = MqttState::connected;
    // Counts the calls to the snapshot callback, to show when the costly status is not built.
    int snapshots = 0;

    // Liveness is built afresh for each question, and its callbacks read the fixture's current
    // fields, so tests can set those fields in any order before asking.
    GatewayLiveness ask() {
        Liveness l(
            status, settings, clock, [this] { return mqtt; }, [this] { return gw; });
        return l.gw_state();
    }
    // The empty last member means the service offers no last-heard callback, so a source that
    // needs a time must take it from the snapshot.
    void gateway(std::string source, Json snapshot, bool enabled = true, bool sensors = true) {
        gw = GatewayState{enabled, sensors, std::move(source), [this, snapshot] {
                              ++snapshots;
                              return snapshot;
                          },
                          {}};
    }
};

// The cases fix the order of choice: demo mode, then a gateway that is both enabled and has
// sensors, then configured MQTT, then nothing. Demo mode and the simulated gateway report the
// current time and no description, so they never look silent.
TEST(Liveness, WhichSourceIsWatched) {
    {
        Fixture f;  // demo mode beats everything
        f.status.demo = true;
        f.gateway("direct", Json::object());
        auto r = f.ask();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->last_heard, NOW);
        EXPECT_FALSE(r->description);
    }
    {
        Fixture f;  // a gateway without sensors is not watched: MQTT is
        f.gateway("direct", Json::object(), true, false);
        f.status.set_mqtt("connected");
        auto r = f.ask();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->description, "network server connected");
    }
    {
        Fixture f;  // gateway with sensors but disabled, MQTT placeholders: nothing
        f.gateway("direct", Json::object(), false, true);
        f.settings = mqtt_settings(false);
        EXPECT_FALSE(f.ask());
    }
    {
        Fixture f;  // both configured: only the gateway
        // MQTT is connected here and would report NOW, so a time of NOW - 30 proves that the
        // gateway answered.
        f.gateway("plc", Json{{"source_name", "CompactLogix tag"}, {"last_read", NOW - 30}});
        auto r = f.ask();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->last_heard, NOW - 30);
        EXPECT_EQ(r->description, "CompactLogix tag not responding");
    }
    {
        Fixture f;  // the simulated gateway cannot go missing; no snapshot is taken
        f.gateway("simulate", Json::object());
        auto r = f.ask();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->last_heard, NOW);
        EXPECT_FALSE(r->description);
        EXPECT_EQ(f.snapshots, 0);
    }
}

TEST(Liveness, GatewaySources) {
    struct Case {
        const char* source;
        const char* snapshot;
        std::optional<double> last;
        const char* description;
    };
    // For lorawan the most recent gateway counts: ages 600 and 5 give NOW - 5. An empty list and a
    // missing "ns" both mean nothing was heard. Other sources use last_read, where null means
    // never, and a non-empty error is added in brackets. An empty source_name falls back to
    // "gateway".
    const Case cases[] = {
        {"lorawan", R"({"ns": {"gateways": [{"ago": 600}, {"ago": 5}]}})", NOW - 5,
         "no LoRaWAN gateway is forwarding readings"},
        {"lorawan", R"({"ns": {"gateways": []}})", std::nullopt,
         "no LoRaWAN gateway is forwarding readings"},
        {"lorawan", R"({})", std::nullopt, "no LoRaWAN gateway is forwarding readings"},
        {"direct",
         R"j({"source_name": "HD67F25 direct (EtherNet/IP)", "last_read": null, "error": "E"})j",
         std::nullopt, "HD67F25 direct (EtherNet/IP) not responding (E)"},
        {"direct", R"j({"source_name": "HD67F25 direct (EtherNet/IP)", "last_read": 1699999990.5,
                      "error": ""})j",
         1699999990.5, "HD67F25 direct (EtherNet/IP) not responding"},
        {"odd", R"({"source_name": ""})", std::nullopt, "gateway not responding"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.gateway(c.source, Json::parse(c.snapshot));
        auto r = f.ask();
        ASSERT_TRUE(r) << c.snapshot;
        EXPECT_EQ(r->last_heard, c.last) << c.snapshot;
        EXPECT_EQ(r->description, c.description) << c.snapshot;
    }
    Fixture f;  // a malformed snapshot is the alert loop's to log
    // A missing list is read as no gateway, but a listed gateway without "ago" throws instead of
    // passing as silent.
    f.gateway("lorawan", Json::parse(R"({"ns": {"gateways": [{"id": "x"}]}})"));
    EXPECT_THROW(f.ask(), std::runtime_error);
}

// The network server's own last-heard time answers without a status snapshot (built every pass
// otherwise, with every gateway's signal summary); only a service that cannot tell falls back.
TEST(Liveness, NetworkServerLastHeardWithoutSnapshot) {
    struct Case {
        std::optional<double> heard;  // what the service says
        std::optional<double> last;   // what liveness reports
        int snapshots;
    };
    // The snapshot always says 5 seconds ago, so NOW - 42 can only have come from the callback. A
    // time of 0.0 is a definite answer, so it must not trigger the snapshot.
    const Case cases[] = {
        {NOW - 42, NOW - 42, 0},
        {0.0, std::nullopt, 0},    // no gateway heard yet
        {std::nullopt, NOW - 5, 1},  // cannot tell: the snapshot's "ago" decides
    };
    for (const auto& c : cases) {
        Fixture f;
        f.gateway("lorawan", Json::parse(R"({"ns": {"gateways": [{"ago": 5}]}})"));
        // The callback refers to the table row, which outlives the fixture made in this pass.
        f.gw->last_heard = [&c] { return c.heard; };
        auto r = f.ask();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->last_heard, c.last);
        EXPECT_EQ(r->description, "no LoRaWAN gateway is forwarding readings");
        EXPECT_EQ(f.snapshots, c.snapshots);
    }
}

TEST(Liveness, MqttHeardOnlyWhileConnected) {
    struct Case {
        MqttState state;
        const char* text;
        bool heard;
    };
    // The state alone decides whether the server counts as heard; the status text only completes
    // the description. When connected, the time is the clock's current time, not that of the last
    // message.
    const Case cases[] = {
        {MqttState::connected, "connected", true},
        {MqttState::connecting, "connecting", false},
        {MqttState::disconnected, "disconnected - retrying", false},
        {MqttState::refused, "refused (Not authorized)", false},
        {MqttState::error, "error: bad host", false},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.mqtt = c.state;
        f.status.set_mqtt(c.text);
        auto r = f.ask();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->last_heard, c.heard ? std::optional<double>(NOW) : std::nullopt) << c.text;
        EXPECT_EQ(r->description, std::string("network server ") + c.text);
    }
    // No client at all (start failed): not heard.
    Fixture f;
    f.status.set_mqtt("error: no client");
    // Both callbacks are null: no gateway callback leads on to MQTT, and no MQTT callback counts
    // as not connected. The settings are still configured, so a result comes back, only without a
    // time.
    Liveness l(f.status, f.settings, f.clock, nullptr, nullptr);
    auto r = l.gw_state();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->last_heard);
}

}  // namespace
