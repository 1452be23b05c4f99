// The weather at the site for the dashboard: current conditions, an hourly and a 16-day
// forecast, the last 31 days and, in the United States, the official warnings in force. The
// site's place lives in "weather.json"; a background thread asks the outside services on its own
// schedule (forecast every 15 minutes, warnings every 5) and keeps the answers here, so every
// browser reads one cache and none needs internet access. The composition root creates one and
// starts it; the weather routes read public_view() and call set_location() and search().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/clock.h"
#include "core/json_text.h"
#include "weather/requests.h"

namespace tollamere::weather {

inline constexpr double WX_EVERY = 900;     // forecast refresh, seconds
inline constexpr double ALERT_EVERY = 300;  // warnings refresh
inline constexpr double WX_RETRY = 180;     // after a failed forecast, counted from the pass start
inline constexpr double PASS_WAIT = 20;     // longest wait between passes

// A Place from what a user or the file gives: "lat" and "lon" as numbers or numeric text (in
// range, finite), "name", "admin1", "country" cut to 60 characters, "cc" to 2 and upper-cased,
// coordinates rounded to 4 decimals. Throws core::ValidationError ("bad coordinates" for a
// coordinate out of range).
core::Json check_place(const core::Json& loc);

class Weather {
public:
    // Reads the place from `path` ("weather.json"); a missing or unusable file means no place.
    // `fahrenheit` fixes the units of the forecast and the snapshot for the object's life.
    Weather(std::filesystem::path path, bool fahrenheit, Requester requester,
            const core::Clock& clock = core::SystemClock::instance());
    ~Weather();
    Weather(const Weather&) = delete;
    Weather& operator=(const Weather&) = delete;

    // Starts the refresh thread (once). stop() ends it, cancelling a request under way.
    void start();
    void stop();

    // Null forgets the place; otherwise a map checked by check_place. All or nothing: the file is
    // written first and nothing in memory changes when that fails (the error goes to the caller).
    // A successful change empties the cache and wakes the thread, so the new place is asked at
    // once; a pass still busy with the old place drops its result.
    void set_location(const core::Json& loc);

    // {"location","data","alerts","error","alerts_error","units"}: no I/O, never fails, never
    // waits for a request.
    core::Json public_view() const;

    // The place search (a request on the caller's thread; touches no state of the service).
    core::Json search(std::string_view q) const;

    // One refresh pass (the thread's body; tests drive it directly).
    void pass();

private:
    void run(std::stop_token st);
    void save(const core::Json& loc) const;

    const std::filesystem::path path_;
    const bool fahrenheit_;
    Requester req_;
    const core::Clock& clock_;
    std::atomic<bool> cancel_{false};

    mutable std::mutex lock_;  // guards everything below; never held across a request or a write
    std::shared_ptr<const core::Json> loc_;     // null pointer: no place
    std::shared_ptr<const core::Json> data_;    // latest forecast record
    std::shared_ptr<const core::Json> alerts_;  // latest warnings list
    std::string err_, aerr_;
    double t_wx_ = 0, t_al_ = 0;
    std::uint64_t generation_ = 0;  // moves with every change of place
    bool kicked_ = false;
    std::condition_variable_any kick_;

    std::mutex save_mu_;  // one change of place at a time (file write + swap)
    std::jthread thread_;
};

}  // namespace tollamere::weather
