#include "web/web.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/error.h"
#include "core/log.h"
#include "core/utf8.h"
#include "web/host_check.h"

namespace tollamere::web {

namespace fs = std::filesystem;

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

    bool matches(const std::string& p) const {
        return match == Match::exact ? p == path : p.starts_with(path);
    }
};

std::string body_error(std::string_view why) {
    return fmt::format("The request body could not be read: {}.", why);
}

std::optional<std::string> read_whole(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream ss;
    ss << f.rdbuf();
    if (f.bad()) return std::nullopt;
    return ss.str();
}

bool is_splash(const std::string& path) {
    return path == "/splash.js" ||
           (path.size() == 19 && path.starts_with("/splash") && path[7] >= '1' && path[7] <= '5' &&
            path.substr(8) == "_nologo.png");
}

const char* const ICONS[] = {"/icon-192.png", "/icon-512.png", "/icon-maskable.png",
                             "/apple-touch-icon.png"};

core::Json manifest() {
    core::Json m = core::Json::object();
    m["name"] = "Tollamere";
    m["short_name"] = "Tollamere";
    m["description"] = "Wireless LoRaWAN site monitoring - Kettleby Diraderuro LLC";
    m["start_url"] = "/?app=phone";
    m["scope"] = "/";
    m["display"] = "standalone";
    m["orientation"] = "any";
    m["background_color"] = "#0a1017";
    m["theme_color"] = "#0a1017";
    core::Json icons = core::Json::array();
    for (auto [src, sizes, purpose] :
         {std::tuple{"/icon-192.png", "192x192", ""}, std::tuple{"/icon-512.png", "512x512", ""},
          std::tuple{"/icon-maskable.png", "512x512", "maskable"}}) {
        core::Json i = core::Json::object();
        i["src"] = src;
        i["sizes"] = sizes;
        i["type"] = "image/png";
        if (*purpose) i["purpose"] = purpose;
        icons.push_back(std::move(i));
    }
    m["icons"] = std::move(icons);
    return m;
}

}  // namespace

struct Web::Impl {
    Impl(const core::AppContext& c, const core::Clock& clk)
        : ctx(c), pins(c.settings.admin_pin, clk), clock(clk) {}

    const core::AppContext& ctx;
    PinGuard pins;
    const core::Clock& clock;
    httplib::Server svr;
    std::vector<Route> gets, posts;
    int port = 0;

    std::mutex state_mu;
    std::condition_variable state_cv;
    bool stop_requested = false;
    bool serving = false;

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

    Request make_request(const httplib::Request& hr, const char* method) {
        Request r;
        r.method = method;
        r.path = path_of(hr.target);
        r.query = parse_query(hr.target);
        for (const auto& [k, v] : hr.headers)
            r.headers.emplace_back(k, v);
        r.client = hr.remote_addr;
        r.local = is_loopback(r.client);
        r.now = clock.now();
        r.edit_check = [this, local = r.local, client = r.client, pin = r.header(PIN_HEADER)] {
            return local || pins.check(client, pin);
        };
        return r;
    }

    Reply get(const Request& r) {
        if (!names_this_machine(r.header("Host"), {}, false)) return Reply::forbidden();
        for (const auto& route : gets) {
            if (!route.matches(r.path)) continue;
            if (route.access == Access::local && !r.local) return Reply::forbidden();
            if (route.access == Access::edit && !r.edit()) return Reply::forbidden();
            return route.handler(r);
        }
        return dashboard_files(r.path);
    }

    // The dashboard page and its files sit in a "web" folder beside the program; the build
    // places the repository's web/ there.
    fs::path files() const { return ctx.here / "web"; }

    Reply dashboard_files(const std::string& path) {
        if (path == "/manifest.webmanifest") {
            Reply m = Reply::json(manifest());
            m.content_type = "application/manifest+json";
            return m;
        }
        const bool icon = std::find(std::begin(ICONS), std::end(ICONS), path) != std::end(ICONS);
        if (icon || is_splash(path)) {
            const fs::path file = files() / path.substr(1);
            std::error_code ec;
            if (!fs::exists(file, ec)) return Reply::not_found();
            auto bytes = read_whole(file);
            if (!bytes) throw std::runtime_error("cannot read " + file.string());
            return Reply::bytes(std::move(*bytes),
                                path.ends_with(".png") ? "image/png" : "text/javascript",
                                "max-age=86400");
        }
        const fs::path page = files() / "dashboard.html";
        auto html = read_whole(page);
        if (!html)
            return Reply::not_found(
                fmt::format("The dashboard page is missing: {} was not found.", page.string()));
        std::string out;
        constexpr std::string_view mark = "{{VERSION}}";
        size_t from = 0;
        for (size_t at; (at = html->find(mark, from)) != std::string::npos; from = at + mark.size())
            out.append(*html, from, at - from).append(core::VERSION);
        out.append(*html, from);
        return Reply::bytes(std::move(out), "text/html; charset=utf-8");
    }

    Reply post(Request& r, const httplib::ContentReader& reader) {
        if (!names_this_machine(r.header("Host"), r.header("Origin"), true))
            return Reply::error(FORGED_REFUSAL);
        r.edit();  // every POST counts a wrong PIN, whatever its path
        const auto length = content_length(r.header("Content-Length"));
        if (!length) return Reply::error(body_error("Content-Length is not a whole number"));
        const size_t limit = body_limit(r.path);
        if (*length > limit)
            return Reply::error(body_error(fmt::format("it is larger than {} bytes", limit)));
        std::string raw;
        if (*length > 0) {
            raw.reserve(static_cast<size_t>(*length));
            const bool ok = reader([&](const char* data, size_t n) {
                raw.append(data, n);
                return raw.size() <= limit;
            });
            if (!ok || raw.size() != *length)
                return Reply::error(body_error("it ended before its Content-Length"));
        }
        if (raw.empty()) raw = "{}";
        try {
            r.body = core::parse_json(raw);
        } catch (const core::JsonError& e) {
            return Reply::error(body_error(fmt::format("it is not valid JSON ({})", e.what())));
        }
        for (const auto& route : posts) {
            if (!route.matches(r.path)) continue;
            if ((route.access == Access::local && !r.local) ||
                (route.access == Access::edit && !r.edit()))
                return Reply::error(route.refusal);
            try {
                return route.handler(r);
            } catch (const core::ValidationError& e) {
                return Reply::error(e.what());
            }
        }
        Reply nf = Reply::not_found();
        return nf;
    }

    static void write(const Reply& rep, httplib::Response& res) {
        res.status = rep.status;
        for (const auto& [k, v] : rep.headers)
            res.set_header(k, v);
        if (!rep.cache_control.empty()) res.set_header("Cache-Control", rep.cache_control);
        if (!rep.content_type.empty())
            res.set_content(rep.body, rep.content_type.c_str());
        else
            res.body = rep.body;
    }

    // An error that escapes a route ends that request only: one log line, no reply body.
    template <typename F>
    void guarded(const httplib::Request& hr, httplib::Response& res, F&& f) {
        try {
            write(f(), res);
        } catch (const std::exception& e) {
            core::logf("web: {} {}: {}", hr.method, path_of(hr.target), e.what());
            res.status = 500;
            res.set_header("Connection", "close");
        }
    }
};

Web::Web(const core::AppContext& ctx, const core::Clock& clock)
    : impl_(std::make_unique<Impl>(ctx, clock)) {
    auto& svr = impl_->svr;
    // One request a connection: a body that the frame refused unread goes with its connection.
    svr.set_keep_alive_max_count(1);
    svr.set_payload_max_length(PLANS_BODY_LIMIT);
    // httplib's default also sets SO_REUSEPORT, which would let a second program share the port
    // silently instead of failing to bind.
    svr.set_socket_options([](socket_t s) {
        int yes = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
    Impl* im = impl_.get();
    svr.Get(".*", [im](const httplib::Request& hr, httplib::Response& res) {
        im->guarded(hr, res, [&] { return im->get(im->make_request(hr, "GET")); });
    });
    svr.Post(".*", [im](const httplib::Request& hr, httplib::Response& res,
                        const httplib::ContentReader& reader) {
        im->guarded(hr, res, [&] {
            Request r = im->make_request(hr, "POST");
            return im->post(r, reader);
        });
    });
}

Web::~Web() = default;

void Web::add_get(std::string path, Match match, Access access, Handler handler) {
    impl_->gets.push_back({std::move(path), match, access, {}, std::move(handler)});
}

void Web::add_post(std::string path, Match match, Access access, std::string refusal,
                   Handler handler) {
    impl_->posts.push_back(
        {std::move(path), match, access, std::move(refusal), std::move(handler)});
}

std::string Web::bind(int port, const std::string& host) {
    errno = 0;
    if (port == 0) {
        const int p = impl_->svr.bind_to_any_port(host);
        if (p > 0) {
            impl_->port = p;
            return {};
        }
    } else if (impl_->svr.bind_to_port(host, port)) {
        impl_->port = port;
        return {};
    }
    return errno ? std::strerror(errno) : "the port cannot be opened";
}

int Web::port() const {
    return impl_->port;
}

void Web::serve() {
    {
        std::lock_guard lk(impl_->state_mu);
        if (impl_->stop_requested) return;
        impl_->serving = true;
    }
    impl_->svr.listen_after_bind();
    std::lock_guard lk(impl_->state_mu);
    impl_->serving = false;
    impl_->state_cv.notify_all();
}

void Web::stop() {
    std::unique_lock lk(impl_->state_mu);
    impl_->stop_requested = true;
    if (!impl_->serving) return;
    // serve() may have marked itself serving a moment before the server loop is running; a
    // stop before that would be lost.
    while (impl_->serving && !impl_->svr.is_running()) {
        lk.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lk.lock();
    }
    lk.unlock();
    impl_->svr.stop();
    lk.lock();
    impl_->state_cv.wait(lk, [this] { return !impl_->serving; });
}

bool Web::can_edit(const std::string& client, std::string_view pin) {
    return is_loopback(client) || impl_->pins.check(client, pin);
}

const PinGuard& Web::pins() const {
    return impl_->pins;
}

}  // namespace tollamere::web
