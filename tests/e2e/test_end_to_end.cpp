// From a network server's uplink to the reload after a restart, with the real parts all the way:
// TTN v3 and ChirpStack v4 messages through a real mosquitto into the MQTT client, the real
// normalisation, the reading store, the daily CSV log and the history database; then everything
// is closed, opened again, and the reload must give back the same readings (values with their
// integer or real type, reception data, frame counts), and a corrosion node its class and
// reactivity, which only the history database holds.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/app_context.h"
#include "core/clock.h"
#include "core/json_text.h"
#include "core/log.h"
#include "history/history.h"
#include "intake/mqtt.h"
#include "intake/normalize.h"
#include "plain_broker.h"
#include "registry/csv_log.h"
#include "registry/log_reader.h"
#include "registry/reading_store.h"
#include "registry/reload.h"

using namespace tollamere;
using core::Json;
using namespace std::chrono_literals;

namespace {

// One site as the program composes it: the history, and the store that feeds it.
struct Site {
    explicit Site(core::AppContext& ctx)
        : hist(history::open_history(ctx.data / "history.db")),
          store(
              ctx, [](const Json& f) { return intake::normalize(f); },
              core::SystemClock::instance(),
              [this](const std::string& n, double ts, const registry::ReadingValues& v,
                     std::optional<double> rssi,
                     std::optional<double> snr) { hist->add(n, ts, v, rssi, snr); }) {}
    std::unique_ptr<history::History> hist;
    registry::ReadingStore store;
};

// What a reading is, as far as a restart must keep it.
struct Seen {
    std::string kind;
    std::int64_t second = 0;
    Json values, rssi, snr;
    std::optional<std::int64_t> fcnt;
};

std::map<std::string, Seen> newest(registry::ReadingStore& store) {
    std::map<std::string, Seen> out;
    std::lock_guard lk(store.table().lock);
    store.table().for_each([&](const registry::SensorEntry& e) {
        const auto& r = e.hist.back();
        out[e.name] = {std::string(registry::kind_text(e.kind)),
                       static_cast<std::int64_t>(std::floor(r.ts())),
                       r.values().to_json(),
                       r.rssi_value().to_json(),
                       r.snr_value().to_json(),
                       r.fcnt()};
    });
    return out;
}

const char* const UPLINKS =
    // TTN v3, a temperature sensor in its vendor's decoded form.
    R"({"end_device_ids":{"device_id":"lht-1"},"uplink_message":{"f_port":2,"f_cnt":17,)"
    R"("decoded_payload":{"TempC_SHT":22.5,"Hum_SHT":45.3,"BatV":3.05},)"
    R"("rx_metadata":[{"rssi":-97,"snr":7.5}]}})"
    "\n"
    // ChirpStack v4, a gas sensor with a flag.
    R"({"deviceInfo":{"deviceName":"gas-1"},"fCnt":5,"fPort":12,)"
    R"("object":{"kind":"gas","co":3,"h2s":0.4,"battery_v":3.6,"cal_due":true},)"
    R"("rxInfo":[{"rssi":-101,"snr":-2.25}]})"
    "\n"
    // ChirpStack v4, a crystal corrosion sensor with integer and real values.
    R"({"deviceInfo":{"deviceName":"cq-1"},"fCnt":9,)"
    R"("object":{"kind":"corr_q","cu_A":100,"ag_A":42.5,"cu_rate":3,"temp_c":21.5,"rh":40},)"
    R"("rxInfo":[{"rssi":-88,"snr":9}]})"
    "\n"
    // TTN v3, a corrosion node's raw frame (class 2, reactivity 250, copper cartridge).
    R"({"end_device_ids":{"device_id":"node-1"},"uplink_message":{"f_port":10,"f_cnt":3,)"
    R"("frm_payload":"AQECJQAABNIA+ghmCLZaqgM=","rx_metadata":[{"rssi":-90,"snr":5}]}})"
    "\n";

}  // namespace

TEST(EndToEnd, UplinksSurviveARestartThroughTheLogsAndTheHistory) {
    const auto dir = tmtest::scratch_dir();
    tmtest::PlainBroker broker(dir / "broker");
    broker.start();

    core::AppContext ctx;
    ctx.data = dir / "data";
    std::filesystem::create_directories(ctx.data);
    ctx.settings.mqtt_host = "127.0.0.1";
    ctx.settings.mqtt_port = broker.port();
    ctx.settings.mqtt_tls = false;
    ctx.settings.mqtt_user = "site";
    ctx.settings.mqtt_pass = "unused";
    ctx.settings.mqtt_topic = "e2e/+/up";

    auto site = std::make_unique<Site>(ctx);
    std::mutex mu;
    std::condition_variable cv;
    int recorded = 0, subscribed = 0;
    intake::MqttOptions opts;
    opts.on_subscribed = [&] {
        std::lock_guard lk(mu);
        ++subscribed;
        cv.notify_all();
    };
    intake::MqttClient client(
        ctx.settings, ctx.status,
        [&](std::string_view name, const Json& fields, registry::Value rssi, registry::Value snr,
            std::optional<std::int64_t> fcnt, std::optional<double> ts, bool log, bool backfill) {
            const bool ok = site->store.record(name, fields, rssi, snr, fcnt, ts, log, backfill);
            std::lock_guard lk(mu);
            ++recorded;
            cv.notify_all();
            return ok;
        },
        opts);
    client.start();
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, tmtest::WAIT_LIMIT, [&] { return subscribed > 0; }));
    }
    broker.publish_lines("e2e/app/up", UPLINKS);
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, tmtest::WAIT_LIMIT, [&] { return recorded == 4; })) << recorded;
    }
    client.stop();

    const auto live = newest(site->store);
    ASSERT_EQ(live.size(), 4u);
    EXPECT_EQ(live.at("node-1").kind, "corr_node");
    EXPECT_EQ(live.at("node-1").values.at("isa"), 2);
    EXPECT_EQ(live.at("cq-1").values.at("cu_A"), 100);
    EXPECT_TRUE(live.at("cq-1").values.at("cu_A").is_number_integer());
    ASSERT_TRUE(site->hist->flush(tmtest::WAIT_LIMIT_S));

    // The daily log: one whole row a reading.
    std::size_t rows = 0;
    const auto read = registry::read_daily_log(
        registry::log_path(ctx, core::SystemClock::instance().now()),
        [&](const registry::LogColumns& cols, const registry::LogRow& row) {
            ++rows;
            EXPECT_EQ(row.cells.size(), cols.names.size());
        });
    EXPECT_EQ(read.error, "");
    EXPECT_EQ(read.damaged, 0u);
    EXPECT_FALSE(read.torn_tail);
    // A reading that arrives just after midnight lands in the next day's file.
    if (rows != 4u) GTEST_SKIP() << "the readings straddled midnight";
    // The history: one report each, the node's class among its values.
    for (const auto& [name, seen] : live) {
        auto reports = site->hist->raw(name, 0, 4e9);
        ASSERT_EQ(reports.size(), 1u) << name;
        EXPECT_EQ(reports[0].first, seen.second) << name;
    }
    EXPECT_EQ(site->hist->newest("node-1")->second, (history::Values{{"isa", 2},
                                                                     {"life_used", 37},
                                                                     {"loss_nm", 123.4},
                                                                     {"a30", 250},
                                                                     {"rate_nm", 14.71},
                                                                     {"rh", 45},
                                                                     {"battery_v", 3.4},
                                                                     {"temp_f", 72.1},
                                                                     {"cart_f", 70.7},
                                                                     {"rssi", -90},
                                                                     {"snr", 5}}));

    // Restart: everything closed, opened again, reloaded as the program's start does.
    site.reset();
    site = std::make_unique<Site>(ctx);
    const std::size_t n = registry::reload_history(site->store, ctx, core::SystemClock::instance(),
                                                   [&](const std::string& name) {
                                                       Json j = Json::object();
                                                       if (auto r = site->hist->newest(name))
                                                           for (const auto& [k, v] : r->second)
                                                               j[k] = v;
                                                       return j;
                                                   });
    EXPECT_EQ(n, 4u);
    const auto back = newest(site->store);
    ASSERT_EQ(back.size(), 4u);
    for (const char* name : {"lht-1", "gas-1", "cq-1"}) {
        const Seen& a = live.at(name);
        const Seen& b = back.at(name);
        EXPECT_EQ(b.kind, a.kind) << name;
        EXPECT_EQ(b.second, a.second) << name;
        EXPECT_EQ(core::dump_api(b.values), core::dump_api(a.values)) << name;
        EXPECT_EQ(core::dump_api(b.rssi), core::dump_api(a.rssi)) << name;
        EXPECT_EQ(core::dump_api(b.snr), core::dump_api(a.snr)) << name;
        EXPECT_EQ(b.fcnt, a.fcnt) << name;
    }
    // The node: class, reactivity, cartridge life and temperature come back from the history,
    // the rest from the log; all of it with the types the live reading had.
    const Json& node_live = live.at("node-1").values;
    const Json& node_back = back.at("node-1").values;
    EXPECT_EQ(back.at("node-1").kind, "corr_node");
    for (const char* key :
         {"isa", "a30", "life_used", "cart_f", "loss_nm", "rate_nm", "rh", "battery_v", "temp_f"}) {
        ASSERT_TRUE(node_back.contains(key)) << key << " " << node_back.dump();
        EXPECT_EQ(core::dump_api(node_back.at(key)), core::dump_api(node_live.at(key))) << key;
    }
    EXPECT_EQ(back.at("node-1").fcnt, 3);
}

namespace {

// Lines of the program's log while a test runs.
struct LogLines {
    LogLines() {
        core::set_log_sink(
            [](std::string_view line, void* ctx) {
                auto* self = static_cast<LogLines*>(ctx);
                std::lock_guard lk(self->mu);
                self->lines.emplace_back(line);
            },
            this);
    }
    ~LogLines() { core::set_log_sink(nullptr, nullptr); }
    std::vector<std::string> starting(std::string_view start) {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.starts_with(start)) out.push_back(l);
        return out;
    }
    std::mutex mu;
    std::vector<std::string> lines;
};

}  // namespace

// A network server's own formatter sends temperatures and humidities no sensor can measure, in
// every decoded form and as whole numbers and reals alike: each such value is said once in the
// log, and it is in none of the live table (which the alarms and the dashboard read), the daily
// log and the history; the uplink's other values are kept.
TEST(EndToEnd, AValueSaidToBeLeftOutIsInNoStore) {
    struct Case {
        const char* name;
        const char* fields;    // decoded fields as the network server sends them
        const char* kept;      // the live reading's values
        const char* left_out;  // value keys that must be empty in the log and the history
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"t-real",
         R"({"kind":"temp","temp_c":5000.5,"hum":45.5,"battery_v":3.1})",
         R"({"temp_f":null,"hum":45.5,"battery_v":3.1,"probe_f":null,"probe3_f":null,"flags":[]})",
         "temp_f",
         {"temp_c 5000.5"}},
        {"t-whole",
         R"({"kind":"temp","temp_c":5000,"hum":45,"battery_v":3.1})",
         R"({"temp_f":null,"hum":45,"battery_v":3.1,"probe_f":null,"probe3_f":null,"flags":[]})",
         "temp_f",
         {"temp_c 5000"}},
        {"t-hum",
         R"({"kind":"temp","temp_c":21.5,"hum":1e6,"battery_v":3.1})",
         R"({"temp_f":70.7,"hum":null,"battery_v":3.1,"probe_f":null,"probe3_f":null,"flags":[]})",
         "hum",
         {"hum 1000000.0"}},
        {"t-probe",
         R"({"kind":"temp","temp_c":21.5,"probes_c":[21.5,-900,19.0]})",
         R"({"temp_f":70.7,"hum":null,"battery_v":null,"probe_f":null,"probe3_f":66.2,)"
         R"("flags":["dual"],"dual":1})",
         "probe_f",
         {"probes_c[1] -900"}},
        {"v-whole",
         R"({"TempC_SHT":5000,"Hum_SHT":45,"BatV":3.05})",
         R"({"temp_f":null,"hum":45.0,"battery_v":3.05,"probe_f":null})",
         "temp_f",
         {"TempC_SHT 5000"}},
        {"v-probe",
         R"({"TempC_SHT":21.5,"TempC_DS":"4500","Hum_SHT":45})",
         R"({"temp_f":70.7,"hum":45.0,"battery_v":null,"probe_f":null})",
         "probe_f",
         {R"(TempC_DS "4500")"}},
        {"cq-1",
         R"({"kind":"corr_q","cu_A":100,"cu_rate":3,"temp_c":-300,"rh":1e6})",
         R"({"cu_A":100,"cu_rate":3,"temp_f":null,"flags":[]})",
         "temp_f rh",
         {"temp_c -300", "rh 1000000.0"}},
        {"node-1",
         R"({"kind":"corr_node","metal_code":1,"a30":250,"temp_c":22,"cart_c":9000,"rh":45})",
         R"({"metal_code":1,"a30":250,"rh":45,"temp_f":71.6,"cart_f":null,"flags":[]})",
         "cart_f",
         {"cart_c 9000"}},
    };

    const auto dir = tmtest::scratch_dir();
    tmtest::PlainBroker broker(dir / "broker");
    broker.start();
    core::AppContext ctx;
    ctx.data = dir / "data";
    std::filesystem::create_directories(ctx.data);
    ctx.settings.mqtt_host = "127.0.0.1";
    ctx.settings.mqtt_port = broker.port();
    ctx.settings.mqtt_tls = false;
    ctx.settings.mqtt_user = "site";
    ctx.settings.mqtt_pass = "unused";
    ctx.settings.mqtt_topic = "e2e/+/up";
    LogLines log;
    Site site(ctx);
    std::mutex mu;
    std::condition_variable cv;
    std::size_t recorded = 0, subscribed = 0;
    intake::MqttOptions opts;
    opts.on_subscribed = [&] {
        std::lock_guard lk(mu);
        ++subscribed;
        cv.notify_all();
    };
    intake::MqttClient client(
        ctx.settings, ctx.status,
        [&](std::string_view name, const Json& fields, registry::Value rssi, registry::Value snr,
            std::optional<std::int64_t> fcnt, std::optional<double> ts, bool lg, bool backfill) {
            const bool ok = site.store.record(name, fields, rssi, snr, fcnt, ts, lg, backfill);
            std::lock_guard lk(mu);
            ++recorded;
            cv.notify_all();
            return ok;
        },
        opts);
    client.start();
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, tmtest::WAIT_LIMIT, [&] { return subscribed > 0; }));
    }
    std::string bodies;
    for (const Case& c : cases) {
        const std::string ttn = std::string(R"({"end_device_ids":{"device_id":")") + c.name +
                                R"("},"uplink_message":{"f_port":2,"f_cnt":1,"decoded_payload":)" +
                                c.fields + R"(,"rx_metadata":[{"rssi":-90,"snr":5}]}})";
        bodies += ttn + "\n";
    }
    broker.publish_lines("e2e/app/up", bodies);
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, tmtest::WAIT_LIMIT, [&] {
            return recorded == std::size(cases);
        })) << recorded;
    }
    client.stop();
    ASSERT_TRUE(site.hist->flush(tmtest::WAIT_LIMIT_S));

    const auto live = newest(site.store);
    std::vector<std::string> said_lines;
    std::map<std::string, std::map<std::string, std::string>> logged;  // sensor -> column -> cell
    registry::read_daily_log(registry::log_path(ctx, core::SystemClock::instance().now()),
                             [&](const registry::LogColumns& cols, const registry::LogRow& row) {
                                 auto& cells = logged[std::string(*row.cell(cols.sensor))];
                                 for (std::size_t i = 0; i < cols.names.size(); ++i)
                                     cells[cols.names[i]] = std::string(row.cells[i]);
                             });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(live.count(c.name));
        EXPECT_EQ(core::dump_api(live.at(c.name).values), core::dump_api(Json::parse(c.kept)));
        const auto reports = site.hist->raw(c.name, 0, 4e9);
        ASSERT_EQ(reports.size(), 1u);
        std::set<std::string> in_history;
        for (const auto& [k, v] : reports[0].second)
            in_history.insert(k);
        std::istringstream keys(c.left_out);
        for (std::string key; keys >> key;) {
            EXPECT_FALSE(in_history.count(key)) << key;
            if (logged.count(c.name)) {
                EXPECT_EQ(logged[c.name][key], "") << key;
            }
        }
        for (const auto& s : c.said)
            said_lines.push_back("MQTT uplink of " + std::string(c.name) + ": " + s +
                                 " is not a possible value; left out");
    }
    if (logged.size() != std::size(cases)) GTEST_SKIP() << "the readings straddled midnight";
    EXPECT_EQ(log.starting("MQTT uplink of "), said_lines);
}
