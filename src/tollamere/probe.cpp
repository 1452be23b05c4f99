/*
 * Tells a starting instance who holds its port on the loopback address. A bare connect first
 * settles whether anyone listens; then one HTTP request asks the listener to identify itself, and
 * the Server header, status and, for a POST, the JSON body decide the result. Silence and a wrong
 * answer stay separate results, because the caller treats a program still starting differently
 * from a foreign one.
 */
#include "tollamere/probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "core/app_context.h"
#include "core/json_text.h"

namespace tollamere::app {

namespace {

bool something_listens(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without a socket the port reads as free; main still checks the result of its own bind.
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

namespace beast = boost::beast;
namespace http = beast::http;

// What the probe reads of an answer.
struct Answer {
    unsigned status = 0;
    std::string server;
    std::string body;
};

// One request to 127.0.0.1 at `port` with the Beast client the web server is built on; one
// deadline of `timeout_s` covers connecting, sending and reading. No answer (refused, reset,
// time-out, not HTTP) gives none.
std::optional<Answer> ask(int port, http::verb verb, const char* target, double timeout_s) {
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(timeout_s)));
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (verb == http::verb::post) {
        req.set(http::field::content_type, "application/json");
        req.body() = "{}";
    }
    // Sets Content-Length from the body, so it must come after the body is filled in.
    req.prepare_payload();
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // A body over 1 MiB ends the read with an error and so counts as no answer.
    parser.body_limit(1 << 20);
    bool answered = false;
    const boost::asio::ip::tcp::endpoint at(boost::asio::ip::address_v4::loopback(),
                                            static_cast<unsigned short>(port));
    // The stream's deadline acts only on asynchronous operations, hence the chained handlers. Each
    // starts the next only on success, so a failure leaves io.run() without work and `answered`
    // false.
    stream.async_connect(at, [&](beast::error_code ec) {
        if (ec) return;
        http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
            if (ec) return;
            http::async_read(stream, buf, parser,
                             [&](beast::error_code ec, std::size_t) { answered = !ec; });
        });
    });
    io.run();
    if (!answered) return std::nullopt;
    const auto& res = parser.get();
    return Answer{res.result_int(), std::string(res[http::field::server]), res.body()};
}

bool is_our_answer(const Answer& res) {
    if (res.status != 200 || !is_our_server(res.server)) return false;
    try {
        const core::Json j = core::parse_json(res.body);
        // The type is checked before get<bool>(), so {"ok": 1} or {"ok": "true"} gives false
        // instead of throwing.
        return j.is_object() && j.contains("ok") && j["ok"].is_boolean() && j["ok"].get<bool>();
    } catch (const core::JsonError&) {
        return false;
    }
}

}  // namespace

bool is_our_server(std::string_view server) {
    // The slash ends the name: a longer product name that merely begins with ours does not match.
    const std::string mark = std::string(core::APP_NAME) + "/";
    return server.starts_with(mark);
}

ProbeResult probe_instance(int port, bool quiet, double timeout_s) {
    // Needed before ask(), which returns nothing both for a refused connection and for a silent
    // listener.
    if (!something_listens(port)) return ProbeResult::free;
    if (quiet) {
        // Nothing to show: only whether the listener is ours.
        auto res = ask(port, http::verb::get, "/manifest.webmanifest", timeout_s);
        if (!res) return ProbeResult::no_answer;
        return res->status == 200 && is_our_server(res->server) ? ProbeResult::handed_over
                                                                : ProbeResult::foreign;
    }
    auto res = ask(port, http::verb::post, "/api/show", timeout_s);
    if (!res) return ProbeResult::no_answer;
    return is_our_answer(*res) ? ProbeResult::handed_over : ProbeResult::foreign;
}

}  // namespace tollamere::app
