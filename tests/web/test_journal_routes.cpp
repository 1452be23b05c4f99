// The uplink journal's and the box health routes over real HTTP on loopback: rights (this PC,
// another PC with and without the PIN), "since"/"limit" handling, a record with a number that has
// no JSON form, and a Python data logger (urllib, the way an outside logger asks) collecting
// every record across a restart of the journal.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/app_context.h"
#include "core/clock.h"
#include "core/json_text.h"
#include "gateway/config.h"
#include "gateway/journal.h"
#include "raw_http.h"
#include "test_util.h"
#include "web/journal_routes.h"
#include "web/web.h"

namespace tmtest {
namespace {

namespace tw = tollamere::web;
namespace gw = tollamere::gateway;
namespace fs = std::filesystem;
using tollamere::core::Json;
using Headers = std::vector<std::pair<std::string, std::string>>;

class JournalRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        dir = scratch_dir();
        ctx.here = dir;
        ctx.data = dir;
        ctx.settings.admin_pin = "4711";
        open_journal("aaaaaaaaaaaa");
    }
    void TearDown() override { stop(); }
    void open_journal(const std::string& boot) {
        gw::Journal::Options o;
        o.clock = &clock;
        o.log = [](std::string_view) {};
        o.boot_id = boot;
        journal = std::make_unique<gw::Journal>(dir / "uplinks", o);
    }
    void serve() {
        web = std::make_unique<tw::Web>(ctx, clock);
        Json doc = {{"enabled", true}, {"source", "lorawan"},
                    {"sensors", Json::array({{{"name", "A"}, {"model", "d22lb"}},
                                             {{"name", "B"}, {"model", "lht65n"}}})}};
        const gw::ConfigPtr cfg = gw::parse_config(doc);
        tw::add_journal_routes(*web, {*journal,
                                      [] { return Json{{"conn", "listening"}, {"ns", {{"region", "US915"}}}}; },
                                      [cfg] { return cfg; },
                                      gw::BoxSources{.data_dir = dir}});
        ASSERT_EQ(web->bind(0, "127.0.0.1"), "");
        server = std::thread([this] { web->serve(); });
    }
    void stop() {
        if (!web) return;
        web->stop();
        server.join();
        web.reset();
    }
    void add(int n) {
        for (int i = 0; i < n; ++i) {
            clock.advance(60);
            journal->add(Json{{"sensor", "S" + std::to_string(i % 4)}, {"model", "d22lb"},
                              {"raw", "0b8c"}, {"fcnt", i}},
                         "ok", "", Json{{"temp_c", 4.5}});
        }
    }
    RawReply get(const std::string& path, Headers h = {}, const char* from = "127.0.0.1") {
        return raw_request(web->port(), "GET", path, std::move(h), {}, from);
    }
    Json get_json(const std::string& path) {
        const auto r = get(path);
        EXPECT_EQ(r.status, 200) << path;
        return tollamere::core::parse_json(r.body);
    }

    fs::path dir;
    tollamere::core::AppContext ctx;
    tollamere::core::FakeClock clock{1'767'225'600.0};
    std::unique_ptr<gw::Journal> journal;
    std::unique_ptr<tw::Web> web;
    std::thread server;
};

TEST_F(JournalRoutes, OnlyWithTheEditRight) {
    add(3);
    serve();
    struct Case {
        const char* from;
        const char* pin;
        int status;
    };
    const Case cases[] = {{"127.0.0.1", nullptr, 200}, {"127.0.0.2", nullptr, 403},
                          {"127.0.0.2", "0000", 403},  {"127.0.0.2", "4711", 200}};
    for (const char* path : {"/api/gw/uplinks", "/api/gw/box"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(path) + " " + c.from);
            Headers h;
            if (c.pin) h.emplace_back("X-Admin-Pin", c.pin);
            const auto r = get(path, h, c.from);
            EXPECT_EQ(r.status, c.status);
            if (c.status == 403) {
                EXPECT_TRUE(r.body.empty());
            }
        }
    }
}

TEST_F(JournalRoutes, SinceAndLimit) {
    add(5010);
    serve();
    struct Case {
        const char* query;
        std::size_t count;
        std::int64_t first;
    };
    const Case cases[] = {
        {"", 2000, 1},          {"?since=4000", 1010, 4001}, {"?since=10&limit=3", 3, 11},
        {"?limit=9000", 5000, 1}, {"?limit=-5", 0, 0},        {"?since=%205%20&limit=1", 1, 6},
        {"?since=-1&limit=1", 1, 1}, {"?since=5010", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const Json j = get_json(std::string("/api/gw/uplinks") + c.query);
        EXPECT_EQ(j["info"]["seq"], 5010);
        EXPECT_EQ(j["info"]["boot_id"], "aaaaaaaaaaaa");
        EXPECT_EQ(j["info"]["first_in_memory"], 1);
        ASSERT_EQ(j["uplinks"].size(), c.count);
        if (c.count) {
            EXPECT_EQ(j["uplinks"][0]["seq"], c.first);
            EXPECT_EQ(j["uplinks"][0]["fields"]["temp_c"], 4.5);
        }
    }
    // A number that is not whole gets a sentence, not a broken request.
    for (const char* q : {"?since=abc", "?since=1.5", "?limit=ten", "?since=99999999999999999999"}) {
        SCOPED_TRACE(q);
        const auto r = get(std::string("/api/gw/uplinks") + q);
        EXPECT_EQ(r.status, 200);
        const Json j = tollamere::core::parse_json(r.body);
        EXPECT_EQ(j["ok"], false);
        EXPECT_NE(j["error"].get<std::string>().find("whole number"), std::string::npos);
    }
}

TEST_F(JournalRoutes, ValuesWithoutJsonFormReachABrowserAsNull) {
    journal->add(Json{{"sensor", "NaN sensor"}}, "rejected", "implausible",
                 Json{{"temp_c", std::nan("")}, {"hum", INFINITY}});
    serve();
    const auto r = get("/api/gw/uplinks");
    ASSERT_EQ(r.status, 200);
    const Json j = Json::parse(r.body);  // a strict parser, as a browser's JSON.parse
    EXPECT_EQ(j["uplinks"][0]["fields"]["temp_c"], nullptr);
    EXPECT_EQ(j["uplinks"][0]["sensor"], "NaN sensor");
    // The day file keeps Python's words, as the journal's own readers expect.
    EXPECT_NE(read_file(gw::journal_files(dir / "uplinks").front()).find("NaN"), std::string::npos);
}

TEST_F(JournalRoutes, BoxHealthWithTheGatewayAndJournal) {
    add(2);
    serve();
    const Json j = get_json("/api/gw/box");
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    const std::vector<std::string> tail = {"load", "app", "ver", "journal", "source", "enabled", "ns", "sensors"};
    ASSERT_GE(keys.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(keys.end() - static_cast<std::ptrdiff_t>(tail.size()), keys.end()), tail);
    EXPECT_EQ(keys[0], "host");
    EXPECT_EQ(j["journal"], (Json{{"seq", 2}, {"boot_id", "aaaaaaaaaaaa"}, {"first_in_memory", 1}}));
    EXPECT_EQ(j["source"], "lorawan");
    EXPECT_EQ(j["enabled"], true);
    EXPECT_EQ(j["sensors"], 2);
    EXPECT_EQ(j["ns"]["region"], "US915");
    EXPECT_EQ(j["app"], "Tollamere");
    EXPECT_TRUE(j["disk_free_mb"].is_number());
}

// A data logger in Python asks again and again with the highest number it holds, 7 at a time;
// the program restarts in between (new boot id, ring empty, records only in the files).
TEST_F(JournalRoutes, PythonLoggerCollectsEveryRecordAcrossARestart) {
    const fs::path py = dir / "logger.py";
    write_file(
        py,
        "import json, sys, urllib.request\n"
        "port, since = int(sys.argv[1]), int(sys.argv[2])\n"
        "got, boots = [], set()\n"
        "for _ in range(200):\n"
        "    with urllib.request.urlopen('http://127.0.0.1:%d/api/gw/uplinks?since=%d&limit=7'\n"
        "                                % (port, since), timeout=120) as r:\n"
        "        j = json.loads(r.read().decode('utf-8'))\n"
        "    boots.add(j['info']['boot_id'])\n"
        "    if not j['uplinks']:\n"
        "        break\n"
        "    got += [u['seq'] for u in j['uplinks']]\n"
        "    since = got[-1]\n"
        "print(json.dumps({'seqs': got, 'boots': sorted(boots)}))\n");
    add(30);
    serve();
    auto run = [&](std::int64_t since) {
        return Json::parse(run_capture(python3() + " " + py.string() + " " +
                                       std::to_string(web->port()) + " " + std::to_string(since)));
    };
    Json first = run(0);
    ASSERT_EQ(first["seqs"].size(), 30u);
    stop();
    // Restart: the numbering goes on from the files; records written before the first new one
    // are fetched from the files, the later ones from memory.
    open_journal("bbbbbbbbbbbb");
    add(25);
    serve();
    Json second = run(30);
    ASSERT_EQ(second["seqs"].size(), 25u);
    for (std::size_t i = 0; i < 25; ++i) EXPECT_EQ(second["seqs"][i], 31 + static_cast<int>(i));
    EXPECT_EQ(second["boots"], Json::array({"bbbbbbbbbbbb"}));
    // Asked from 0 after the restart, the files hand over everything in order.
    Json all = run(0);
    ASSERT_EQ(all["seqs"].size(), 55u);
    for (std::size_t i = 0; i < 55; ++i) EXPECT_EQ(all["seqs"][i], 1 + static_cast<int>(i));
}

// This PC's clock ran a day ahead and was then put right: the first records went to the next
// day's file, the later (higher) ones to today's. A logger that asks after its highest number,
// a few at a time, from the files (after a restart), still gets every number once and in order.
TEST_F(JournalRoutes, ALoggerGetsTheLowestNumbersWhicheverDayFileHoldsThem) {
    clock.set(1'767'225'600.0 + 86400);  // a day ahead
    add(10);
    clock.set(1'767'225'600.0);  // put right
    add(10);
    ASSERT_EQ(gw::journal_files(dir / "uplinks").size(), 2u);
    stop();
    open_journal("cccccccccccc");
    serve();
    for (const std::int64_t limit : {4, 7, 2000}) {
        SCOPED_TRACE(limit);
        std::vector<std::int64_t> got;
        std::int64_t since = 0;
        for (int ask = 0; ask < 40; ++ask) {
            const Json j = get_json("/api/gw/uplinks?since=" + std::to_string(since) +
                                    "&limit=" + std::to_string(limit));
            if (j["uplinks"].empty()) break;
            EXPECT_LE(j["uplinks"].size(), static_cast<std::size_t>(limit));
            for (const auto& u : j["uplinks"]) got.push_back(u["seq"].get<std::int64_t>());
            since = got.back();
        }
        std::vector<std::int64_t> want;
        for (std::int64_t i = 1; i <= 20; ++i) want.push_back(i);
        EXPECT_EQ(got, want);
    }
}

}  // namespace
}  // namespace tmtest
