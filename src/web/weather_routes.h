// The weather reads and the site's place: GET "/api/weather" (the cached snapshot, answered at
// once whatever the outside services do), GET "/api/weather/search" (the place picker's search)
// and POST "/api/weather/location" (edit right). The composition root registers them with the
// one weather service.
#pragma once

#include <string_view>

#include "weather/weather.h"
#include "web/web.h"

namespace tollamere::web {

inline constexpr std::string_view WEATHER_EDIT_REFUSAL =
    "View only. Unlock with the admin PIN, or change it on the Tollamere PC itself.";

// `wx` must outlive the web server.
void add_weather_routes(Web& web, weather::Weather& wx);

}  // namespace tollamere::web
