/*
 * Serves HTTP/1.x on one I/O thread, the caller of serve(), with two thread pools running the
 * answer hook, one for loopback clients and one for the rest. A connection gathers a head, shows
 * it to the head hook, reads the body, hands the exchange to a pool thread and gets the response
 * posted back for writing; then it starts over, or lingers and closes. While the loop runs,
 * connection state and counters belong to the I/O thread, so pool threads hand results back by
 * posting. bind() comes before serve(); stop() comes from another thread and waits until serve()
 * is done.
 */
#include "web/http_server.h"

#include <zlib.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "core/log.h"
#include "core/utf8.h"
#include "web/access.h"
#include "web/log_limit.h"

namespace tollamere::web {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Compresses in a single deflate() call. An empty result means failure, which to_response()
// answers by sending the body uncompressed.
std::string gzip(std::string_view data) {
    z_stream z{};
    // 15 + 16: a gzip wrapper; level 5 costs a third of level 9 for nearly the same size on JSON.
    if (deflateInit2(&z, 5, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    // deflateBound() gives the widest possible output for this input and these settings, so one
    // call with Z_FINISH can reach Z_STREAM_END; the string is cut to total_out afterwards.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return rc == Z_STREAM_END ? out : std::string();
}

namespace {

// Raw deflate (no wrapper) of `data`, ended with `flush`: Z_FINISH for a last part, Z_SYNC_FLUSH
// for a part that another stream's blocks will follow.
std::optional<std::string> raw_deflate(std::string_view data, int flush) {
    z_stream z{};
    if (deflateInit2(&z, 5, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
    // The bound covers a finished stream; a sync flush adds at most a few bytes more.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, flush);
    // The two flushes report success differently: a finished stream gives Z_STREAM_END, while a
    // sync flush leaves the stream open and gives Z_OK, so there the consumed input has to be
    // checked as well.
    const bool ok = flush == Z_FINISH ? rc == Z_STREAM_END : rc == Z_OK && z.avail_in == 0;
    out.resize(z.total_out);
    deflateEnd(&z);
    if (!ok) return std::nullopt;
    return out;
}

// Low byte first, as the gzip trailer wants it: 0x01020304 is written as 04 03 02 01.
void put_le32(std::string& out, unsigned long v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

// Compresses the shared front part of a body once, so that many replies can reuse it. The sync
// flush ends the output on a byte boundary without a final block, which is what lets
// gzip_with_head() append another deflate stream to it. The checksum and size are taken from the
// uncompressed bytes, because the trailer describes those.
std::optional<GzipHead> gzip_head(std::string_view head) {
    auto d = raw_deflate(head, Z_SYNC_FLUSH);
    if (!d) return std::nullopt;
    GzipHead h;
    h.deflated = std::move(*d);
    h.crc = crc32(0L, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size()));
    h.size = head.size();
    return h;
}

// Joins the two deflate streams into one gzip member without compressing the head again. Only the
// tail is finished with a final block, so a decoder reads both parts as one stream. An empty
// result means failure.
std::string gzip_with_head(const GzipHead& head, std::string_view tail) {
    auto d = raw_deflate(tail, Z_FINISH);
    if (!d) return {};
    const uLong tail_crc =
        crc32(0L, reinterpret_cast<const Bytef*>(tail.data()), static_cast<uInt>(tail.size()));
    std::string out;
    // 10 bytes of member header in front, and 8 of trailer behind: the checksum and the length, 4
    // each.
    out.reserve(10 + head.deflated.size() + d->size() + 8);
    // The member header: magic, deflate, no flags, no time, no extra flags, OS unknown.
    out.append("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    out.append(head.deflated).append(*d);
    // crc32_combine() derives the checksum of head plus tail from the two separate checksums and
    // the tail's length, so the head's bytes are not needed here. The trailer has the checksum
    // first, then the length modulo 2^32.
    put_le32(out, crc32_combine(head.crc, tail_crc, static_cast<z_off_t>(tail.size())));
    put_le32(out, static_cast<unsigned long>((head.size + tail.size()) & 0xffffffffu));
    return out;
}

// An entry that names gzip outranks "*", wherever it stands in the list. "gzip;q=0, *" gives
// false, "br, *;q=0.5" gives true, and an empty header gives false.
bool accepts_gzip(std::string_view header) {
    bool gzip_q = false, gzip_named = false, star_q = false;
    while (!header.empty()) {
        const size_t comma = header.find(',');
        std::string_view item = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
        const size_t semi = item.find(';');
        const std::string name = core::ascii_lower(core::trim(item.substr(0, semi)));
        bool allowed = true;
        if (semi != std::string_view::npos) {
            std::string param = core::ascii_lower(core::trim(item.substr(semi + 1)));
            param.erase(std::remove(param.begin(), param.end(), ' '), param.end());
            if (param.starts_with("q=")) {
                const std::string q = param.substr(2);
                // A q value allows the coding when it has a nonzero digit: "0.001" does, "0" and
                // "0.000" do not. No number is parsed.
                allowed = q.find_first_of("123456789") != std::string::npos;
            }
        }
        if (name == "gzip" || name == "x-gzip") {
            gzip_named = true;
            gzip_q = allowed;
        } else if (name == "*") {
            star_q = allowed;
        }
    }
    return gzip_named ? gzip_q : star_q;
}

namespace {

using Response = http::response<http::string_body>;

bool compressible(const std::string& content_type) {
    return content_type.starts_with("text/") || content_type.find("json") != std::string::npos ||
           content_type.find("javascript") != std::string::npos ||
           content_type.find("svg") != std::string::npos;
}
// Bodies shorter than this are sent uncompressed, whatever the client accepts.
constexpr size_t GZIP_MIN_BYTES = 1024;

// Whether a Content-Length text announces a body (any nonzero digit in it); the frame alone
// says how it reads the number.
bool announces_body(std::string_view cl) {
    return cl.find_first_of("123456789") != std::string_view::npos;
}

// The head with its Content-Length lines taken out (their values go to `lengths`): the frame
// reads Content-Length by its own rules, more lenient than the HTTP parser's.
std::string without_content_length(std::string_view head, std::string& lengths) {
    std::string out;
    out.reserve(head.size());
    size_t at = 0;
    bool first = true;
    while (at < head.size()) {
        size_t eol = head.find("\r\n", at);
        eol = eol == std::string_view::npos ? head.size() : eol + 2;
        const std::string_view line = head.substr(at, eol - at);
        at = eol;
        const size_t colon = line.find(':');
        // 14 is the length of "content-length", so the colon must follow the name directly. The
        // first line is exempt, being the request line. Several such headers are joined by commas,
        // "5" and "7" becoming "5,7", so the frame sees that there was more than one.
        if (!first && colon == 14 && core::ascii_lower(line.substr(0, 14)) == "content-length") {
            if (!lengths.empty()) lengths += ',';
            lengths += core::trim(line.substr(15));
            continue;
        }
        first = false;
        out.append(line);
    }
    return out;
}

}  // namespace

struct HttpServer::Impl {
    struct Conn;

    Impl(HttpHooks h, HttpLimits l) : hooks(std::move(h)), limits(l) {}

    // Destroyed last: pending handlers (and the connections they hold) go with it.
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    asio::steady_timer accept_retry{ioc};
    asio::steady_timer grace{ioc};
    HttpHooks hooks;
    HttpLimits limits;
    int port = 0;
    LogLimit log_limit;

    // I/O thread only.
    std::set<std::shared_ptr<Conn>> conns;
    std::map<std::string, size_t> per_addr;
    size_t remote_open = 0, local_open = 0, in_hand = 0;
    bool stopping = false;
    std::atomic<size_t> open_count{0};

    std::mutex mu;
    std::condition_variable cv;
    // Both flags are guarded by mu, since serve() and stop() run on different threads; cv reports
    // the change of `serving` back to false.
    bool stop_requested = false, serving = false;

    // Destroyed first: joins the request threads, which may still post to the I/O loop.
    std::unique_ptr<asio::thread_pool> remote_pool, local_pool;

    void log_once(const std::string& kind, const std::string& line) {
        size_t held = 0;
        if (!log_limit.allow(kind, held)) return;
        if (held)
            core::logf("{} ({} more like it in the last minute)", line, held);
        else
            core::log_line(line);
    }

    void accept();
    void admit(tcp::socket s);
    void begin_stop();
    void request_done();
};

// One client connection. The pending handlers and srv.conns hold it by shared_ptr, so it outlives
// its removal from the set until the last handler has run. `phase` says what it is waiting for,
// and handlers that may run late check it before they act.
struct HttpServer::Impl::Conn : std::enable_shared_from_this<Conn> {
    enum class Phase { head, idle, body, busy, writing, draining, closed };

    Conn(Impl& s, tcp::socket sock, std::string a, bool loc)
        : srv(s), socket(std::move(sock)), timer(s.ioc), addr(std::move(a)), local(loc) {}

    Impl& srv;
    tcp::socket socket;
    asio::steady_timer timer;
    std::string addr;
    bool local;
    Phase phase = Phase::head;
    // Number of the current deadline; a timer handler carrying an older number does nothing.
    unsigned gen = 0;
    std::string in;
    std::array<char, 16384> rbuf;
    std::unique_ptr<Exchange> ex;
    std::unique_ptr<Response> res;
    bool keep_alive = true;

    // Sets the connection's one deadline, replacing any earlier one. Cancelling is not enough by
    // itself: a handler that was already queued when its timer was cancelled still arrives without
    // an error, and the generation number is what stops it from closing a connection that has
    // moved on.
    void arm(double seconds) {
        const unsigned g = ++gen;
        timer.expires_after(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
        timer.async_wait([self = shared_from_this(), g](const error_code& ec) {
            if (ec || g != self->gen || self->phase == Phase::closed) return;
            self->close();
        });
    }
    void disarm() {
        ++gen;
        timer.cancel();
    }

    void start() {
        arm(srv.limits.head_timeout_s);
        read_head();
    }

    // The one place where a connection gives back its share of the counters; the phase check makes
    // repeated calls harmless. The caller must hold its own reference, because erasing the
    // connection from srv.conns may drop the last other one while this method still uses its
    // members.
    void close() {
        if (phase == Phase::closed) return;
        // Taken before the phase is overwritten below.
        const bool was_busy = phase == Phase::busy || phase == Phase::writing;
        phase = Phase::closed;
        disarm();
        error_code ec;
        socket.close(ec);
        if (local) {
            --srv.local_open;
        } else {
            --srv.remote_open;
            // Addresses without an open connection are removed, so the map does not grow with
            // every client ever seen.
            if (auto it = srv.per_addr.find(addr); it != srv.per_addr.end() && --it->second == 0)
                srv.per_addr.erase(it);
        }
        --srv.open_count;
        srv.conns.erase(shared_from_this());
        if (was_busy) srv.request_done();
    }

    // After a reply that ends the connection: stop sending, then read and drop what the client
    // still sends for a moment, so that our reply is not lost to a reset.
    void linger() {
        phase = Phase::draining;
        error_code ec;
        socket.shutdown(tcp::socket::shutdown_send, ec);
        // Bounds the draining to one second in all, as drain() does not renew the deadline.
        arm(1.0);
        drain();
    }
    void drain() {
        socket.async_read_some(asio::buffer(rbuf),
                               [self = shared_from_this()](const error_code& ec, size_t) {
                                   if (self->phase != Phase::draining) return;
                                   if (ec) return self->close();
                                   self->drain();
                               });
    }

    void read_head() {
        // Empty lines before a request line are allowed.
        size_t skip = 0;
        // `skip` cannot pass the end of `in`, since each step needs a match of two characters; at
        // the very end compare() sees an empty piece and the loop stops.
        while (in.compare(skip, 2, "\r\n") == 0)
            skip += 2;
        if (skip) in.erase(0, skip);
        const size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos) return on_head(end + 4);
        // Tested only after the search for the blank line, so it limits what an unfinished head
        // may gather. One read adds at most the 16384 bytes of rbuf.
        if (in.size() > srv.limits.head_limit) return refuse(431);
        socket.async_read_some(
            asio::buffer(rbuf), [self = shared_from_this()](const error_code& ec, size_t n) {
                if (self->phase == Phase::closed) return;
                if (ec) return self->close();
                if (self->phase == Phase::idle) {
                    // The head deadline runs from the first byte of the request.
                    self->phase = Phase::head;
                    self->arm(self->srv.limits.head_timeout_s);
                }
                self->in.append(self->rbuf.data(), n);
                self->read_head();
            });
    }

    void refuse(int status) {
        Reply r;
        r.status = status;
        r.cache_control.clear();
        // After a refused head it is unknown where the next request would begin, so the connection
        // ends with this reply.
        keep_alive = false;
        send(std::make_unique<Response>(to_response(r, nullptr)));
    }

    // Turns the first `head_size` bytes of `in` into an Exchange and decides how the request goes
    // on. Bytes behind the head stay in `in`; they are the start of the body or of a pipelined
    // request.
    void on_head(size_t head_size) {
        ex = std::make_unique<Exchange>();
        const std::string head =
            without_content_length(std::string_view(in).substr(0, head_size), ex->content_length);
        in.erase(0, head_size);
        http::request_parser<http::empty_body> p;
        p.eager(false);
        // The size was already checked against head_limit in read_head(); the parser's own limit
        // is lifted to fit, so that it does not refuse a head accepted there.
        p.header_limit(static_cast<std::uint32_t>(head.size() + 1));
        error_code ec;
        p.put(asio::buffer(head), ec);
        if ((ec && ec != http::error::need_more) || !p.is_header_done()) return refuse(400);
        const auto& req = p.get();
        ex->method = std::string(req.method_string());
        ex->target = std::string(req.target());
        for (const auto& f : req)
            ex->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        ex->client = addr;
        ex->chunked = req.find(http::field::transfer_encoding) != req.end();
        ex->body_announced = ex->chunked || announces_body(ex->content_length);
        keep_alive = req.keep_alive() && !srv.stopping;
        version = req.version();

        std::optional<Reply> early;
        try {
            // Runs on the I/O thread, where the other connections wait for it. A returned Reply
            // ends the request before its body is read; an empty optional lets it go on to
            // read_body().
            early = srv.hooks.head(*ex);
        } catch (const std::exception& e) {
            srv.log_once("head", fmt::format("web: {} request: {}", ex->method, e.what()));
            early = Reply::failure(e.what());
        }
        // Bodies are read by a known byte count only, so a request with a Transfer-Encoding that
        // the hook let pass is answered with 400.
        if (!early && ex->chunked) {
            early = Reply::not_found();
            early->status = 400;
        }
        if (early) {
            // The announced body is left unread; on a connection kept open its bytes would be
            // taken for the next request.
            if (ex->body_announced) keep_alive = false;
            phase = Phase::busy;
            ++srv.in_hand;
            disarm();
            return send(std::make_unique<Response>(to_response(*early, ex.get())));
        }
        read_body();
    }

    // Takes what already came with the head, then reads exactly the rest. With body_bytes 10 and 4
    // bytes in `in`, 6 more are read; with 15 bytes there, 5 stay behind for the next request and
    // dispatch() follows at once.
    void read_body() {
        const size_t take = std::min(ex->body_bytes, in.size());
        ex->body.assign(in, 0, take);
        in.erase(0, take);
        if (ex->body.size() == ex->body_bytes) return dispatch();
        phase = Phase::body;
        arm(srv.limits.body_timeout_s);
        ex->body.reserve(ex->body_bytes);
        // transfer_exactly keeps the read from running past the body, so the bytes of a following
        // request stay in the socket for read_head().
        asio::async_read(socket, asio::dynamic_buffer(ex->body),
                         asio::transfer_exactly(ex->body_bytes - ex->body.size()),
                         [self = shared_from_this()](const error_code& ec, size_t) {
                             if (self->phase == Phase::closed) return;
                             if (ec) return self->close();
                             self->dispatch();
                         });
    }

    void dispatch() {
        phase = Phase::busy;
        ++srv.in_hand;
        disarm();
        // With separate pools, a local request does not wait behind slow remote ones.
        auto& pool = local ? *srv.local_pool : *srv.remote_pool;
        // From here until the response is posted back, the exchange is the pool thread's to use. A
        // close() in between leaves `ex` in place, and `self` keeps the connection alive.
        asio::post(pool, [self = shared_from_this()] {
            Reply r;
            try {
                r = self->srv.hooks.answer(*self->ex);
            } catch (const std::exception& e) {
                // The frame catches what routes throw; this is the last net.
                self->srv.log_once("answer", fmt::format("web: {}", e.what()));
                r = Reply::failure(e.what());
            }
            // Built on the pool thread, so that compressing a large body does not hold up the I/O
            // loop.
            auto res = std::make_unique<Response>(self->to_response(r, self->ex.get()));
            // Only the I/O thread may touch the socket and the phase. If the connection was closed
            // meanwhile, send() drops the response.
            asio::post(self->srv.ioc, [self, res = std::move(res)]() mutable {
                self->send(std::move(res));
            });
        });
    }

    // Replaced by on_head() once a head is parsed; a refusal before that answers as HTTP/1.1 on a
    // new connection.
    unsigned version = 11;

    Response to_response(const Reply& r, const Exchange* x) const {
        Response res;
        res.version(version == 10 ? 10 : 11);
        res.result(static_cast<unsigned>(r.status));
        if (!srv.hooks.server.empty()) res.set(http::field::server, srv.hooks.server);
        // insert() keeps several headers of the same name, whereas the set() calls below replace
        // one the route supplied.
        for (const auto& [k, v] : r.headers)
            res.insert(k, v);
        if (!r.cache_control.empty()) res.set(http::field::cache_control, r.cache_control);
        if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
        res.body() = r.body;
        if (x && !r.content_type.empty() && compressible(r.content_type) &&
            r.body.size() >= GZIP_MIN_BYTES) {
            // Set even when this client gets the plain body, so that a cache keeps the two forms
            // apart.
            res.set(http::field::vary, "Accept-Encoding");
            for (const auto& [k, v] : x->headers) {
                if (!core::ascii_lower(k).starts_with("accept-encoding")) continue;
                // "accept-encoding" has 15 characters. A longer name that merely begins with it
                // ends the search as well, and the body goes out uncompressed.
                if (k.size() != 15 || !accepts_gzip(v)) break;
                // A body the route compressed already (mostly from a shared part) is sent as
                // it is; otherwise the body is compressed here.
                std::string z = r.gzip_body.empty() ? gzip(r.body) : r.gzip_body;
                // Compression is used only when it makes the body smaller; an empty result from
                // gzip() also ends up here and leaves the plain body.
                if (!z.empty() && z.size() < r.body.size()) {
                    res.body() = std::move(z);
                    res.set(http::field::content_encoding, "gzip");
                }
                break;
            }
        }
        const bool head_only = x && x->method == "HEAD";
        // Measured after compression and before a HEAD reply loses its body, so HEAD announces the
        // same length as GET would.
        const size_t length = res.body().size();
        if (head_only) res.body().clear();
        res.content_length(length);
        return res;
    }

    // Writes the response and decides what follows. It runs on the I/O thread, for answers from
    // the pools as well as for early replies and refusals.
    void send(std::unique_ptr<Response> r) {
        if (phase == Phase::closed) return;
        phase = Phase::writing;
        if (srv.stopping) keep_alive = false;
        r->keep_alive(keep_alive);
        // async_write() works on the message by reference, so it lives in the connection until the
        // handler releases it.
        res = std::move(r);
        arm(srv.limits.write_timeout_s);
        http::async_write(socket, *res,
                          [self = shared_from_this()](const error_code& ec, size_t) {
                              if (self->phase == Phase::closed) return;
                              if (self->phase == Phase::writing) {
                                  self->srv.request_done();
                                  self->phase = Phase::head;
                              }
                              self->res.reset();
                              self->ex.reset();
                              if (ec) return self->close();
                              if (!self->keep_alive || self->srv.stopping) return self->linger();
                              self->next();
                          });
    }

    // Bytes already in `in` belong to a pipelined request, so its head deadline starts now.
    // Otherwise the longer or shorter idle deadline applies until the first byte arrives, when
    // read_head() changes to the head deadline.
    void next() {
        if (!in.empty()) {
            phase = Phase::head;
            arm(srv.limits.head_timeout_s);
        } else {
            phase = Phase::idle;
            arm(srv.limits.idle_timeout_s);
        }
        read_head();
    }
};

void HttpServer::Impl::accept() {
    acceptor.async_accept([this](const error_code& ec, tcp::socket s) {
        if (stopping || !acceptor.is_open()) return;
        if (ec) {
            if (ec == asio::error::operation_aborted) return;
            // Out of descriptors or a similar passing state: try again shortly, no busy loop.
            log_once("accept", fmt::format("web: accept failed: {}", ec.message()));
            accept_retry.expires_after(std::chrono::milliseconds(100));
            accept_retry.async_wait([this](const error_code& e) {
                if (!e) accept();
            });
            return;
        }
        admit(std::move(s));
        // The next accept is started whether admit() kept the connection or refused it.
        accept();
    });
}

// Applies the connection caps and starts the connection. Loopback clients have a cap of their own,
// so remote clients cannot use up the places of local ones; remote clients are counted both in
// total and per address. A refused connection is closed without an HTTP reply.
void HttpServer::Impl::admit(tcp::socket s) {
    error_code ec;
    const auto ep = s.remote_endpoint(ec);
    if (ec) return;
    const std::string addr = ep.address().to_string();
    const bool local = is_loopback(addr);
    if (local ? local_open >= limits.local_total
              : remote_open >= limits.total || per_addr[addr] >= limits.per_address) {
        // Looking an address up with [] creates an entry of zero; it is removed again when no
        // connection came of it.
        if (!local && per_addr[addr] == 0) per_addr.erase(addr);
        log_once(local ? "cap local" : "cap remote",
                 fmt::format("web: connection from {} refused: too many open connections", addr));
        s.close(ec);
        return;
    }
    s.set_option(tcp::no_delay(true), ec);
    if (local) {
        ++local_open;
    } else {
        ++remote_open;
        ++per_addr[addr];
    }
    ++open_count;
    auto c = std::make_shared<Conn>(*this, std::move(s), addr, local);
    conns.insert(c);
    c->start();
}

void HttpServer::Impl::request_done() {
    --in_hand;
    if (stopping && in_hand == 0) ioc.stop();
}

// Runs on the I/O thread, posted by stop(). It walks a copy of the set, because close() erases
// from the set itself. The grace timer ends the loop even when a route does not return in time.
void HttpServer::Impl::begin_stop() {
    if (stopping) return;
    stopping = true;
    error_code ec;
    acceptor.close(ec);
    accept_retry.cancel();
    // Connections without a request in hand go now; the others after their reply.
    for (auto c : std::vector(conns.begin(), conns.end()))
        if (c->phase != Conn::Phase::busy && c->phase != Conn::Phase::writing) c->close();
    if (in_hand == 0) return ioc.stop();
    grace.expires_after(std::chrono::milliseconds(static_cast<long long>(limits.stop_grace_s * 1000)));
    grace.async_wait([this](const error_code& e) {
        if (!e) ioc.stop();
    });
}

HttpServer::HttpServer(HttpHooks hooks, HttpLimits limits)
    : impl_(std::make_shared<Impl>(std::move(hooks), limits)) {}

HttpServer::~HttpServer() {
    stop();
    // Close what a stop by grace left open (requests still running on their threads).
    impl_->remote_pool.reset();
    // Destroying a pool joins its threads, so no route is still using an exchange when the
    // remaining connections are closed below.
    impl_->local_pool.reset();
    for (auto c : std::vector(impl_->conns.begin(), impl_->conns.end()))
        c->close();
}

// The I/O thread reads the limits without a lock, so they are to be set before serve(), which also
// takes the pool sizes from them once.
void HttpServer::set_limits(const HttpLimits& limits) {
    impl_->limits = limits;
}

// Returns empty text on success and the system's message otherwise. The host must be a numeric
// address, as no name is resolved.
std::string HttpServer::bind(const std::string& host, int port) {
    error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec) return ec.message();
    const tcp::endpoint ep(address, static_cast<unsigned short>(port));
    auto& a = impl_->acceptor;
    if (a.is_open()) a.close(ec);
    // Each further step runs only if `ec` is still clear, so the first failure is the one
    // reported. reuse_address lets a restarted server bind while old connections are still in
    // TIME_WAIT.
    a.open(ep.protocol(), ec);
    // Without SO_REUSEPORT: a second program must fail to bind, never share the port.
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error_code ignored;
        a.close(ignored);
        return ec.message();
    }
    // Read back from the socket, because port 0 asks the system to choose a free one.
    impl_->port = a.local_endpoint(ec).port();
    return {};
}

int HttpServer::port() const {
    return impl_->port;
}

// Blocks until the loop ends. A stop() that came first makes it return at once, and as
// stop_requested is not cleared, a stopped server cannot be served again.
void HttpServer::serve() {
    Impl& s = *impl_;
    {
        std::lock_guard lk(s.mu);
        if (s.stop_requested) return;
        s.serving = true;
    }
    s.remote_pool = std::make_unique<asio::thread_pool>(s.limits.remote_threads);
    s.local_pool = std::make_unique<asio::thread_pool>(s.limits.local_threads);
    asio::post(s.ioc, [&s] { s.accept(); });
    try {
        s.ioc.run();
    } catch (const std::exception& e) {
        core::logf("web: the server loop ended: {}", e.what());
    }
    // What the grace left open (requests still on their threads) is closed now; the loop no
    // longer runs, so this thread may touch the connections.
    for (auto c : std::vector(s.conns.begin(), s.conns.end()))
        c->close();
    // Cleared last, after the connections are closed, since stop() returns as soon as it sees this
    // flag down.
    std::lock_guard lk(s.mu);
    s.serving = false;
    s.cv.notify_all();
}

// Callable from any thread but the I/O thread, which would wait for itself here. begin_stop() is
// posted because it touches the connections. Once the flag is set, a later serve() returns
// immediately.
void HttpServer::stop() {
    Impl& s = *impl_;
    std::unique_lock lk(s.mu);
    s.stop_requested = true;
    if (!s.serving) return;
    asio::post(s.ioc, [&s] { s.begin_stop(); });
    s.cv.wait(lk, [&s] { return !s.serving; });
}

// The count is atomic so that other threads can read it while the I/O thread changes it.
size_t HttpServer::connections() const {
    return impl_->open_count.load();
}

}  // namespace tollamere::web
