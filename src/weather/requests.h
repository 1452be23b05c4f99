// The weather service's outside requests: one HTTPS GET that returns parsed JSON, the place
// search behind the dashboard's place picker, and the two fetches the refresh thread makes for
// the site's place (forecast with the last 31 days, and the US National Weather Service's active
// warnings). They build requests and shape replies; they store nothing and catch nothing: the
// Weather service (weather.h) turns a FetchError's short kind into the text users see.
#pragma once

#include <atomic>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"

namespace tollamere::weather {

// The maker's web domain that goes into the User-Agent unless the settings name another.
inline constexpr std::string_view MAKER_DOMAIN_DEFAULT = "kettleby-diraderuro.example";

// "Tollamere/3.7 (Kettleby Diraderuro LLC, <domain>)". The "3.7" is the name the outside
// services know us by and does not follow the program's version.
std::string user_agent(std::string_view maker_domain);

// A failed outside request. `kind()` is a short name users see inside the weather texts
// ("timeout", "no connection", "name lookup failed", "HTTP 503", "not JSON", "missing data",
// "bad reply", ...).
class FetchError : public std::runtime_error {
public:
    explicit FetchError(std::string kind) : std::runtime_error(kind), kind_(std::move(kind)) {}
    const std::string& kind() const { return kind_; }

private:
    std::string kind_;
};

// Where the three services live. The real hosts by default; TM_WEATHER_FORECAST_URL,
// TM_WEATHER_GEOCODE_URL and TM_WEATHER_ALERTS_URL (read once at start, for tests and for a site
// behind its own mirror) replace them. No trailing slash.
struct Endpoints {
    std::string forecast = "https://api.open-meteo.com";
    std::string geocode = "https://geocoding-api.open-meteo.com";
    std::string alerts = "https://api.weather.gov";

    static Endpoints from_environment();
};

// How requests go out. `timeout_s` bounds the connection and every wait for data (15 s in the
// program; tests shorten it). `cancel`, when set, aborts a request under way (the service's stop).
struct Requester {
    Endpoints endpoints;
    std::string user_agent;
    double timeout_s = 15;
    const std::atomic<bool>* cancel = nullptr;

    // GET `url` with our User-Agent and "Accept: application/geo+json, application/json"; the
    // body parsed as JSON. Throws FetchError on any failure: no connection, time-out, an HTTP
    // status that is not success, a body over 16 MB, not UTF-8 or not JSON.
    core::Json get(const std::string& url) const;
};

// "k=v&k=v" with letters, digits and "_.-~" kept, a space as "+", every other byte as %XX.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

// A place's text field (name, region, country, code) from a reply or a saved file: text as given,
// numbers as their digits, anything else (missing, null, a list) as empty text.
std::string place_text(const core::Json& obj, const char* key);

// A coordinate as URL text: the shortest decimal that reads back as the same number, with at
// least one digit after the point (40.7128, -74.006, 45.0). Only finite numbers reach a URL.
std::string coord_text(double v);

// Places matching `q` (trimmed; under 2 characters gives [] with no request), at most 8, in the
// service's order; each {"name","admin1","country","cc","lat","lon"} with 4-decimal coordinates.
// Throws FetchError when a result lacks a coordinate or the request fails.
core::Json search(const Requester& req, std::string_view q);

// The forecast record for `place` (a checked Place): the service's reply with "hourly" cut to the
// 54-hour window around now (cut_hourly) and "fetched" = `now`. Units by `fahrenheit`.
core::Json fetch_weather(const Requester& req, const core::Json& place, bool fahrenheit, double now);

// Null without any request when the place's "cc" is not exactly "US"; otherwise the warnings in
// force, most severe first (stable), each with the 13 keys of a warning record.
core::Json fetch_alerts(const Requester& req, const core::Json& place);

// The hourly window of a forecast reply: 6 hours before the first hour at or after the current
// conditions' time, 54 entries in all, every member cut alike. When no hourly time reaches the
// current time the newest 54 entries stay (never a month-old window). Throws FetchError("bad
// reply") when a member of "hourly" is not a list.
core::Json cut_hourly(const core::Json& reply);

// The warning record of one alert feature's "properties" (null for each missing key).
core::Json warning_record(const core::Json& properties);

}  // namespace tollamere::weather
