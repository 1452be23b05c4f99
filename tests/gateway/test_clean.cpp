// The gateway configuration check: tables of posted configurations with the document or the
// sentence each must give, the order of the checks, the conversions and the field order of the
// result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/error.h"
#include "core/json_text.h"
#include "gateway/clean.h"
#include "gateway/config.h"
#include "test_util.h"

namespace {

using tollamere::core::Json;
namespace gw = tollamere::gateway;

// The sentence clean refuses `posted` with, or "" when it accepts it.
std::string refusal(const Json& posted) {
    // Only a ValidationError becomes text. Any other exception leaves this helper and fails the
    // calling test, so a crash in a conversion can't pass for a refusal.
    try {
        gw::clean(posted);
        return "";
    } catch (const tollamere::core::ValidationError& e) {
        return e.what();
    }
}

// The merge is shallow: a field in `extra` replaces the whole field of `base`. Passing {"keys":
// {"dev_eui": ...}} over a sensor that has both a DevEUI and an AppKey therefore leaves it without
// an AppKey, which is how the missing-key cases below are made. `base` is a copy, so the caller's
// document stays as it was.
Json with(Json base, const Json& extra) {
    for (const auto& [k, v] : extra.items()) base[k] = v;
    return base;
}

const std::string KEY = "000102030405060708090A0B0C0D0E0F";

// The defaults are a sensor that the lorawan source accepts: no activation is given, which counts
// as OTAA, and both keys OTAA needs are there. A case then breaks one thing at a time through
// `extra`.
Json lw_sensor(Json extra = Json::object()) {
    return with({{"name", "T1"}, {"model", "d22lb"},
                 {"keys", {{"dev_eui", "70014C0655010C9A"}, {"app_key", KEY}}}},
                extra);
}
// Naming lorawan as the source is what switches on the checks of the lorawan section and of the
// sensors' keys. Without it the same faults are accepted. An `extra` that holds "lorawan" sets
// that section, and fields it leaves out take their defaults.
Json lw(Json sensors, Json extra = Json::object()) {
    return with({{"source", "lorawan"}, {"sensors", std::move(sensors)}}, extra);
}
// `lw({lw_sensor(...)})` is a list of one sensor under every compiler.
Json lw(std::initializer_list<Json> sensors, Json extra = Json::object()) {
    return lw(tmtest::json_list(sensors), std::move(extra));
}

// A posted {} must give every section in full, so code that reads the result can rely on each
// field being there. The blank address and zero instance would be refused for the direct source,
// but the default source is simulate, which doesn't need them.
TEST(Clean, EmptyRecordGivesTheBlankDefaultsInOrder) {
    const Json out = gw::clean(Json::object());
    const Json want = Json::parse(R"({"enabled": false, "source": "simulate", "poll_s": 2,
        "direct": {"ip": "", "instance": 0, "size": 0},
        "plc": {"ip": "", "slot": 0, "tag": "", "count": 0, "element": "SINT"},
        "lorawan": {"region": "US915", "sub_band": 0, "udp_port": 1700, "cflist": true,
                    "tx_power": 20},
        "diag_pos": null, "gw_names": {}, "sensors": []})");
    // Byte for byte: the order of the fields is part of the result.
    EXPECT_EQ(out.dump(), tollamere::core::Json(want).dump());
}

// Range and presence checks apply to the chosen source, but conversions to numbers run for every
// section. So sub_band 9 passes while the source is simulate, yet a plc count of "abc" is refused
// even when the source is direct.
TEST(Clean, SectionChecksAndTheirSentences) {
    const std::string IP =
        "Enter the gateway's IP address from SW67F25 Set Communication > EtherNet/IP > IP "
        "Address, for example 192.168.0.5";
    struct Case {
        const char* what;
        Json posted;
        std::string error;  // "" accepted
    };
    const std::vector<Case> cases = {
        {"unknown source", {{"source", "modem"}}, "Choose how Tollamere reaches the gateway"},
        {"direct without address", {{"source", "direct"}}, IP},
        {"direct without instance", {{"source", "direct"}, {"direct", {{"ip", "10.0.0.1"}}}},
         "Enter the input assembly instance number from SW67F25"},
        {"direct size 1501",
         {{"source", "direct"}, {"direct", {{"ip", "10.0.0.1"}, {"instance", 101}, {"size", 1501}}}},
         "Enter the input data size in bytes (1 to 1500)"},
        {"direct complete",
         {{"source", "direct"}, {"direct", {{"ip", " 10.0.0.1 "}, {"instance", "101"}, {"size", 496}}}},
         ""},
        {"plc without tag", {{"source", "plc"}, {"plc", {{"ip", "10.0.0.2"}}}},
         "Enter the PLC tag that holds the gateway's input data, for example HD67F25:I.Data"},
        {"plc element lower case",
         {{"source", "plc"}, {"plc", {{"ip", "10.0.0.2"}, {"tag", "X"}, {"element", "sint"}, {"count", 4}}}},
         "Element type must be SINT, INT or DINT"},
        {"plc count 0", {{"source", "plc"}, {"plc", {{"ip", "10.0.0.2"}, {"tag", "X"}}}},
         "Enter how many elements to read (1 to 1500)"},
        {"plc count of letters fails even for direct",
         {{"source", "direct"}, {"direct", {{"ip", "10.0.0.1"}, {"instance", 1}, {"size", 1}}},
          {"plc", {{"count", "abc"}}}},
         "The element count must be a whole number (you entered \"abc\")"},
        {"sub_band absent passes", lw(Json::array()), ""},
        {"sub_band 9", lw(Json::array(), {{"lorawan", {{"sub_band", 9}}}}),
         "Sub-band must be 1 to 8 (Dragino and most gateways use 2), or 0 for all 64 channels"},
        {"udp_port 70000", lw(Json::array(), {{"lorawan", {{"udp_port", 70000}}}}),
         "UDP port must be 1 to 65535 (the packet forwarder normally uses 1700)"},
        {"tx_power 31", lw(Json::array(), {{"lorawan", {{"tx_power", 31}}}}),
         "Downlink power must be 0 to 30 dBm"},
        {"region lower case", lw(Json::array(), {{"lorawan", {{"region", "us915"}}}}),
         "Choose the LoRaWAN frequency plan: US915 or AU915"},
        {"lorawan section checked only for its source",
         {{"lorawan", {{"sub_band", 9}, {"region", "EU868"}}}}, ""},
        {"diag_pos 1500", {{"diag_pos", 1500}},
         "Diagnostic Position must be 0 to 1499 (SW67F25 Set Communication > LoRaWAN), or blank"},
        {"diag_pos None", {{"diag_pos", "None"}},
         "The Diagnostic Position must be a whole number (you entered \"None\")"},
        {"section that is no record", {{"direct", "x"}}, "The HD67F25 settings must be a record"},
        {"sensors that is no list", {{"sensors", "x"}}, "The sensor list must be a list"},
    };
    // Comparing the whole sentence also catches a refusal made for the wrong reason. `what` names
    // the failing row, as the loop goes on after a mismatch.
    for (const auto& c : cases) EXPECT_EQ(refusal(c.posted), c.error) << c.what;
}

// These values are all accepted but changed on the way, so each case looks up a single field of
// the result by its JSON pointer.
TEST(Clean, Conversions) {
    struct Case {
        Json posted;
        const char* pointer;
        Json want;
    };
    // For poll_s the test for zero comes before the cut to a whole number: 0 counts as blank and
    // gives the default 2, but 0.5 is not blank, is cut to 0 and then raised to the minimum 1. The
    // upper limit turns 100 into 60. A udp_port of 0 also gives its default, whereas a tx_power of
    // 0 is a real setting and stays; only blank gives 20. For cflist, 0 and null still mean true,
    // and only false switches it off. Cutting goes towards zero, so slot -2.9 becomes -2.
    const std::vector<Case> cases = {
        {{{"poll_s", 0}}, "/poll_s", 2},
        {{{"poll_s", 0.5}}, "/poll_s", 1},
        {{{"poll_s", "2.7"}}, "/poll_s", 2},
        {{{"poll_s", 100}}, "/poll_s", 60},
        {{{"poll_s", -3}}, "/poll_s", 1},
        {lw(Json::array(), {{"lorawan", {{"udp_port", 0}}}}), "/lorawan/udp_port", 1700},
        {lw(Json::array(), {{"lorawan", {{"tx_power", 0}}}}), "/lorawan/tx_power", 0},
        {lw(Json::array(), {{"lorawan", {{"tx_power", ""}}}}), "/lorawan/tx_power", 20},
        {{{"lorawan", {{"cflist", 0}}}}, "/lorawan/cflist", true},
        {{{"lorawan", {{"cflist", nullptr}}}}, "/lorawan/cflist", true},
        {{{"lorawan", {{"cflist", false}}}}, "/lorawan/cflist", false},
        {{{"diag_pos", ""}}, "/diag_pos", nullptr},
        {{{"diag_pos", "none"}}, "/diag_pos", nullptr},
        {{{"diag_pos", 0}}, "/diag_pos", 0},
        {{{"diag_pos", " 1499 "}}, "/diag_pos", 1499},
        {{{"enabled", "yes"}}, "/enabled", true},
        {{{"enabled", 0}}, "/enabled", false},
        {{{"direct", {{"ip", nullptr}, {"instance", true}}}}, "/direct/instance", 1},
        {{{"direct", {{"ip", nullptr}}}}, "/direct/ip", ""},
        {{{"plc", {{"slot", -2.9}}}}, "/plc/slot", -2},
    };
    for (const auto& c : cases) {
        const Json out = gw::clean(c.posted);
        // at() throws when the path is absent, so a field dropped from the result fails the test
        // instead of comparing equal to a wanted null.
        EXPECT_EQ(out.at(Json::json_pointer(c.pointer)), c.want) << c.posted.dump();
    }
}

TEST(Clean, IpAddresses) {
    // An address is exactly four parts of one to three digits, each at most 255. Leading zeros are
    // fine within three digits, so "000" and "005" pass while "0001" fails on its length although
    // its value is 1. Blanks are not trimmed here, unlike in a posted configuration.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"192.168.000.005", true}, {"0.0.0.0", true},  {"255.255.255.255", true},
        {"256.1.1.1", false},      {"1.2.3", false},    {"1.2.3.4.5", false},
        {"1.2.3.4 x", false},      {"", false},         {"1..2.3", false},
        {"1.2.3.4.", false},       {"0001.2.3.4", false}, {"a.b.c.d", false},
    };
    for (const auto& [ip, ok] : cases) EXPECT_EQ(gw::ip_ok(ip), ok) << ip;
}

TEST(Clean, GatewayNames) {
    // Identifiers lose their separators and go to capitals before they are compared, so
    // "a8:40:41-ff fe 12:34:56" and "a84041fffe123456" are one gateway and the later name wins.
    // Entries with a malformed identifier or a blank name are dropped without a refusal, and the
    // name of 50 characters is cut to 40.
    const Json out = gw::clean({{"gw_names",
                                 {{"a8:40:41-ff fe 12:34:56", "  Roof  "},
                                  {"A84041FFFE12345", "fifteen digits"},
                                  {"A84041FFFE12345G", "letter beyond F"},
                                  {"0000000000000001", "   "},
                                  {"0000000000000002", std::string(50, 'n')},
                                  {"a84041fffe123456", "Roof again"}}}});
    const Json want = {{"A84041FFFE123456", "Roof again"},
                       {"0000000000000002", std::string(40, 'n')}};
    EXPECT_EQ(out["gw_names"], want);
}

// Sentences about one sensor start with its name, so a reader of a long list can find the entry. A
// field with a bad value is refused here, unlike the gateway names, where bad entries just
// disappear.
TEST(Clean, SensorChecksAndTheirSentences) {
    struct Case {
        const char* what;
        Json posted;
        std::string error;
    };
    // Lengths are counted in characters, not bytes. The name of 124 letters and four two-byte
    // characters is 132 bytes but 128 characters, so it passes, and the masked key "••••0E0F"
    // counts as 8. Separators are removed before counting, which leaves 15 digits of
    // "70:b3:d5:7e:d0:00:12:3". Names are compared without regard to case or outer spaces. Only
    // the exact text "abp" selects ABP, so "ABP" is asked for a DevEUI. Keys are required just of
    // sensors that are switched on under the lorawan source.
    const std::vector<Case> cases = {
        {"blank name", {{"sensors", {{{"name", "   "}, {"model", "d22lb"}}}}},
         "Every sensor needs a name"},
        {"names differing in case",
         {{"sensors", {{{"name", "Freezer"}, {"model", "d22lb"}}, {{"name", " FREEZER "}, {"model", "d22lb"}}}}},
         "Two sensors are named 'FREEZER'"},
        // Readings are stored under 128 characters of a name at most; one longer never meets them.
        {"name of 128 characters passes",
         {{"sensors", {{{"name", std::string(124, 'n') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}, {"model", "d22lb"}}}}}, ""},
        {"name of 129 characters",
         {{"sensors", {{{"name", std::string(129, 'n')}, {"model", "d22lb"}}}}},
         std::string(40, 'n') + "...: a sensor name has at most 128 characters"},
        {"unknown model", {{"sensors", {{{"name", "A"}, {"model", "d99"}}}}}, "A: choose the sensor model"},
        {"start 1500", {{"sensors", {{{"name", "A"}, {"model", "d22lb"}, {"start", 1500}}}}},
         "A: start byte must be 0 to 1499"},
        {"negative counter", {{"sensors", {{{"name", "A"}, {"model", "d22lb"}, {"counter", -1}}}}},
         "A: counter byte must be 0 or more, or blank"},
        {"counter 5000 passes", {{"sensors", {{{"name", "A"}, {"model", "d22lb"}, {"counter", 5000}}}}}, ""},
        {"device row 0", {{"sensors", {{{"name", "A"}, {"model", "d22lb"}, {"dev_index", 0}}}}},
         "A: device row must be the row number N in SW67F25's LoRaWAN Gateway Devices List (1, 2, "
         "3 ...)"},
        {"device row blank", {{"sensors", {{{"name", "A"}, {"model", "d22lb"}, {"dev_index", ""}}}}}, ""},
        {"DevEUI one digit short",
         {{"sensors", {{{"name", "A"}, {"model", "d22lb"}, {"keys", {{"dev_eui", "70:b3:d5:7e:d0:00:12:3"}}}}}}},
         "A: DevEUI must be 16 hex characters (0-9, A-F); you entered 15"},
        {"AT PIN with a letter beyond F",
         {{"sensors", {{{"name", "A"}, {"model", "d22lb"}, {"keys", {{"at_pin", "12345G"}}}}}}},
         "A: AT PIN must be 6 hex characters (0-9, A-F); you entered 6"},
        {"masked key posted to clean",
         {{"sensors", {{{"name", "A"}, {"model", "d22lb"}, {"keys", {{"app_key", "••••0E0F"}}}}}}},
         "A: AppKey must be 32 hex characters (0-9, A-F); you entered 8"},
        {"OTAA without AppKey under lorawan",
         lw({lw_sensor({{"keys", {{"dev_eui", "70014C0655010C9A"}}}})}),
         "T1: enter the AppKey - the built-in network server needs it to accept the sensor's join "
         "request"},
        {"the same switched off", lw({lw_sensor({{"keys", {{"dev_eui", "70014C0655010C9A"}}}, {"enabled", false}})}), ""},
        {"OTAA without DevEUI", lw({lw_sensor({{"keys", {{"app_key", KEY}}}})}),
         "T1: enter the DevEUI - the built-in network server needs it to accept the sensor's join "
         "request"},
        {"ABP without DevAddr", lw({lw_sensor({{"activation", "abp"}})}),
         "T1: enter the DevAddr - the built-in network server needs it to check and decrypt its "
         "uplinks"},
        {"ABP in capitals is OTAA", lw({lw_sensor({{"activation", "ABP"}, {"keys", {{"dev_addr", "01020304"}}}})}),
         "T1: enter the DevEUI - the built-in network server needs it to accept the sensor's join "
         "request"},
        {"no keys needed for other sources", {{"sensors", {{{"name", "A"}, {"model", "d22lb"}}}}}, ""},
        {"setpoint over 125", {{"sensors", {{{"name", "A"}, {"model", "d22lb"}, {"sp", {{{"min", 0}, {"max", 125.6}}}}}}}},
         "A: probe 1 setpoints must be -55 to 125 °C"},
        {"setpoints meeting after rounding",
         {{"sensors", {{{"name", "A"}, {"model", "d22lb"}, {"sp", {{{"min", 20.5}, {"max", 20.4}}}}}}}},
         "A: probe 1 low setpoint must be below the high setpoint"},
        {"setpoint text of letters",
         {{"sensors", {{{"name", "A"}, {"model", "d22lb"}, {"sp", {{{"min", "cold"}}}}}}}},
         "A: probe 1 setpoint must be a number (you entered \"cold\")"},
        {"sensor that is no record", {{"sensors", {"A"}}}, "Each sensor must be a record"},
        {"keys that is no record", {{"sensors", {{{"name", "A"}, {"model", "d22lb"}, {"keys", "x"}}}}},
         "A: keys must be a record"},
    };
    // An accepted row has "" as its sentence, so the same comparison covers both outcomes.
    for (const auto& c : cases) EXPECT_EQ(refusal(c.posted), c.error) << c.what;
}

// The site's capacity bounds the list, counted before any sensor is checked (a huge list of
// broken entries is refused by its size, not by its first fault).
TEST(Clean, NoMoreSensorsThanTheSiteHolds) {
    // Objects get the names S0, S1 and so on, because blank or repeated names would be refused and
    // hide the result of the size check. An entry that is not an object is repeated as it is,
    // which gives a list where every entry is faulty.
    auto sensors = [](int n, Json entry) {
        Json list = Json::array();
        for (int i = 0; i < n; ++i) {
            Json e = entry;
            if (e.is_object()) e["name"] = "S" + std::to_string(i);
            list.push_back(e);
        }
        return Json{{"sensors", list}};
    };
    const Json good = {{"model", "d22lb"}};
    // Unlike `refusal`, this passes the limit explicitly, so the boundary can be tested with lists
    // of three and four sensors.
    auto refused = [](const Json& posted, std::size_t max) {
        try {
            gw::clean(posted, max);
            return std::string();
        } catch (const tollamere::core::ValidationError& e) {
            return std::string(e.what());
        }
    };
    EXPECT_EQ(refused(sensors(3, good), 3), "");
    EXPECT_EQ(refused(sensors(4, good), 3),
              "The gateway configuration lists 4 sensors; this site holds at most 3 "
              "(max_sensors in settings.ini)");
    // Four strings would each give "Each sensor must be a record". Getting the size sentence
    // instead proves that the count is checked first.
    EXPECT_EQ(refused(sensors(4, "not a record"), 3),
              "The gateway configuration lists 4 sensors; this site holds at most 3 "
              "(max_sensors in settings.ini)");
    EXPECT_EQ(refused(sensors(1000, good), gw::DEFAULT_MAX_SENSORS), "");
    // This call leaves the limit out, so together with the line before it shows that the default
    // argument is in force: 1000 sensors pass and 1001 do not.
    EXPECT_NE(refusal(sensors(1001, good)), "");
}

// One sensor carries most of the optional fields at once, so the test can check the full order of
// the result as well as each conversion.
TEST(Clean, SensorResultInOrderWithNormalisedValues) {
    // The `keys` given here replace those of `lw_sensor` whole, so the AppKey has to be repeated
    // or the OTAA check would refuse the sensor. The field "extra" is unknown to the check and
    // must be missing from the result.
    const Json posted = lw({with(lw_sensor(), {{"keys", {{"dev_eui", "70:b3:d5:7e:d0:00:12:34"},
                                                          {"app_key", KEY},
                                                          {"at_pin", " 12 34 56 "}}},
                                               {"extra", 1},
                                               {"sp", {{{"min", 20.5}, {"max", 21.5}},
                                                       {{"min", nullptr}, {"max", ""}},
                                                       {{"min", 1}, {"max", 2}}}},
                                               {"location", std::string(90, 'L')},
                                               {"interval_s", 600},
                                               {"backup_req", "1700000000.5"},
                                               {"use_sensor_limits", 1}})});
    // The element is copied out of the temporary document, so `s` stays valid after this
    // statement.
    const Json s = gw::clean(posted)["sensors"][0];
    std::vector<std::string> order;
    for (const auto& [k, v] : s.items()) order.push_back(k);
    const std::vector<std::string> want = {"name",     "model",    "start",  "counter",
                                           "dev_index", "enabled", "sp",     "use_sensor_limits",
                                           "location", "keys",     "activation", "interval_s",
                                           "interval_set", "backup_req"};
    // "interval_set" was not posted; it is added beside "interval_s". "counter" and "dev_index"
    // appear although they were left out, and "extra" is gone.
    EXPECT_EQ(order, want);
    EXPECT_EQ(s["keys"]["dev_eui"], "70014C0655010C9A");
    EXPECT_EQ(s["keys"]["at_pin"], "123456");
    // The result has all eight key fields whatever was posted, with "" for those not given, so
    // readers needn't test for their presence.
    EXPECT_EQ(s["keys"].size(), 8u);
    EXPECT_EQ(s["keys"]["nwk_skey"], "");
    // Halves go to the even neighbour; probes beyond the model's two are dropped.
    EXPECT_EQ(s["sp"], Json::parse(R"([{"min": 20, "max": 22}, {"min": null, "max": null}])"));
    // The 90 letters are cut to 80 instead of being refused, unlike a sensor name that is too
    // long.
    EXPECT_EQ(s["location"].get<std::string>().size(), 80u);
    EXPECT_EQ(s["interval_s"], 600);
    // 0.0 is the starting value when none was posted.
    EXPECT_EQ(s["interval_set"], 0.0);
    EXPECT_EQ(s["backup_req"], 1700000000.5);
    EXPECT_EQ(s["use_sensor_limits"], true);
    EXPECT_EQ(s["start"], 0);
    // A blank counter must stay null and not become 0, since 0 is a valid counter byte, while a
    // blank start byte does become 0.
    EXPECT_EQ(s["counter"], nullptr);
}

// Whether these fields survive depends on the model and on the value. One that doesn't qualify is
// left out of the result and the configuration is still accepted, so the test looks at presence
// only.
TEST(Clean, DraginoExtras) {
    struct Case {
        Json sensor;
        bool interval, backup;
    };
    // An interval of 600 is kept, but 700 is dropped for the same model. A backup_req of 0 means
    // no request and is dropped, while 5 is kept. The model vm_gj4 keeps neither field, even with
    // values that other models accept.
    const std::vector<Case> cases = {
        {{{"name", "A"}, {"model", "d22lb"}, {"interval_s", 600}}, true, false},
        {{{"name", "A"}, {"model", "d22lb"}, {"interval_s", 700}}, false, false},
        {{{"name", "A"}, {"model", "d22lb"}, {"backup_req", 0}}, false, false},
        {{{"name", "A"}, {"model", "lht65n"}, {"backup_req", 5}}, false, true},
        {{{"name", "A"}, {"model", "vm_gj4"}, {"interval_s", 600}, {"backup_req", 5}}, false, false},
    };
    for (const auto& c : cases) {
        const Json s = gw::clean({{"sensors", {c.sensor}}})["sensors"][0];
        EXPECT_EQ(s.contains("interval_s"), c.interval) << c.sensor.dump();
        // interval_set must come and go with interval_s; one without the other would be an
        // incomplete pair.
        EXPECT_EQ(s.contains("interval_set"), c.interval) << c.sensor.dump();
        EXPECT_EQ(s.contains("backup_req"), c.backup) << c.sensor.dump();
    }
    // A model without probes keeps no setpoints.
    const Json s = gw::clean({{"sensors", {{{"name", "A"}, {"model", "lht65n"}, {"sp", {{{"min", 1}}}}}}}});
    // The list is emptied but the field itself stays, so "sp" is there for every model.
    EXPECT_EQ(s["sensors"][0]["sp"], Json::array());
}

TEST(Clean, NeverChangesItsArgument) {
    // The DevEUI is written with colons and in small letters on purpose: clean rewrites it, so a
    // change made in place would show up in the comparison.
    const Json posted = lw({lw_sensor({{"keys", {{"dev_eui", "70:b3:d5:7e:d0:00:12:34"}, {"app_key", KEY}}}})});
    const Json copy = posted;
    gw::clean(posted);
    EXPECT_EQ(posted, copy);
}

}  // namespace

namespace {

// What the dashboard is shown of each key: short secrets hidden whole, the 16- and 32-digit
// ones with their last four characters, identifiers in full; the document passed in unchanged.
TEST(Masked, KeysAsTheDashboardSeesThem) {
    // The bullet character is three bytes in UTF-8, so std::string(n, c), which repeats a single
    // byte, can't build the row of dots.
    const std::string B = "\xE2\x80\xA2";
    auto dots = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += B;
        return s;
    };
    // The AppKey's 32 digits become 28 dots and 4 digits, and the 16-digit OTA PIN becomes 12 and
    // 4. The AppSKey is only "ABCD" here: showing its last four characters would reveal all of it,
    // so it is hidden whole. An empty key stays empty, which keeps "not set" distinguishable from
    // "set but hidden".
    const Json keys = {{"dev_eui", "70014C0655010C9A"}, {"app_eui", "70B3D57ED0000001"},
                       {"app_key", KEY},               {"at_pin", "123456"},
                       {"ota_pin", "0011223344556677"}, {"dev_addr", "26011BDA"},
                       {"nwk_skey", ""},                {"app_skey", "ABCD"}};
    const Json doc = {{"sensors", {{{"name", "A"}, {"keys", keys}}, {{"name", "no keys"}}}}};
    const Json m = tollamere::gateway::masked(doc);
    const Json want = {{"dev_eui", "70014C0655010C9A"}, {"app_eui", "70B3D57ED0000001"},
                       {"app_key", dots(28) + "0E0F"},  {"at_pin", dots(6)},
                       {"ota_pin", dots(12) + "6677"},  {"dev_addr", "26011BDA"},
                       {"nwk_skey", ""},                {"app_skey", dots(4)}};
    EXPECT_EQ(m["sensors"][0]["keys"], want);
    // A sensor without keys must pass through unchanged, without an empty "keys" record being
    // added.
    EXPECT_EQ(m["sensors"][1], doc["sensors"][1]);
    EXPECT_EQ(doc["sensors"][0]["keys"], keys);
}

}  // namespace

namespace {

// Every field of a posted configuration given every odd value a page or a hand-made request may
// send: clean either accepts or refuses with a sentence; nothing else escapes and nothing
// crashes (the sanitizers watch the conversions).
TEST(Clean, OddValuesInEveryFieldGiveADocumentOrASentence) {
    // The numbers sit at the edges of the conversions: casting 1e300 to an integer type is
    // undefined behaviour in C++, 18446744073709551615 fits only an unsigned 64-bit integer, and
    // 300 nines overflow every built-in integer type. The texts try signs, exponents, hex, a
    // decimal point and digits outside ASCII, which parsers tend to treat differently.
    const std::vector<Json> odd = {nullptr, true, false, 0, -1, 1.5, -0.5, 1e300, -1e300,
                                   9223372036854775807LL, 18446744073709551615ULL, "", " ", "x",
                                   "none", "None", " 12 ", "+7", "-7", "1e5", "0x10", "12.0",
                                   "١٢", Json::array(), Json::array({1}), Json::object(),
                                   Json{{"a", 1}}, std::string(300, '9')};
    // Sections are listed as well as the fields inside them, so an odd value also replaces a whole
    // record or list where clean expects to look up members. A new field of the configuration
    // needs its path added here to be covered.
    const std::vector<std::string> paths = {
        "/enabled", "/source", "/poll_s", "/direct", "/direct/ip", "/direct/instance",
        "/direct/size", "/plc", "/plc/slot", "/plc/count", "/plc/element", "/plc/tag",
        "/lorawan", "/lorawan/region", "/lorawan/sub_band", "/lorawan/udp_port",
        "/lorawan/cflist", "/lorawan/tx_power", "/diag_pos", "/gw_names",
        "/gw_names/A84041FFFE123456", "/sensors", "/sensors/0", "/sensors/0/name",
        "/sensors/0/model", "/sensors/0/start", "/sensors/0/counter", "/sensors/0/dev_index",
        "/sensors/0/enabled", "/sensors/0/keys", "/sensors/0/keys/dev_eui",
        "/sensors/0/keys/app_key", "/sensors/0/activation", "/sensors/0/sp",
        "/sensors/0/sp/0", "/sensors/0/sp/0/min", "/sensors/0/location",
        "/sensors/0/interval_s", "/sensors/0/interval_set", "/sensors/0/backup_req"};
    // The base document is accepted as it stands and uses the lorawan source, so the key and radio
    // checks run too. It already holds a sensor, a setpoint and a gateway name, which the deeper
    // paths need to reach into.
    const Json base = lw({with(lw_sensor(), {{"sp", {{{"min", 1}, {"max", 2}}}}, {"interval_s", 600}})},
                         {{"gw_names", {{"A84041FFFE123456", "Roof"}}}});
    int accepted = 0;
    for (const auto& p : paths)
        for (const auto& v : odd) {
            // A fresh copy for each pair keeps exactly one odd value in the document, so a failure
            // message names its cause.
            Json posted = base;
            // Indexing by pointer creates what is missing, so "/direct/ip" works although the base
            // has no "direct" section.
            posted[Json::json_pointer(p)] = v;
            try {
                const Json out = gw::clean(posted);
                // An accepted document must still have all nine top-level fields, whatever was
                // replaced.
                EXPECT_EQ(out.size(), 9u);
                ++accepted;
            } catch (const tollamere::core::ValidationError& e) {
                // Handlers are tried in order: a ValidationError is a proper refusal and needs
                // only a sentence. Other standard exceptions, such as a type error from the JSON
                // library, reach the next handler and count as failures, but the loop goes on, so
                // one run reports every bad pair.
                EXPECT_FALSE(std::string(e.what()).empty()) << p << " = " << v.dump();
            } catch (const std::exception& e) {
                ADD_FAILURE() << p << " = " << v.dump() << ": " << e.what();
            }
        }
    // Both outcomes are allowed for each pair, so a check that refused everything would pass the
    // loop. This line rules that out.
    EXPECT_GT(accepted, 0);
}

}  // namespace
