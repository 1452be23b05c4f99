// The weather service: the place and its file, the refresh pass and its timers (on a fake clock),
// and the two promises users rely on: a change of place is all or nothing, and the snapshot never
// waits for an outside service.
#include <gtest/gtest.h>

#include <future>

#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"
#include "fake_services.h"
#include "test_util.h"
#include "weather/weather.h"

namespace wx = tollamere::weather;
namespace core = tollamere::core;
using core::Json;

namespace {

constexpr double T0 = 1'800'000'000;
const Json NYC = {{"name", "New York"}, {"admin1", "New York"}, {"country", "United States"},
                  {"cc", "US"}, {"lat", 40.7128}, {"lon", -74.006}};
const char* FORECAST = R"({"current": {"time": "2026-12-17T10:00", "temperature_2m": 31.2}})";

class WeatherService : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tmtest::scratch_dir();
        clock_.set(T0);
    }
    std::unique_ptr<wx::Weather> make(bool fahrenheit = true,
                                      double timeout_s = tmtest::WAIT_LIMIT_S) {
        return std::make_unique<wx::Weather>(dir_ / "weather.json", fahrenheit,
                                             svc_.requester(timeout_s), clock_);
    }
    std::filesystem::path dir_;
    core::FakeClock clock_;
    tmtest::FakeWeatherServices svc_;
};

TEST_F(WeatherService, PlaceIsCheckedAndSavedInItsFileForm) {
    auto w = make();
    struct Refusal {
        Json loc;
        std::string text;
    };
    const std::vector<Refusal> refused = {
        {Json{{"lat", 91}, {"lon", 0}}, "bad coordinates"},
        {Json{{"lat", 0}, {"lon", -180.5}}, "bad coordinates"},
        {Json{{"lat", "nan"}, {"lon", 0}}, "bad coordinates"},
        {Json{{"lat", "1e999"}, {"lon", 0}}, "bad coordinates"},
        {Json{{"lon", 0}}, "The place needs a latitude and a longitude."},
        {Json{{"lat", "north"}, {"lon", 0}}, "The latitude and longitude must be numbers."},
        {Json{{"lat", true}, {"lon", 0}}, "The latitude and longitude must be numbers."},
        {Json::array({1, 2}), "The place must be an object with lat and lon."},
    };
    for (const auto& r : refused) {
        try {
            w->set_location(r.loc);
            ADD_FAILURE() << r.loc.dump();
        } catch (const core::ValidationError& e) {
            EXPECT_EQ(std::string(e.what()), r.text) << r.loc.dump();
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "weather.json"));

    w->set_location(Json{{"lat", " 52.520008 "}, {"lon", 13.404954}, {"name", std::string(70, 'x')},
                         {"country", "Deutschland \u00fc"}, {"cc", "deu"}, {"extra", 1}});
    EXPECT_EQ(tmtest::read_file(dir_ / "weather.json"),
              "{\n  \"location\": {\n    \"name\": \"" + std::string(60, 'x') +
                  "\",\n    \"admin1\": \"\",\n    \"country\": \"Deutschland \\u00fc\",\n"
                  "    \"cc\": \"DE\",\n    \"lat\": 52.52,\n    \"lon\": 13.405\n  }\n}");
    // A new service reads it back unchanged.
    EXPECT_EQ(make()->public_view()["location"], w->public_view()["location"]);

    w->set_location(nullptr);
    EXPECT_EQ(tmtest::read_file(dir_ / "weather.json"), "{\n  \"location\": null\n}");
    EXPECT_TRUE(make()->public_view()["location"].is_null());
}

TEST_F(WeatherService, FailedSaveChangesNothing) {
    auto w = make();
    w->set_location(NYC);
    // The file's folder turns into a plain file: the next save cannot happen.
    const auto blocked = dir_ / "blocked";
    tmtest::write_file(blocked, "x");
    wx::Weather stuck(blocked / "weather.json", true, svc_.requester(), clock_);
    EXPECT_THROW(stuck.set_location(NYC), std::exception);
    EXPECT_TRUE(stuck.public_view()["location"].is_null());

    // With a place and a cached forecast, a failed change keeps both.
    svc_.answer("forecast", {200, FORECAST});
    svc_.answer("alerts", {200, R"({"features": []})"});
    w->pass();
    ASSERT_FALSE(w->public_view()["data"].is_null());
    std::filesystem::rename(dir_ / "weather.json", dir_ / "kept.json");
    std::filesystem::create_directory(dir_ / "weather.json");  // rename over a folder fails
    EXPECT_THROW(w->set_location(Json{{"lat", 1}, {"lon", 1}}), std::exception);
    const Json v = w->public_view();
    EXPECT_EQ(v["location"], NYC);
    EXPECT_FALSE(v["data"].is_null());
}

TEST_F(WeatherService, PlaceFromFileIsCheckedLikeANewOne) {
    std::vector<std::string> lines;
    core::set_log_sink([](std::string_view l, void* c) {
        static_cast<std::vector<std::string>*>(c)->emplace_back(l);
    }, &lines);
    for (const char* text : {R"({"location": {"lat": 200, "lon": 0, "name": "x"}})",
                             R"({"location": {"lat": "40&x=1", "lon": 0}})",
                             R"({"location": {"name": "no coordinates"}})"}) {
        tmtest::write_file(dir_ / "weather.json", text);
        auto w = make();
        EXPECT_TRUE(w->public_view()["location"].is_null()) << text;
        w->pass();
    }
    core::set_log_sink(nullptr, nullptr);
    EXPECT_TRUE(svc_.seen().empty());
    EXPECT_EQ(lines.size(), 3u);
    for (const char* text : {"not json", "[1]", R"({"location": false})", R"({"other": 1})"}) {
        tmtest::write_file(dir_ / "weather.json", text);
        EXPECT_TRUE(make()->public_view()["location"].is_null()) << text;
    }
}

TEST_F(WeatherService, RefreshTimersAndErrors) {
    auto w = make(false);
    EXPECT_EQ(w->public_view().dump(),
              R"({"location":null,"data":null,"alerts":[],"error":"","alerts_error":"","units":{"t":"°C","w":"km/h","p":"mm"}})");
    w->pass();  // no place: nothing asked
    EXPECT_TRUE(svc_.seen().empty());

    w->set_location(NYC);
    svc_.answer("forecast", {200, FORECAST});
    svc_.answer("alerts", {200, R"({"features": [{"properties": {"event": "Wind", "severity": "Minor"}}]})"});
    w->pass();
    Json v = w->public_view();
    EXPECT_EQ(v["data"]["current"]["temperature_2m"], 31.2);
    EXPECT_EQ(v["data"]["fetched"], T0);
    EXPECT_EQ(v["alerts"][0]["event"], "Wind");
    EXPECT_EQ(svc_.seen().size(), 2u);

    // Forecast fails: the error shows, the last good forecast stays, retry after 180 s.
    svc_.answer("forecast", {502, "{}"});
    svc_.answer("alerts", {500, "{}"});
    clock_.set(T0 + 900);
    svc_.clear_seen();
    w->pass();
    v = w->public_view();
    EXPECT_EQ(v["error"],
              "Weather not available right now (HTTP 502). Tollamere needs internet access to "
              "fetch it; it retries every few minutes.");
    EXPECT_EQ(v["alerts_error"], "Weather warnings not available right now (HTTP 500).");
    EXPECT_EQ(v["data"]["current"]["temperature_2m"], 31.2);
    EXPECT_EQ(v["alerts"][0]["event"], "Wind");
    clock_.set(T0 + 900 + 179);
    w->pass();
    EXPECT_EQ(svc_.seen().size(), 2u);
    svc_.answer("forecast", {200, FORECAST});
    clock_.set(T0 + 900 + 180);
    w->pass();
    EXPECT_EQ(svc_.seen().size(), 3u);  // the forecast again, warnings not before 300 s
    EXPECT_EQ(w->public_view()["error"], "");

    // A place outside the United States: no warnings request, "na".
    w->set_location(Json{{"lat", 45.4215}, {"lon", -75.6972}, {"cc", "CA"}});
    svc_.clear_seen();
    w->pass();
    EXPECT_EQ(svc_.seen().size(), 1u);
    EXPECT_EQ(w->public_view()["alerts_error"], "na");
}

TEST_F(WeatherService, AnswerForAnOldPlaceIsDropped) {
    auto w = make();
    w->set_location(NYC);
    svc_.answer("forecast", {200, FORECAST, true});  // held until released
    svc_.answer("alerts", {200, R"({"features": []})"});
    auto pass = std::async(std::launch::async, [&] { w->pass(); });
    svc_.wait_entered();
    // While the request hangs, the snapshot answers and the place can change.
    EXPECT_TRUE(w->public_view()["data"].is_null());
    w->set_location(Json{{"lat", 51.5}, {"lon", -0.1275}, {"cc", "GB"}});
    svc_.release();
    pass.get();
    const Json v = w->public_view();
    EXPECT_TRUE(v["data"].is_null());
    EXPECT_EQ(v["location"]["cc"], "GB");
    // The new place is asked at the next pass (its timers were reset).
    svc_.clear_seen();
    w->pass();
    ASSERT_FALSE(svc_.seen().empty());
    EXPECT_NE(svc_.seen()[0].find("latitude=51.5&longitude=-0.1275"), std::string::npos);
}

TEST_F(WeatherService, ThreadAsksAtOnceAfterAChangeAndStopsWhileAServiceHangs) {
    auto w = make(true, 30);
    svc_.answer("forecast", {200, FORECAST, true});
    w->start();
    w->set_location(NYC);
    svc_.wait_entered();  // the kick reached the thread without waiting out its 20 s
    EXPECT_EQ(w->public_view()["location"], NYC);
    w->stop();  // cancels the hanging request instead of waiting for its time-out
    svc_.release();
}

}  // namespace
