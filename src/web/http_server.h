// The HTTP/1.1 connection layer under the web frame (Boost.Beast over Asio). It owns the
// listening socket and every connection, and it is the one place that decides how long a
// client may take and how many connections it may hold, so that slow or many clients elsewhere
// on the network can neither hold the request threads nor keep this PC from its dashboard:
//
//   - a new or reused connection must deliver its request line and headers within
//     `head_timeout_s` of its first byte (a whole-request deadline, not a per-read one), and a
//     body within `body_timeout_s`; a kept-alive connection may sit idle `idle_timeout_s`;
//   - each other address may hold `per_address` connections and all of them together `total`;
//     connections past a cap are closed at once, so the listen queue never fills;
//   - clients on this PC have their own cap and their own request threads, so they are answered
//     whatever other addresses do.
//
// Requests are parsed and replies written on one I/O thread; the frame's work (routes, files)
// runs on request threads. Used by web::Web only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "web/request.h"

namespace tollamere::web {

struct HttpLimits {
    double head_timeout_s = 10;
    double body_timeout_s = 30;
    double idle_timeout_s = 5;
    double write_timeout_s = 30;
    size_t per_address = 16;
    size_t total = 256;        // connections from other PCs, all addresses together
    size_t local_total = 128;  // connections from this PC
    size_t head_limit = 65'536;
    // How long stop() lets requests already in hand finish before it ends the server anyway.
    double stop_grace_s = 1;
    // Request threads for other PCs and for this PC.
    int remote_threads = 24;
    int local_threads = 8;
};

// One request as the layer hands it to the frame.
struct Exchange {
    std::string method;  // as sent ("GET", "POST", "HEAD", ...)
    std::string target;
    Params headers;
    std::string client;  // the peer's address, without port
    bool body_announced = false;  // a Content-Length above 0 or a Transfer-Encoding
    bool chunked = false;         // a Transfer-Encoding header was sent
    std::string content_length;   // the header's value ("" when absent; values joined by ",")
    size_t body_bytes = 0;        // set by the head hook: body bytes to read before `answer`
    std::string body;
    Request request;  // the frame's own reading of the request, kept from head to answer
};

struct HttpHooks {
    // Runs on the I/O thread once the head is in. A reply answers at once and the body is not
    // read (the connection then closes if one was announced); nullopt reads `body_bytes` and
    // calls `answer`.
    std::function<std::optional<Reply>(Exchange&)> head;
    // Runs on a request thread with the body read.
    std::function<Reply(Exchange&)> answer;
    // The Server header of every reply (how a second start knows the listener is this
    // program); none when empty.
    std::string server;
};

class HttpServer {
public:
    HttpServer(HttpHooks hooks, HttpLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Limits may change until serve() starts.
    void set_limits(const HttpLimits& limits);

    // Binds `host` at `port` (0: a free port). Returns "" or the system's error text.
    std::string bind(const std::string& host, int port);
    int port() const;
    // Runs the I/O loop on the calling thread until stop().
    void serve();
    // Ends serve(): no new connections, idle ones closed, requests in hand given stop_grace_s
    // to be answered. Returns once serve() has returned (at once when it never ran).
    void stop();

    // Open connections (for tests and the log).
    size_t connections() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// Gzip of `data` (zlib, gzip wrapper); "" when zlib fails.
std::string gzip(std::string_view data);
// Whether an Accept-Encoding header value accepts gzip (a q of 0 refuses it).
bool accepts_gzip(std::string_view accept_encoding);

// A reply body that many replies begin with alike (the summary's rows), compressed once: raw
// deflate data that ends on a byte boundary without a final block, so each reply's own tail can
// follow it as a deflate stream of its own.
struct GzipHead {
    std::string deflated;
    unsigned long crc = 0;  // CRC-32 of the uncompressed head
    std::size_t size = 0;   // its uncompressed length
};
// The shared head of `head`; nullopt when zlib fails.
std::optional<GzipHead> gzip_head(std::string_view head);
// One gzip member of `head` followed by `tail`: the same bytes any gunzip reads from
// gzip(head + tail), compressing only `tail`. "" when zlib fails.
std::string gzip_with_head(const GzipHead& head, std::string_view tail);

}  // namespace tollamere::web
