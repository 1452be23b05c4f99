// The outside requests against a local stand-in of the three services: what goes over the wire
// (exact query text, headers), how replies are shaped, and how each kind of failure is named.
#include <gtest/gtest.h>

#include "fake_services.h"
#include "weather/requests.h"

namespace wx = tollamere::weather;
using tollamere::core::Json;

namespace {

// Most tests here start their own FakeWeatherServices, give it a canned answer per service, call
// the wx functions through its requester() and then compare the shaped result with seen(), the
// list of requests that arrived. An answer stays in force until the next answer() for that
// service, so one can serve several calls. Where a call must not go out, the check is that seen()
// did not grow. The encoding and hourly-window tests need no service and call the functions
// directly.
TEST(WeatherRequests, CoordinatesAndFormEncoding) {
    EXPECT_EQ(wx::coord_text(40.7128), "40.7128");
    EXPECT_EQ(wx::coord_text(-74.006), "-74.006");
    EXPECT_EQ(wx::coord_text(45.0), "45.0");
    EXPECT_THROW(wx::coord_text(std::nan("")), wx::FetchError);
    EXPECT_EQ(wx::form_encode({{"name", "São Paulo, SP"}, {"a~b", "x_y.z-1"}}),
              "name=S%C3%A3o+Paulo%2C+SP&a~b=x_y.z-1");
    EXPECT_EQ(wx::user_agent("kettleby-diraderuro.example"),
              "Tollamere/3.7 (Kettleby Diraderuro LLC, kettleby-diraderuro.example)");
}

TEST(WeatherRequests, SearchShortTextAsksNothing) {
    tmtest::FakeWeatherServices svc;
    // Text counts after trimming: " b  " is one character and still too short to ask for.
    for (const char* q : {"", "   ", "a", " b  ", "\t\n"})
        EXPECT_EQ(wx::search(svc.requester(), q), Json::array()) << q;
    // An empty list could also come from a reply without matches, so only this check proves that
    // no request was sent.
    EXPECT_TRUE(svc.seen().empty());
}

TEST(WeatherRequests, SearchShapesPlaces) {
    tmtest::FakeWeatherServices svc;
    svc.answer("search", {200, R"({"results": [
        {"name": "Berlin", "admin1": "Land Berlin", "country": "Germany", "country_code": "DE",
         "latitude": 52.520008, "longitude": 13.404954, "elevation": 74},
        {"name": "Berlin", "latitude": 44.4687, "longitude": -71.18508}]})"});
    const Json places = wx::search(svc.requester(), "  Berlin ");
    // Comparing the dump also fixes the member order. Coordinates are rounded to four decimals
    // (-71.18508 becomes -71.1851), absent texts become "", and members such as elevation are
    // dropped.
    EXPECT_EQ(places.dump(),
              R"([{"name":"Berlin","admin1":"Land Berlin","country":"Germany","cc":"DE","lat":52.52,"lon":13.405},)"
              R"({"name":"Berlin","admin1":"","country":"","cc":"","lat":44.4687,"lon":-71.1851}])");
    ASSERT_EQ(svc.seen().size(), 1u);
    EXPECT_EQ(svc.seen()[0], "search?name=Berlin&count=8&language=en&format=json");
    EXPECT_EQ(svc.last_user_agent(), "Tollamere/3.7 (Kettleby Diraderuro LLC, test.example)");

    // A reply without "results" means no match, not a failure; "results" of the wrong type is an
    // error in the next test.
    svc.answer("search", {200, R"({"generationtime_ms": 0.5})"});
    EXPECT_EQ(wx::search(svc.requester(), "Nowhere"), Json::array());
}

TEST(WeatherRequests, FailuresCarryTheirKind) {
    tmtest::FakeWeatherServices svc;
    // One place without a latitude fails the whole search instead of being skipped. In the last
    // case the JSON around it is well formed, but the byte 0xff can occur nowhere in UTF-8.
    const std::vector<std::pair<tmtest::FakeWeatherServices::Answer, std::string>> cases = {
        {{503, R"({"error": true})"}, "HTTP 503"},
        {{200, "<html>busy</html>"}, "not JSON"},
        {{200, "{\"results\": [{\"name\": \"X\", \"longitude\": 1}]}"}, "missing data"},
        {{200, "{\"results\": 5}"}, "bad reply"},
        {{200, std::string("{\"results\": [\"\xff\"]}")}, "not UTF-8"},
    };
    for (const auto& [answer, kind] : cases) {
        svc.answer("search", answer);
        try {
            wx::search(svc.requester(), "Anywhere");
            ADD_FAILURE() << "no error for " << kind;
        } catch (const wx::FetchError& e) {
            EXPECT_EQ(e.kind(), kind) << answer.body;
        }
    }
    // Nothing listening, and a service that never answers.
    wx::Requester nobody = svc.requester(1);
    // Only the search endpoint is redirected, to a loopback port where a connection is expected to
    // be refused at once, so this ends as "no connection" and not as a timeout.
    nobody.endpoints.geocode = "http://127.0.0.1:1";
    try {
        wx::search(nobody, "Anywhere");
        ADD_FAILURE();
    } catch (const wx::FetchError& e) {
        EXPECT_EQ(e.kind(), "no connection");
    }
    // The third member holds the answer back, so the one-second limit of requester(1) has to end
    // the call.
    svc.answer("search", {200, "{}", true});
    try {
        wx::search(svc.requester(1), "Anywhere");
        ADD_FAILURE();
    } catch (const wx::FetchError& e) {
        EXPECT_EQ(e.kind(), "timeout");
    }
}

TEST(WeatherRequests, ForecastQueryByUnits) {
    tmtest::FakeWeatherServices svc;
    svc.answer("forecast", {200, R"({"current": {"time": "2026-12-17T14:15"}, "daily": {"time": []}})"});
    const Json place = {{"name", "x"}, {"cc", "US"}, {"lat", 40.7128}, {"lon", -74.006}};
    Json rec = wx::fetch_weather(svc.requester(), place, true, 1234.5);
    EXPECT_EQ(rec["fetched"], 1234.5);
    // The canned reply has no "hourly" at all; the record still gets an empty object, so readers
    // find the member either way.
    EXPECT_EQ(rec["hourly"], Json::object());
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(rec["daily"], (Json{{"time", Json::array()}}));
    wx::fetch_weather(svc.requester(), place, false, 0);
    const auto seen = svc.seen();
    ASSERT_EQ(seen.size(), 2u);
    // Only the three unit parameters between these two parts may differ between the calls. Commas
    // inside the field lists arrive as %2C because the values are form-encoded.
    const std::string common =
        "forecast?latitude=40.7128&longitude=-74.006&timezone=auto&forecast_days=16&past_days=31&";
    const std::string fields =
        "&current=temperature_2m%2Crelative_humidity_2m%2Capparent_temperature%2Cis_day%2C"
        "precipitation%2Cweather_code%2Ccloud_cover%2Cpressure_msl%2Cwind_speed_10m%2C"
        "wind_direction_10m%2Cwind_gusts_10m&hourly=temperature_2m%2Cprecipitation_probability%2C"
        "precipitation%2Cweather_code%2Cwind_speed_10m%2Crelative_humidity_2m&daily=weather_code%2C"
        "temperature_2m_max%2Ctemperature_2m_min%2Cprecipitation_sum%2Cprecipitation_probability_max"
        "%2Cwind_speed_10m_max%2Cwind_gusts_10m_max%2Csunrise%2Csunset%2Cuv_index_max";
    EXPECT_EQ(seen[0], common +
                           "temperature_unit=fahrenheit&wind_speed_unit=mph&precipitation_unit=inch" +
                           fields);
    EXPECT_EQ(seen[1],
              common + "temperature_unit=celsius&wind_speed_unit=kmh&precipitation_unit=mm" + fields);
    // A place without coordinates never makes a URL.
    EXPECT_THROW(wx::fetch_weather(svc.requester(), Json{{"name", "x"}}, true, 0), wx::FetchError);
    // Still the two requests from above: the missing coordinates were noticed before anything was
    // sent.
    EXPECT_EQ(svc.seen().size(), 2u);
}

// An hourly object of `n` hours starting at midnight of day 1, with a second member beside time.
Json hourly(int n) {
    Json t = Json::array(), v = Json::array();
    // Each value equals its hour's index, so the first value left after a cut tells where the
    // window began. Day numbers simply run on past 31 (index 1127 gives 2026-12-47T23:00), and the
    // zero padding keeps text order equal to hour order.
    for (int i = 0; i < n; ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "2026-12-%02dT%02d:00", 1 + i / 24, i % 24);
        t.push_back(buf);
        v.push_back(i);
    }
    return Json{{"time", t}, {"temperature_2m", v}};
}

TEST(WeatherRequests, HourlyWindow) {
    struct Case {
        const char* what;
        Json current;
        int hours;
        int first_value;  // value at the window's start
        size_t size;
    };
    // The window is at most 54 hours, starting 6 before the first hour not earlier than now. For
    // 14:15 on day 11 that hour is 15:00, index 10 * 24 + 15 = 255, so the start is 249. Index 3
    // would give -3 and is held at 0. With now past the end, the start is 1128 - 54 = 1074. In the
    // 30-hour series, 20:10 leads to index 21 and start 15, which leaves 15 hours.
    const std::vector<Case> cases = {
        {"mid-series: 6 h before the first hour at or after now", {{"time", "2026-12-11T14:15"}}, 47 * 24, 10 * 24 + 15 - 6, 54},
        {"exact hour qualifies", {{"time", "2026-12-11T15:00"}}, 47 * 24, 10 * 24 + 15 - 6, 54},
        {"first qualifying hour at position 3 starts at 0", {{"time", "2026-12-01T02:30"}}, 47 * 24, 0, 54},
        {"no current time: everything qualifies", Json::object(), 47 * 24, 0, 54},
        {"now after every hour: the newest hours stay", {{"time", "2027-01-30T00:00"}}, 47 * 24, 47 * 24 - 54, 54},
        {"short series is cut at its end", {{"time", "2026-12-01T20:10"}}, 30, 15, 15},
    };
    for (const auto& c : cases) {
        Json reply = {{"current", c.current}, {"hourly", hourly(c.hours)}};
        const Json h = wx::cut_hourly(reply);
        // Sizes are asserted first because reading [0] of an empty const array is undefined.
        ASSERT_EQ(h["time"].size(), c.size) << c.what;
        ASSERT_EQ(h["temperature_2m"].size(), c.size) << c.what;
        EXPECT_EQ(h["temperature_2m"][0], c.first_value) << c.what;
        // Time and value must be cut at the same index, or readings would move to other hours.
        EXPECT_EQ(h["time"][0], hourly(c.hours)["time"][c.first_value]) << c.what;
    }
    // A null "hourly" counts as absent, while a "time" that is no array is an error.
    EXPECT_EQ(wx::cut_hourly(Json{{"hourly", nullptr}}), Json::object());
    EXPECT_THROW(wx::cut_hourly(Json{{"hourly", {{"time", "x"}}}}), wx::FetchError);
}

TEST(WeatherRequests, WarningsOnlyForUsSortedBySeverity) {
    tmtest::FakeWeatherServices svc;
    // Null means warnings do not apply to the place, which callers can tell from an empty list. A
    // place without a country code is treated like a foreign one.
    for (const Json& place : {Json{{"cc", "CA"}, {"lat", 45.0}, {"lon", -75.0}},
                              Json{{"lat", 45.0}, {"lon", -75.0}}})
        EXPECT_TRUE(wx::fetch_alerts(svc.requester(), place).is_null());
    EXPECT_TRUE(svc.seen().empty());

    svc.answer("alerts", {200, R"({"type": "FeatureCollection", "features": [
        {"properties": {"event": "a", "severity": "Minor"}},
        {"properties": {"event": "b", "severity": "Extreme"}},
        {"properties": {"event": "c", "severity": "Unknown"}},
        {"properties": {"event": "d", "severity": "Severe"}},
        {"properties": {"event": "e", "severity": "Minor"}},
        {"id": "no properties"}]})"});
    const Json got =
        wx::fetch_alerts(svc.requester(), Json{{"cc", "US"}, {"lat", 40.7128}, {"lon", -74.0}});
    ASSERT_EQ(svc.seen().size(), 1u);
    // Unlike the form-encoded queries, the comma in the point goes out as it is, and a whole
    // degree keeps its ".0".
    EXPECT_EQ(svc.seen()[0], "alerts?point=40.7128,-74.0");
    std::string order;
    for (const Json& r : got) order += r["event"].is_null() ? "-" : r["event"].get<std::string>();
    // The sort is stable: a and e are both Minor and keep the order they came in. Unknown comes
    // after Minor, and the feature without properties, shown as "-", stays in the list at the end.
    EXPECT_EQ(order, "bdaec-");
    // Even that feature gets the full set of 13 members, all null, so a reader never has to test
    // whether one exists.
    EXPECT_EQ(got[5].size(), 13u);
    for (const auto& [k, v] : got[5].items()) EXPECT_TRUE(v.is_null()) << k;
    EXPECT_EQ(got[0].begin().key(), "event");
    EXPECT_EQ((--got[0].end()).key(), "senderName");
}

}  // namespace
