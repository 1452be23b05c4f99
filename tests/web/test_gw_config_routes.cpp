// The gateway POST routes over real HTTP on loopback, with and without the edit right: the
// configuration (masked keys restored, refusals that leave gateway.json byte for byte as it
// was, live entries of sensors that leave), the key-sheet import, adding found devices, gateway
// names, the VPN routes, sensor downlink commands queued in a real network server (its sessions
// read from the session file), and concurrent in-place edits beside applies that lose nothing.
#include <fmt/format.h>
#include <sys/stat.h>

#include <thread>

#include "../web/raw_http.h"
#include "core/app_context.h"
#include "gateway_fixture.h"
#include "lorawan/sessions.h"
#include "registry/sensor_table.h"
#include "web/gateway_routes.h"
#include "web/web.h"

namespace tmtest {
namespace {

namespace tw = tollamere::web;
namespace reg = tollamere::registry;

// The app key that every sensor in base_cfg() shares. It ends in 0E0F, the four digits that
// MASKED_KEY leaves readable, so KEY and MASKED_KEY have to change together.
const std::string KEY = "000102030405060708090A0B0C0D0E0F";
const std::string KEY2 = "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF";
const std::string EUI = "70B3D57ED0001234";
// Compared as a whole string wherever a caller lacks the edit right, so a changed word or dash in
// the server's text fails those tests.
const std::string REFUSAL =
    "View only. Unlock with the admin PIN (the \"View only – unlock\" button at the top), or "
    "change gateway settings on the Tollamere PC itself.";
// What the API shows in place of KEY: 28 mask characters and the last four digits, 32 characters
// like the key itself. A mask character takes three bytes, so the string is 28 * 3 + 4 = 88 bytes
// long.
const std::string MASKED_KEY = [] {
    std::string m;
    for (int i = 0; i < 28; ++i) m += "\xE2\x80\xA2";
    return m + "0E0F";
}();

// Builds a new document on each call, so a test may alter its copy freely. The order of the
// sensors is part of the contract: tests reach them by index, 0 for T, 1 for Node, 2 for Hum and 3
// for Gas. They share one app key and differ by dev_eui.
Json base_cfg() {
    return {{"enabled", true},
            {"source", "lorawan"},
            {"lorawan", {{"udp_port", 0}}},
            {"gw_names", {{"A84041FFFE123456", "Roof"}}},
            {"sensors",
             {sensor("T", "d22lb", {{"keys", {{"dev_eui", EUI}, {"app_key", KEY}, {"at_pin", "123456"}}}}),
              sensor("Node", "vm_gj4", {{"keys", {{"dev_eui", "700B22D0687319A8"}, {"app_key", KEY}}}}),
              sensor("Hum", "lht65n", {{"keys", {{"dev_eui", "700A4B852CDFC457"}, {"app_key", KEY}}}}),
              sensor("Gas", "fumarel", {{"keys", {{"dev_eui", "70B3D57ED0007777"}, {"app_key", KEY}}}})}}};
}

// Runs a real network server and the web server on loopback for each test. A request goes through
// post() or post_raw() over a socket to the route, which acts on the gateway g; the test then
// compares three views of the result: the reply, the configuration in force (g->config()) and
// gateway.json on disk. The live table is handed to the routes as well, so a test can see which
// sensors lose their entry.
class GwConfigRoutes : public GatewayFixture {
protected:
    void SetUp() override {
        // Comes first because dir, clock and make(), used below, belong to the base fixture.
        GatewayFixture::SetUp();
        // Sessions of the two sensors that have joined, as the network server left them.
        Json sessions = Json::object();
        // T and Node get a session, Hum and Gas do not. DownlinkCommands relies on this: Hum is of
        // a model that takes commands, yet is refused because it has not joined.
        for (const auto& [eui, addr] : {std::pair{EUI, "26011BDA"}, {"700B22D0687319A8", "26011BDB"}}) {
            lw::NetSession s;
            s.dev_addr = addr;
            s.nwk_skey = KEY;
            s.app_skey = KEY2;
            s.joined = 1'700'000'000.0;
            sessions[eui] = lw::session_to_json(s, s.nwk_skey, s.app_skey);
        }
        // Written before the network server is made and started, as that is where its sessions
        // come from. Without the file T and Node would count as not joined and their commands
        // would be refused.
        write_file(dir / "lorawan_sessions.json", sessions.dump());
        // A real network server on loopback: its queue is the subject of the downlink route.
        make(base_cfg(), [this](const lw::NetServerConfig& c, lw::DevicesFn devices,
                                lw::OnUplinkFn up) {
            lw::NetServer::Options o;
            // The same directory that received the session file above.
            o.data_dir = dir;
            // The server gets the address of the fixture's clock, so a later clock.set() in a test
            // reaches it too.
            o.clock = &clock;
            o.bind_ip = "127.0.0.1";
            return gw::wrap_net_server(
                std::make_shared<lw::NetServer>(c, std::move(devices), std::move(up), o));
        });
        g->start();
        ASSERT_TRUE(g->ns_running());
        {
            // The inner block frees the lock as soon as the table is filled. The routes share this
            // table and run on other threads.
            std::lock_guard lk(live.lock);
            for (const char* n : {"T", "Node", "Hum", "Gas"}) live.add(n, reg::SensorKind::temp);
        }
        ctx_.here = dir;
        ctx_.data = dir;
        ctx_.settings.admin_pin = "4711";
        web_ = std::make_unique<tw::Web>(ctx_, clock);
        tw::add_gateway_routes(*web_, *g, &live);
        // Port 0 lets the system pick a free port, which post_raw() reads back through port(). An
        // empty string means success. Binding is done here rather than in the thread, so the port
        // is known before any test sends a request.
        ASSERT_EQ(web_->bind(0, "127.0.0.1"), "");
        // serve() holds its thread until stop() is called, hence a thread of its own. The routes
        // were added before it starts.
        server_ = std::thread([this] { web_->serve(); });
    }
    void TearDown() override {
        // The order matters: stop() lets serve() return, without which join() would wait for ever,
        // and the gateway goes last because the routes work on it until the web server has ended.
        web_->stop();
        server_.join();
        g->stop();
    }

    RawReply post_raw(const std::string& path, const std::string& body,
                      const char* from = "127.0.0.1", const char* pin = nullptr) {
        std::vector<std::pair<std::string, std::string>> h;
        if (pin) h.emplace_back("X-Admin-Pin", pin);
        return raw_request(web_->port(), "POST", path, h, body, from);
    }
    // For routes that answer 200 even when they refuse, with the outcome in "ok" and "error". A
    // test that expects another status, such as 404, has to use post_raw(). An empty reply body
    // becomes a null Json instead of a parse error.
    Json post(const std::string& path, const Json& body, const char* from = "127.0.0.1",
              const char* pin = nullptr) {
        const auto r = post_raw(path, body.dump(), from, pin);
        EXPECT_EQ(r.status, 200) << path;
        return r.body.empty() ? Json() : Json::parse(r.body);
    }
    std::string on_disk() { return read_file(dir / "gateway.json"); }
    // Looks only at whether the pointer is null, and does so under the lock, since a request
    // thread may be changing the table.
    bool live_has(const std::string& n) {
        std::lock_guard lk(live.lock);
        return live.find(n) != nullptr;
    }
    // The configuration as a page receives it, with keys masked. Tests edit this copy and post it
    // back, as a page would.
    Json masked_cfg() {
        const auto r = raw_request(web_->port(), "GET", "/api/gw");
        return Json::parse(r.body)["cfg"];
    }

    // live and ctx_ stand before web_ and are therefore destroyed after it; the routes inside web_
    // hold a pointer to live.
    reg::SensorTable live;
    tollamere::core::AppContext ctx_;
    std::unique_ptr<tw::Web> web_;
    std::thread server_;
};

TEST_F(GwConfigRoutes, ViewOnlyCallersAreRefusedEverywhereAndEditorsGet404ForUnknownPaths) {
    g->apply(base_cfg());  // the file in the form a save writes
    const std::string before = on_disk();
    // The list includes /api/gw/nothing and /api/vpn/x, which name no route. A caller without the
    // right gets the same refusal for them, so the right is checked before the path is looked up;
    // the 404 is for editors.
    const char* paths[] = {"/api/gw/config", "/api/gw/test",   "/api/gw/forget",
                           "/api/gw/keysheet", "/api/gw/add_found", "/api/gw/gwname",
                           "/api/vpn/apply",  "/api/vpn/off",   "/api/gw/downlink",
                           "/api/gw/find",    "/api/gw/nothing", "/api/vpn/x"};
    for (const char* p : paths) {
        // The cast is needed because a bare nullptr and a string literal give the braced list no
        // common type. Null stands for no PIN, "0000" for a wrong one.
        for (const char* pin : {static_cast<const char*>(nullptr), "0000"}) {
            // A wrong PIN counts as an attempt: it comes from an address of its own here.
            const Json j = post(p, {{"cfg", Json::object()}, {"eui", "A84041FFFE123456"}},
                                pin ? "127.0.0.3" : "127.0.0.2", pin);
            EXPECT_EQ(j, Json({{"ok", false}, {"error", REFUSAL}})) << p;
        }
    }
    EXPECT_EQ(on_disk(), before);
    for (const char* p : {"/api/gw/nothing", "/api/vpn/x", "/api/gw/"}) {
        const auto r = post_raw(p, "");
        EXPECT_EQ(r.status, 404) << p;
        EXPECT_EQ(r.body, "") << p;
        EXPECT_FALSE(r.has_header("Content-Type")) << p;
    }
    // Another PC with the PIN edits like this PC.
    EXPECT_EQ(post("/api/gw/gwname?x=1", {{"eui", "0000000000000001"}, {"name", "Barn"}},
                   "127.0.0.2", "4711"),
              Json({{"ok", true}}));
    // The name arrived although the path carried "?x=1", so a query string does not keep a route
    // from matching.
    EXPECT_EQ(g->config()->doc["gw_names"].value("0000000000000001", ""), "Barn");
}

TEST_F(GwConfigRoutes, RefusedConfigurationsLeaveEverythingAsItWas) {
    g->apply(base_cfg());
    const std::string before = on_disk();
    const auto cfg_before = g->config();
    const std::string NO_CFG = "The request holds no gateway configuration (cfg); nothing was changed";
    Json dup = base_cfg();
    // Differs from the first sensor's "T" only in case: names are compared without regard to it,
    // and the error quotes the later one.
    dup["sensors"].push_back(sensor("t", "d22lb"));
    Json bad_section = base_cfg();
    bad_section["sensors"][0]["keys"] = "x";
    struct Case {
        const char* what;
        std::string body;
        std::string error;
    };
    // An empty body counts as an empty object, and an empty cfg as a missing one, so neither can
    // replace the setup with nothing. The last two rows hold a real cfg and fail on its content
    // instead.
    const std::vector<Case> cases = {
        {"empty body", "", NO_CFG},
        {"empty object", "{}", NO_CFG},
        {"cfg null", R"({"cfg": null})", NO_CFG},
        {"cfg empty", R"({"cfg": {}})", NO_CFG},
        {"cfg a list", R"({"cfg": [1]})", NO_CFG},
        {"cfg a text", R"({"cfg": "x"})", NO_CFG},
        {"body a list", "[1]", "The request body must be a JSON object"},
        {"two sensors of one name", Json({{"cfg", dup}}).dump(), "Two sensors are named 't'"},
        {"keys not a record", Json({{"cfg", bad_section}}).dump(), "A sensor's keys must be a record"},
    };
    for (const auto& c : cases) {
        const auto r = post_raw("/api/gw/config", c.body);
        EXPECT_EQ(r.status, 200) << c.what;
        EXPECT_EQ(Json::parse(r.body), Json({{"ok", false}, {"error", c.error}})) << c.what;
    }
    // The unreadable body never reaches the route: the frame refuses it.
    EXPECT_EQ(Json::parse(post_raw("/api/gw/config", "{\"cfg\":").body)["ok"], false);
    EXPECT_EQ(on_disk(), before);
    // Compares the pointers, not the contents: even an equal configuration put in force anew would
    // fail here.
    EXPECT_EQ(g->config(), cfg_before);
    EXPECT_TRUE(live_has("T"));
    EXPECT_TRUE(g->ns_running());
}

TEST_F(GwConfigRoutes, MaskedKeysPostedBackStandForTheStoredOnes) {
    Json cfg = masked_cfg();
    ASSERT_EQ(cfg["sensors"][0]["keys"]["app_key"], MASKED_KEY);
    // Six mask characters for the six digits of the PIN. Unlike a key, it shows none of its last
    // digits.
    EXPECT_EQ(cfg["sensors"][0]["keys"]["at_pin"], "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
    // T renamed (its keys found under orig), Gas dropped, Hum keeps a key typed in full, and a
    // new sensor with a masked key that has nothing stored behind it.
    cfg["sensors"][0]["name"] = "T renamed";
    cfg["sensors"][0]["orig"] = "T";
    cfg["sensors"][2]["keys"]["app_key"] = KEY2;
    // Removed last, at the end of the list, so indexes 0 to 2 still mean T, Node and Hum here and
    // in the saved document.
    cfg["sensors"].erase(3);
    EXPECT_EQ(post("/api/gw/config", {{"cfg", cfg}}), Json({{"ok", true}}));
    const Json doc = g->config()->doc;
    EXPECT_EQ(doc["sensors"][0]["name"], "T renamed");
    EXPECT_EQ(doc["sensors"][0]["keys"]["app_key"], KEY);
    EXPECT_EQ(doc["sensors"][0]["keys"]["at_pin"], "123456");
    EXPECT_EQ(doc["sensors"][2]["keys"]["app_key"], KEY2);
    EXPECT_EQ(doc["sensors"].size(), 3u);
    EXPECT_EQ(Json::parse(on_disk()), doc);
    // A rename counts as leaving: the live entry under the old name goes, just as for the dropped
    // Gas. Node kept its name and keeps its entry.
    EXPECT_FALSE(live_has("T"));
    EXPECT_FALSE(live_has("Gas"));
    EXPECT_TRUE(live_has("Node"));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "gateway.json").c_str(), &st), 0);
    // Readable and writable by the owner alone, because the file holds the keys in full. The mask
    // 0777 strips the file type bits from st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Read again, since the save above changed the setup that cfg was taken from.
    cfg = masked_cfg();
    // No stored sensor has this name and no orig points to one, so the mask stands for nothing and
    // the key counts as missing. It must not be saved as if it were a key.
    cfg["sensors"].push_back(sensor("New", "d22lb", {{"keys", {{"dev_eui", "1111111111111111"},
                                                             {"app_key", MASKED_KEY}}}}));
    EXPECT_EQ(post("/api/gw/config", {{"cfg", cfg}}),
              Json({{"ok", false},
                    {"error", "New: enter the AppKey - the built-in network server needs it to "
                              "accept the sensor's join request"}}));
}

// A save carries the stamp of the setup the page read: a setup changed meanwhile (a gateway
// named from another page) is not overwritten; the refusal names the stamp in force, and a save
// with that stamp, or one without any (older pages, scripts), goes through.
TEST_F(GwConfigRoutes, ASaveOverASetupChangedMeanwhileIsRefusedWithNothingChanged) {
    const auto get = [&] { return Json::parse(raw_request(web_->port(), "GET", "/api/gw").body); };
    const Json seen = get();
    ASSERT_TRUE(seen.contains("stamp") && seen["stamp"].is_string());
    EXPECT_EQ(seen["stamp"].get<std::string>().size(), 16u);
    // Two reads with no change between them must agree, or every save with a stamp would be
    // refused.
    EXPECT_EQ(get()["stamp"], seen["stamp"]) << "a stamp that changes by itself";
    Json cfg = seen["cfg"];
    cfg["sensors"][0]["location"] = "Dock 4";
    EXPECT_EQ(post("/api/gw/gwname", {{"eui", "A84041FFFE654321"}, {"name", "Yard"}})["ok"], true);
    const std::string before = on_disk();
    // Read after the name was added. The refusal has to carry this same stamp, so that a page can
    // save again without reading the setup first.
    const Json now = get();
    ASSERT_NE(now["stamp"], seen["stamp"]);
    EXPECT_EQ(post("/api/gw/config", {{"cfg", cfg}, {"stamp", seen["stamp"]}}),
              Json({{"ok", false},
                    {"error", "The gateway setup was changed elsewhere after this page read it, so "
                              "nothing was saved. Reload it to see the change, or keep your edit "
                              "and save again to replace it."},
                    {"changed", true},
                    {"stamp", now["stamp"]}}));
    EXPECT_EQ(on_disk(), before);
    EXPECT_TRUE(live_has("T"));
    // The same edit as before, accepted now because its stamp matches the setup in force.
    EXPECT_EQ(post("/api/gw/config", {{"cfg", cfg}, {"stamp", now["stamp"]}}), Json({{"ok", true}}));
    EXPECT_EQ(g->config()->doc["sensors"][0]["location"], "Dock 4");
    EXPECT_EQ(g->config()->doc["sensors"][0]["keys"]["app_key"], KEY);
    cfg["sensors"][0]["location"] = "Dock 5";
    // Without a stamp there is nothing to compare, so the save is taken as it is.
    EXPECT_EQ(post("/api/gw/config", {{"cfg", cfg}}), Json({{"ok", true}}));
    EXPECT_EQ(g->config()->doc["sensors"][0]["location"], "Dock 5");
}

// A site of max_sensors OTAA sensors with every name, location and key at its longest (names of
// characters beyond U+FFFF, which the API writes as two \u escapes): the configuration GET
// "/api/gw" gives, posted back as it came, is saved for a caller with the edit right; a caller
// without it gets the refusal with its body unread. Each route whose body grows with the site
// reads exactly its limit and refuses one byte more, naming the limit; gateway names keep the
// frame's limit.
TEST_F(GwConfigRoutes, AFullSiteAtItsLongestIsSavedAndEachLimitHoldsToTheByte) {
    const std::string wide = "\xF0\x9D\x92\xAF";  // U+1D4AF
    auto repeat = [](const std::string& t, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += t;
        return out;
    };
    const size_t n = g->max_sensors();
    // Fixes the count the rest of the test is built on; indexes 0 to 999 also fit the four digits
    // that end each name.
    ASSERT_EQ(n, 1000u);
    Json cfg = base_cfg();
    cfg["sensors"] = Json::array();
    for (size_t i = 0; i < n; ++i) {
        // A DevEUI of its own for each sensor: i = 0 gives 70B3D57E00000000 and i = 999 gives
        // 70B3D57E000003E7. The last eight digits serve as dev_addr below. Names stay distinct
        // too, as four digits replace the last four wide characters and keep the length at the
        // maximum.
        const std::string hex = fmt::format("{:016X}", 0x70B3D57E00000000ULL + i);
        cfg["sensors"].push_back(sensor(
            repeat(wide, gw::SENSOR_NAME_MAX - 4) + fmt::format("{:04}", i), "d23lb",
            {{"location", repeat(wide, gw::SENSOR_LOCATION_MAX)},
             {"sp", Json::array({{{"min", -55}, {"max", 125}}, {{"min", -55}, {"max", 125}},
                                 {{"min", -55}, {"max", 125}}})},
             {"keys", {{"dev_eui", hex}, {"app_eui", hex}, {"app_key", KEY}, {"at_pin", "123456"},
                       {"ota_pin", hex}, {"dev_addr", hex.substr(8)}, {"nwk_skey", KEY},
                       {"app_skey", KEY2}}}}));
    }
    g->apply(gw::clean(cfg));
    const std::string before = on_disk();
    const auto got = raw_request(web_->port(), "GET", "/api/gw");
    ASSERT_EQ(got.status, 200);
    // dump_api() writes the escapes the API itself uses. A plain dump() would leave the wide
    // characters at four bytes each and the body far below the size to be tested.
    const std::string body = "{\"cfg\": " + tollamere::core::dump_api(Json::parse(got.body)["cfg"]) + "}";
    // Shows that the body is well past the frame's general limit, so only a limit of the route's
    // own can let it in.
    ASSERT_GT(body.size(), 12 * tw::BODY_LIMIT);  // about 3.4 MB

    EXPECT_EQ(Json::parse(post_raw("/api/gw/config", body, "127.0.0.2").body),
              Json({{"ok", false}, {"error", REFUSAL}}));
    EXPECT_EQ(on_disk(), before);
    EXPECT_EQ(Json::parse(post_raw("/api/gw/config", body, "127.0.0.2", "4711").body),
              Json({{"ok", true}}));
    const Json doc = g->config()->doc;
    ASSERT_EQ(doc["sensors"].size(), n);
    // The last sensor is checked because a body cut short or a list capped too early would lose it
    // first.
    EXPECT_EQ(doc["sensors"][n - 1]["name"], cfg["sensors"][n - 1]["name"]);
    EXPECT_EQ(doc["sensors"][n - 1]["keys"]["app_key"], KEY);  // the masked keys stood for these
    EXPECT_EQ(doc["sensors"][n - 1]["keys"]["ota_pin"], cfg["sensors"][n - 1]["keys"]["ota_pin"]);
    EXPECT_EQ(Json::parse(on_disk()), doc);

    const auto limits = tw::gateway_body_limits(n);
    const std::pair<const char*, size_t> routes[] = {{"/api/gw/config", limits.config},
                                                     {"/api/gw/test", limits.config},
                                                     {"/api/gw/keysheet", limits.key_sheet},
                                                     {"/api/gw/add_found", limits.found},
                                                     {"/api/gw/gwname", tw::BODY_LIMIT}};
    const std::string unread = "The request body could not be read";
    for (const auto& [path, limit] : routes) {
        SCOPED_TRACE(path);
        // The frame is 11 bytes, so limit - 11 letters bring the body to exactly the limit.
        const std::string frame = R"({"pad": ""})";
        std::string at_limit = R"({"pad": ")" + std::string(limit - frame.size(), 'x') + "\"}";
        const Json read = Json::parse(post_raw(path, at_limit).body);
        // A body that is read may still be refused for what it holds, for example for having no
        // cfg. Only the complaint about reading it must be absent.
        EXPECT_EQ(read.value("error", "").find(unread), std::string::npos) << read;
        // The space lands inside the key, turning "pad" into " pad". The JSON stays valid and is
        // one byte longer, so size is the only reason left to refuse it.
        at_limit.insert(2, " ");
        EXPECT_EQ(Json::parse(post_raw(path, at_limit).body),
                  Json({{"ok", false},
                        {"error", fmt::format("{}: it is larger than {} bytes.", unread, limit)},
                        {"body_limit", limit}}));
    }
    EXPECT_EQ(Json::parse(on_disk()), doc);
}

TEST_F(GwConfigRoutes, KeySheetImport) {
    EXPECT_EQ(post("/api/gw/keysheet", {{"csv", ""}}),
              Json({{"ok", false}, {"error", "The file is empty"}}));
    // The header is row 1, the good device row 2 and the bad one row 3, which is the number
    // bad_rows reports. The dashes in the DevEUI are dropped before it is stored.
    const std::string csv = "Dev EUI,AppKey,Name\n" + std::string("11-11-11-11-11-11-11-11,") + KEY +
                            ",Barn\nbad," + KEY + ",x\n";
    // Compared as text, which also fixes the order of the fields.
    EXPECT_EQ(post("/api/gw/keysheet", {{"csv", csv}}).dump(),
              R"({"ok":true,"imported":1,"total":1,"bad_rows":[3]})");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "keysheet.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(g->keysheet()["1111111111111111"]["name"], "Barn");
    // No AppKey in any log line.
    for (const auto& l : logs) EXPECT_EQ(l.find(KEY), std::string::npos) << l;

    // A stored sheet that cannot be read is never written over.
    write_file(dir / "keysheet.json", "{\"1111111111111111\": {");
    const Json j = post("/api/gw/keysheet", {{"csv", csv}});
    EXPECT_EQ(j["ok"], false);
    EXPECT_NE(j["error"].get<std::string>().find("can't be read"), std::string::npos);
    // The damaged text is still there byte for byte: the import was refused before anything was
    // written.
    EXPECT_EQ(read_file(dir / "keysheet.json"), "{\"1111111111111111\": {");
}

TEST_F(GwConfigRoutes, AddFoundDevices) {
    // JoinEUI is another heading for what a sensor keeps as app_eui, and the model "D23-LB"
    // becomes the key "d23lb". The sheet supplies all that the first item below leaves out.
    post("/api/gw/keysheet", {{"csv", "DevEUI,JoinEUI,AppKey,Model,Name\n2222222222222222,"
                                      "70B3D57ED0000001," + KEY + ",D23-LB,Cellar\n"}});
    const std::string before = on_disk();
    // Refusals: nothing added.
    EXPECT_EQ(post("/api/gw/add_found", {{"items", {{{"dev_eui", "3333333333333333"}}}}})["error"],
              "DevEUI 3333333333333333: no AppKey. Import the supplier's key sheet, or type the "
              "AppKey from the sensor's label.");
    EXPECT_EQ(post("/api/gw/add_found", {{"items", {{{"dev_eui", EUI}, {"app_key", KEY}}}}})["error"],
              "DevEUI 70B3D57ED0001234 is already set up as sensor 'T'");
    EXPECT_EQ(on_disk(), before);
    // Two sources in one request: the first item has only a DevEUI, with colons, and takes key,
    // model and name from the sheet; the second brings its own key and name. The reply lists both
    // DevEUIs without separators.
    const Json j = post("/api/gw/add_found",
                        {{"items", {{{"dev_eui", "22:22:22:22:22:22:22:22"}},
                                    {{"dev_eui", "4444444444444444"}, {"app_key", KEY2}, {"name", "Loft"}}}}});
    EXPECT_EQ(j, Json({{"ok", true}, {"added", {"2222222222222222", "4444444444444444"}}}));
    const auto cfg = g->config();
    ASSERT_NE(cfg->sensor("Cellar"), nullptr);
    EXPECT_EQ(cfg->sensor("Cellar")->model, "d23lb");
    EXPECT_EQ(cfg->sensor("Cellar")->keys["app_eui"], "70B3D57ED0000001");
    EXPECT_TRUE(cfg->sensor("Loft")->enabled);
    EXPECT_TRUE(g->ns_running());
    // The network server knows the new devices.
    bool known = false;
    // Asks for the device that came without a sheet entry, in the list the network server works
    // from.
    for (const auto& d : *g->ns_devices()) known = known || d.dev_eui == "4444444444444444";
    EXPECT_TRUE(known);
}

TEST_F(GwConfigRoutes, GatewayNames) {
    struct Case {
        Json body;
        Json names;
    };
    // The steps build on one another, and names is the whole map after each. Separators go and
    // letters become capitals, names are trimmed and cut to 40 characters, an EUI that is not hex
    // is answered ok but stores nothing, and an empty name removes the entry.
    const std::vector<Case> cases = {
        {{{"eui", "a8-40-41-ff-fe-12-34-56"}, {"name", "  Roof north  "}}, {{"A84041FFFE123456", "Roof north"}}},
        {{{"eui", "0000000000000001"}, {"name", std::string(50, 'x')}},
         {{"A84041FFFE123456", "Roof north"}, {"0000000000000001", std::string(40, 'x')}}},
        {{{"eui", "not hex"}, {"name", "Lost"}}, {{"A84041FFFE123456", "Roof north"}, {"0000000000000001", std::string(40, 'x')}}},
        {{{"eui", "a840 41ff fe12 3456"}, {"name", ""}}, {{"0000000000000001", std::string(40, 'x')}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(post("/api/gw/gwname", c.body), Json({{"ok", true}})) << c.body.dump();
        EXPECT_EQ(g->config()->doc["gw_names"], c.names) << c.body.dump();
        EXPECT_EQ(Json::parse(on_disk())["gw_names"], c.names) << c.body.dump();
    }
    EXPECT_TRUE(g->ns_running());
}

TEST_F(GwConfigRoutes, VpnIsNotAvailableHere) {
    const std::string NO_VPN =
        "This Tollamere has no VPN helper - make a new gateway SD card with Tollamere 3.5.3 or "
        "later";
    for (const char* p : {"/api/vpn/apply", "/api/vpn/off"})
        EXPECT_EQ(post(p, {{"profile", {{"name", "x"}}}}), Json({{"ok", false}, {"error", NO_VPN}})) << p;
    auto r = raw_request(web_->port(), "GET", "/api/vpn/status");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"supported\": false}");
    r = raw_request(web_->port(), "GET", "/api/vpn/status", {}, {}, "127.0.0.2");
    // A GET without the right is refused by status 403, unlike the POST routes, which answer 200
    // with an error text.
    EXPECT_EQ(r.status, 403);
}

TEST_F(GwConfigRoutes, ForgetTestAndFind) {
    EXPECT_EQ(post("/api/gw/forget", {{"name", "T"}}), Json({{"ok", true}}));
    EXPECT_EQ(post("/api/gw/forget", {{"name", "nobody"}}), Json({{"ok", false}}));
    // Taken after the forget calls, so the comparison at the end covers the test and find routes
    // only: they try a configuration without saving it.
    const std::string before = on_disk();
    EXPECT_EQ(post("/api/gw/test", {{"cfg", {{"source", "modem"}}}}),
              Json({{"ok", false}, {"error", "Choose how Tollamere reaches the gateway"}}));
    EXPECT_EQ(post("/api/gw/find", {{"cfg", 5}})["ok"], false);
    // A model key the catalogue lacks: the generic error form (kind, ": ", message).
    EXPECT_EQ(post("/api/gw/find", {{"model", "nope"}}),
              Json({{"ok", false}, {"error", "Error: unknown model \"nope\""}}));
    EXPECT_EQ(post("/api/gw/find", Json::object())["ok"], true);  // "d22lb" by default
    EXPECT_EQ(on_disk(), before);
}

TEST_F(GwConfigRoutes, DownlinkCommands) {
    // Fixes the time that interval_set and the end of the recover span are checked against.
    clock.set(1'700'000'000.0);
    const std::string NOT_MODEL = "This sensor model can't be sent commands from Tollamere";
    struct Case {
        const char* what;
        Json body;
        Json reply;
    };
    // The order counts, as the queue of T grows from case to case: tdc leaves 1 entry, backup adds
    // two for 3, and backup_off swaps one and stays at 3. Node has a queue of its own. The seconds
    // may come as text, and 600 is 0x0258, hence "01 00 02 58". 90 seconds lies between the limits
    // but is not on the list, so it is refused.
    const std::vector<Case> cases = {
        {"unknown sensor", {{"name", "Nobody"}, {"cmd", "tdc"}}, {{"ok", false}, {"error", NOT_MODEL}}},
        {"gas sensor", {{"name", "Gas"}, {"cmd", "tdc"}}, {{"ok", false}, {"error", NOT_MODEL}}},
        {"lht65n backup", {{"name", "Hum"}, {"cmd", "backup"}},
         {{"ok", false}, {"error", "Reading backup is set up for the D20/D22/D23-LB so far"}}},
        {"lht65n not joined", {{"name", "Hum"}, {"cmd", "tdc"}, {"seconds", 600}},
         {{"ok", false}, {"error", "the sensor has not joined yet"}}},
        {"d22lb measure", {{"name", "T"}, {"cmd", "measure"}}, {{"ok", false}, {"error", "unknown command"}}},
        {"tdc 90", {{"name", "T"}, {"cmd", "tdc"}, {"seconds", 90}},
         {{"ok", false}, {"error", "Choose a report interval from the list (1 minute to 24 hours)"}}},
        {"tdc 600", {{"name", "T"}, {"cmd", "tdc"}, {"seconds", "600"}}, {{"ok", true}, {"queued", 1}, {"bytes", "01 00 02 58"}}},
        {"backup", {{"name", "T"}, {"cmd", "backup"}}, {{"ok", true}, {"queued", 3}}},
        {"backup_off replaces 34 01", {{"name", "T"}, {"cmd", "backup_off"}}, {{"ok", true}, {"queued", 3}}},
        {"node interval", {{"name", "Node"}, {"cmd", "interval"}, {"minutes", 60}},
         {{"ok", true}, {"queued", 1}, {"bytes", "01 00 3C"}}},
        {"node interval 5", {{"name", "Node"}, {"cmd", "interval"}, {"minutes", 5}},
         {{"ok", false}, {"error", "Interval must be 10 to 1440 minutes"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(post("/api/gw/downlink", c.body), c.reply) << c.what;
    const Json t = Json::parse(on_disk())["sensors"][0];
    // Saved as a number although the request sent text, and still 600: the refused 90 left no
    // trace.
    EXPECT_EQ(t["interval_s"], 600);
    EXPECT_EQ(t["interval_set"], 1'700'000'000.0);
    EXPECT_FALSE(t.contains("backup_req"));
    EXPECT_FALSE(Json::parse(on_disk())["sensors"][2].contains("interval_s"));  // refused: kept

    // "recover": 31, start, end, 05 with the span held to 1..240 hours.
    for (const auto& [hours, span] : std::vector<std::pair<Json, int>>{{nullptr, 24}, {0, 24}, {1000, 240}, {-5, 1}}) {
        EXPECT_EQ(post("/api/gw/downlink", {{"name", "T"}, {"cmd", "recover"}, {"hours", hours}})["ok"], true);
        const auto q = g->sensor_info("T").value()["queued"];
        // A new command joins the end of the queue, so the last entry is the one just sent.
        const std::string last = q.back();
        char want[64];
        // Both times go out high byte first. The end is 0x6553F100; 24 hours or 86400 s earlier is
        // 0x65529F80, which gives "31 65 52 9F 80 65 53 F1 00 05".
        const unsigned end = 1'700'000'000u, start = end - span * 3600u;
        std::snprintf(want, sizeof want, "31 %02X %02X %02X %02X %02X %02X %02X %02X 05", start >> 24,
                      (start >> 16) & 255, (start >> 8) & 255, start & 255, end >> 24,
                      (end >> 16) & 255, (end >> 8) & 255, end & 255);
        EXPECT_EQ(last, want) << hours.dump();
    }

    // Not the network server's road: refused before anything is queued.
    Json direct = base_cfg();
    direct["source"] = "direct";
    direct["direct"] = {{"ip", "127.0.0.1"}, {"instance", 101}, {"size", 496}};  // polled: loopback
    // T still has its keys and had joined; the source in force alone decides that the command is
    // refused.
    g->apply(direct);
    EXPECT_EQ(post("/api/gw/downlink", {{"name", "T"}, {"cmd", "tdc"}, {"seconds", 600}})["error"],
              "Commands go out through Tollamere's built-in network server; with another network "
              "server, send them from there");
}

TEST_F(GwConfigRoutes, ConcurrentEditsAndAppliesLoseNothing) {
    // Names and downlink stamps changed in place while found devices are added (each an apply):
    // every change must be in the configuration in force and in the file afterwards.
    constexpr int kThreads = 4, kEach = 4;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i) {
                char eui[17];
                // One hex digit each for t and i after 14 fixed digits makes 16 plus the closing
                // zero. This holds while both stay below 16, and it gives every request its own
                // EUI, on which the counts at the end depend.
                std::snprintf(eui, sizeof eui, "00000000000000%X%X", t, i);
                post("/api/gw/gwname", {{"eui", eui}, {"name", std::string("gw ") + eui}});
                char dev[17];
                std::snprintf(dev, sizeof dev, "AAAAAAAAAAAAAA%X%X", t, i);
                post("/api/gw/add_found", {{"items", {{{"dev_eui", dev}, {"app_key", KEY}, {"name", dev}}}}});
            }
        });
    // A fifth thread edits T in place the whole time, so a found device applied from an older copy
    // would undo its interval.
    ts.emplace_back([this] {
        for (int i = 0; i < kThreads * kEach; ++i)
            post("/api/gw/downlink", {{"name", "T"}, {"cmd", "tdc"}, {"seconds", 600}});
    });
    for (auto& th : ts) th.join();
    const Json doc = g->config()->doc;
    // Fails if two saves reached the disk in another order than they came into force.
    EXPECT_EQ(Json::parse(on_disk()), doc);
    // The one name from base_cfg() and 4 * 4 new ones make 17; the sensors likewise come to 4 + 16
    // = 20. A lost update would show as a smaller count.
    EXPECT_EQ(doc["gw_names"].size(), 1u + kThreads * kEach);
    EXPECT_EQ(doc["sensors"].size(), 4u + kThreads * kEach);
    EXPECT_EQ(doc["sensors"][0]["interval_s"], 600);
    EXPECT_TRUE(g->ns_running());
}

}  // namespace
}  // namespace tmtest
