// The gateway routes over real HTTP on loopback: GET "/api/gw" with the keys masked unless a
// caller with the edit right asks to reveal them (this PC, another PC without and with the PIN),
// its status and model catalogue; the addresses in "/api/app".
#include <algorithm>

#include "../web/raw_http.h"
#include "core/app_context.h"
#include "gateway/addresses.h"
#include "gateway_fixture.h"
#include "web/app_routes.h"
#include "web/gateway_routes.h"
#include "web/web.h"

namespace tmtest {
namespace {

namespace tw = tollamere::web;

// The last four digits, 0E0F, must still be readable in the masked form, so a masked key can be
// told from a missing one.
const std::string KEY = "000102030405060708090A0B0C0D0E0F";

// Runs a real web server over the fixture's gateway on its own thread, so that each request passes
// through routing, the edit check and the JSON output.
class GatewayRoutes : public GatewayFixture {
protected:
    void SetUp() override {
        GatewayFixture::SetUp();
        make(lorawan_cfg({sensor("T", "d22lb", {{"keys", {{"dev_eui", "A1B2C3D4E5F60708"},
                                                           {"app_key", KEY}}}})}));
        g->start();
        ctx_.here = dir;
        ctx_.data = dir;
        // The PIN that the cases send in the X-Admin-Pin header; it is set before the server
        // starts answering.
        ctx_.settings.admin_pin = "4711";
        web_ = std::make_unique<tw::Web>(ctx_, clock);
        tw::add_gateway_routes(*web_, *g);
        // Fixed look-ups replace the real network ones: the first result is the main address, the
        // second the full list, which contains the main address again.
        tw::add_app_routes(*web_, ctx_,
                           {[](const std::string&, const std::string&) {}, [] {},
                            [] { return std::optional<std::string>("192.168.1.20"); },
                            [] { return std::vector<std::string>{"10.0.0.5", "192.168.1.20"}; }});
        // Port 0 lets the system pick a free port, which get() later asks for. An empty text means
        // success, and binding comes before the thread so the port is known by the first request.
        ASSERT_EQ(web_->bind(0, "127.0.0.1"), "");
        server_ = std::thread([this] { web_->serve(); });
    }
    void TearDown() override {
        // The stop must come before the join, because the thread sits in serve() until the server
        // is told to end.
        web_->stop();
        server_.join();
    }
    // Sends one GET from the loopback address `from` and parses the body. A status other than 200
    // is reported with its path, but parsing still goes ahead.
    Json get(const std::string& path, const char* from = "127.0.0.1",
             std::vector<std::pair<std::string, std::string>> headers = {}) {
        const auto r = raw_request(web_->port(), "GET", path, headers, {}, from);
        EXPECT_EQ(r.status, 200) << path;
        return Json::parse(r.body);
    }

    // Declared before web_, so it is destroyed after the server that was built on it.
    tollamere::core::AppContext ctx_;
    std::unique_ptr<tw::Web> web_;
    std::thread server_;
};

TEST_F(GatewayRoutes, KeysShownOnlyToEditorsWhoAsk) {
    struct Case {
        const char* path;
        const char* from;
        const char* pin;
        bool clear, local;
    };
    const Case cases[] = {
        {"/api/gw?reveal=1", "127.0.0.1", nullptr, true, true},
        {"/api/gw", "127.0.0.1", nullptr, false, true},
        {"/api/gw?reveal=true", "127.0.0.1", nullptr, false, true},
        {"/api/gw?reveal=1", "127.0.0.2", nullptr, false, false},
        {"/api/gw?reveal=1", "127.0.0.2", "0000", false, false},
        {"/api/gw?reveal=1", "127.0.0.2", "4711", true, true},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> h;
        if (c.pin) h.emplace_back("X-Admin-Pin", c.pin);
        const Json j = get(c.path, c.from, h);
        SCOPED_TRACE(std::string(c.path) + " " + c.from);
        const std::string key = j["cfg"]["sensors"][0]["keys"]["app_key"];
        EXPECT_EQ(key == KEY, c.clear);
        // Holds for the clear and the masked form alike.
        EXPECT_TRUE(key.ends_with("0E0F"));
        EXPECT_EQ(j["cfg"]["sensors"][0]["keys"]["dev_eui"], "A1B2C3D4E5F60708");
        EXPECT_EQ(j["local"], c.local);
        EXPECT_EQ(j["status"]["conn"], "listening");
    }
    const Json m = get("/api/gw")["models"];
    EXPECT_EQ(m.size(), tollamere::intake::MODELS.size());
    EXPECT_EQ(m.begin().key(), "d22lb");
    EXPECT_EQ(m["d22lb"], Json::parse(R"j({"label": "Dragino D22-LB (2 temperature probes)",
        "len": 11, "family": "temp", "probes": ["Probe 1 (white)", "Probe 2 (red)"], "port": 2})j"));
    EXPECT_EQ(m["vm_gj4"]["probes"], nullptr);
}

TEST_F(GatewayRoutes, ApplicationAddresses) {
    const Json j = get("/api/app");
    EXPECT_EQ(j["ip"], "192.168.1.20");
    EXPECT_EQ(j["other_ips"], Json::array({"10.0.0.5"}));
    // The real look-ups: never loopback, sorted as text, the main address a usable one.
    const auto ips = tollamere::gateway::local_ips();
    EXPECT_TRUE(std::is_sorted(ips.begin(), ips.end()));
    for (const auto& a : ips) EXPECT_FALSE(a.starts_with("127.")) << a;
    // A PC without a network may have no main address, so the checks apply only when there is one.
    if (auto ip = tollamere::gateway::main_ip()) {
        EXPECT_FALSE(ip->starts_with("127."));
        EXPECT_NE(*ip, "0.0.0.0");
    }
}

}  // namespace
}  // namespace tmtest
