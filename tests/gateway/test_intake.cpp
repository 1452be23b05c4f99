// The network-server intake (on_uplink) as a table of uplinks and what each leaves behind (note,
// counters, journal status, stored reading), the stored-readings back-fill (times and
// plausibility), and the remembered setpoints with their file.
#include <sys/stat.h>

#include "gateway_fixture.h"

namespace tmtest {
namespace {

using Fixture = GatewayFixture;

const char* READING = "0C E4 00 D5 00 00 01 FF 38 7F FF";  // D22-LB: 21.3 / -20.0 °C, alarm
const char* SETPOINTS = "0C E4 00 00 E7 FB 7C F6 23 00 00";
const char* COLD = "0F 3C FC 18 00 00 00 00 00 00 00";  // -100 °C: decodes, not plausible

TEST_F(Fixture, UplinkOutcomes) {
    auto& gw = make(lorawan_cfg({sensor("T", "d22lb", {{"keys", {{"dev_eui", "A1"}}}}),
                                 sensor("G", "fumarel")}));
    gw.start();
    struct Case {
        const char* sensor;
        std::optional<int> port;
        const char* payload;
        std::string note;
        const char* journal;  // every accepted frame is journaled, a reading or not
        bool stored;
    };
    const Case cases[] = {
        {"T", std::nullopt, "", "network-only message (no application data)", "rejected", false},
        {"T", 0, "03 05", "network-only message (no application data)", "rejected", false},
        {"T", 5, "01 02", "device status message (firmware, frequency band, battery) received",
         "rejected", false},
        {"G", 5, "01", "uplink on FPort 5, but a Fumarel (1 gas) reports on FPort 12 - check the model",
         "rejected", false},
        {"T", 10, READING,
         "uplink on FPort 10, but a Dragino D22-LB (2 temperature probes) reports on FPort 2 - "
         "check the model",
         "rejected", false},
        {"T", 2, "0C E4 00", "needs 11 bytes", "rejected", false},
        {"T", 2, COLD, "temperature outside -55 to 125 °C - check the model", "rejected", false},
        {"T", 2, SETPOINTS, "", "setpoints", false},
        {"T", 2, READING, "", "ok", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sensor) + " " + c.payload);
        const auto before = gw.diag(c.sensor).value_or(gw::SensorDiag{});
        const std::size_t jn = journal.size(), rn = records.size();
        lw::UplinkMeta meta;
        meta.rssi = -80;
        meta.fcnt = 70000;
        meta.gw = "AA555A0000000001";
        gw.on_uplink(c.sensor, c.port, hex(c.payload), meta);
        const auto d = gw.diag(c.sensor).value();
        EXPECT_EQ(d.note, c.note);
        EXPECT_EQ(d.raw, to_hex(hex(c.payload)));
        EXPECT_EQ(d.last_rx, clock.now());
        EXPECT_EQ(gw.state().conn, "receiving");
        EXPECT_EQ(journal.size(), jn + (*c.journal ? 1 : 0));
        if (*c.journal) {
            EXPECT_EQ(journal.back().status, c.journal);
            EXPECT_EQ(journal.back().rec["port"], c.port ? Json(*c.port) : Json(nullptr));
            EXPECT_EQ(journal.back().rec["mic"], "00000000");
            EXPECT_EQ(journal.back().rec["fcnt"], 70000);
            EXPECT_EQ(journal.back().rec["snr"], nullptr);
        }
        EXPECT_EQ(records.size(), rn + (c.stored ? 1 : 0));
        EXPECT_EQ(d.uplinks, before.uplinks + (c.stored ? 1 : 0));
    }
    // The implausible reading's journal note is the bare reason, with the decoded fields.
    EXPECT_EQ(journal[6].note, "temperature outside -55 to 125 °C");
    EXPECT_EQ(journal[6].fields["temp_c"], -100.0);
    EXPECT_EQ(journal[5].fields, Json::object());
    // A frame without a reading is journaled with what it is.
    EXPECT_EQ(journal[0].note, "network-only message (no application data)");

    const Recorded& r = records.back();
    EXPECT_EQ(r.name, "T");
    EXPECT_EQ(r.fields["_gw"], "T");
    EXPECT_EQ(r.rssi.type(), tollamere::registry::ValueType::integer);
    EXPECT_TRUE(r.snr.is_null());
    EXPECT_EQ(r.fcnt, 70000);
    EXPECT_FALSE(r.ts);
    EXPECT_FALSE(r.backfill);
    const auto d = gw.diag("T").value();
    EXPECT_TRUE(d.alarm);
    EXPECT_EQ(d.setpoints, Json::parse(R"([{"min": -25, "max": -5}, {"min": -10, "max": 35}])"));
    EXPECT_EQ(gw.state().uplinks, 1);

    // A name that is not configured changes nothing.
    gw.on_uplink("Stranger", 2, hex(READING), {});
    EXPECT_FALSE(gw.diag("Stranger"));
    EXPECT_EQ(records.size(), 1u);
}

TEST_F(Fixture, StoredReadingsAreJudgedByTimeAndPlausibility) {
    auto& gw = make(lorawan_cfg({sensor("T", "d22lb")}));
    gw.start();
    auto entry = [](const char* p1, std::uint32_t ts) {
        std::string s = std::string("7F FF 00 C8 ") + p1 + " 40";
        char buf[16];
        std::snprintf(buf, sizeof buf, " %02X %02X %02X %02X", ts >> 24, (ts >> 16) & 255,
                      (ts >> 8) & 255, ts & 255);
        return s + buf + " ";
    };
    const auto now = static_cast<std::uint32_t>(clock.now());
    struct Case {
        std::string payload;
        std::int64_t stored_in;
        std::string note;
        const char* status;
        std::string jnote;
    };
    const Case cases[] = {
        // At the floor and at now + 600: skipped; a second inside each: stored.
        {entry("00 D5", 1577836800) + entry("00 D5", now + 600), 0,
         "stored readings received but the sensor's clock isn't set yet - they were skipped",
         "rejected", "2 stored readings had no valid time"},
        {entry("00 D5", 1577836801), 1, "1 stored reading recovered", "ok", ""},
        {entry("00 D5", now + 599) + entry("00 D6", now - 60) + entry("00 D5", 5), 3,
         "2 stored readings recovered", "ok", "1 stored readings had no valid time"},
        // A stored reading that could not come from a real sensor is not stored.
        {entry("FC 18", now - 120), 3,
         "stored readings received but not plausible (temperature outside -55 to 125 °C) - check "
         "the model",
         "rejected", "1 stored readings not plausible: temperature outside -55 to 125 °C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        gw.on_uplink("T", 3, hex(c.payload), {});
        const auto d = gw.diag("T").value();
        EXPECT_EQ(d.stored_in, c.stored_in);
        EXPECT_EQ(d.note, c.note);
        EXPECT_EQ(journal.back().status, c.status);
        EXPECT_EQ(journal.back().note, c.jnote);
        EXPECT_EQ(journal.back().rec["port"], 3);
        EXPECT_FALSE(journal.back().rec.contains("freq"));
    }
    ASSERT_EQ(records.size(), 3u);
    for (const auto& r : records) {
        EXPECT_TRUE(r.backfill);
        EXPECT_TRUE(r.ts);
        EXPECT_TRUE(r.rssi.is_null());
        EXPECT_FALSE(r.fcnt);
        EXPECT_EQ(r.fields["_gw"], "T");
    }
    // Declined by the store (already held): nothing counted, the note kept.
    accept = false;
    const auto before = gw.diag("T").value();
    gw.on_uplink("T", 3, hex(entry("00 D5", now - 60)), {});
    EXPECT_EQ(gw.diag("T")->stored_in, before.stored_in);
    EXPECT_EQ(gw.diag("T")->stored_last, before.stored_last);
    EXPECT_EQ(journal.back().status, "ok");
}

TEST_F(Fixture, SetpointsAreRememberedAcrossRestartsAndAFailedSaveIsLogged) {
    make(lorawan_cfg({sensor("A", "d22lb"), sensor("B", "d20lb")}));
    g->keep_setpoints("B", Json::parse(R"([{"min": 0, "max": 30}])"));
    clock.advance(5);
    g->keep_setpoints("A", Json::parse(R"([{"min": -25, "max": -10}, {"min": 0, "max": 0}])"));
    g->keep_setpoints("B", Json::parse(R"([{"min": 1, "max": 31}])"));
    const Json file = tollamere::core::parse_json(read_file(dir / "gateway_setpoints.json"));
    ASSERT_EQ(file.size(), 2u);
    EXPECT_EQ(file.begin().key(), "B");  // a new report keeps the sensor's place
    EXPECT_EQ(file["B"]["probes"][0]["max"], 31);
    EXPECT_EQ(file["A"]["t"], clock.now());

    // A new service seeds its diagnosis from the file, and a reset keeps it.
    make(lorawan_cfg({sensor("A", "d22lb")}));
    for (int round = 0; round < 2; ++round) {
        const auto a = g->diag("A").value();
        EXPECT_EQ(a.setpoints, file["A"]["probes"]);
        EXPECT_EQ(a.sp_time, clock.now());
        EXPECT_EQ(a.uplinks, 0);
        EXPECT_TRUE(g->diag("B"));
        g->reset_state();
    }

    // The file cannot be written: the report is kept in memory, one log line, the old file stays.
    std::filesystem::remove(dir / "gateway_setpoints.json");
    std::filesystem::create_directory(dir / "gateway_setpoints.json");
    g->keep_setpoints("A", Json::parse(R"([{"min": 3, "max": 4}, {"min": 0, "max": 0}])"));
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(logs[0].starts_with("could not save gateway setpoints: ")) << logs[0];
    EXPECT_EQ(g->sensor_limits("A"), std::nullopt);  // use_sensor_limits is off
}

// A damaged setpoints file, or entries of another shape, give no remembered setpoints.
TEST_F(Fixture, SetpointsFileOfAnotherShape) {
    const std::pair<const char*, std::size_t> cases[] = {
        {"not json", 0},
        {"[1, 2]", 0},
        {R"({"A": {"probes": [], "t": 5}, "B": {"probes": 1, "t": 5}, "C": 3})", 1},
    };
    for (const auto& [text, n] : cases) {
        write_file(dir / "gateway_setpoints.json", text);
        make();
        const Json st = g->public_status();
        EXPECT_EQ(st["sensors"].size(), n) << text;
    }
}

}  // namespace
}  // namespace tmtest
