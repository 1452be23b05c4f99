// The weather routes over real HTTP on loopback: the snapshot, the search's two reply forms, and
// the place change with its rights (this PC, another PC without and with the PIN).
#include <gtest/gtest.h>

#include "../web/raw_http.h"
#include "core/app_context.h"
#include "core/clock.h"
#include "fake_services.h"
#include "test_util.h"
#include "web/weather_routes.h"
#include "web/web.h"

namespace tw = tollamere::web;
namespace wx = tollamere::weather;
namespace core = tollamere::core;
using core::Json;

namespace {

// Runs a real Web server on its own thread, with the weather routes wired to a Weather object
// whose outside services are faked and whose clock stands still. A request travels from
// raw_request through the server to the routes and the Weather object, and for a search on to the
// fake service. Weather's own start() is not called, so no forecast is fetched in the background.
// Routes are added before the port is bound, and serving begins last.
class WeatherRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tmtest::scratch_dir();
        ctx_.here = dir_;
        ctx_.data = dir_;
        ctx_.settings.admin_pin = "4711";
        wx_ = std::make_unique<wx::Weather>(dir_ / "weather.json", true, svc_.requester(), clock_);
        web_ = std::make_unique<tw::Web>(ctx_, clock_);
        tw::add_weather_routes(*web_, *wx_);
        // Port 0 lets the system choose a free port, which the requests then read from
        // web_->port(). An empty string from bind means success.
        ASSERT_EQ(web_->bind(0, "127.0.0.1"), "");
        server_ = std::thread([this] { web_->serve(); });
    }
    void TearDown() override {
        // serve() has to return before join can, and a thread still joinable when destroyed would
        // end the whole test program.
        web_->stop();
        server_.join();
    }
    tmtest::RawReply post(const std::string& body, const char* from = "127.0.0.1",
                          std::vector<std::pair<std::string, std::string>> extra = {}) {
        extra.emplace_back("Content-Type", "application/json");
        return tmtest::raw_request(web_->port(), "POST", "/api/weather/location", extra, body, from);
    }

    // Members are destroyed from the bottom up, so web_ goes before the wx_ its routes use, and
    // wx_ before svc_ and clock_.
    std::filesystem::path dir_;
    core::AppContext ctx_;
    core::FakeClock clock_{1'800'000'000};
    tmtest::FakeWeatherServices svc_;
    std::unique_ptr<wx::Weather> wx_;
    std::unique_ptr<tw::Web> web_;
    std::thread server_;
};

TEST_F(WeatherRoutes, SnapshotSearchAndPlace) {
    auto r = tmtest::raw_request(web_->port(), "GET", "/api/weather");
    EXPECT_EQ(r.status, 200);
    // Compared as raw text, so the spaces after colons and commas and the escaped degree sign are
    // part of what is checked.
    EXPECT_EQ(r.body,
              "{\"location\": null, \"data\": null, \"alerts\": [], \"error\": \"\", "
              "\"alerts_error\": \"\", \"units\": {\"t\": \"\\u00b0F\", \"w\": \"mph\", \"p\": \"in\"}}");

    svc_.answer("search", {200, R"({"results": [{"name": "Paris", "country_code": "FR",
        "latitude": 48.85341, "longitude": 2.3488}]})"});
    r = tmtest::raw_request(web_->port(), "GET", "/api/weather/search?q=Par%C3%ADs");
    EXPECT_EQ(r.body, "{\"ok\": true, \"places\": [{\"name\": \"Paris\", \"admin1\": \"\", "
                      "\"country\": \"\", \"cc\": \"FR\", \"lat\": 48.8534, \"lon\": 2.3488}]}");
    // A failed search still answers with status 200; the failure shows in "ok", and its kind
    // stands in the parentheses.
    svc_.answer("search", {503, "{}"});
    r = tmtest::raw_request(web_->port(), "GET", "/api/weather/search?q=Paris");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\": false, \"error\": \"Place search needs internet access (HTTP 503)\"}");

    struct Case {
        const char* from;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string reply;
    };
    // A missing PIN and a wrong one get the same text.
    const std::string refusal =
        "{\"ok\": false, \"error\": \"View only. Unlock with the admin PIN, or change it on the "
        "Tollamere PC itself.\"}";
    // The first two cases come from this PC and need no PIN, so they get as far as the checks of
    // the content. Only the last case changes the place, and the check after the loop relies on
    // it: "us" is stored as "US".
    const std::vector<Case> cases = {
        {"127.0.0.1", {}, R"({"loc": {"lat": 91, "lon": 0}})", "{\"ok\": false, \"error\": \"bad coordinates\"}"},
        {"127.0.0.1", {}, "[1]", "{\"ok\": false, \"error\": \"The request body must be a JSON object.\"}"},
        {"127.0.0.2", {}, R"({"loc": {"lat": 1, "lon": 1}})", refusal},
        {"127.0.0.2", {{"X-Admin-Pin", "0000"}}, R"({"loc": {"lat": 1, "lon": 1}})", refusal},
        {"127.0.0.2", {{"X-Admin-Pin", "4711"}}, R"({"loc": {"lat": 40.7128, "lon": -74.006, "cc": "us"}})", "{\"ok\": true}"},
    };
    for (const auto& c : cases) {
        r = post(c.body, c.from, c.headers);
        EXPECT_EQ(r.body, c.reply) << c.from << " " << c.body;
    }
    EXPECT_EQ(wx_->public_view()["location"]["cc"], "US");
    // A null place is a valid request that clears the saved one, unlike a body that is not an
    // object.
    r = post(R"({"loc": null})");
    EXPECT_EQ(r.body, "{\"ok\": true}");
    EXPECT_TRUE(wx_->public_view()["location"].is_null());
}

}  // namespace
