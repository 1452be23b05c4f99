/*
 * Keeps the site's place and the latest answers about it, and refreshes those answers on one
 * background thread. run() calls pass() in a loop; pass() copies the place and the refresh times
 * under lock_, makes its requests with the lock released, then takes it again to store each
 * result. generation_ ties the two halves together: set_location() raises it, and pass() drops an
 * answer that was asked for under an older value. Readers get copies through public_view(), while
 * search() goes out on the caller's own thread.
 */
#include "weather/weather.h"

#include <cmath>

#include "core/error.h"
#include "core/log.h"
#include "core/number_text.h"
#include "core/state_file.h"
#include "core/utf8.h"

namespace tollamere::weather {

using core::Json;

namespace {

double coordinate(const Json& loc, const char* key) {
    auto it = loc.find(key);
    if (it == loc.end() || it->is_null())
        throw core::ValidationError("The place needs a latitude and a longitude.");
    if (it->is_number() && !it->is_boolean()) return it->get<double>();
    if (it->is_string()) {
        const std::string t = core::trim(it->get<std::string>());
        if (auto v = core::parse_number(t)) return *v;
        // Python's float() reads these too; they are numbers, just not coordinates.
        std::string word = core::ascii_lower(t);
        if (!word.empty() && (word[0] == '+' || word[0] == '-')) word.erase(0, 1);
        if (word == "nan" || word == "inf" || word == "infinity")
            throw core::ValidationError("bad coordinates");
    }
    throw core::ValidationError("The latitude and longitude must be numbers.");
}

bool in_range(double v, double bound) {
    return std::isfinite(v) && v >= -bound && v <= bound;
}

std::string snapshot_error(const char* what, const std::string& kind) {
    return std::string(what) + kind + ")";
}

std::string kind_of(const std::exception& e) {
    if (auto* f = dynamic_cast<const FetchError*>(&e)) return f->kind();
    return "bad reply";
}

}  // namespace

Json check_place(const Json& loc) {
    if (!loc.is_object()) throw core::ValidationError("The place must be an object with lat and lon.");
    const double lat = coordinate(loc, "lat");
    const double lon = coordinate(loc, "lon");
    // The range is tested before the rounding below: 90.00001 is refused although it would round
    // to 90.0.
    if (!in_range(lat, 90) || !in_range(lon, 180)) throw core::ValidationError("bad coordinates");
    Json p = Json::object();
    p["name"] = core::utf8_cut(core::utf8_sanitize(place_text(loc, "name")), 60);
    p["admin1"] = core::utf8_cut(core::utf8_sanitize(place_text(loc, "admin1")), 60);
    p["country"] = core::utf8_cut(core::utf8_sanitize(place_text(loc, "country")), 60);
    std::string cc = core::utf8_cut(core::utf8_sanitize(place_text(loc, "cc")), 2);
    for (char& ch : cc)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    p["cc"] = cc;
    p["lat"] = core::round_half_even(lat, 4);
    p["lon"] = core::round_half_even(lon, 4);
    return p;
}

Weather::Weather(std::filesystem::path path, bool fahrenheit, Requester requester,
                 const core::Clock& clock)
    : path_(std::move(path)), fahrenheit_(fahrenheit), req_(std::move(requester)), clock_(clock) {
    // The pointer leads into this object and stays good because the class cannot be copied or
    // moved.
    req_.cancel = &cancel_;
    // A damaged file is set aside with one log line (the state-file rule): no place is set,
    // and the next save of a place does not write over what could not be read.
    const Json doc = core::jload(path_, Json::object(), core::JsonKind::object);
    auto it = doc.find("location");
    if (it == doc.end() || !core::json_truthy(*it)) return;
    try {
        loc_ = std::make_shared<const Json>(check_place(*it));
    } catch (const core::ValidationError& e) {
        core::logf("weather: the place saved in {} is not usable ({}); no place is set",
                   path_.filename().string(), e.what());
    }
}

// The jthread's own destructor would join too, but without setting cancel_, so it could wait out a
// whole request.
Weather::~Weather() { stop(); }

void Weather::start() {
    if (thread_.joinable()) return;
    cancel_ = false;
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

void Weather::stop() {
    if (!thread_.joinable()) return;
    // Set before the join so that a transfer under way ends through its progress callback; the
    // stop token alone only ends the loop and the wait in run().
    cancel_ = true;
    thread_.request_stop();
    kick_.notify_all();
    thread_.join();
    thread_ = std::jthread();
}

void Weather::save(const Json& loc) const {
    Json doc = Json::object();
    doc["location"] = loc;
    core::save_text(path_, doc.dump(2, ' ', true));  // two-space indent, ASCII, no final newline
}

void Weather::set_location(const Json& loc) {
    std::shared_ptr<const Json> place;
    if (!loc.is_null()) place = std::make_shared<const Json>(check_place(loc));
    // Held over both the file write and the swap, so two overlapping calls cannot leave one place
    // in the file and the other in memory. lock_ is taken only for the swap, so readers do not
    // wait for the disk.
    std::lock_guard serial(save_mu_);
    save(place ? *place : Json(nullptr));  // throws: nothing in memory has changed
    {
        std::lock_guard lk(lock_);
        loc_ = place;
        data_.reset();
        alerts_.reset();
        err_.clear();
        aerr_.clear();
        // Zero makes both refreshes due on the next pass, however recent the last ones were.
        t_wx_ = 0;
        t_al_ = 0;
        ++generation_;
        kicked_ = true;
    }
    kick_.notify_all();
}

Json Weather::public_view() const {
    std::shared_ptr<const Json> loc, data, alerts;
    std::string err, aerr;
    {
        // Only pointers and short strings are copied under the lock. The JSON behind them is const
        // and gets replaced, not edited, so the larger copies below can be made without it.
        std::lock_guard lk(lock_);
        loc = loc_;
        data = data_;
        alerts = alerts_;
        err = err_;
        aerr = aerr_;
    }
    Json out = Json::object();
    out["location"] = loc ? *loc : Json(nullptr);
    out["data"] = data ? *data : Json(nullptr);
    out["alerts"] = alerts ? *alerts : Json::array();
    out["error"] = err;
    out["alerts_error"] = aerr;
    Json units = Json::object();
    units["t"] = fahrenheit_ ? "\u00b0F" : "\u00b0C";
    units["w"] = fahrenheit_ ? "mph" : "km/h";
    units["p"] = fahrenheit_ ? "in" : "mm";
    out["units"] = std::move(units);
    return out;
}

Json Weather::search(std::string_view q) const {
    Requester r = req_;
    r.cancel = nullptr;  // a search belongs to its request, not to the service's stop
    return weather::search(r, q);
}

void Weather::pass() {
    const double now = clock_.now();
    std::shared_ptr<const Json> loc;
    std::uint64_t gen;
    double t_wx, t_al;
    {
        std::lock_guard lk(lock_);
        loc = loc_;
        gen = generation_;
        t_wx = t_wx_;
        t_al = t_al_;
    }
    if (!loc) return;

    if (now - t_wx >= WX_EVERY) {
        std::shared_ptr<const Json> data;
        std::string err;
        try {
            data = std::make_shared<const Json>(fetch_weather(req_, *loc, fahrenheit_, clock_.now()));
        } catch (const std::exception& e) {
            err = snapshot_error("Weather not available right now (", kind_of(e)) +
                  ". Tollamere needs internet access to fetch it; it retries every few minutes.";
        }
        std::lock_guard lk(lock_);
        if (generation_ != gen) return;  // the place changed meanwhile: this answer is stale
        // After a failure data_ keeps the last forecast, so public_view() can give it together
        // with the error.
        if (data) data_ = data;
        err_ = err;
        // A failure moves the stamp back so that the next try is due after WX_RETRY: with now =
        // 10000 it becomes 10000 - 900 + 180 = 9280, and 9280 + 900 makes it due at 10180.
        t_wx_ = err.empty() ? now : now - WX_EVERY + WX_RETRY;
    }

    if (now - t_al >= ALERT_EVERY) {
        Json alerts;
        std::string aerr;
        bool ok = true;
        try {
            alerts = fetch_alerts(req_, *loc);
        } catch (const std::exception& e) {
            ok = false;
            aerr = snapshot_error("Weather warnings not available right now (", kind_of(e)) + ".";
        }
        std::lock_guard lk(lock_);
        if (generation_ != gen) return;
        if (ok) {
            // Null means a place whose "cc" is not "US": "na" with an empty list. A failure leaves
            // the old list in place and waits the full ALERT_EVERY, as there is no shorter retry
            // here.
            aerr = alerts.is_null() ? "na" : "";
            alerts_ = std::make_shared<const Json>(alerts.is_null() ? Json::array() : std::move(alerts));
        }
        aerr_ = aerr;
        t_al_ = now;
    }
}

void Weather::run(std::stop_token st) {
    while (!st.stop_requested()) {
        try {
            pass();
        } catch (const std::exception& e) {
            core::logf("weather: refresh failed: {}", e.what());
        }
        std::unique_lock lk(lock_);
        // Ends on a stop, a kick or after PASS_WAIT. kicked_ is set and cleared under lock_, so a
        // change of place made during pass() is seen here at once and not lost.
        kick_.wait_for(lk, st, std::chrono::duration<double>(PASS_WAIT), [this] { return kicked_; });
        kicked_ = false;
    }
}

}  // namespace tollamere::weather
