// The Modbus page's routes over HTTP on loopback: status with the slot list, the map download,
// and the settings change with its refusals.
#include <gtest/gtest.h>

#include "../web/raw_http.h"
#include "core/app_context.h"
#include "core/csv.h"
#include "loopback.h"
#include "modbus/modbus.h"
#include "registry/reading_store.h"
#include "test_util.h"
#include "web/modbus_routes.h"
#include "web/web.h"

namespace {

namespace mb = tollamere::modbus;
namespace reg = tollamere::registry;
namespace tw = tollamere::web;
using tollamere::core::Json;

class ModbusRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tmtest::scratch_dir();
        ctx_.data = dir_;
        // With a PIN set, a settings change from another address without it is refused.
        ctx_.settings.admin_pin = "Secret";
        ctx_.settings.max_sensors = 10;
        store_ = std::make_unique<reg::ReadingStore>(
            ctx_, [](const Json& f) {
                // The reading names its own kind, with temp when it gives none, and carries no
                // values.
                return reg::Normalized{reg::kind_from_text(f.value("kind", "temp")), {}};
            },
            clock_);
        mb::ModbusOptions opt;
        opt.settings_path = dir_ / "modbus.json";
        opt.host = "127.0.0.1";
        // The tests drive the server through requests alone, with no background rebuild of the
        // image running beside them.
        opt.refresh_thread = false;
        // Asks for no new names, so the slots are just those set through the settings, and none
        // has data.
        mb_ = std::make_unique<mb::Modbus>(opt, [](const mb::AssignFn& a, int beat) {
            return mb::build_regs(a({}), beat, 0, {}, {});
        });
        web_ = std::make_unique<tw::Web>(ctx_, clock_);
        // The routes work on the Modbus object and the store's table, so both are built first. The
        // configured list calls "Live" a gas sensor on purpose, to disagree with what the store
        // hears in the status test.
        tw::add_modbus_routes(*web_, {*mb_, store_->table(), [] {
                                          return std::vector<std::pair<std::string, std::string>>{
                                              {"Node", "corr_node"}, {"Live", "gas"}};
                                      },
                                      [] {
                                          return std::vector<std::string>{"10.0.0.2",
                                                                          "192.168.1.20"};
                                      }});
        // Port 0 lets the system pick a free one, which post() and get() read back from
        // web_->port(). Binding comes before the thread starts, so the port is known by the first
        // request.
        ASSERT_EQ(web_->bind(0, "127.0.0.1"), "");
        server_ = std::thread([this] { web_->serve(); });
    }
    void TearDown() override {
        // stop() has to come before join(), because the thread stays in serve() until then.
        // Destroying a thread that was not joined would end the process.
        web_->stop();
        server_.join();
    }
    tmtest::RawReply post(const std::string& body, const char* from = "127.0.0.1") {
        return tmtest::raw_request(web_->port(), "POST", "/api/modbus/config",
                                   {{"Content-Type", "application/json"}}, body, from);
    }
    // A refused change also answers with status 200; the refusal is in the body as "ok": false
    // with an error text.
    Json post_json(const std::string& body, const char* from = "127.0.0.1") {
        auto r = post(body, from);
        EXPECT_EQ(r.status, 200);
        return Json::parse(r.body);
    }
    tmtest::RawReply get(const std::string& path, const char* from = "127.0.0.1") {
        return tmtest::raw_request(web_->port(), "GET", path, {}, {}, from);
    }

    // Members are destroyed from the bottom up, so the web server goes before the Modbus object
    // and the store its routes use.
    std::filesystem::path dir_;
    tollamere::core::AppContext ctx_;
    tollamere::core::FakeClock clock_;
    std::unique_ptr<reg::ReadingStore> store_;
    std::unique_ptr<mb::Modbus> mb_;
    std::unique_ptr<tw::Web> web_;
    std::thread server_;
};

TEST_F(ModbusRoutes, StatusListsSlotsInSlotOrderWithKinds) {
    store_->record("Live", Json{{"kind", "temp"}}, {}, {}, std::nullopt);
    // The slots are sent in name order, while the reply must list them by number: Node 1, A 2,
    // Live 3.
    ASSERT_EQ(post_json(R"({"cfg": {"slots": {"A": 2, "Live": 3, "Node": 1}}})")["ok"], true);
    auto r = get("/api/modbus", "127.0.0.2");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.has_header("Cache-Control"));
    const Json j = Json::parse(r.body);
    // "A" is neither heard nor configured, so its kind is null. Each base is 10 + 20 * (slot - 1),
    // which gives 50 for slot 3.
    EXPECT_EQ(j["sensors"], Json::parse(R"([
        {"name": "Node", "slot": 1, "kind": "corr_node", "base": 10},
        {"name": "A", "slot": 2, "kind": null, "base": 30},
        {"name": "Live", "slot": 3, "kind": "temp", "base": 50}])"));  // the live kind wins
    EXPECT_EQ(j["local"], false);  // another PC without the PIN
    EXPECT_EQ(j["ips"], Json::parse(R"(["10.0.0.2", "192.168.1.20"])"));  // as local_ips gives
    EXPECT_EQ(j["head"], 10);
    EXPECT_EQ(Json::parse(get("/api/modbus").body)["local"], true);
}

TEST_F(ModbusRoutes, MapDownloadIsWholeCsvWithItsHeaders) {
    ASSERT_EQ(post_json(R"({"cfg": {"slots": {"Node": 1, "x,\"y\"": 2}}})")["ok"], true);
    auto r = get("/api/modbus/map.csv");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.head.find("Content-Type: text/csv; charset=utf-8"), std::string::npos);
    EXPECT_NE(r.head.find("Content-Disposition: attachment; filename=\"Tollamere_Modbus_Map.csv\""),
              std::string::npos);
    EXPECT_FALSE(r.has_header("Cache-Control"));
    // The file opens with the three bytes of the UTF-8 byte order mark, which are cut off before
    // parsing so they don't stick to the first cell.
    ASSERT_EQ(r.body.substr(0, 3), "\xEF\xBB\xBF");
    const auto rows = tollamere::core::csv_parse(r.body.substr(3));
    // One title row, ten header rows and two slots of twenty. Slot 2 therefore begins at row 31.
    ASSERT_EQ(rows.size(), 51u);
    EXPECT_EQ(rows[11 + 8][4], "Class / level");  // a configured node not heard yet
    EXPECT_EQ(rows[31][3], "x,\"y\"");
}

// Names typed into a key sheet reach the map; one that a spreadsheet would run as a formula
// arrives as text.
TEST_F(ModbusRoutes, MapDownloadNeutralisesFormulaNames) {
    // Each pair is the name as typed and the cell expected for it. A leading =, +, -, @ or tab
    // gets an apostrophe in front; an equals sign further in, as in the last name, changes
    // nothing.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"=HYPERLINK(\"http://x\",\"y\")", "'=HYPERLINK(\"http://x\",\"y\")"},
        {"+1+cmd", "'+1+cmd"},
        {"-2", "'-2"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tTab", "'\tTab"},
        {"Cold room = 2", "Cold room = 2"},
    };
    Json slots = Json::object();
    // Name i gets slot i + 1. The JSON object sorts its keys, so the rows are later found by slot
    // number and not by position.
    for (std::size_t i = 0; i < names.size(); ++i) slots[names[i].first] = static_cast<int>(i + 1);
    ASSERT_EQ(post_json(Json{{"cfg", {{"slots", slots}}}}.dump())["ok"], true);
    // Sent from another address without the PIN: reading the map needs none.
    const auto r = get("/api/modbus/map.csv", "127.0.0.2");
    ASSERT_EQ(r.status, 200);
    const auto rows = tollamere::core::csv_parse(r.body.substr(3));
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Each row of the slot's block is compared. The flag catches a slot with no rows at all,
        // which would otherwise pass unchecked.
        bool found = false;
        for (const auto& row : rows)
            if (row.size() > 3 && row[2] == std::to_string(i + 1)) {
                EXPECT_EQ(row[3], names[i].second);
                found = true;
            }
        EXPECT_TRUE(found) << names[i].first;
    }
}

TEST_F(ModbusRoutes, ConfigChangeRefusalsChangeNothing) {
    const int port = tmtest::free_port();
    const Json on = post_json(R"({"cfg": {"enabled": true, "port": )" + std::to_string(port) +
                              R"(, "unit_id": 3, "allow": " 127.0.0.1 ,"}})");
    EXPECT_EQ(on, Json::parse(R"({"ok": true, "running": true, "error": ""})"));
    const auto in_force = mb_->cfg();
    EXPECT_EQ(in_force.allow, "127.0.0.1");
    const std::string must_object = "Send the Modbus settings as an object under \"cfg\".";
    // The first five bodies have no object under "cfg". The fifth puts "enabled" at the top level,
    // which must not switch the server off. The others each break one rule inside a proper object.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"", must_object},
        {"{}", must_object},
        {R"({"cfg": null})", must_object},
        {R"({"cfg": [1]})", must_object},
        {R"({"enabled": false})", must_object},
        {R"({"cfg": {"port": 70000}})", "Modbus port must be 1 to 65535 (normally 502)"},
        {R"({"cfg": {"port": "abc"}})", "Modbus port must be a whole number, not abc"},
        {R"({"cfg": {"unit_id": 256}})", "Unit ID must be 0 (answer any) or 1 to 255"},
        {R"({"cfg": {"allow": "10.0.0"}})",
         "'10.0.0' is not an IP address. List PLC addresses separated by commas, or leave blank "
         "to allow any."},
        {R"({"cfg": {"slots": {"A": 3, "B": 3}}})", "Slot 3 is given to both 'A' and 'B'"},
        {R"({"cfg": {"slots": 5}})", "The slot list must be an object of sensor names and slot numbers."},
    };
    for (const auto& [body, text] : refused) {
        const Json j = post_json(body);
        // The whole reply is compared, so a refusal must not carry a "running" field or anything
        // else.
        EXPECT_EQ(j, (Json{{"ok", false}, {"error", text}})) << body;
    }
    // Another PC without the PIN.
    EXPECT_EQ(post_json(R"({"cfg": {}})", "127.0.0.2")["error"],
              std::string(tw::MODBUS_EDIT_REFUSAL));
    // Refusals must leave all three places alone: the settings in memory, the running server and
    // the saved file.
    EXPECT_EQ(mb_->cfg(), in_force);
    EXPECT_TRUE(mb_->running());
    EXPECT_EQ(mb::load_settings(dir_ / "modbus.json"), in_force);
    // An empty cfg object is a deliberate change: everything to its default, slots kept.
    EXPECT_EQ(post_json(R"({"cfg": {}})"), Json::parse(R"({"ok": true, "running": false, "error": ""})"));
}

TEST_F(ModbusRoutes, PortThatCannotOpenIsReportedNotFailed) {
    // Takes a port first so that the server cannot have it. The address has port 0, so the system
    // picks one and getsockname() tells which; the socket stays open until the reply is in.
    const int held = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(held, 1);
    socklen_t len = sizeof a;
    ::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    const Json j =
        post_json(R"({"cfg": {"enabled": true, "port": )" + std::to_string(port) + "}}");
    ::close(held);
    // The change itself is accepted although the port could not be opened, so "ok" is true while
    // "running" is false and the reason is in "error".
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["running"], false);
    EXPECT_EQ(j["error"], "Port " + std::to_string(port) +
                              " is already in use by another program on this PC. Close it or "
                              "choose another port.");
    // The error is kept for later, so a status request made afterwards shows the same text.
    EXPECT_EQ(Json::parse(get("/api/modbus").body)["error"], j["error"]);
}

}  // namespace
