/*
 * Builds URLs for the forecast, place search and warnings services, sends them through
 * Requester::get and reshapes the JSON that comes back. The fetching functions follow one path:
 * check the input, encode the query, call get, test the shape of the reply, then copy or cut what
 * is kept. Failures are thrown as FetchError with a short kind, so a caller gets a whole result or
 * none. Calls share nothing but the Requester they are handed, whose cancel flag another thread
 * may set while a transfer runs.
 */
#include "weather/requests.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "core/number_text.h"
#include "core/utf8.h"

namespace tollamere::weather {

using core::Json;

namespace {

constexpr size_t BODY_CAP = 16u << 20;  // a forecast is a few hundred KB; anything far larger is not one

struct Body {
    std::string text;
    bool too_big = false;
};

// libcurl takes a return value other than the number of bytes offered as a failed write. The size
// is tested before the append, so text never grows past BODY_CAP, even when the reply announces no
// length.
size_t collect(char* data, size_t size, size_t n, void* user) {
    auto* b = static_cast<Body*>(user);
    const size_t len = size * n;
    if (b->text.size() + len > BODY_CAP) {
        b->too_big = true;
        return 0;  // ends the transfer with a write error
    }
    b->text.append(data, len);
    return len;
}

// A non-zero result makes curl_easy_perform return CURLE_ABORTED_BY_CALLBACK, which kind_of()
// turns into "stopped".
int cancelled(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

std::string kind_of(CURLcode rc) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT: return "timeout";
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return "name lookup failed";
        case CURLE_COULDNT_CONNECT: return "no connection";
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE: return "secure connection failed";
        case CURLE_ABORTED_BY_CALLBACK: return "stopped";
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR: return "connection lost";
        default: return "request failed";
    }
}

// A member that must be there (missing data otherwise).
const Json& need(const Json& obj, const char* key) {
    if (!obj.is_object()) throw FetchError("bad reply");
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) throw FetchError("missing data");
    return *it;
}

double number_of(const Json& v) {
    if (v.is_number()) return v.get<double>();
    throw FetchError("bad reply");
}

// A checked coordinate of a Place (places are checked before they reach here; a hand-edited one
// that lacks a coordinate fails the fetch instead of making a bad URL).
double place_coord(const Json& place, const char* key) {
    if (!place.is_object()) throw FetchError("missing data");
    auto it = place.find(key);
    if (it == place.end() || !it->is_number()) throw FetchError("missing data");
    const double v = it->get<double>();
    if (!std::isfinite(v)) throw FetchError("missing data");
    return v;
}

}  // namespace

std::string user_agent(std::string_view maker_domain) {
    return "Tollamere/3.7 (Kettleby Diraderuro LLC, " + std::string(maker_domain) + ")";
}

std::string place_text(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return "";
    if (it->is_string()) return it->get<std::string>();
    // Integers go first and keep their plain digits: 7 becomes "7", where the float branch would
    // give "7.0". Booleans fall through to empty text.
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    if (it->is_number_float()) return core::py_repr(it->get<double>());
    return "";
}

Endpoints Endpoints::from_environment() {
    Endpoints e;
    if (const char* v = std::getenv("TM_WEATHER_FORECAST_URL"); v && *v) e.forecast = v;
    if (const char* v = std::getenv("TM_WEATHER_GEOCODE_URL"); v && *v) e.geocode = v;
    if (const char* v = std::getenv("TM_WEATHER_ALERTS_URL"); v && *v) e.alerts = v;
    return e;
}

Json Requester::get(const std::string& url) const {
    // Both handles are owned by unique_ptr because the failures below leave by exception. libcurl
    // keeps only the pointer to the header list, so headers must live until the transfer is over,
    // as must body.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
    if (!c) throw FetchError("request failed");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        curl_slist_append(nullptr, "Accept: application/geo+json, application/json"),
        curl_slist_free_all);
    Body body;
    // libcurl reads a zero time-out as its default or as no limit, so 0.0004 s, which truncates to
    // 0, is raised to 1 ms.
    const long timeout_ms = std::max(1L, static_cast<long>(timeout_s * 1000));
    CURL* h = c.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    // The first URL may be plain http, for example a local mirror named in the environment, but a
    // redirect is followed only to https.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 3L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // whatever libcurl can decode
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    // "Each wait for data": a reply that stalls for the time-out ends the request; a trickle is
    // bounded by twice the time-out in all, so a hostile peer cannot hold the thread for ever.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // This option counts whole seconds and 0 would switch the check off, hence the floor of 1.
    // With timeout_s = 15 a stall ends the request after 15 s, and the limit for the whole request
    // is 30 s.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, timeout_ms / 1000));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 2 * timeout_ms);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    if (cancel) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, cancelled);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel));
    }
    const CURLcode rc = curl_easy_perform(h);
    // Tested before rc: collect() refusing data shows up as a write error, which kind_of() would
    // report only as "request failed".
    if (body.too_big) throw FetchError("reply too large");
    if (rc != CURLE_OK) throw FetchError(kind_of(rc));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // curl_easy_perform succeeds for a 404 or 503 too, so the status needs its own test; the body
    // of such a reply is dropped unparsed.
    if (status < 200 || status >= 300) throw FetchError("HTTP " + std::to_string(status));
    if (!core::valid_utf8(body.text)) throw FetchError("not UTF-8");
    try {
        return core::parse_json(body.text);
    } catch (const core::JsonError&) {
        throw FetchError("not JSON");
    }
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    auto put = [&out](std::string_view s) {
        // Bytes are taken as unsigned so that ch >> 4 stays within 0 to 15 for non-ASCII text. "é"
        // is the bytes C3 A9: C3 splits into 12 and 3, giving %C3, and the whole becomes %C3%A9.
        for (unsigned char ch : s) {
            if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                ch == '_' || ch == '.' || ch == '-' || ch == '~') {
                out += static_cast<char>(ch);
            } else if (ch == ' ') {
                out += '+';
            } else {
                out += '%';
                out += HEX[ch >> 4];
                out += HEX[ch & 15];
            }
        }
    };
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (i) out += '&';
        put(pairs[i].first);
        out += '=';
        put(pairs[i].second);
    }
    return out;
}

std::string coord_text(double v) {
    if (!std::isfinite(v)) throw FetchError("missing data");
    return core::py_repr(v);  // Python's repr: shortest round trip, "45.0" for whole numbers
}

Json search(const Requester& req, std::string_view q) {
    const std::string text = core::trim(q);
    if (core::utf8_length(text) < 2) return Json::array();
    const std::string url = req.endpoints.geocode + "/v1/search?" +
                            form_encode({{"name", text}, {"count", "8"}, {"language", "en"},
                                         {"format", "json"}});
    const Json reply = req.get(url);
    if (!reply.is_object()) throw FetchError("bad reply");
    Json out = Json::array();
    auto it = reply.find("results");
    if (it == reply.end() || it->is_null()) return out;
    if (!it->is_array()) throw FetchError("bad reply");
    for (const Json& r : *it) {
        if (!r.is_object()) throw FetchError("bad reply");
        const double lat = number_of(need(r, "latitude"));
        const double lon = number_of(need(r, "longitude"));
        Json p = Json::object();
        p["name"] = place_text(r, "name");
        p["admin1"] = place_text(r, "admin1");
        p["country"] = place_text(r, "country");
        p["cc"] = place_text(r, "country_code");
        // The same rounding as in check_place(), so a result picked from this list keeps its
        // coordinates when it is saved as the place: 40.712776 is already 40.7128 here.
        p["lat"] = core::round_half_even(lat, 4);
        p["lon"] = core::round_half_even(lon, 4);
        out.push_back(std::move(p));
    }
    return out;
}

// Picks one start index from hourly.time and applies it to every member, so that equal indexes
// still mean the same hour in each list. For instance, with 31 past days of 24 hours, today begins
// at index 744; if the current time is 14:15, the first hour not before it is 15:00 at index 759,
// so start is 753 and the window runs from 09:00 today through index 806.
Json cut_hourly(const Json& reply) {
    std::string cut;
    if (auto c = reply.find("current"); c != reply.end() && c->is_object()) {
        if (auto t = c->find("time"); t != c->end() && t->is_string()) cut = t->get<std::string>();
    }
    auto h = reply.find("hourly");
    if (h == reply.end() || h->is_null() || (h->is_object() && h->empty())) return Json::object();
    if (!h->is_object()) throw FetchError("bad reply");
    size_t n = 0;
    size_t first = 0;
    bool found = false;
    if (auto t = h->find("time"); t != h->end() && !t->is_null()) {
        if (!t->is_array()) throw FetchError("bad reply");
        n = t->size();
        for (size_t i = 0; i < n; ++i) {
            const Json& v = (*t)[i];
            // Times are compared as text, which gives time order as long as both are written in
            // the same fixed-width form, year first. An equal time counts as reached, and entries
            // that are not text are passed over.
            if (v.is_string() && !(v.get<std::string>() < cut)) {
                first = i;
                found = true;
                break;
            }
        }
    }
    size_t start;
    if (found) {
        // size_t has no negative values: with first = 4 the subtraction would wrap to a huge
        // index, so the window starts at 0 instead.
        start = first >= 6 ? first - 6 : 0;
    } else {
        // No hour reaches the current time: the newest hours are the nearest to now.
        start = n > 54 ? n - 54 : 0;
    }
    Json out = Json::object();
    for (auto it = h->begin(); it != h->end(); ++it) {
        if (!it.value().is_array()) throw FetchError("bad reply");
        const Json& list = it.value();
        Json part = Json::array();
        for (size_t i = start; i < list.size() && i < start + 54; ++i) part.push_back(list[i]);
        out[it.key()] = std::move(part);
    }
    return out;
}

Json fetch_weather(const Requester& req, const Json& place, bool fahrenheit, double now) {
    const double lat = place_coord(place, "lat");
    const double lon = place_coord(place, "lon");
    // The 31 past and 16 forecast days make about 1128 hourly entries (47 times 24), which
    // cut_hourly() brings down to 54; the daily lists keep their full length.
    const std::string query = form_encode({
        {"latitude", coord_text(lat)},
        {"longitude", coord_text(lon)},
        {"timezone", "auto"},
        {"forecast_days", "16"},
        {"past_days", "31"},
        {"temperature_unit", fahrenheit ? "fahrenheit" : "celsius"},
        {"wind_speed_unit", fahrenheit ? "mph" : "kmh"},
        {"precipitation_unit", fahrenheit ? "inch" : "mm"},
        {"current",
         "temperature_2m,relative_humidity_2m,apparent_temperature,is_day,precipitation,"
         "weather_code,cloud_cover,pressure_msl,wind_speed_10m,wind_direction_10m,wind_gusts_10m"},
        {"hourly",
         "temperature_2m,precipitation_probability,precipitation,weather_code,wind_speed_10m,"
         "relative_humidity_2m"},
        {"daily",
         "weather_code,temperature_2m_max,temperature_2m_min,precipitation_sum,"
         "precipitation_probability_max,wind_speed_10m_max,wind_gusts_10m_max,sunrise,sunset,"
         "uv_index_max"},
    });
    Json reply = req.get(req.endpoints.forecast + "/v1/forecast?" + query);
    if (!reply.is_object()) throw FetchError("bad reply");
    reply["hourly"] = cut_hourly(reply);
    reply["fetched"] = now;
    return reply;
}

// Copies a fixed set of keys, so a record has the same shape whatever the service sends: other
// properties are dropped, and properties that are not an object give a record full of nulls.
Json warning_record(const Json& properties) {
    static constexpr const char* KEYS[] = {"event",   "severity", "urgency", "certainty", "headline",
                                           "description", "instruction", "effective", "onset",
                                           "expires", "ends",     "areaDesc", "senderName"};
    Json out = Json::object();
    for (const char* k : KEYS) {
        auto it = properties.is_object() ? properties.find(k) : properties.end();
        out[k] = (properties.is_object() && it != properties.end()) ? *it : Json(nullptr);
    }
    return out;
}

Json fetch_alerts(const Requester& req, const Json& place) {
    // Null and an empty list mean different things: null says the warnings service was not asked
    // for this place, [] says it was asked and listed none. Weather::pass() relies on the
    // difference.
    if (!place.is_object()) return nullptr;
    auto cc = place.find("cc");
    if (cc == place.end() || !cc->is_string() || cc->get<std::string>() != "US") return nullptr;
    const std::string url = req.endpoints.alerts + "/alerts/active?point=" +
                            coord_text(place_coord(place, "lat")) + "," +
                            coord_text(place_coord(place, "lon"));
    const Json reply = req.get(url);
    if (!reply.is_object()) throw FetchError("bad reply");
    std::vector<Json> records;
    if (auto f = reply.find("features"); f != reply.end() && !f->is_null()) {
        if (!f->is_array()) throw FetchError("bad reply");
        for (const Json& feature : *f) {
            if (!feature.is_object()) throw FetchError("bad reply");
            auto p = feature.find("properties");
            records.push_back(warning_record(p == feature.end() ? Json(nullptr) : *p));
        }
    }
    // Lower ranks sort first; a severity that is null or unknown ranks 4, after "Minor". The const
    // lookup needs the key to exist, which warning_record() guarantees.
    auto order = [](const Json& r) {
        const Json& s = r["severity"];
        if (!s.is_string()) return 4;
        const std::string v = s.get<std::string>();
        if (v == "Extreme") return 0;
        if (v == "Severe") return 1;
        if (v == "Moderate") return 2;
        if (v == "Minor") return 3;
        return 4;
    };
    std::stable_sort(records.begin(), records.end(),
                     [&](const Json& a, const Json& b) { return order(a) < order(b); });
    Json out = Json::array();
    for (Json& r : records) out.push_back(std::move(r));
    return out;
}

}  // namespace tollamere::weather
