#include "web/web.h"

#include <charconv>

#include "core/app_context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/utf8.h"
#include "web/host_check.h"
#include "web/log_limit.h"
#include "web/web_app.h"

namespace tollamere::web {

size_t body_limit(std::string_view path) {
    return path == "/api/plans" ? PLANS_BODY_LIMIT : BODY_LIMIT;
}

std::optional<unsigned long long> content_length(std::string_view header) {
    std::string t = core::trim(header);
    if (t.empty()) return 0ULL;
    bool negative = false;
    size_t i = 0;
    if (t[0] == '+' || t[0] == '-') {
        negative = t[0] == '-';
        i = 1;
    }
    // Digits with single underscores between them, as int() reads a whole number.
    std::string digits;
    for (; i < t.size(); ++i) {
        const char c = t[i];
        if (c >= '0' && c <= '9') {
            digits += c;
        } else if (c == '_' && !digits.empty() && i + 1 < t.size() && t[i + 1] >= '0' &&
                   t[i + 1] <= '9') {
            continue;
        } else {
            return std::nullopt;
        }
    }
    if (digits.empty()) return std::nullopt;
    if (negative) return 0ULL;
    unsigned long long v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc::result_out_of_range) return ~0ULL;
    return v;
}

namespace {

struct Route {
    std::string path;
    Match match;
    Access access;
    std::string refusal;
    Handler handler;
    size_t body_limit = 0;  // 0: body_limit(path)

    bool matches(const std::string& p) const {
        return match == Match::exact ? p == path : p.starts_with(path);
    }
};

std::string body_error(std::string_view why) {
    return fmt::format("The request body could not be read: {}.", why);
}

Reply status_only(int status) {
    Reply r = Reply::not_found();
    r.status = status;
    return r;
}

}  // namespace

struct Web::Impl {
    Impl(const core::AppContext& c, const core::Clock& clk)
        : ctx(c), pins(c.settings.admin_pin, clk), clock(clk) {}

    const core::AppContext& ctx;
    PinGuard pins;
    const core::Clock& clock;
    std::vector<Route> gets, posts;
    std::vector<std::function<void()>> stop_hooks;
    LogLimit log_limit;
    // Declared last, so it is stopped and gone before the routes it calls.
    std::unique_ptr<HttpServer> http;

    static bool names_this_machine(const std::string& host, const std::string& origin,
                                   bool check_origin) {
        // Most requests name localhost or an address we know without asking the system.
        static const HostIdentity none;
        auto ok = [&](const HostIdentity& id) {
            return host_allowed(host, id) && (!check_origin || origin_allowed(origin, host, id));
        };
        if (ok(none)) return true;
        return ok(local_identity());
    }

    void make_request(Exchange& ex, const char* method) {
        Request& r = ex.request;
        r.method = method;
        r.path = path_of(ex.target);
        r.query = parse_query(ex.target);
        r.headers = ex.headers;
        r.client = ex.client;
        r.local = is_loopback(r.client);
        r.now = clock.now();
        r.edit_check = [this, local = r.local, client = r.client, pin = r.header(PIN_HEADER)] {
            return local || pins.check(client, pin);
        };
    }

    // The look at a request's head: what needs no body is answered here, before any is read.
    std::optional<Reply> head(Exchange& ex) {
        const bool get_like = ex.method == "GET" || ex.method == "HEAD";
        if (!get_like && ex.method != "POST") return status_only(404);
        make_request(ex, get_like ? "GET" : "POST");
        Request& r = ex.request;
        if (get_like) {
            // A GET body is read and ignored; one the frame would not read ends the connection.
            const auto length = content_length(ex.content_length);
            if (ex.chunked || !length || *length > BODY_LIMIT) return status_only(400);
            ex.body_bytes = static_cast<size_t>(*length);
            return std::nullopt;
        }
        if (!names_this_machine(r.header("Host"), r.header("Origin"), true))
            return Reply::error(FORGED_REFUSAL);
        r.edit();  // every POST counts a wrong PIN, whatever its path
        // A body in chunks is not read: answering as if it were empty would act on a request
        // the client never made.
        if (ex.chunked)
            return Reply::error(body_error("it was sent in chunks; send it with a Content-Length"));
        const auto length = content_length(ex.content_length);
        if (!length) return Reply::error(body_error("Content-Length is not a whole number"));
        const Route* route = post_route(r.path);
        size_t limit = body_limit(r.path);
        if (route && route->body_limit) {
            if (allowed(*route, r)) {
                limit = route->body_limit;
            } else if (*length > BODY_LIMIT) {
                return Reply::error(route->refusal);
            }
        }
        if (*length > limit) {
            // The limit lets the page say in place what to do, not only this sentence.
            core::Json j = core::Json::object();
            j["ok"] = false;
            j["error"] = body_error(fmt::format("it is larger than {} bytes", limit));
            j["body_limit"] = limit;
            return Reply::json(j);
        }
        ex.body_bytes = static_cast<size_t>(*length);
        return std::nullopt;
    }

    // The POST route that answers `path`: the first that matches.
    const Route* post_route(const std::string& path) const {
        for (const auto& route : posts)
            if (route.matches(path)) return &route;
        return nullptr;
    }

    static bool allowed(const Route& route, const Request& r) {
        return !((route.access == Access::local && !r.local) ||
                 (route.access == Access::edit && !r.edit()));
    }

    Reply answer(Exchange& ex) {
        Request& r = ex.request;
        return r.method == "GET" ? get(r) : post(r, ex.body);
    }

    Reply get(const Request& r) {
        if (!names_this_machine(r.header("Host"), {}, false)) return Reply::forbidden();
        for (const auto& route : gets) {
            if (!route.matches(r.path)) continue;
            if (route.access == Access::local && !r.local) return Reply::forbidden();
            if (route.access == Access::edit && !r.edit()) return Reply::forbidden();
            return guarded(r, route.path, [&] { return route.handler(r); });
        }
        // The dashboard page and its files sit in a "web" folder beside the program; the build
        // places the repository's web/ there.
        return guarded(r, "dashboard files",
                       [&] { return dashboard_files(ctx.here / "web", r.path); });
    }

    Reply post(Request& r, std::string& raw) {
        if (raw.empty()) raw = "{}";
        try {
            r.body = core::parse_json(raw);
        } catch (const core::JsonError& e) {
            return Reply::error(body_error(fmt::format("it is not valid JSON ({})", e.what())));
        }
        const Route* route = post_route(r.path);
        if (!route) return Reply::not_found();
        if (!allowed(*route, r)) return Reply::error(route->refusal);
        return guarded(r, route->path, [&] { return route->handler(r); });
    }

    // A request error (ValidationError) is answered with its sentence: 400 with the API's
    // refusal form for a GET, the refusal form for a POST. Anything else a route throws ends
    // that request with a 500 in the same form, whose sentence says what failed (a page or a
    // logger shows it; an empty answer tells nobody anything), and a log line, at most one a
    // minute for each route.
    template <typename F>
    Reply guarded(const Request& r, const std::string& route, F&& f) {
        try {
            return f();
        } catch (const core::ValidationError& e) {
            Reply rep = Reply::error(e.what());
            if (r.method == "GET") rep.status = 400;
            return rep;
        } catch (const std::exception& e) {
            size_t held = 0;
            if (log_limit.allow(r.method + " " + route, held))
                core::logf("web: {} {}: {}{}", r.method, r.path, e.what(),
                           held ? fmt::format(" ({} more in the last minute)", held) : "");
            return Reply::failure(e.what());
        }
    }
};

Web::Web(const core::AppContext& ctx, const core::Clock& clock)
    : impl_(std::make_unique<Impl>(ctx, clock)) {
    Impl* im = impl_.get();
    im->http = std::make_unique<HttpServer>(
        HttpHooks{[im](Exchange& ex) { return im->head(ex); },
                  [im](Exchange& ex) { return im->answer(ex); },
                  fmt::format("{}/{}", core::APP_NAME, core::VERSION)});
}

Web::~Web() {
    stop();
}

void Web::add_get(std::string path, Match match, Access access, Handler handler) {
    impl_->gets.push_back({std::move(path), match, access, {}, std::move(handler)});
}

void Web::add_post(std::string path, Match match, Access access, std::string refusal,
                   Handler handler, size_t body_limit) {
    impl_->posts.push_back(
        {std::move(path), match, access, std::move(refusal), std::move(handler), body_limit});
}

void Web::set_limits(const HttpLimits& limits) {
    impl_->http->set_limits(limits);
}

std::string Web::bind(int port, const std::string& host) {
    return impl_->http->bind(host, port);
}

int Web::port() const {
    return impl_->http->port();
}

void Web::serve() {
    impl_->http->serve();
}

void Web::stop() {
    for (const auto& f : impl_->stop_hooks)
        f();
    impl_->http->stop();
}

void Web::on_stop(std::function<void()> f) {
    impl_->stop_hooks.push_back(std::move(f));
}

size_t Web::connections() const {
    return impl_->http->connections();
}

bool Web::can_edit(const std::string& client, std::string_view pin) {
    return is_loopback(client) || impl_->pins.check(client, pin);
}

const PinGuard& Web::pins() const {
    return impl_->pins;
}

}  // namespace tollamere::web
