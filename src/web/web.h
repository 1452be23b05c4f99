// The web server: the HTTP layer (http_server.h) bound to 0.0.0.0 at the web port, the frame
// every request passes through (rights, forged-request checks, the POST body under its limit),
// and the route table that the components fill from the composition root:
//
//     web.add_get("/api/summary", Match::exact, Access::view, handler);
//     web.add_post("/api/plans", Match::exact, Access::edit, EDIT_REFUSAL, handler);
//
// GET paths that no route takes fall through to the dashboard files in the program folder
// (web_app.h); POST paths that no route takes get 404. Routes are added before serve() starts.
// A route that throws core::ValidationError is answered with its sentence ({"ok": false,
// "error": ...}; status 400 for a GET); replies of 1 KiB or more of text go out gzipped to
// clients that accept it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_context.h"
#include "core/clock.h"
#include "web/access.h"
#include "web/http_server.h"
#include "web/request.h"

namespace tollamere::web {

inline constexpr size_t BODY_LIMIT = 262'144;
inline constexpr size_t PLANS_BODY_LIMIT = 4'000'000;  // "/api/plans" carries floor-plan images

// The refusal a forged request gets (wrong Host, or an Origin that is not this server's).
inline constexpr std::string_view FORGED_REFUSAL =
    "Refused: this request did not come from a Tollamere dashboard page.";

// The body limit of a POST path whose route sets none of its own (add_post).
size_t body_limit(std::string_view path);

// The frame's reading of Content-Length: an absent or empty header is 0, a negative number
// reads nothing (0); text that is not a whole number gives nullopt. Values past the 64-bit
// range give the largest value (always over any limit).
std::optional<unsigned long long> content_length(std::string_view header);

class Web {
public:
    // `ctx` gives the admin PIN, the program folder (dashboard files) and the version; it must
    // outlive the server.
    explicit Web(const core::AppContext& ctx,
                 const core::Clock& clock = core::SystemClock::instance());
    ~Web();
    Web(const Web&) = delete;
    Web& operator=(const Web&) = delete;

    void add_get(std::string path, Match match, Access access, Handler handler);
    // A POST route; a caller without `access` gets {"ok": false, "error": refusal}.
    // `body_limit`: the largest body the route reads, for routes whose bodies grow with the
    // site (0: body_limit(path)). A limit above BODY_LIMIT holds only for callers with `access`:
    // others are held to BODY_LIMIT, and a longer body from them gets the refusal unread, so a
    // client without the right cannot make the server hold more than before. A body over its
    // limit is answered {"ok": false, "error": ..., "body_limit": the limit}, unread.
    void add_post(std::string path, Match match, Access access, std::string refusal,
                  Handler handler, size_t body_limit = 0);

    // Binds `host` at `port` (0: any free port, for tests). Returns "" on success, else the
    // operating system's error text. Connections wait in the listen queue until serve().
    std::string bind(int port, const std::string& host = "0.0.0.0");
    int port() const;
    // The HTTP layer's deadlines and caps (tests shorten them); before serve().
    void set_limits(const HttpLimits& limits);
    // Open connections now.
    size_t connections() const;

    // Serves until stop(); call on the server's own thread.
    void serve();
    // Ends serve() and waits until it has ended: the requests in hand get a short grace to be
    // answered, never more, whatever the clients do. Safe from any thread but a request thread
    // of this server; also before serve() starts.
    void stop();

    // Runs `f` as stop() begins, before the requests in hand get their grace, so that routes
    // whose requests wait for something (the report queue) answer them at once instead of
    // holding the stop. Added before serve(); `f` may run more than once.
    void on_stop(std::function<void()> f);

    // The rights, as routes and tests see them.
    bool is_local(std::string_view client) const { return is_loopback(client); }
    bool can_edit(const std::string& client, std::string_view pin);
    const PinGuard& pins() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tollamere::web
