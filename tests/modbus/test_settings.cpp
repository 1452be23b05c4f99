// "modbus.json": loading with repair, the dashboard's validation, and the file form.
#include <gtest/gtest.h>

#include "core/error.h"
#include "core/log.h"
#include "modbus/settings.h"
#include "test_util.h"

namespace {

namespace mb = tollamere::modbus;
using tollamere::core::Json;

struct LogCapture {
    std::vector<std::string> lines;
    LogCapture() {
        tollamere::core::set_log_sink(
            [](std::string_view l, void* me) {
                static_cast<LogCapture*>(me)->lines.emplace_back(l);
            },
            this);
    }
    ~LogCapture() { tollamere::core::set_log_sink(nullptr, nullptr); }
};

TEST(ModbusSettingsFile, LoadRepairsEachBadValueWithOneLine) {
    struct Case {
        const char* what;
        const char* text;
        nlohmann::json want;  // to_json() of the result (member order aside)
        std::size_t lines;
    };
    const std::vector<Case> cases = {
        {"no file", nullptr,
         R"({"enabled": false, "port": 502, "unit_id": 0, "allow": "", "slots": {}})"_json, 0},
        {"good file, other keys dropped",
         R"({"enabled": true, "port": 1502, "unit_id": 3, "allow": "10.0.0.5", "x": 1,
             "slots": {"a": 2, "b": "7", "c": 3.7}})",
         R"({"enabled": true, "port": 1502, "unit_id": 3, "allow": "10.0.0.5",
             "slots": {"a": 2, "b": 7, "c": 3}})"_json,
         0},
        {"bad port and unit", R"({"enabled": true, "port": "http", "unit_id": 300})",
         R"({"enabled": true, "port": 502, "unit_id": 0, "allow": "", "slots": {}})"_json, 2},
        {"enabled not a switch", R"({"enabled": "yes", "port": 0})",
         R"({"enabled": false, "port": 502, "unit_id": 0, "allow": "", "slots": {}})"_json, 2},
        {"allow with a bad item keeps the good one", R"({"enabled": true, "allow": "plc1, 10.0.0.6"})",
         R"({"enabled": true, "port": 502, "unit_id": 0, "allow": "10.0.0.6", "slots": {}})"_json, 1},
        {"allow with no address keeps the server off", R"({"enabled": true, "allow": "plc1"})",
         R"({"enabled": false, "port": 502, "unit_id": 0, "allow": "", "slots": {}})"_json, 1},
        {"slots out of range or twice", R"({"slots": {"a": 0, "b": 251, "c": 4, "d": 4, "e": "x"}})",
         R"({"enabled": false, "port": 502, "unit_id": 0, "allow": "", "slots": {"c": 4}})"_json, 1},
        {"slots not an object", R"({"slots": [1, 2]})",
         R"({"enabled": false, "port": 502, "unit_id": 0, "allow": "", "slots": {}})"_json, 1},
    };
    for (const auto& k : cases) {
        const auto dir = tmtest::scratch_dir();
        if (k.text) tmtest::write_file(dir / "modbus.json", k.text);
        LogCapture log;
        const auto c = mb::load_settings(dir / "modbus.json");
        EXPECT_EQ(nlohmann::json::parse(c.to_json().dump()), k.want) << k.what;
        EXPECT_EQ(log.lines.size(), k.lines) << k.what;
    }
}

TEST(ModbusSettingsFile, DamagedFileGivesDefaultsAndIsSetAside) {
    const auto dir = tmtest::scratch_dir();
    tmtest::write_file(dir / "modbus.json", "{\"enabled\": tru");
    LogCapture log;
    EXPECT_EQ(mb::load_settings(dir / "modbus.json"), mb::ModbusSettings{});
    EXPECT_EQ(log.lines.size(), 1u);
}

TEST(ModbusSettingsFile, SaveWritesTheFileFormAndLoadsBack) {
    const auto dir = tmtest::scratch_dir();
    mb::ModbusSettings c;
    c.enabled = true;
    c.port = 1502;
    c.allow = "10.0.0.5,10.0.0.6";
    c.slots = {{"Zo\u00eb", 2}, {"A", 1}};
    mb::save_settings(dir / "modbus.json", c);
    EXPECT_EQ(tmtest::read_file(dir / "modbus.json"),
              "{\n  \"enabled\": true,\n  \"port\": 1502,\n  \"unit_id\": 0,\n  \"allow\": "
              "\"10.0.0.5,10.0.0.6\",\n  \"slots\": {\n    \"Zo\\u00eb\": 2,\n    \"A\": 1\n  "
              "}\n}\n");
    EXPECT_EQ(mb::load_settings(dir / "modbus.json"), c);
    EXPECT_FALSE(std::filesystem::exists(dir / "modbus.json.tmp"));
    EXPECT_THROW(mb::save_settings(dir / "no-such-folder" / "modbus.json", c), std::system_error);
}

TEST(ModbusSettingsClean, AcceptedTable) {
    mb::ModbusSettings old;
    old.enabled = true;
    old.port = 1502;
    old.unit_id = 9;
    old.allow = "10.0.0.1";
    old.slots = {{"a", 1}};
    struct Case {
        Json posted;
        nlohmann::json want;
    };
    const std::vector<Case> cases = {
        {Json::object(), R"({"enabled": false, "port": 502, "unit_id": 0, "allow": "", "slots": {"a": 1}})"_json},
        {R"({"enabled": 1, "port": 0, "unit_id": 0})"_json,
         R"({"enabled": true, "port": 502, "unit_id": 0, "allow": "", "slots": {"a": 1}})"_json},
        {R"({"enabled": true, "port": "1503", "unit_id": 255.9, "allow": " 10.0.0.5 , ,10.0.0.6 "})"_json,
         R"({"enabled": true, "port": 1503, "unit_id": 255, "allow": "10.0.0.5,10.0.0.6", "slots": {"a": 1}})"_json},
        {R"({"port": "", "allow": "010.000.000.001"})"_json,
         R"({"enabled": false, "port": 502, "unit_id": 0, "allow": "010.000.000.001", "slots": {"a": 1}})"_json},
        {R"({"slots": {}})"_json,
         R"({"enabled": false, "port": 502, "unit_id": 0, "allow": "", "slots": {}})"_json},
        {R"({"slots": {"z": "3", "y": 250}})"_json,
         R"({"enabled": false, "port": 502, "unit_id": 0, "allow": "", "slots": {"z": 3, "y": 250}})"_json},
    };
    for (const auto& k : cases)
        EXPECT_EQ(nlohmann::json::parse(mb::clean(k.posted, old).to_json().dump()), k.want) << k.posted;
    EXPECT_EQ(old.port, 1502);  // the record in force is not touched
}

TEST(ModbusSettingsClean, RefusedTable) {
    const std::vector<std::pair<Json, std::string>> cases = {
        {R"({"port": 65536})"_json, "Modbus port must be 1 to 65535 (normally 502)"},
        {R"({"port": -1})"_json, "Modbus port must be 1 to 65535 (normally 502)"},
        {R"({"port": "abc"})"_json, "Modbus port must be a whole number, not abc"},
        {R"({"port": "5.5"})"_json, "Modbus port must be a whole number, not 5.5"},
        {R"({"port": [1]})"_json, "Modbus port must be a whole number, not [1]"},
        {R"({"unit_id": 256})"_json, "Unit ID must be 0 (answer any) or 1 to 255"},
        {R"({"allow": "10.0.0.256"})"_json,
         "'10.0.0.256' is not an IP address. List PLC addresses separated by commas, or leave "
         "blank to allow any."},
        {R"({"allow": "10.0.0.5, 10.0.0"})"_json,
         "'10.0.0' is not an IP address. List PLC addresses separated by commas, or leave blank "
         "to allow any."},
        {R"({"allow": "10.0.0.1.2"})"_json,
         "'10.0.0.1.2' is not an IP address. List PLC addresses separated by commas, or leave "
         "blank to allow any."},
        {R"({"allow": "plc.local"})"_json,
         "'plc.local' is not an IP address. List PLC addresses separated by commas, or leave "
         "blank to allow any."},
        {R"({"allow": "::1"})"_json,
         "'::1' is not an IP address. List PLC addresses separated by commas, or leave blank to "
         "allow any."},
        {R"({"slots": {"A": 0}})"_json, "A: slot must be 1 to 250"},
        {R"({"slots": {"A": 251}})"_json, "A: slot must be 1 to 250"},
        {R"({"slots": {"Boiler room": 3, "Lab": 3}})"_json,
         "Slot 3 is given to both 'Boiler room' and 'Lab'"},
        {R"({"slots": {"A": "x"}})"_json, "A: slot must be a whole number, not x"},
        {R"({"slots": [["A", 1]]})"_json,
         "The slot list must be an object of sensor names and slot numbers."},
        {R"([1])"_json, "The Modbus settings must be sent as an object."},
    };
    for (const auto& [posted, text] : cases) {
        try {
            mb::clean(posted, {});
            ADD_FAILURE() << posted << " accepted";
        } catch (const tollamere::core::ValidationError& e) {
            EXPECT_EQ(e.what(), text) << posted;
        }
    }
}

TEST(ModbusSettingsClean, Ipv4Addresses) {
    EXPECT_EQ(mb::parse_ipv4("127.0.0.1"), 0x7F000001u);
    EXPECT_EQ(mb::parse_ipv4("010.000.000.001"), 0x0A000001u);
    EXPECT_EQ(mb::parse_ipv4("255.255.255.255"), 0xFFFFFFFFu);
    for (const char* bad : {"", "1.2.3", "1.2.3.4.", ".1.2.3", "1..2.3", " 1.2.3.4", "1.2.3.4 ",
                            "256.1.1.1", "1.2.3.-4", "0001.2.3.4x"})
        EXPECT_FALSE(mb::parse_ipv4(bad)) << bad;
    EXPECT_EQ(mb::allow_addresses("10.0.0.5, 010.0.0.6,junk"),
              (std::vector<std::uint32_t>{0x0A000005u, 0x0A000006u}));
}

}  // namespace
