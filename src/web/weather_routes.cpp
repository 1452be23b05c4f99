/*
 * Connects three HTTP routes to the one weather service, whose reference each handler keeps for as
 * long as the server runs. The snapshot and the search need only view access, while setting the
 * place needs the edit right, which the frame checks before the handler runs. Search failures are
 * answered here as JSON with "ok" false, so the frame's error handling does not see them.
 */
#include "web/weather_routes.h"

#include <exception>
#include <string>

namespace tollamere::web {

using core::Json;

void add_weather_routes(Web& web, weather::Weather& wx) {
    web.add_get("/api/weather", Match::exact, Access::view,
                [&wx](const Request&) { return Reply::json(wx.public_view()); });

    web.add_get("/api/weather/search", Match::exact, Access::view, [&wx](const Request& r) {
        Json out = Json::object();
        try {
            Json places = wx.search(r.param("q").value_or(""));
            out["ok"] = true;
            out["places"] = std::move(places);
        } catch (const weather::FetchError& e) {
            // Started afresh, so that nothing set before the throw stays in the error reply.
            out = Json::object();
            out["ok"] = false;
            out["error"] = "Place search needs internet access (" + e.kind() + ")";
        } catch (const std::exception&) {
            out = Json::object();
            out["ok"] = false;
            out["error"] = "Place search needs internet access (bad reply)";
        }
        return Reply::json(out);
    });

    web.add_post("/api/weather/location", Match::exact, Access::edit,
                 std::string(WEATHER_EDIT_REFUSAL), [&wx](const Request& r) {
                     try {
                         // An empty POST body arrives here as {} and passes; a list or a bare
                         // number is refused.
                         if (!r.body.is_object())
                             return Reply::error("The request body must be a JSON object.");
                         auto it = r.body.find("loc");
                         // A missing "loc" reaches set_location as null, just as an explicit null
                         // does.
                         wx.set_location(it == r.body.end() ? Json(nullptr) : *it);
                     } catch (const std::exception& e) {
                         return Reply::error(e.what());
                     }
                     Json ok = Json::object();
                     ok["ok"] = true;
                     return Reply::json(ok);
                 });
}

}  // namespace tollamere::web
