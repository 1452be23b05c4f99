// The JSON API routes of the services over real sockets on loopback, from this PC (127.0.0.1)
// and from another PC (127.0.0.2), with and without the admin PIN, with real services behind
// them: a live table filled through a ReadingStore, the metadata store, a History and an alert
// engine in a scratch folder. Where the text of an answer is fixed, it is compared byte for byte
// with what Python's json.dumps writes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <memory>
#include <thread>

#include "alarms/stats.h"
#include "alerts/channels.h"
#include "history/trend.h"
#include "raw_http.h"
#include "registry/csv_log.h"
#include "registry/present.h"
#include "registry/reading_store.h"
#include "site_routes_fixture.h"
#include "test_util.h"
#include "web/alert_routes.h"
#include "web/app_routes.h"
#include "web/meta_routes.h"
#include "web/prefs_routes.h"
#include "web/record_routes.h"
#include "web/sensor_routes.h"
#include "web/status_routes.h"
#include "web/summary_rows.h"
#include "web/trend_routes.h"

namespace tw = tollamere::web;
namespace core = tollamere::core;
namespace reg = tollamere::registry;
namespace alarms = tollamere::alarms;
namespace alerts = tollamere::alerts;
namespace history = tollamere::history;
using core::Json;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

constexpr const char* HERE = "127.0.0.1";
constexpr const char* OTHER = "127.0.0.2";

// What Python's json.dumps writes for the Python expression `expr`.
std::string py_dumps(const std::string& expr) {
    const auto dir = tmtest::scratch_dir();
    tmtest::write_file(dir / "d.py", "import json, sys\nsys.stdout.write(json.dumps(" + expr + "))\n");
    return tmtest::run_capture(tmtest::python3() + " " + (dir / "d.py").string());
}

// SetUp only prepares the folder. A test must call start() before its first request, because the
// services, the routes and the listening port come from there. That leaves each test free to
// choose the PIN.
class ApiRoutesTest : public tmtest::SiteRoutesTest {
protected:
    void SetUp() override {
        SiteRoutesTest::SetUp();
        tmtest::write_file(dir_ / "settings.ini", "[app]\nopen_in = window\n");
    }
    void start(const std::string& pin = "Secret") {
        make_services(pin, {35.0, 95.0});
        // The two callbacks, open the dashboard and exit, do nothing here. FrameTest below is
        // where their effect is tested.
        tw::add_app_routes(*web_, ctx_, {[](const std::string&, const std::string&) {}, [] {}});
        tw::add_prefs_routes(*web_, ctx_, clock_);
        tw::add_status_routes(*web_,
                              {ctx_, *store_, *alarm_ctx_, *alerts_, *hist_, *series_, *meta_});
        // The trend sources hold plain pointers to the live table and the clock, and a lambda over
        // `this` that looks up metadata at call time. The store, the metadata and the clock must
        // therefore outlive the routes that use them.
        history::TrendSources ts;
        ts.sensors = &store_->table();
        ts.meta_for = [this](const std::string& n) { return meta_->meta_for(n).to_json(); };
        ts.clock = &clock_;
        // The trend routes also get the list of store states, so that a history read that fails
        // during a trend request can show up in the status part of /api/summary.
        tw::add_trend_routes(*web_, {*hist_, ts, &ctx_.status.stores});
        tw::add_alert_routes(*web_, {ctx_, *alerts_, *hist_, store_->table(), {}});
        tw::add_record_routes(*web_, {store_->table(), *meta_, *alarm_ctx_, *hist_, {}});
        tw::add_sensor_routes(*web_, {store_->table(), *alarm_ctx_});
        tw::add_meta_routes(*web_, *meta_);
        // Serving begins only after the last route is added, so no request can meet a half-filled
        // route table. get and post ask web_->port() at each call and are of use only from here
        // on.
        serve();
    }
    tmtest::RawReply get(const std::string& path, const char* from = HERE, Headers h = {}) {
        return tmtest::raw_request(web_->port(), "GET", path, std::move(h), {}, from);
    }
    tmtest::RawReply post(const std::string& path, const std::string& body,
                          const char* from = HERE, Headers h = {}) {
        return tmtest::raw_request(web_->port(), "POST", path, std::move(h), body, from);
    }
    // Fetches, checks status and content type, then parses. The checks are EXPECT and not ASSERT
    // because ASSERT cannot be used in a function that returns a value, so parsing goes on even
    // after a failed check. Use plain get for replies where another status than 200 is wanted.
    Json get_json(const std::string& path, const char* from = HERE, Headers h = {}) {
        auto r = get(path, from, std::move(h));
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos) << r.head;
        return core::parse_json(r.body);
    }
    Json post_json(const std::string& path, const Json& body, const char* from = HERE,
                   Headers h = {}) {
        // Status 200 is expected for refusals as well: these POST routes report a refusal in the
        // body, with "ok" false and an "error" sentence. Callers must look at "ok" themselves.
        auto r = post(path, core::dump_api(body), from, std::move(h));
        EXPECT_EQ(r.status, 200) << path << " " << r.body;
        return core::parse_json(r.body);
    }
    // Raises alerts the way the alert loop does, from the rows of the live table.
    void check_alerts() {
        std::vector<alarms::StatsRow> rows;
        {
            // The lock is held only while the rows are made and is released at the end of this
            // block, so the alert engine then works on finished rows without holding up anyone who
            // needs the table.
            std::lock_guard lk(store_->table().lock);
            store_->table().for_each([&](const reg::SensorEntry& e) {
                // An entry without readings is skipped, so it gives the engine no row to judge.
                if (!e.hist.empty()) rows.push_back(alarms::stats(e, clock_.now(), *alarm_ctx_));
            });
        }
        alerts_->check(rows, std::nullopt, {}, {});
    }
};

}  // namespace

TEST_F(ApiRoutesTest, FixedAnswersMatchPythonByteForByte) {
    start();
    // The three whoami answers separate the two rights. This PC may edit without sending a PIN,
    // another PC only with the right one. 'pin' is true in all three, including the two requests
    // that send none, so it tells that a PIN is set and not that one was given.
    EXPECT_EQ(get("/api/whoami").body, py_dumps("{'local': True, 'edit': True, 'pin': True}"));
    EXPECT_EQ(get("/api/whoami", OTHER, {{"X-Admin-Pin", "Secret"}}).body,
              py_dumps("{'local': False, 'edit': True, 'pin': True}"));
    EXPECT_EQ(get("/api/whoami", OTHER).body,
              py_dumps("{'local': False, 'edit': False, 'pin': True}"));
    // With no query the window is the day up to now: 1700000000.25 - 86400 gives 1699913600.25.
    // The quarter second makes sure that fractions are written as Python writes them, and Python
    // does the subtraction itself.
    EXPECT_EQ(get("/api/trend").body,
              py_dumps("{'now': 1700000000.25, 't0': 1700000000.25 - 86400, 't1': "
                       "1700000000.25, 'series': []}"));
    EXPECT_EQ(get("/api/sensor?n=Nobody").body, "{}");
    // The host name is looked up by Python when the test runs, so the expected text fits whatever
    // machine this is. The None values must come out as null and not be left out.
    EXPECT_EQ(get("/api/app", OTHER).body,
              py_dumps("{'view': 'window', 'local': False, 'ver': '3.10.4', 'desktop': True, "
                       "'port': 8080, 'host': __import__('socket').gethostname(), 'ip': None, "
                       "'other_ips': []}"));
    EXPECT_EQ(post("/api/plans", R"({"plans": []})").body, py_dumps("{'ok': True}"));
    EXPECT_EQ(post("/api/alerts/ack", R"({"ids": []})").body, py_dumps("{'ok': True, 'n': 0}"));
    // This reply has no space after the colon, unlike the json.dumps style of its neighbours, so
    // it is compared with a literal instead of py_dumps.
    EXPECT_EQ(post("/api/prefs", "{}").body, "{\"ok\":true}");
    EXPECT_EQ(post("/api/alerts/history", "{}").body,
              py_dumps("{'ok': False, 'error': 'unknown'}"));
}

TEST_F(ApiRoutesTest, RefusalTable) {
    start();
    struct Case {
        const char* path;
        const char* body;
        const char* from;
        const char* pin;    // X-Admin-Pin, "" for none
        std::string error;  // expected "error"
    };
    const std::string meta_no(tw::META_EDIT_REFUSAL), alerts_no(tw::ALERTS_EDIT_REFUSAL);
    // The first rows are about rights: a wrong PIN gets the same sentence as none. The later rows
    // carry enough right to reach the checks on the content. The acknowledgement with id "x" comes
    // from another PC without a PIN and is still refused for its id, which shows that
    // acknowledging needs no edit right. 1e999 is too large for a double, so it counts as not
    // finite, just like the strings "nan" and "inf".
    const Case cases[] = {
        {"/api/plans", R"({"plans": []})", OTHER, "", meta_no},
        {"/api/plans", R"({"plans": []})", OTHER, "Wrong", meta_no},
        {"/api/meta", R"({"name": "T1", "label": "x"})", OTHER, "", meta_no},
        {"/api/alerts/config", "{}", OTHER, "", alerts_no},
        {"/api/alerts/test", R"({"ch": "ntfy"})", OTHER, "", alerts_no},
        {"/api/alerts/history", "{}", OTHER, "", alerts_no},
        // A request that lost its document must not clear the site's plans.
        {"/api/plans", "{}", HERE, "", std::string(tw::PLANS_NOT_A_LIST)},
        {"/api/plans", R"({"plans": {}})", HERE, "", std::string(tw::PLANS_NOT_A_LIST)},
        {"/api/plans", "[]", OTHER, "Secret", std::string(tw::PLANS_NOT_A_LIST)},
        // Numbers must be finite wherever they come from.
        {"/api/plans", R"({"plans": [{"id": "a", "w": "nan"}]})", HERE, "",
         "Plan size must be a number"},
        {"/api/plans", R"({"plans": [{"id": "a", "shapes": [{"t": "wall", "x": 1e999}]}]})",
         HERE, "", "A shape's position and size must be a number"},
        {"/api/meta", R"({"name": "T1", "plan": "f1", "x": "inf"})", HERE, "",
         "Position x must be a number"},
        {"/api/meta", R"({"name": "T1", "lim": {"t": [["nan", 80]]}})", HERE, "",
         "Probe 1 (deg F): each value must be a number"},
        {"/api/meta", R"({"name": "T1", "lim": {"t": [[80, 75]]}})", HERE, "",
         "Probe 1 (deg F): the low / warning value (80) must be below the high / alarm value "
         "(75)"},
        {"/api/meta", R"({"label": "x"})", HERE, "", "No sensor named"},
        {"/api/alerts/ack", R"({"ids": ["x"]})", OTHER, "", "An alert id must be a number"},
        {"/api/alerts/ack", R"({"ids": [1e999]})", HERE, "", "An alert id must be a number"},
        {"/api/alerts/ack", "[1]", HERE, "", "The request body must be a JSON object."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.body + " from " + c.from + " pin " + c.pin);
        Headers h;
        // An empty pin means that the header is left out altogether, which is a different request
        // from one with an empty header.
        if (*c.pin) h.emplace_back("X-Admin-Pin", c.pin);
        // The body is parsed here and written again by post_json, so the bytes on the socket are
        // dump_api's text and not the literal in the table.
        const Json j = post_json(c.path, core::parse_json(c.body), c.from, h);
        EXPECT_EQ(j["ok"], false);
        EXPECT_EQ(j["error"], c.error);
    }
    // Nothing was stored by any of them.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "floorplans.json"));
    // The folder is new for this test, so a missing file shows that no row was saved, not even one
    // whose other fields were valid, such as a good plan id beside a bad size.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "sensors_meta.json"));
}

TEST_F(ApiRoutesTest, PlansAndMetaChangeOnlyWhenWhollyAccepted) {
    start();
    // Json::array is spelled out because a braced list of pairs that start with a string would
    // become an object. The result is {"plans": [{"id": "f1", "name": "Floor"}]}.
    Json plans = {{"plans", Json::array({{{"id", "f1"}, {"name", "Floor"}}})}};
    // ASSERT, because the placement that follows needs plan f1 to exist.
    ASSERT_EQ(post_json("/api/plans", plans, OTHER, {{"X-Admin-Pin", "Secret"}})["ok"], true);
    const Json placed = post_json("/api/meta", {{"name", "T1"}, {"plan", "f1"}, {"x", 12.345}});
    EXPECT_EQ(placed["meta"]["plan"], "f1");
    // Positions are kept to two decimals, so 12.345 comes back as 12.35.
    EXPECT_EQ(placed["meta"]["x"], 12.35);
    // The exact bytes are kept, so that the refused change below can be shown to leave the file
    // untouched and not merely equivalent.
    const std::string meta_file = tmtest::read_file(dir_ / "sensors_meta.json");
    // A label that would be accepted, with limits that are not: nothing of it stays.
    const Json bad = post_json(
        "/api/meta", {{"name", "T1"}, {"label", "Freezer"}, {"lim", {{"hum", {80, 20}}}}});
    EXPECT_EQ(bad["ok"], false);
    // A sensor without a label of its own shows its name, so "T1" here means that "Freezer" did
    // not reach memory. The next line checks the same for the disk.
    EXPECT_EQ(meta_->meta_for("T1").lb, "T1");
    EXPECT_EQ(tmtest::read_file(dir_ / "sensors_meta.json"), meta_file);
    // An explicit empty list clears the plans and takes the sensor off; its entry stays, even
    // with nothing left in it.
    EXPECT_EQ(post_json("/api/plans", {{"plans", Json::array()}})["ok"], true);
    EXPECT_EQ(meta_->plans(), Json::array());
    EXPECT_FALSE(meta_->meta_for("T1").plan.has_value());
    // The entry held a plan and an x of 12.35, and both are gone, so the position goes together
    // with the plan. Comparing parsed values keeps the layout of the file out of the test.
    EXPECT_EQ(Json::parse(tmtest::read_file(dir_ / "sensors_meta.json")), Json({{"T1", Json::object()}}));
}

TEST_F(ApiRoutesTest, TrendWindowIsRepairedAndNumbersMustBeFinite) {
    start();
    // One hour before T0 lies inside every window in the table below, so each case must return
    // exactly this one series.
    record("T1", temp(20.0), T0 - 3600);
    struct Case {
        std::string query;
        double t0, t1;
    };
    // The end of the window is the fixed point of a repair: when t0 is not before t1, t0 becomes
    // t1 - 86400, as in 1700000000 - 86400 = 1699913600. Cutting to the allowed range comes first.
    // So 1e300 becomes TREND_TIME_MAX, which lies after the default end T0, and the window falls
    // back to the last day.
    const Case cases[] = {
        {"", T0 - 86400, T0},
        {"t1=1700000000", 1699913600, 1700000000},
        {"t0=1700000000&t1=1700000000", 1699913600, 1700000000},  // equal: a day back
        {"t0=1700000500&t1=1700000000", 1699913600, 1700000000},  // inverted
        {"t0=-1e300&t1=1e300", 0, tw::TREND_TIME_MAX},            // cut to real times
        {"t0=1e300", T0 - 86400, T0},                             // cut, then inverted
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const Json j = get_json("/api/trend?n=T1&" + c.query);
        EXPECT_EQ(keys_of(j), (std::vector<std::string>{"now", "t0", "t1", "series"}));
        // Exact comparison of doubles is fine here: the times are whole or quarter seconds, which
        // a double holds without rounding.
        EXPECT_EQ(j["t0"].get<double>(), c.t0);
        EXPECT_EQ(j["t1"].get<double>(), c.t1);
        ASSERT_EQ(j["series"].size(), 1u);
        EXPECT_EQ(j["series"][0]["n"], "T1");
    }
    // These are refused and not repaired. The line runs between 1e300, which is finite and was cut
    // above, and 1e999, which overflows a double and counts as infinite.
    for (const char* q : {"t0=nan", "t1=inf", "t1=1e999", "t0=abc", "t1=-Infinity"}) {
        SCOPED_TRACE(q);
        const auto r = get(std::string("/api/trend?") + q);
        EXPECT_NE(r.status, 200) << r.body;  // refused, never a 200 with a cut body
    }
    EXPECT_NE(get("/api/alerts?t0=nan").status, 200);
}

// A history database that cannot be read: the trend answers with a sentence naming it, the
// status names the history, and once it reads again both are as before.
TEST_F(ApiRoutesTest, TrendOfAHistoryThatCannotBeReadSaysSoAndTheStatusNamesIt) {
    start();
    record("T1", temp(20.0), T0 - 3600);
    // The reading must be in the database file before that file is moved away. Otherwise it could
    // still be waiting to be written, and the series expected at the end might be missing.
    ASSERT_TRUE(hist_->flush(tmtest::WAIT_LIMIT_S));
    // Every call makes a new request, so the states before, during and after the failure are each
    // read fresh.
    auto stores = [&] { return get_json("/api/summary")["status"]["stores"]; };
    ASSERT_EQ(stores(), Json::array());
    // The file's place now holds something no database can be read from.
    const auto db = dir_ / "history.db";
    // The database is renamed and not deleted, so that it can come back with its contents. A
    // folder takes its name because a path that is merely empty could be filled with a new
    // database, while a folder cannot be opened as one.
    std::filesystem::rename(db, dir_ / "history.db.away");
    std::filesystem::create_directory(db);
    const auto r = get("/api/trend?n=T1");
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos) << r.head;
    // With exceptions switched off, text that is not JSON gives a discarded value instead of a
    // throw. The next check then fails and prints the body.
    const Json j = Json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.body;
    EXPECT_EQ(j["ok"], false) << r.body;
    EXPECT_NE(j.value("error", "").find("The history database cannot be read: " + db.string()),
              std::string::npos)
        << r.body;
    // The status is asked after the failed trend request. It must hold exactly one entry, which
    // also shows that the failure is not listed twice.
    const Json named = stores();
    ASSERT_EQ(named.size(), 1u) << named.dump();
    EXPECT_EQ(named[0].value("store", ""), "history");
    EXPECT_NE(named[0].value("error", "").find(db.string() + " cannot be read"), std::string::npos)
        << named.dump();

    // The folder has to go before the file can take its name back. remove() deletes only an empty
    // folder and throws otherwise, so it also notices anything written inside.
    std::filesystem::remove(db);
    std::filesystem::rename(dir_ / "history.db.away", db);
    // A trend that reads well comes before the last look at the status, which must then be an
    // empty list again.
    const Json again = get_json("/api/trend?n=T1");
    ASSERT_EQ(again["series"].size(), 1u) << again.dump();
    EXPECT_EQ(stores(), Json::array());
}

TEST_F(ApiRoutesTest, AcknowledgementFromAnotherPcCarriesItsAddress) {
    start();
    record("Oven", temp(60.0), T0 - 60);  // over the site's high limit
    check_alerts();
    ASSERT_EQ(alerts_->active().size(), 1u);
    // The id is optional in the alert. The size check above makes the index valid, and an empty id
    // here would be undefined behaviour.
    const auto id = *alerts_->active()[0].id;

    // Another PC without the PIN may acknowledge, but not in someone else's name unseen.
    const Json a = post_json("/api/alerts/ack",
                             {{"ids", Json::array({std::to_string(id)})}, {"who", "Bob"}}, OTHER);
    EXPECT_EQ(a, (Json{{"ok", true}, {"n", 1}}));
    auto log = get_json("/api/alerts", OTHER)["log"];
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["ack_by"], "Bob (127.0.0.2)");

    // The naming rule called directly. When the last flag is true the given name stands alone,
    // otherwise the address goes with it, as in the log entry above. Without a name, or with an
    // empty one, the address is used, or "this PC" for a local caller. A name of 70 characters is
    // cut to 60.
    EXPECT_EQ(tw::ack_who(Json("Bob"), "127.0.0.2", false, true), "Bob");
    EXPECT_EQ(tw::ack_who(Json(), "127.0.0.2", false, false), "127.0.0.2");
    EXPECT_EQ(tw::ack_who(Json(""), "127.0.0.1", true, true), "this PC");
    EXPECT_EQ(tw::ack_who(Json(std::string(70, 'w')), "127.0.0.1", true, true),
              std::string(60, 'w'));
}

TEST_F(ApiRoutesTest, AlertReadsAndSettings) {
    start();
    record("Oven", temp(60.0), T0 - 60);
    check_alerts();
    // The viewer gets the channels' addresses masked; an editor sees them.
    alerts_->update_cfg({{"notify",
                          {{"webhook", {{"on", true}, {"url", "https://hooks.example/abc/secret"}}},
                           {"ntfy", {{"topic", "plant-secret-topic"}}}}}});
    const Json viewer = get_json("/api/alerts/config", OTHER);
    // The order of the keys is compared too, not only which ones are there.
    EXPECT_EQ(keys_of(viewer), (std::vector<std::string>{"cfg", "edit", "kinds", "keys", "folder",
                                                         "f", "host", "hist"}));
    EXPECT_EQ(viewer["edit"], false);
    EXPECT_EQ(viewer["cfg"]["notify"]["webhook"]["url"].get<std::string>().find("secret"),
              std::string::npos);
    EXPECT_NE(viewer["cfg"]["notify"]["ntfy"]["topic"], "plant-secret-topic");
    const Json editor = get_json("/api/alerts/config", OTHER, {{"X-Admin-Pin", "Secret"}});
    EXPECT_EQ(editor["cfg"]["notify"]["webhook"]["url"], "https://hooks.example/abc/secret");
    EXPECT_EQ(editor["kinds"], Json::array({"temp"}));
    // Each item of "keys" is a triple of key, label and unit, and the signal strength comes last.
    EXPECT_EQ(editor["keys"].back(), Json::array({"rssi", "Signal (RSSI)", "dBm"}));
    EXPECT_EQ(editor["host"], alerts::host_name());

    const Json a = get_json("/api/alerts");
    EXPECT_EQ(keys_of(a), (std::vector<std::string>{"now", "active", "log", "sendlog", "edit"}));
    EXPECT_EQ(a["active"].size(), 1u);
    EXPECT_EQ(a["log"].size(), 1u);
    EXPECT_EQ(a["edit"], true);
    // The single log entry is not of severity info, and it is later than time 1000, so each filter
    // alone must empty the list.
    EXPECT_EQ(get_json("/api/alerts?sev=info")["log"].size(), 0u);
    EXPECT_EQ(get_json("/api/alerts?t1=1000")["log"].size(), 0u);

    // Settings posted back with the viewer's masks keep the stored values.
    const Json saved = post_json("/api/alerts/config", {{"notify", viewer["cfg"]["notify"]}});
    EXPECT_EQ(saved["ok"], true);
    EXPECT_EQ(alerts_->public_cfg(true)["notify"]["webhook"]["url"],
              "https://hooks.example/abc/secret");
    // A test of a channel the engine does not know is its own answer, not a failure of ours.
    EXPECT_EQ(post_json("/api/alerts/test", Json::object())["ok"], false);
}

TEST_F(ApiRoutesTest, RecordsAndSensorDetail) {
    start();
    // beta is recorded first and comes last in the answer, so the rows are sorted by name and not
    // by arrival. The third row comes from the metadata update alone.
    record("beta", temp(20.0), T0 - 600);
    record("Alpha", temp(21.0), T0 - 300);
    meta_->update({{"name", "alpha2"}, {"location", "Store"}});
    const Json rows = get_json("/api/records")["rows"];
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["n"], "Alpha");
    EXPECT_EQ(rows[1]["n"], "alpha2");
    EXPECT_EQ(rows[2]["n"], "beta");
    EXPECT_EQ(keys_of(rows[0]),
              (std::vector<std::string>{"n", "lb", "loc", "plan", "x", "y", "lx", "ly", "lc",
                                        "lfx", "lim", "rec", "k", "model_gw", "dev_eui", "first",
                                        "last", "bat"}));
    EXPECT_EQ(rows[0]["k"], "temp");
    EXPECT_EQ(rows[0]["last"].get<double>(), T0 - 300);
    EXPECT_TRUE(rows[1]["k"].is_null());  // only in the metadata
    // For a sensor without readings the unknown device id is an empty string, while the kind and
    // the last time are null. Readers of the rows have to handle both forms.
    EXPECT_EQ(rows[1]["dev_eui"], "");
    EXPECT_TRUE(rows[1]["last"].is_null());

    const Json s = get_json("/api/sensor?n=Alpha");
    EXPECT_EQ(s["n"], "Alpha");
    EXPECT_TRUE(s.contains("hist"));  // the detail keys
    // A request without a name answers an empty object with status 200, the same text as for an
    // unknown name.
    EXPECT_EQ(get_json("/api/sensor"), Json::object());
}

TEST_F(ApiRoutesTest, PrefsAreStoredOnlyFromThisPcAndNeverOverAnUnreadableFile) {
    start();
    const auto file = dir_ / "view_prefs.json";
    // Two entries are dropped in silence: "x" lacks the tm prefix and the value of tmN is a
    // number, not a string. The reply is ok all the same, so only the file shows what was kept.
    EXPECT_EQ(post("/api/prefs", R"({"tmA": "1", "tmB": "2", "x": "3", "tmN": 5})").body,
              "{\"ok\":true}");
    EXPECT_EQ(tmtest::read_file(file), R"({"tmA": "1", "tmB": "2"})");
    // A post is merged into what is stored: null removes tmA, tmC is added and tmB, which is not
    // mentioned, stays. The accented letter is written as an ASCII escape.
    post("/api/prefs", R"({"tmA": null, "tmC": "\u00e9"})");
    EXPECT_EQ(tmtest::read_file(file), R"({"tmB": "2", "tmC": "\u00e9"})");
    EXPECT_EQ(get("/api/prefs").body, R"({"tmB": "2", "tmC": "\u00e9"})");
    // Another PC, even with the PIN: the same answer, nothing stored.
    EXPECT_EQ(post("/api/prefs", R"({"tmD": "1"})", OTHER, {{"X-Admin-Pin", "Secret"}}).body,
              "{\"ok\":true}");
    EXPECT_EQ(tmtest::read_file(file), R"({"tmB": "2", "tmC": "\u00e9"})");
    // Lengths: a name of 40 characters and a value of 20,000 are too long.
    post("/api/prefs", core::dump_api(Json{{"tm" + std::string(38, 'n'), "x"},
                                           {"tmV", std::string(20000, 'v')},
                                           {"tmW", std::string(19999, 'w')}}));
    const Json now = core::parse_json(tmtest::read_file(file));
    // The limits apply to each entry by itself. The long name and the long value are left out,
    // while tmW with 19,999 characters from the same post is stored.
    EXPECT_EQ(keys_of(now), (std::vector<std::string>{"tmB", "tmC", "tmW"}));

    // Damaged: the old text stays beside the new file.
    tmtest::write_file(file, "{broken");
    EXPECT_EQ(post("/api/prefs", R"({"tmA": "1"})").body, "{\"ok\":true}");
    EXPECT_EQ(tmtest::read_file(file), R"({"tmA": "1"})");
    int aside = 0;
    // The end of the name set aside is not fixed, so files are found by their prefix. The count
    // must be one, and the content must be the damaged text unchanged.
    for (const auto& e : std::filesystem::directory_iterator(dir_))
        if (e.path().filename().string().starts_with("view_prefs.json.bad-")) {
            ++aside;
            EXPECT_EQ(tmtest::read_file(e.path()), "{broken");
        }
    EXPECT_EQ(aside, 1);

    // Unreadable (here: a folder in its place): refused, nothing written or moved.
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    const Json j = post_json("/api/prefs", {{"tmA", "2"}});
    EXPECT_EQ(j["ok"], false);
    EXPECT_TRUE(std::filesystem::is_directory(file));
    // No temporary file may be left behind either, so the refusal has to leave the folder as it
    // was.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "view_prefs.json.tmp"));
}

TEST_F(ApiRoutesTest, SummaryWritesNonFiniteNumbersAsNullAndSharesItsPass) {
    start();
    {
        // The server's threads read the same table, so the entry is put together under its lock,
        // and the reference `e` is used only while the lock is held. The values go in by hand so
        // that NaN and infinity are sure to be in the table.
        std::lock_guard lk(store_->table().lock);
        auto& e = store_->table().add("Weird", reg::SensorKind::temp);
        reg::ReadingValues::Builder b;
        b.set_real("temp_f", std::numeric_limits<double>::quiet_NaN());
        b.set_real("hum", std::numeric_limits<double>::infinity());
        e.hist.emplace_back(T0 - 10, b.build(), reg::Value::null(), reg::Value::null(),
                            std::optional<std::int64_t>{});
        e.v = e.hist.back().values();
        ++e.accepted;
    }
    const auto r = get("/api/summary");
    ASSERT_EQ(r.status, 200);
    // The raw text is searched before parsing, because NaN and Infinity are not valid JSON and a
    // browser's JSON.parse would reject the whole answer.
    EXPECT_EQ(r.body.find("NaN"), std::string::npos);
    EXPECT_EQ(r.body.find("Infinity"), std::string::npos);
    const Json j = core::parse_json(r.body);
    EXPECT_TRUE(j["rows"][0]["v"]["temp_f"].is_null());

    // Rows are made again once a reading arrives, and not before.
    // (Request arrival times are given, so the test does not depend on its own speed.)
    using std::chrono::seconds;
    const auto t = std::chrono::steady_clock::now();
    // A separate object from the one behind the server, so its count of passes is moved only by
    // the calls below.
    tw::SummaryRows shared(store_->table(), *alarm_ctx_);
    // shared_ptr comparison looks at the address, so "equal" below means the very same pass, not
    // equal rows. Holding `first` keeps that pass alive, so a later one cannot turn up at its
    // address.
    const auto first = shared.rows(T0, t);
    EXPECT_EQ(shared.rows(T0 + 1, t + seconds(5)), first);
    record("T2", temp(20.0), T0 - 5);
    // The new reading is already in the table, but within FRESH the old pass is still handed out.
    // Five seconds later the same time argument gives a new one, with Weird and T2 as its two
    // rows.
    EXPECT_EQ(shared.rows(T0 + 1, t + tw::SummaryRows::FRESH / 2), first);  // a moment later
    const auto second = shared.rows(T0 + 1, t + seconds(5));
    EXPECT_NE(second, first);
    EXPECT_EQ(second->rows, 2u);
    // No reading arrived in between. Going from T0 + 1 to T0 + 10 is enough to need new rows,
    // while the step from T0 to T0 + 1 above was not.
    EXPECT_NE(shared.rows(T0 + 10, t + seconds(6)), second);  // the time moved on
    // Requests that arrive together share one pass.
    const std::size_t before = shared.passes();
    std::vector<std::future<std::shared_ptr<const tw::SummaryRows::Pass>>> many;
    // All eight calls carry one arrival time, taken before the first thread starts, so a slow
    // thread start cannot make a request look later than the others.
    const auto arrived = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i)
        many.push_back(std::async(std::launch::async, [&] { return shared.rows(T0 + 20, arrived); }));
    for (auto& f : many)
        EXPECT_EQ(f.get()->rows, 2u);
    // The exact number depends on how the threads overlap, so the test sets an upper bound: eight
    // requests may cost two passes at most.
    EXPECT_LE(shared.passes(), before + 2);
}
