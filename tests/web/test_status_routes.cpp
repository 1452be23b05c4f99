// The status routes over real sockets on loopback, with real services behind them: a live table
// filled through a ReadingStore, a History and an alert engine in a scratch folder, the
// metadata store and the live chart series.
#include <gtest/gtest.h>

#include <algorithm>
#include <system_error>

#include "alarms/stats.h"
#include "core/log.h"
#include "core/state_file.h"
#include "core/store_health.h"
#include "raw_http.h"
#include "site_routes_fixture.h"
#include "small_disk.h"
#include "test_util.h"
#include "web/status_routes.h"

namespace tw = tollamere::web;
namespace core = tollamere::core;
namespace reg = tollamere::registry;
namespace alarms = tollamere::alarms;
using core::Json;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

class StatusRoutesTest : public tmtest::SiteRoutesTest {
protected:
    // Builds the services and serves; `pin` is the site's admin PIN.
    void start(const std::string& pin = "Secret") {
        make_services(pin);
        tw::add_status_routes(*web_,
                              {ctx_, *store_, *alarm_ctx_, *alerts_, *hist_, *series_, *meta_});
        serve();
    }
    tmtest::RawReply get(const std::string& path, Headers h = {}, const char* from = "127.0.0.1") {
        return tmtest::raw_request(web_->port(), "GET", path, std::move(h), {}, from);
    }
    Json get_json(const std::string& path, Headers h = {}, const char* from = "127.0.0.1") {
        auto r = get(path, std::move(h), from);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_TRUE(r.head.find("Content-Type: application/json") != std::string::npos) << r.head;
        EXPECT_TRUE(r.head.find("Cache-Control: no-store") != std::string::npos) << r.head;
        return core::parse_json(r.body);
    }
};

TEST_F(StatusRoutesTest, SummaryCarriesRowsStatusSettingsAndAlertsInOrder) {
    ctx_.settings.show_fahrenheit = false;
    ctx_.settings.max_sensors = 7;
    ctx_.settings.er_thresholds = {5, 20.5};
    start();
    record("Cooler", temp(4.0), T0 - 120);
    record("Oven", temp(60.0), T0 - 60);  // 140 F: over the site's high limit
    {
        std::lock_guard lk(store_->table().lock);
        store_->table().add("Quiet", reg::SensorKind::temp);  // an entry without readings
    }
    ctx_.status.set_mqtt("connected");
    ctx_.status.msgs = 12;
    ctx_.status.stores.failing("journal", "No space left on device", T0 - 60, 40);
    ctx_.status.stores.note_at_start("history.db was damaged; set aside");
    // Made again at their paths: the history writes, the journal cannot (its note waits).
    ctx_.status.stores.remade("history", "history.db was made again", T0 - 30);
    ctx_.status.stores.remade("journal", "uplinks_2023-11-14.jsonl was made again", T0 - 90);
    ctx_.status.rejected = 3;
    // Raise an alert the way the alert loop does.
    std::vector<alarms::StatsRow> rows;
    {
        std::lock_guard lk(store_->table().lock);
        store_->table().for_each([&](const reg::SensorEntry& e) {
            if (!e.hist.empty()) rows.push_back(alarms::stats(e, T0, *alarm_ctx_));
        });
    }
    alerts_->check(rows, std::nullopt, {}, {});
    ASSERT_FALSE(alerts_->active().empty());

    auto r = get("/api/summary?ignored=1");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.starts_with("{\"rows\": [{\"n\": \"Cooler\", ")) << r.body.substr(0, 80);
    const Json j = core::parse_json(r.body);
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"rows", "status", "cfg", "now", "alerts"}));
    ASSERT_EQ(j["rows"].size(), 2u);
    EXPECT_EQ(j["rows"][0]["n"], "Cooler");
    EXPECT_EQ(j["rows"][1]["n"], "Oven");
    EXPECT_EQ(j["rows"][1]["st"], "hi");
    EXPECT_EQ(j["status"],
              (Json{{"mqtt", "connected"},
                    {"msgs", 12},
                    {"mqtt_used", true},
                    {"rejected", 3},
                    {"demo", false},
                    {"history", ""},
                    {"refused", Json::array()},
                    {"stores", Json::array({Json{{"store", "journal"},
                                                 {"since", T0 - 60},
                                                 {"error", "No space left on device"},
                                                 {"held", 40},
                                                 {"dropped", 0}}})},
                    {"start_notes", Json::array({"history.db was damaged; set aside"})},
                    {"store_notes", Json::array({Json{{"store", "history"},
                                                      {"since", T0 - 30},
                                                      {"note", "history.db was made again"}}})}}));
    EXPECT_EQ(j["now"].get<double>(), T0);

    const Json& cfg = j["cfg"];
    EXPECT_EQ(keys_of(cfg),
              (std::vector<std::string>{"gw", "f", "max", "app", "ver", "gas", "er", "corr", "al"}));
    EXPECT_TRUE(cfg["gw"].is_null());
    EXPECT_EQ(cfg["f"], false);
    EXPECT_EQ(cfg["max"], 7);
    EXPECT_EQ(cfg["app"], "Tollamere");
    EXPECT_EQ(cfg["ver"], std::string(core::VERSION));
    EXPECT_EQ(keys_of(cfg["gas"]),
              (std::vector<std::string>{"h2s", "cl2", "clo2", "nh3", "co", "o2", "lel"}));
    EXPECT_EQ(cfg["gas"]["cl2"], Json::array({0.5, 1.0}));
    // Whole setpoints keep their whole form, as everywhere else they are shown.
    EXPECT_NE(r.body.find("\"gas\": {\"h2s\": [10, 15], \"cl2\": [0.5, 1.0], \"clo2\": [0.1, "
                          "0.3], \"nh3\": [25, 35], \"co\": [35, 200], \"o2\": [19.5, 23.5], "
                          "\"lel\": [10, 20]}"),
              std::string::npos)
        << r.body;
    EXPECT_EQ(cfg["er"], Json::array({5.0, 20.5}));
    // The classes and levels from which a corrosion sensor warns and alarms, by name.
    EXPECT_EQ(cfg.value("corr", Json()), (Json{{"cls", {"G2", "G3"}}, {"lvl", {"Moderate", "High"}}}));
    EXPECT_EQ(keys_of(cfg["al"]), (std::vector<std::string>{"screen", "hist"}));
    EXPECT_EQ(cfg["al"]["screen"], alerts_->cfg()->doc["notify"]["screen"]);
    EXPECT_EQ(cfg["al"]["hist"], hist_->span().to_json());

    ASSERT_EQ(j["alerts"].size(), alerts_->active().size());
    EXPECT_EQ(j["alerts"][0]["sensor"], "Oven");
}

// Changed corrosion settings reach the page by name; an ER alarm at the lowest level leaves no
// level to warn at.
// A state file whose save failed on a full disk is named in the status, with the free space as
// it is at each status request; once the disk has room its entry goes without another save of
// it, and the file itself is as the last good save left it.
TEST_F(StatusRoutesTest, AStateFileEntryGoesOnceItsFolderCanWriteAgain) {
    tmtest::SmallDisk disk(tmtest::disk_dir() / "state", 1 << 20);
    if (!disk.ok()) GTEST_SKIP() << disk.why_not();
    std::vector<std::string> said;
    core::set_log_sink([](std::string_view l, void* v) {
        static_cast<std::vector<std::string>*>(v)->emplace_back(l);
    }, &said);
    core::set_state_file_health(&ctx_.status.stores);
    start();
    const auto file = disk.dir() / "sensors_meta.json";
    // A document of 64 kB: a save of it needs that much room, more than the 4 kB the pad frees.
    core::jsave(file, Json{{"T-1", {{"lb", std::string(64 << 10, 'b')}}}});
    const std::string before = tmtest::read_file(file);
    tmtest::write_file(disk.dir() / "pad", std::string(4096, 'p'));
    disk.fill();
    EXPECT_THROW(core::jsave(file, Json{{"T-1", {{"lb", std::string(8192, 'x')}}}}),
                 std::system_error);
    auto entries = [&] {
        clock_.advance(11);  // past the pause between two tries
        return get_json("/api/summary")["status"]["stores"];
    };
    Json st = entries();
    ASSERT_EQ(st.size(), 1u) << st.dump();
    EXPECT_EQ(st[0]["store"], "sensors_meta.json");
    EXPECT_NE(st[0]["error"].get<std::string>().find("No space left on device"), std::string::npos);
    const std::string full = st[0]["error"];
    // Some room, not enough: still named, with the free space as it is now.
    std::filesystem::remove(disk.dir() / "pad");
    st = entries();
    ASSERT_EQ(st.size(), 1u) << st.dump();
    EXPECT_NE(st[0]["error"].get<std::string>().find(core::bytes_text(disk.free()) + " free"),
              std::string::npos)
        << st.dump();
    EXPECT_NE(st[0]["error"], full);
    disk.release();
    st = entries();
    core::set_state_file_health(nullptr);
    core::set_log_sink(nullptr, nullptr);
    EXPECT_EQ(st, Json::array()) << st.dump();
    EXPECT_EQ(tmtest::read_file(file), before);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(disk.dir()))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"sensors_meta.json"});
    EXPECT_EQ(std::count_if(said.begin(), said.end(),
                            [](const std::string& l) { return l.find("can be written again") != std::string::npos; }),
              1);
}

TEST_F(StatusRoutesTest, SummaryNamesTheCorrosionSettingsInForce) {
    ctx_.settings.corr_warn_class = 2;
    ctx_.settings.corr_alarm_class = 3;
    ctx_.settings.er_alarm_level = 0;
    start();
    const Json j = get_json("/api/summary");
    EXPECT_EQ(j["cfg"].value("corr", Json()), (Json{{"cls", {"G3", "GX"}}, {"lvl", {nullptr, "Low"}}}));
}

// The rows are compressed once a pass and every gzip reply of that pass carries them: what
// gzip itself reads back is the plain reply, byte for byte, for each request.
TEST_F(StatusRoutesTest, SummaryWithGzipIsThePlainReplyCompressed) {
    start();
    for (int i = 0; i < 40; ++i)
        record("Room " + std::to_string(i) + " \u00b0", temp(20.0 + i), T0 - 60 - i);
    const std::string plain = get("/api/summary").body;
    ASSERT_GT(plain.size(), 4000u);
    for (int i = 0; i < 3; ++i) {
        auto z = get("/api/summary", {{"Accept-Encoding", "gzip, deflate"}});
        ASSERT_EQ(z.status, 200);
        EXPECT_NE(z.head.find("Content-Encoding: gzip"), std::string::npos) << z.head;
        EXPECT_LT(z.body.size(), plain.size() / 3);
        const auto path = dir_ / ("summary" + std::to_string(i) + ".gz");
        tmtest::write_file(path, z.body);
        EXPECT_EQ(tmtest::run_capture("gzip -dc '" + path.string() + "'"), plain) << i;
    }
    // A client that refuses gzip gets the plain bytes.
    auto p = get("/api/summary", {{"Accept-Encoding", "gzip;q=0"}});
    EXPECT_EQ(p.head.find("Content-Encoding"), std::string::npos);
    EXPECT_EQ(p.body, plain);
}

TEST_F(StatusRoutesTest, SummaryOfAnEmptyTableStillCarriesSettingsAndStatus) {
    start();
    const Json j = get_json("/api/summary");
    EXPECT_EQ(j["rows"], Json::array());
    EXPECT_EQ(j["alerts"], Json::array());
    EXPECT_EQ(j["status"]["mqtt"], "starting");
    EXPECT_EQ(j["cfg"]["max"], 1000);
}

TEST_F(StatusRoutesTest, SummaryWritesAnInvalidTextAsItsTextForm) {
    start();
    // A name that is not UTF-8 must not cost the whole site its summary.
    record(std::string("Bad\xff") + "Name", temp(20.0), T0 - 10);
    auto r = get("/api/summary");
    ASSERT_EQ(r.status, 200);
    const Json j = core::parse_json(r.body);
    EXPECT_EQ(j["rows"][0]["n"], "Bad\uFFFDName");
}

TEST_F(StatusRoutesTest, PlansTellTheEditRightAndWhetherAPinExists) {
    struct Case {
        std::string pin;        // the site's admin PIN
        const char* from;       // client address
        std::string sent;       // X-Admin-Pin, "" for none
        bool local, pin_shown;  // expected "local" and "pin"
    };
    const Case cases[] = {
        {"Secret", "127.0.0.1", "", true, true},
        {"Secret", "127.0.0.2", "", false, true},
        {"Secret", "127.0.0.2", "Wrong", false, true},
        {"Secret", "127.0.0.2", "Secret", true, true},
        {"", "127.0.0.1", "", true, false},
        {"", "127.0.0.2", "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pin + " " + c.from + " " + c.sent);
        start(c.pin);
        const Json plan = {
            {"plans",
             Json::array({{{"id", "p1"}, {"name", "Floor 1"}, {"shapes", Json::array()}}})}};
        meta_->set_plans(plan);
        Headers h;
        if (!c.sent.empty()) h.emplace_back("X-Admin-Pin", c.sent);
        const Json j = get_json("/api/plans", h, c.from);
        EXPECT_EQ(keys_of(j), (std::vector<std::string>{"plans", "local", "pin"}));
        EXPECT_EQ(j["plans"], meta_->plans());
        EXPECT_EQ(j["plans"][0]["id"], "p1");
        EXPECT_EQ(j["local"], c.local);
        EXPECT_EQ(j["pin"], c.pin_shown);
        TearDown();
        web_.reset();
    }
}

TEST_F(StatusRoutesTest, SeriesWindowIsClampedAndCutToWholeSeconds) {
    start();
    const std::pair<std::string, long long> cases[] = {
        {"", 86400},           // no "win"
        {"win=60", 3600},      // below an hour
        {"win=7200.9", 7200},  // cut towards zero
        {"win=7200", 7200},
        {"win=-5", 3600},
        {"win=-0.5", 3600},
        {"win=1e-400", 3600},      // too small to tell from zero
        {"win=4000000", 3456000},  // above 40 days
        {"win=1e300", 3456000},
        {"win=+9_000", 9000},  // the forms a decimal reader takes: sign, digit groups, blanks
        {"win=%209000%20", 9000},
        {"win=1.5e4", 15000},
        {"win=&win=7300", 7300},    // an empty value counts as absent
        {"win=7300&win=60", 7300},  // the first one counts
    };
    for (const auto& [q, want] : cases) {
        SCOPED_TRACE(q);
        const Json j = get_json("/api/series?" + q);
        EXPECT_EQ(keys_of(j), (std::vector<std::string>{"now", "win", "series"}));
        EXPECT_EQ(j["win"], want);
        EXPECT_EQ(j["now"].get<double>(), T0);
        EXPECT_EQ(j["series"], Json::array());
    }
}

TEST_F(StatusRoutesTest, SeriesWithAWindowThatIsNoNumberIsAnsweredWithItsMessage) {
    start();
    std::vector<std::string> lines;
    core::set_log_sink([](std::string_view l, void* v) {
        static_cast<std::vector<std::string>*>(v)->emplace_back(l);
    }, &lines);
    for (const char* q : {"win=abc", "win=nan", "win=inf", "win=1e400", "win=0x10", "win=12abc",
                          "win=1__0", "win=_1", "win=1e"}) {
        SCOPED_TRACE(q);
        auto r = get(std::string("/api/series?") + q);
        EXPECT_EQ(r.status, 400);
        const auto j = core::parse_json(r.body);
        EXPECT_EQ(j["ok"], false);
        EXPECT_EQ(j["error"], "The chart window \"win\" must be a number of seconds.");
    }
    core::set_log_sink(nullptr, nullptr);
    // A client's bad request is its own error, not the program's: nothing to log.
    EXPECT_EQ(lines, std::vector<std::string>{});
    // The server goes on.
    EXPECT_EQ(get("/api/series").status, 200);
}

TEST_F(StatusRoutesTest, SeriesAsksForEveryNameInTheOrderGiven) {
    start();
    record("A", temp(20.0), T0 - 600);
    record("B", temp(21.0), T0 - 300);
    record("C d", temp(22.0), T0 - 100);
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"", {}},
        {"n=A", {"A"}},
        {"n=A&n=B", {"A", "B"}},
        {"n=B&n=A", {"B", "A"}},
        {"n=C+d&n=Nobody&n=A", {"C d", "A"}},  // unknown names are left out
        {"n=C%20d&n=&n=B", {"C d", "B"}},
    };
    for (const auto& [q, want] : cases) {
        SCOPED_TRACE(q);
        const Json j = get_json("/api/series?" + q);
        std::vector<std::string> got;
        for (const auto& e : j["series"])
            got.push_back(e["n"]);
        EXPECT_EQ(got, want);
        EXPECT_EQ(j["win"], 86400);
    }
    // The entries are the chart series themselves.
    const Json j = get_json("/api/series?n=B&win=3600");
    EXPECT_EQ(j["series"], series_->series_for({"B"}, 3600));
    EXPECT_EQ(j["series"][0]["pts"]["temp_f"][0][1], 69.8);
}

}  // namespace
