// evaluate: state, badges and display fields per kind, key order per kind, and values from
// outside that cannot be used.
#include <gtest/gtest.h>

#include "alarm_fixtures.h"
#include "alarms/evaluation.h"

namespace {

using namespace tmtest;
using tollamere::alarms::evaluate;
using tollamere::alarms::Evaluation;
using K = tollamere::registry::SensorKind;

// latest() names the sensor "s1", so a test sets limits for it under that key. The reading's time
// and the 0 passed here play no part in the expected results.
Json eval_json(const World& w, K kind, const Json& v) {
    return evaluate(latest(kind, v), 0, w.ctx()).to_json();
}

// Returns the keys in iteration order, which is insertion order for this Json type, so a
// comparison checks the order of the output and not just its contents.
std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items())
        out.push_back(k);
    return out;
}

TEST(EvaluateTemp, ApplicationLimitsAreInclusive) {
    World w;
    struct Case {
        // A value equal to a limit is still within it: 95.0 is ok and 95.1 is high, 35.0 is ok and
        // 34.9 is low.
        double t;
        const char* st;
    } cases[] = {{95.0, "ok"}, {95.1, "hi"}, {34.9, "lo"}, {35.0, "ok"}};
    for (const auto& c : cases) {
        const Json j = eval_json(w, K::temp, {{"temp_f", c.t}});
        EXPECT_EQ(j["st"], c.st) << c.t;
        EXPECT_EQ(j["plim"], Json::parse("[[35.0, 95.0]]"));
        EXPECT_EQ(j["lo"], 35.0);
        EXPECT_EQ(j["hi"], 95.0);
        EXPECT_EQ(j["lim_src"], "app");
    }
    // Without a temperature there is nothing to judge: main is null and the state ok, but the
    // limit pair is still reported for display.
    const Json none = eval_json(w, K::temp, {{"hum", 50}});
    EXPECT_TRUE(none["main"].is_null());
    EXPECT_EQ(none["plim"].size(), 1u);
    EXPECT_EQ(none["st"], "ok");
}

TEST(EvaluateTemp, ProbesAndHiWinsOverLo) {
    World w;
    // One value is under 35 and the other over 95, first one way round and then the other. High
    // wins in both, so the result does not depend on which probe is looked at first.
    EXPECT_EQ(eval_json(w, K::temp, {{"temp_f", 30}, {"probe_f", 100}, {"dual", 1}})["st"], "hi");
    EXPECT_EQ(eval_json(w, K::temp, {{"temp_f", 100}, {"probe_f", 30}, {"dual", 1}})["st"], "hi");
    // Without "dual" the second probe is ignored: 100 would otherwise make the state high, and
    // there is one pair only. A probe3_f value needs no such mark and adds its own pair.
    const Json no_dual = eval_json(w, K::temp, {{"temp_f", 50}, {"probe_f", 100}});
    EXPECT_EQ(no_dual["st"], "ok");
    EXPECT_EQ(no_dual["plim"].size(), 1u);
    EXPECT_EQ(eval_json(w, K::temp, {{"temp_f", 50}, {"probe3_f", 20}})["plim"].size(), 2u);
}

TEST(EvaluateTemp, SensorAndCustomLimits) {
    World w;
    // The gateway's limits are in Celsius and are converted: 2 x 1.8 + 32 = 35.6 and 8 x 1.8 + 32
    // = 46.4. Only one pair is given, so the second probe falls back to the application's pair,
    // while the source still reads "sensor".
    w.gw_limits["s1"] = {{2.0, 8.0}};
    Json j = eval_json(w, K::temp, {{"temp_f", 40}, {"probe_f", 40}, {"dual", 1}});
    EXPECT_EQ(j["plim"], Json::parse("[[35.6, 46.4], [35.0, 95.0]]"));
    EXPECT_EQ(j["lim_src"], "sensor");

    // A missing bound in the gateway's pair means no limit on that side. The application's 35 is
    // not filled in, or a reading of 0 would be low.
    w.gw_limits["s1"] = {{std::nullopt, 8.0}};
    j = eval_json(w, K::temp, {{"temp_f", 0}});
    EXPECT_TRUE(j["lo"].is_null());
    EXPECT_EQ(j["st"], "ok");

    w.gw_limits["s1"] = {{2.0, 8.0}};
    // Custom limits are in Fahrenheit and are merged bound by bound: null keeps the gateway's
    // 35.6, and 40 replaces 46.4. So 41 is high here, though it would pass the gateway's own
    // limit.
    w.lim["s1"] = Json::parse(R"({"t": [[null, 40]]})");
    j = eval_json(w, K::temp, {{"temp_f", 41}});
    EXPECT_EQ(j["plim"], Json::parse("[[35.6, 40.0]]"));
    EXPECT_EQ(j["lim_src"], "custom");
    EXPECT_EQ(j["st"], "hi");

    w.gw_limits.clear();
    // Positions in "t" belong to probes. The null leaves the first probe on the application's
    // pair, and [30, 50] is for a second probe that this reading lacks, so 60 is not high. The
    // source still says "custom", because custom limits exist for the sensor.
    w.lim["s1"] = Json::parse(R"({"t": [null, [30, 50]]})");
    j = eval_json(w, K::temp, {{"temp_f", 60}});
    EXPECT_EQ(j["plim"], Json::parse("[[35.0, 95.0]]"));
    EXPECT_EQ(j["lim_src"], "custom");
}

TEST(EvaluateTemp, HumidityOnlyWithCustomLimits) {
    World w;
    // There is no built-in humidity limit, so even 100 raises nothing.
    EXPECT_EQ(eval_json(w, K::temp, {{"temp_f", 50}, {"hum", 100}})["badges"], Json::array());
    w.lim["s1"] = Json::parse(R"({"hum": [30, 60]})");
    // Humidity limits are inclusive as well: 60 passes and 60.5 does not. In the last row the
    // temperature of 100 is high while the humidity is low; the badge tells of the humidity and
    // the state takes the high.
    struct Case {
        double t, hum;
        const char* badge;
        const char* st;
    } cases[] = {{50, 60, nullptr, "ok"},
                 {50, 60.5, "HUMIDITY HIGH", "hi"},
                 {50, 29, "HUMIDITY LOW", "lo"},
                 {100, 29, "HUMIDITY LOW", "hi"}};
    for (const auto& c : cases) {
        const Json j = eval_json(w, K::temp, {{"temp_f", c.t}, {"hum", c.hum}});
        EXPECT_EQ(j["st"], c.st) << c.hum;
        EXPECT_EQ(j["badges"], c.badge ? Json::array({c.badge}) : Json::array()) << c.hum;
        EXPECT_EQ(j["hlim"], Json::parse("[30.0, 60.0]"));
    }
    // The flag adds its badge without changing the state, and "dual" is a flag that has no badge.
    // With no humidity in the reading, the limits of 30 and 60 have nothing to act on.
    const Json alarm = eval_json(w, K::temp, {{"temp_f", 50}, {"flags", {"sensor_alarm", "dual"}}});
    EXPECT_EQ(alarm["badges"], Json::array({"SENSOR ALARM"}));
    EXPECT_EQ(alarm["st"], "ok");
}

TEST(EvaluateCorrosion, CrystalClasses) {
    World w;
    // Copper 350 has reached its threshold of 300 and is G2; silver 150 is short of 200 and is G1.
    // The worse of the two gives main, as a number from 0, and cls, as its name.
    Json j = eval_json(w, K::corr_q, {{"cu_rate", 350}, {"ag_rate", 150}});
    EXPECT_EQ(j, Json::parse(R"({"badges": [], "main": 1, "cls": "G2", "cu_cls": "G2",
                                  "ag_cls": "G1", "st": "warn"})"));
    // A missing rate leaves its own class null and does not hold the other back: silver 2500 alone
    // gives class 3.
    j = eval_json(w, K::corr_q, {{"ag_rate", 2500}});
    EXPECT_TRUE(j["cu_cls"].is_null());
    EXPECT_EQ(j["ag_cls"], "GX");
    EXPECT_EQ(j["main"], 3);
    EXPECT_EQ(j["st"], "hi");
    // With no rate at all the overall class is the lowest, not null. The crystal is due for
    // replacement below 15 percent of life, so 15 itself gives no badge, and the badge does not
    // touch the state.
    j = eval_json(w, K::corr_q, {{"life", 14.9}});
    EXPECT_EQ(j["main"], 0);
    EXPECT_EQ(j["cls"], "G1");
    EXPECT_EQ(j["st"], "ok");
    EXPECT_EQ(j["badges"], Json::array({"REPLACE CRYSTAL"}));
    EXPECT_EQ(eval_json(w, K::corr_q, {{"life", 15}})["badges"], Json::array());
}

TEST(EvaluateCorrosion, ErProbeLevels) {
    World w;
    // The levels count from 0 (Low) to 3 (Severe). The state is high from alarm_level upwards and
    // warn one level below it: 45 is level 2, so it is high when the setting is 2 and warn when it
    // is 3. With the setting at 1, even a missing rate, taken as Low, is a warn.
    struct Case {
        OptNum rate;
        int alarm_level;
        const char* lvl;
        const char* st;
    } cases[] = {
        {9.9, 2, "Low", "ok"},     {39.9, 2, "Moderate", "warn"},    {45, 2, "High", "hi"},
        {80, 2, "Severe", "hi"},   {std::nullopt, 2, "Low", "ok"},   {45, 3, "High", "warn"},
        {20, 3, "Moderate", "ok"}, {std::nullopt, 1, "Low", "warn"},
    };
    for (const auto& c : cases) {
        w.settings.er_alarm_level = c.alarm_level;
        // A missing rate is given by leaving the key out. The level then still reads Low, but main
        // is null.
        const Json j =
            eval_json(w, K::corr_er, c.rate ? Json{{"rate_nm", *c.rate}} : Json::object());
        EXPECT_EQ(j["lvl"], c.lvl);
        EXPECT_EQ(j["st"], c.st);
        EXPECT_EQ(j["main"].is_null(), !c.rate);
    }
    EXPECT_EQ(eval_json(w, K::corr_er, {{"life", 14.9}})["badges"], Json::array({"REPLACE PROBE"}));
}

TEST(EvaluateCorrosion, CartridgeNode) {
    World w;
    // The reported "isa" counts from 1 and main from 0, so isa 3 is main 2, G3. Without a usable
    // isa the a30 rate is classed: 250 is G2 for code 3, judged by the silver threshold of 200,
    // but G1 for code 1, judged by copper's 300. Codes 4 and 5 give a level instead of a class.
    // Badges keep a fixed order, whatever the order of the flags.
    struct Case {
        Json v;
        Json want;  // the keys to check
    } cases[] = {
        {{{"metal_code", 1}, {"isa", 3}},
         {{"mode", "isa"}, {"main", 2}, {"cls", "G3"}, {"st", "hi"}}},
        {{{"metal_code", 3}, {"a30", 250}}, {{"main", 1}, {"cls", "G2"}, {"st", "warn"}}},
        {{{"metal_code", 1}, {"a30", 250}}, {{"main", 0}, {"cls", "G1"}, {"st", "ok"}}},
        {{{"metal_code", 6}}, {{"cls", "Pending"}, {"main", nullptr}, {"st", "ok"}}},
        {{{"metal_code", 4}},
         {{"mode", "er"}, {"lvl", "Pending"}, {"main", nullptr}, {"st", "ok"}}},
        {{{"metal_code", 0}, {"flags", {"no_cartridge"}}},
         {{"mode", "none"}, {"main", nullptr}, {"st", "warn"}, {"badges", {"NO CARTRIDGE"}}}},
        {Json::object(), {{"mode", "none"}, {"badges", {"NO CARTRIDGE"}}, {"metal", "\u2013"}}},
        {{{"metal_code", 15}}, {{"badges", {"UNKNOWN CARTRIDGE"}}}},
        {{{"metal_code", 1}, {"isa", 1}, {"flags", {"no_cartridge"}}},
         {{"cls", "G1"}, {"badges", {"NO CARTRIDGE"}}}},
        {{{"metal_code", 0},
          {"life_used", 90},
          {"flags", {"battery_low", "sht_fault", "adc_fault", "no_cartridge"}}},
         {{"badges",
           {"NO CARTRIDGE", "REPLACE CARTRIDGE", "FAULT", "ROOM SENSOR FAULT", "BATTERY LOW"}},
          {"st", "warn"}}},
        {{{"metal_code", 2}, {"isa", 1}, {"life_used", 84.9}}, {{"badges", Json::array()}}},
        {{{"metal_code", 2}, {"isa", 1}, {"life_used", 85}}, {{"badges", {"REPLACE CARTRIDGE"}}}},
        {{{"metal_code", 5}, {"rate_nm", 50}, {"flags", {"adc_fault"}}},
         {{"lvl", "High"}, {"st", "hi"}, {"badges", {"FAULT"}}}},
        {{{"metal_code", 3}, {"metal", "Silver 12.5 \u00b5m"}}, {{"metal", "Silver 12.5 \u00b5m"}}},
        // From outside the program: a class number or cartridge code that names nothing.
        {{{"metal_code", 1}, {"isa", 9}, {"a30", 350}}, {{"main", 1}, {"cls", "G2"}}},
        {{{"metal_code", 1}, {"isa", 0}}, {{"cls", "Pending"}, {"st", "ok"}}},
        {{{"metal_code", 1}, {"isa", 2.5}}, {{"cls", "Pending"}}},
        {{{"metal_code", 1}, {"isa", "G3"}}, {{"cls", "Pending"}}},
        {{{"metal_code", 1.5}}, {{"mode", "none"}, {"badges", {"NO CARTRIDGE"}}}},
        {{{"metal_code", "1"}}, {{"mode", "none"}}},
        {{{"metal_code", 1.0}, {"isa", 4.0}}, {{"mode", "isa"}, {"cls", "GX"}}},
    };
    for (const auto& c : cases) {
        const Json j = eval_json(w, K::corr_node, c.v);
        // Only the keys listed in want are compared, so a row can stay silent about the rest of
        // the output.
        for (const auto& [k, want] : c.want.items())
            EXPECT_EQ(j[k], want) << c.v.dump() << " key " << k;
    }
}

// Alert details show a setpoint as it was stored: the built-in 10 as "10", 1.0 as "1.0".
TEST(EvaluateGas, SetpointsKeepWhetherTheyWereWholeNumbers) {
    using W = std::array<bool, 2>;
    // The flags are for the low and the high setpoint, in that order, and each follows the source
    // its value came from. In the last row the low 5 comes from the settings text, which yields
    // false even for "5", while the high 12 is the sensor's own whole number.
    struct Case {
        const char* ini;  // the [gas] section, if any
        const char* lim;  // the sensor's own "gas" limits, if any
        const char* gas;
        W want;
    } cases[] = {
        {nullptr, nullptr, "h2s", W{true, true}},
        {nullptr, nullptr, "cl2", W{false, false}},
        {nullptr, R"({"h2s": [null, 8]})", "h2s", W{true, true}},
        {nullptr, R"({"h2s": [5.0, null]})", "h2s", W{false, true}},
        {"[gas]\nH2S = 5, 10\n", nullptr, "h2s", W{false, false}},
        {"[gas]\nh2s = 5, 10\n", R"({"h2s": [null, 12]})", "h2s", W{false, true}},
    };
    for (const auto& c : cases) {
        World w;
        if (c.ini) w.settings = tollamere::core::parse_settings(c.ini);
        if (c.lim) w.lim["s1"] = Json::parse(std::string(R"({"gas": )") + c.lim + "}");
        // Calls evaluate directly, because the JSON form of a gas entry does not carry sp_whole.
        const auto e = evaluate(latest(K::gas, {{c.gas, 1}}), 0, w.ctx());
        ASSERT_EQ(e.gases.size(), 1u);
        EXPECT_EQ(e.gases[0].sp_whole, c.want)
            << c.gas << " " << (c.ini ? c.ini : "") << (c.lim ? c.lim : "");
    }
}

TEST(EvaluateGas, EntriesLevelsAndBadges) {
    World w;
    // 12 lies between the setpoints 10 and 15, so its level is 1; 20.9 is inside the oxygen band.
    // The state is taken from the worst level, here warn.
    Json j = eval_json(w, K::gas, {{"h2s", 12}, {"o2", 20.9}});
    EXPECT_EQ(j, Json::parse(R"({"badges": [], "gases": [
        {"k": "h2s", "v": 12, "a": 1, "sp": [10.0, 15.0], "own": false},
        {"k": "o2", "v": 20.9, "a": 0, "sp": [19.5, 23.5], "own": false}],
        "main": 12, "st": "warn"})"));

    // The gases come out in a fixed order, not that of the reading, and main is the value of the
    // first one listed. So main shows co at 50 while the state is high because of the oxygen.
    j = eval_json(w, K::gas, {{"o2", 18}, {"co", 50}});
    EXPECT_EQ(j["gases"][0]["k"], "co");
    EXPECT_EQ(j["gases"][0]["a"], 1);
    EXPECT_EQ(j["gases"][1]["a"], 2);
    EXPECT_EQ(j["main"], 50);
    EXPECT_EQ(j["st"], "hi");

    // The sensor's own high of 8 is combined with the built-in low of 10. Although the pair is
    // upside down, 9 is at level 2: the high setpoint counts without the low one having been
    // reached.
    w.lim["s1"] = Json::parse(R"({"gas": {"h2s": [null, 8]}})");
    j = eval_json(w, K::gas, {{"h2s", 9}});
    EXPECT_EQ(j["gases"][0]["sp"], Json::parse("[10.0, 8.0]"));
    EXPECT_EQ(j["gases"][0]["own"], true);
    EXPECT_EQ(j["gases"][0]["a"], 2);
    w.lim.clear();

    // This relies on h2s being the first setpoint. Without any setpoints a gas is still listed,
    // but no value can raise its level.
    w.settings.gas_setpoints.erase(w.settings.gas_setpoints.begin());  // no h2s entry
    j = eval_json(w, K::gas, {{"h2s", 500}});
    EXPECT_TRUE(j["gases"][0]["sp"].is_null());
    EXPECT_EQ(j["gases"][0]["a"], 0);
    // Brings the h2s setpoints back for the cases below.
    w.settings = {};

    // A fault lifts ok to warn but never lowers a high, as the reading of 20 shows. A due
    // calibration gives a badge and leaves the state alone.
    j = eval_json(w, K::gas, {{"h2s", 1}, {"flags", {"fault", "cal_due"}}});
    EXPECT_EQ(j["badges"], Json::array({"FAULT", "CAL DUE"}));
    EXPECT_EQ(j["st"], "warn");
    EXPECT_EQ(eval_json(w, K::gas, {{"h2s", 20}, {"flags", {"fault"}}})["st"], "hi");
    j = eval_json(w, K::gas, {{"flags", {"cal_due"}}});
    EXPECT_EQ(j, Json::parse(R"({"badges": ["CAL DUE"], "gases": [], "main": null, "st": "ok"})"));
    // The same flag on a temperature or crystal sensor gives no badge.
    EXPECT_EQ(eval_json(w, K::temp, {{"temp_f", 50}, {"flags", {"cal_due"}}})["badges"],
              Json::array());
    EXPECT_EQ(eval_json(w, K::corr_q, {{"flags", {"cal_due"}}})["badges"], Json::array());
}

TEST(Evaluate, KeyOrderPerKind) {
    World w;
    // A cartridge node's keys depend on its mode: "cls" for a class, "lvl" for a level and neither
    // without a cartridge, so it appears three times.
    struct Case {
        K kind;
        Json v;
        std::vector<std::string> keys;
    } cases[] = {
        {K::temp,
         {{"temp_f", 50}},
         {"badges", "main", "lo", "hi", "st", "plim", "hlim", "lim_src"}},
        {K::corr_q, Json::object(), {"badges", "main", "cls", "cu_cls", "ag_cls", "st"}},
        {K::corr_node, {{"metal_code", 1}}, {"badges", "metal", "mode", "main", "cls", "st"}},
        {K::corr_node, {{"metal_code", 4}}, {"badges", "metal", "mode", "main", "lvl", "st"}},
        {K::corr_node, {{"metal_code", 0}}, {"badges", "metal", "mode", "main", "st"}},
        {K::corr_er, Json::object(), {"badges", "main", "lvl", "st"}},
        {K::gas, {{"co", 1}}, {"badges", "gases", "main", "st"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keys_of(eval_json(w, c.kind, c.v)), c.keys) << c.v.dump();
    EXPECT_EQ(keys_of(eval_json(w, K::gas, {{"co", 1}})["gases"][0]),
              (std::vector<std::string>{"k", "v", "a", "sp", "own"}));
}

TEST(Evaluate, CustomLimitsThatAreNotPairsCountAsNone) {
    World w;
    // Wrong lengths, wrong types and bare values, including true, which must not pass for the
    // number 1.
    const char* bad[] = {
        R"({"t": [[1, 2, 3]]})",
        R"({"t": [40]})",
        R"({"t": [["a", 40]]})",
        R"({"t": 40})",
        R"({"t": [[true, 40]]})",
        R"({"t": [{"low": 40}]})",
        R"({"hum": [10]})",
        R"({"hum": "30,60"})",
        R"("text")",
        R"({"gas": {"h2s": [1]}})",
        R"({"gas": {"h2s": 3}})",
        R"({"gas": [1, 2]})",
    };
    for (const char* lim : bad) {
        w.lim["s1"] = Json::parse(lim);
        // The readings are chosen so that a limit wrongly taken over would show: 50 would be above
        // a high of 40, and a humidity of 5 would be below 10 or 30. The state stays ok only if
        // the whole entry is ignored.
        const Json t = eval_json(w, K::temp, {{"temp_f", 50}, {"hum", 5}});
        EXPECT_EQ(t["plim"], Json::parse("[[35.0, 95.0]]")) << lim;
        EXPECT_EQ(t["lim_src"], "app") << lim;
        EXPECT_EQ(t["st"], "ok") << lim;
        EXPECT_TRUE(t["hlim"].is_null()) << lim;
        // The same bad entries are tried on a gas sensor, which must keep the built-in setpoints
        // and not report them as its own.
        const Json g = eval_json(w, K::gas, {{"h2s", 12}});
        EXPECT_EQ(g["gases"][0]["sp"], Json::parse("[10.0, 15.0]")) << lim;
        EXPECT_EQ(g["gases"][0]["own"], false) << lim;
    }
}

}  // namespace
