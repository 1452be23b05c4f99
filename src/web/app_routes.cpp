/*
 * Lets the dashboard page read and steer the program: its view mode, its window, its addresses and
 * its end. Reads are open to viewers, while the posts that act on the desktop are registered for
 * local callers and work through the hooks. The handlers copy the hooks but refer to the context
 * and the web frame, which must therefore outlive the routes.
 */
#include "web/app_routes.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "alerts/channels.h"
#include "core/log.h"
#include "web/prefs_routes.h"

namespace tollamere::web {

std::string local_dashboard(int port) {
    return "http://localhost:" + std::to_string(port);
}

namespace {

// The member `name` of a body, null when the body is no object or has none.
core::Json member(const core::Json& body, const char* name) {
    if (!body.is_object()) return nullptr;
    auto it = body.find(name);
    return it == body.end() ? core::Json(nullptr) : *it;
}

// An HTML form cannot set a header of its own, and a browser script from another origin needs a
// preflight first, so this header marks a request its sender built on purpose. The value must be
// exactly "1".
bool tm_header_ok(const Request& r) {
    return r.header("X-TM") == "1";
}

}  // namespace

void add_app_routes(Web& web, core::AppContext& ctx, AppRouteHooks hooks) {
    const std::string refusal(LOCAL_ONLY_REFUSAL);

    web.add_get("/api/prefs", Match::exact, Access::view, [&ctx](const Request&) {
        std::ifstream f(ctx.data_file(PREFS_FILE), std::ios::binary);
        std::ostringstream ss;
        ss << f.rdbuf();
        // Written again in the API's one text form (compact, non-ASCII as \u escapes), whatever
        // spacing or characters the stored file has.
        try {
            // Reading through rdbuf leaves the state of f alone, so f is false here when the file
            // could not be opened. That case and text that does not parse both end in the empty
            // object below, so the page always gets JSON.
            if (f) return Reply::json(core::parse_json(ss.str()));
        } catch (const core::JsonError&) {
        }
        return Reply::json(core::Json::object());
    });

    web.add_get("/api/app", Match::exact, Access::view, [&ctx, hooks](const Request& r) {
        const std::optional<std::string> ip = hooks.main_ip ? hooks.main_ip() : std::nullopt;
        core::Json others = core::Json::array();
        // With no main address known, every address differs from the empty optional, so all of
        // them are listed while "ip" is null.
        if (hooks.local_ips)
            for (const auto& a : hooks.local_ips())
                if (a != ip) others.push_back(a);
        core::Json j = core::Json::object();
        j["view"] = ctx.view();
        j["local"] = r.local;
        j["ver"] = std::string(core::VERSION);
        j["desktop"] = true;
        j["port"] = ctx.settings.web_port;
        j["host"] = alerts::host_name();
        j["ip"] = ip ? core::Json(*ip) : core::Json(nullptr);
        j["other_ips"] = std::move(others);
        return Reply::json(j);
    });

    // Ten wrong PINs held from one address at times 100 to 190 alone give a "locked_until" of 100
    // + 600 = 700. The member is left out for an editor and for a caller who is not locked out.
    web.add_get("/api/whoami", Match::exact, Access::view, [&ctx, &web](const Request& r) {
        core::Json j = core::Json::object();
        j["local"] = r.local;
        j["edit"] = r.edit();
        // Tells whether a PIN is set, not what it is.
        j["pin"] = !ctx.settings.admin_pin.empty();
        // Locked out, no PIN is compared: the page says so, and until when, rather than call
        // the PIN typed wrong.
        if (!j["edit"].get<bool>())
            if (auto until = web.pins().locked_until(r.client)) j["locked_until"] = *until;
        return Reply::json(j);
    });

    web.add_post("/api/view", Match::exact, Access::local, refusal,
                 [&ctx, hooks, refusal](const Request& r) {
                     if (!tm_header_ok(r)) return Reply::error(refusal);
                     if (!r.body.is_object())
                         return Reply::error("The request body must be a JSON object.");
                     const core::Json v = member(r.body, "view");
                     try {
                         // A view that is missing or no text goes in as an empty text. If this
                         // throws, the handler returns before the dashboard is opened.
                         ctx.set_view(v.is_string() ? v.get<std::string>() : std::string());
                     } catch (const std::exception& e) {
                         // The view has changed in memory; settings.ini could not keep it.
                         return Reply::error(fmt::format("Could not save the view: {}", e.what()));
                     }
                     // Read back from the context instead of echoing the request, so the page and
                     // open_ui both get the view in force.
                     const std::string view = ctx.view();
                     if (core::json_truthy(member(r.body, "open")))
                         hooks.open_ui(local_dashboard(ctx.settings.web_port), view);
                     core::Json j = core::Json::object();
                     j["ok"] = true;
                     j["view"] = view;
                     return Reply::json(j);
                 });

    // Reads neither the body nor the X-TM header, so a bare local POST is enough.
    web.add_post("/api/show", Match::exact, Access::local, refusal, [&ctx, hooks](const Request&) {
        hooks.open_ui(local_dashboard(ctx.settings.web_port), ctx.view());
        return Reply::bytes("{\"ok\": true}", "application/json");
    });

    web.add_post("/api/exit", Match::exact, Access::local, refusal,
                 [hooks, refusal](const Request& r) {
                     if (!tm_header_ok(r)) return Reply::error(refusal);
                     // Answered first; the shutdown follows on a thread of its own.
                     std::thread([shutdown = hooks.shutdown] {
                         // Gives the reply half a second to reach the page before the program
                         // starts to end.
                         std::this_thread::sleep_for(std::chrono::milliseconds(500));
                         // Runs on the detached thread with its own copy of the hook, so it needs
                         // nothing from the finished request; the hook must be callable from a
                         // thread other than the main one.
                         shutdown();
                     }).detach();
                     return Reply::bytes("{\"ok\": true}", "application/json");
                 });
}

}  // namespace tollamere::web
