/*
 * Answers PLC register reads from a shared, immutable image that a background thread keeps
 * replacing. The refresh thread builds an image and swaps the pointer; an accept thread hands each
 * admitted connection to a detached thread running serve(), which cuts the byte stream into frames
 * and lets pdu() answer from the current image. Settings changes save first, then swap the record,
 * drop connections and restart the listener, all under server_mu_. Locks nest in one direction:
 * server_mu_ before settings_mu_ or conn_mu_, conn_mu_ before settings_mu_, and err_mu_ innermost.
 */
#include "modbus/modbus.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <tuple>
#include <unordered_set>

#include "core/log.h"
#include "modbus/regmap.h"

namespace tollamere::modbus {

// Takes errno as a parameter because a later call, such as closing the socket, may overwrite the
// global one.
std::string port_error_text(int port, int err) {
    if (err == EADDRINUSE)
        return fmt::format(
            "Port {} is already in use by another program on this PC. Close it or choose another "
            "port.",
            port);
    if (err == EACCES || err == EPERM)
        return fmt::format(
            "port {} needs administrator rights; choose a port above 1024 or grant the program "
            "CAP_NET_BIND_SERVICE",
            port);
    return fmt::format("Cannot open port {}: {}", port, std::strerror(err));
}

// accept_loop() works on a raw pointer to this object, so its thread must be joined before the
// object is destroyed; close_listener() keeps that order.
struct Modbus::Listener {
    int fd = -1;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// regs_ starts as a zero-filled image, not null, so pdu() and public_json() can dereference it
// before the first refresh. The refresh thread starts last in the body, when every member it
// touches has been built.
Modbus::Modbus(ModbusOptions opt, BuildFn build)
    : opt_(std::move(opt)),
      build_(std::move(build)),
      cfg_(load_settings(opt_.settings_path)),
      allow_(allow_addresses(cfg_.allow)),
      regs_(std::make_shared<const Image>(HEAD, 0)) {
    unit_id_ = cfg_.unit_id;
    if (opt_.refresh_thread)
        refresher_ = std::jthread([this](std::stop_token st) { refresh_loop(st); });
}

// The refresher goes first, so no build runs during the rest of the teardown. Connection threads
// are detached and use this object's members, so the destructor must wait for threads_ to reach 0;
// stop() shuts their sockets down, which ends their polls.
Modbus::~Modbus() {
    if (refresher_.joinable()) {
        refresher_.request_stop();
        {
            // Passing through the mutex means the refresher is either before its wait, where it
            // will see the stop request, or truly asleep, where the notify reaches it.
            std::lock_guard lk(wait_mu_);
        }
        wait_cv_.notify_all();
        refresher_.join();
    }
    stop();
    std::unique_lock lk(conn_mu_);
    conn_cv_.wait(lk, [this] { return threads_ == 0; });
}

// ---- settings and slots ----

ModbusSettings Modbus::cfg() const {
    std::lock_guard lk(settings_mu_);
    return cfg_;
}

// Names already in the map keep their numbers, and names no longer asked for still occupy theirs.
// With A on 1 and C on 3, asking for B and D gives B slot 2 and D slot 4. When slots run out, the
// remaining names are simply absent from the returned map.
SlotMap Modbus::assign(const std::vector<std::string>& names) {
    std::lock_guard lk(settings_mu_);
    SlotMap& slots = cfg_.slots;
    std::unordered_set<std::string> have;
    std::vector<bool> used(MAX_SLOTS + 2, false);
    for (const auto& [n, s] : slots) {
        have.insert(n);
        // Only in-range numbers may index the vector; anything else in the stored map is passed
        // over here.
        if (s >= 1 && s <= MAX_SLOTS) used[static_cast<std::size_t>(s)] = true;
    }
    bool changed = false;
    int next = 1;
    for (const auto& name : names) {
        if (have.count(name)) continue;
        while (next <= MAX_SLOTS && used[static_cast<std::size_t>(next)])
            ++next;
        if (next > MAX_SLOTS) break;
        used[static_cast<std::size_t>(next)] = true;
        slots.emplace_back(name, next);
        // A name listed twice in one call must not receive two slots.
        have.insert(name);
        changed = true;
    }
    // dirty_ brings a call with no new names back here after a failed save, which is what makes
    // the retry happen.
    if (changed || dirty_) {
        try {
            // The slots are in use already: kept when the disk refuses them.
            save_settings(opt_.settings_path, cfg_, core::SaveFailure::kept);
            dirty_ = false;
            std::lock_guard el(err_mu_);
            save_error_.clear();
        } catch (const std::exception& e) {
            dirty_ = true;
            std::lock_guard el(err_mu_);
            save_error_ = fmt::format("slot assignments not saved (retrying): {}", e.what());
        }
    }
    return slots;
}

void Modbus::apply(ModbusSettings c) {
    std::lock_guard sl(server_mu_);
    bool close_all;
    {
        std::lock_guard lk(settings_mu_);
        close_all = take_locked(std::move(c));
    }
    close_connections(close_all);
    start_locked();
}

void Modbus::update(const core::Json& posted) {
    std::lock_guard sl(server_mu_);
    bool close_all;
    {
        std::lock_guard lk(settings_mu_);
        // clean() sees cfg_ under the same lock that covers the swap, so assign() cannot add a
        // slot between the check and the replacement.
        close_all = take_locked(clean(posted, cfg_));
    }
    close_connections(close_all);
    start_locked();
}

// Saving comes before any member changes, so an exception leaves the old record fully in force.
// The port comparison has to precede the move, while cfg_ still holds the old port. The whole
// record, slots included, has then been written, which is why dirty_ can be cleared.
bool Modbus::take_locked(ModbusSettings c) {
    save_settings(opt_.settings_path, c);
    const bool close_all = !c.enabled || c.port != cfg_.port;
    cfg_ = std::move(c);
    allow_ = allow_addresses(cfg_.allow);
    unit_id_ = cfg_.unit_id;
    dirty_ = false;
    std::lock_guard el(err_mu_);
    save_error_.clear();
    return close_all;
}

// An empty allow list admits every peer. The function locks settings_mu_ itself, and that mutex is
// not recursive, so a caller already holding it would deadlock.
bool Modbus::admitted(std::uint32_t peer) const {
    std::lock_guard lk(settings_mu_);
    return allow_.empty() || std::find(allow_.begin(), allow_.end(), peer) != allow_.end();
}

// ---- image ----

ImagePtr Modbus::regs() const {
    std::lock_guard lk(regs_mu_);
    return regs_;
}

void Modbus::refresh_once() {
    // The mask wraps the counter within 15 bits: 32766 becomes 32767, and 32767 + 1 = 32768
    // becomes 0. It therefore stays non-negative in a signed 16-bit register.
    const int beat = (beat_.load() + 1) & 32767;
    beat_ = beat;
    try {
        const AssignFn assign_fn = [this](const std::vector<std::string>& names) {
            return assign(names);
        };
        // Building happens outside regs_mu_, so readers are never held up by a slow build. If it
        // throws, the last good image stays published although beat_ has already advanced.
        auto img = std::make_shared<const Image>(build_(assign_fn, beat));
        std::lock_guard lk(regs_mu_);
        regs_ = std::move(img);
    } catch (const std::exception& e) {
        std::lock_guard el(err_mu_);
        refresh_error_ = std::string("register update failed: ") + e.what();
    }
}

void Modbus::refresh_loop(std::stop_token st) {
    using clock = std::chrono::steady_clock;
    while (!st.stop_requested()) {
        const auto t0 = clock::now();
        refresh_once();
        const double took = std::chrono::duration<double>(clock::now() - t0).count();
        // Subtracting the build time holds the period near one second: a 0.3 s pass waits 0.7 s. A
        // pass of 1.2 s still rests 0.05 s, so slow builds cannot turn this into a busy loop.
        const double wait = std::max(0.05, 1.0 - took);
        std::unique_lock lk(wait_mu_);
        // The constant false predicate makes spurious wakes go back to sleep; only the time-out or
        // a stop request ends the wait.
        wait_cv_.wait_for(lk, st, std::chrono::duration<double>(wait), [] { return false; });
    }
}

std::string Modbus::error() const {
    std::lock_guard el(err_mu_);
    std::string out;
    for (const std::string* s : {&start_error_, &save_error_, &refresh_error_}) {
        if (s->empty()) continue;
        if (!out.empty()) out += "; ";
        out += *s;
    }
    return out;
}

// ---- the listener ----

void Modbus::start() {
    std::lock_guard sl(server_mu_);
    start_locked();
}

void Modbus::stop() {
    std::lock_guard sl(server_mu_);
    close_listener();
    close_connections(true);
}

// Needs server_mu_ held. The flag is set before shutdown() so that the accept loop, once woken,
// finds it and ends. The descriptor is closed only after the join, since its number could
// otherwise be reused while accept4() still refers to it.
void Modbus::close_listener() {
    if (listener_) {
        listener_->stop = true;
        ::shutdown(listener_->fd, SHUT_RDWR);  // wakes accept()
        if (listener_->thread.joinable()) listener_->thread.join();
        ::close(listener_->fd);
        listener_.reset();
    }
    running_ = false;
    bound_port_ = 0;
}

void Modbus::start_locked() {
    close_listener();
    {
        std::lock_guard el(err_mu_);
        start_error_.clear();
        refresh_error_.clear();
    }
    // Works on a copy, so settings_mu_ is not held while sockets are opened.
    const ModbusSettings c = cfg();
    if (!c.enabled) return;

    auto fail = [&](int err) {
        std::lock_guard el(err_mu_);
        start_error_ = port_error_text(c.port, err);
    };
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errno);
    // A restart while a PLC's connection lingers in TIME_WAIT must not find the port "in use".
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(c.port));
    // Only a numeric IPv4 address parses here; a host name is reported as EINVAL.
    if (::inet_pton(AF_INET, opt_.host.c_str(), &a.sin_addr) != 1) {
        ::close(fd);
        return fail(EINVAL);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        // errno is saved before close(), which could replace it with its own result.
        const int err = errno;
        ::close(fd);
        return fail(err);
    }
    // Reading the address back gives the real port: with port 0 configured the kernel picks one,
    // and bound_port_ must show that one.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    listener_ = std::make_unique<Listener>();
    listener_->fd = fd;
    Listener* l = listener_.get();
    listener_->thread = std::thread([this, l] { accept_loop(l); });
    bound_port_ = ntohs(a.sin_port);
    running_ = true;
}

// Only shuts sockets down; each serving thread then notices, removes its entry and closes its own
// descriptor. admitted() takes settings_mu_ while conn_mu_ is held, so no code may take the two in
// the opposite order.
void Modbus::close_connections(bool all) {
    std::lock_guard lk(conn_mu_);
    for (const auto& [id, c] : conns_)
        if (all || !admitted(c.peer)) ::shutdown(c.fd, SHUT_RDWR);
}

int Modbus::connections() const {
    std::lock_guard lk(conn_mu_);
    return static_cast<int>(conns_.size());
}

// Returns a raw pointer that stays valid while the open count is above 0. The count is raised
// under the same lock that pruning takes, so a record cannot be erased between being found and
// being held.
Modbus::Client* Modbus::client_for(const std::string& ip) {
    std::lock_guard lk(clients_mu_);
    Client* found = nullptr;
    for (auto& c : clients_)
        if (c->ip == ip) found = c.get();
    if (!found) {
        // Bounded for the whole list: every address that ever connected must not stay. Only a
        // record with no open connection goes (a serving thread holds its record).
        while (clients_.size() >= opt_.max_clients) {
            auto oldest = clients_.end();
            double oldest_t = 0;
            for (auto it = clients_.begin(); it != clients_.end(); ++it) {
                if ((*it)->open.load() > 0) continue;
                // A client that connected but never got an answer has last at 0, so its connection
                // time stands in for its age.
                const double t = std::max((*it)->last.load(), (*it)->since.load());
                if (oldest == clients_.end() || t < oldest_t) {
                    oldest = it;
                    oldest_t = t;
                }
            }
            if (oldest == clients_.end()) break;  // all open: the connection caps bound them
            clients_.erase(oldest);
        }
        clients_.push_back(std::make_unique<Client>());
        clients_.back()->ip = ip;
        found = clients_.back().get();
    }
    found->open.fetch_add(1);
    found->since = opt_.clock->now();
    return found;
}

// Entries marked closing are left out of the counts, so a newcomer can enter before the evicted
// thread has finished. At the per-address cap only that peer's own connections compete; at the
// total cap all do. With 16 open from one address and a cap of 16, its 17th connection replaces
// one of those 16.
bool Modbus::make_room_locked(std::uint32_t peer) {
    int total = 0, mine = 0;
    for (const auto& [id, c] : conns_) {
        if (c.closing) continue;
        ++total;
        if (c.peer == peer) ++mine;
    }
    const bool per_address = mine >= opt_.max_per_address;
    if (!per_address && total < opt_.max_connections) return true;
    Conn* stalest = nullptr;
    for (auto& [id, c] : conns_) {
        if (c.closing || (per_address && c.peer != peer)) continue;
        // The tuple puts requested = false ahead of true, so silent connections go first whatever
        // their age; the earlier time decides within each group.
        if (!stalest || std::tie(c.requested, c.last) < std::tie(stalest->requested, stalest->last))
            stalest = &c;
    }
    if (!stalest) return false;
    stalest->closing = true;
    ::shutdown(stalest->fd, SHUT_RDWR);  // its thread ends, erases it and closes the socket
    return true;
}

void Modbus::note_request(std::uint64_t id) {
    std::lock_guard lk(conn_mu_);
    if (auto it = conns_.find(id); it != conns_.end()) {
        it->second.last = std::chrono::steady_clock::now();
        it->second.requested = true;
    }
}

void Modbus::accept_loop(Listener* l) {
    while (!l->stop.load()) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(l->fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (l->stop.load()) break;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors or memory: give the system a moment instead of spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // Host byte order is used for the allow list check and the per-address count alike, so
        // both compare the same form.
        const std::uint32_t addr = ntohl(peer.sin_addr.s_addr);
        if (!admitted(addr)) {
            ++errors_;
            ::close(fd);
            continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        std::uint64_t id;
        {
            std::lock_guard lk(conn_mu_);
            if (!make_room_locked(addr)) {
                ::close(fd);
                continue;
            }
            // Connections are keyed by a growing id because the system reuses descriptor numbers.
            id = ++next_conn_;
            conns_.emplace(id, Conn{fd, addr, std::chrono::steady_clock::now()});
            // Counted before the thread exists, so the destructor cannot see 0 while a thread is
            // about to start.
            ++threads_;
        }
        Client* client = client_for(text);
        try {
            std::thread([this, fd, id, client] { serve(fd, id, client); }).detach();
        } catch (const std::exception& e) {
            core::logf("modbus: cannot serve {}: {}", text, e.what());
            client->open.fetch_sub(1);
            std::lock_guard lk(conn_mu_);
            conns_.erase(id);
            --threads_;
            ::close(fd);
            conn_cv_.notify_all();
        }
    }
}

void Modbus::serve(int fd, std::uint64_t id, Client* client) {
    try {
        timeval tv{};
        // The fraction goes into microseconds: 120.5 s becomes 120 s and 500000 µs. This bounds
        // send() when a peer stops reading, since the poll deadline covers only receiving.
        tv.tv_sec = static_cast<time_t>(opt_.idle_timeout_s);
        tv.tv_usec = static_cast<suseconds_t>(
            (opt_.idle_timeout_s - std::floor(opt_.idle_timeout_s)) * 1e6);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        using steady = std::chrono::steady_clock;
        const auto idle = std::chrono::duration_cast<steady::duration>(
            std::chrono::duration<double>(opt_.idle_timeout_s));
        auto deadline = steady::now() + idle;  // moved on by each whole request
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

        // Requests are read through one buffer, so a PLC that sends several at once costs one
        // receive. A frame is at most 7 + 65534 bytes (the length field's reach).
        std::string buf;
        std::size_t pos = 0;
        std::string out;
        char chunk[4096];
        for (;;) {
            // Complete frames first.
            while (buf.size() - pos >= 7) {
                const auto* h = reinterpret_cast<const unsigned char*>(buf.data() + pos);
                const unsigned len = (h[4] << 8) | h[5];
                // The length field counts the unit byte as well as the PDU. A plain read request
                // has length 6, so the PDU is 5 bytes and the whole frame 12. Lengths 0 and 1 give
                // an empty PDU, which pdu() leaves unanswered.
                const std::size_t pdu_len = len > 1 ? len - 1 : 0;
                if (buf.size() - pos < 7 + pdu_len) break;
                const unsigned proto = (h[2] << 8) | h[3];
                // A non-zero protocol id means the stream is not Modbus, so the connection ends;
                // goto leaves both loops and still reaches the cleanup.
                if (proto != 0) goto done;
                const std::uint8_t uid = h[6];
                // A whole frame extends the deadline even when pdu() does not answer it, as with
                // another unit's id.
                deadline = steady::now() + idle;
                note_request(id);
                auto reply = pdu(uid, std::string_view(buf.data() + pos + 7, pdu_len));
                if (reply) {
                    client->n.fetch_add(1);
                    client->last = opt_.clock->now();
                    ++requests_;
                    // The reply's length again includes the unit byte: two registers make a 6-byte
                    // PDU and a length of 7. The transaction id is echoed so the client can match
                    // reply to request.
                    const std::size_t rlen = reply->size() + 1;
                    out.assign({static_cast<char>(h[0]), static_cast<char>(h[1]), 0, 0,
                                static_cast<char>(rlen >> 8), static_cast<char>(rlen & 0xFF),
                                static_cast<char>(uid)});
                    out += *reply;
                    std::size_t sent = 0;
                    // send() may accept only part of the data, so the loop continues from where it
                    // stopped.
                    while (sent < out.size()) {
                        const ssize_t n =
                            ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
                        if (n < 0 && errno == EINTR) continue;
                        if (n <= 0) goto done;
                        sent += static_cast<std::size_t>(n);
                    }
                }
                pos += 7 + pdu_len;
            }
            if (pos > 0) {
                buf.erase(0, pos);
                pos = 0;
            }
            // Rounding up matters: with 0.4 ms left, rounding down would give 0 and end the
            // connection early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now());
            if (left.count() <= 0) break;  // idle: no whole request within the time-out
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) break;
            if (ready == 0) continue;  // the deadline is checked above
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // closed, or shut down by the service
            buf.append(chunk, static_cast<std::size_t>(n));
        }
    done:;
    } catch (const std::exception& e) {
        core::logf("modbus: connection from {} failed: {}", client->ip, e.what());
    }
    // The record may be pruned as soon as this count drops, so client must not be used below this
    // line.
    client->open.fetch_sub(1);
    std::lock_guard lk(conn_mu_);
    // Erasing and closing under one lock ensures that close_connections() and make_room_locked()
    // never shut down a descriptor number that has since been reused. Notifying with the lock held
    // keeps the destructor from finishing before the call returns.
    conns_.erase(id);
    ::close(fd);
    --threads_;
    conn_cv_.notify_all();
}

std::optional<std::string> Modbus::pdu(std::uint8_t uid, std::string_view req) {
    if (req.empty()) return std::nullopt;
    const int unit = unit_id_.load();
    // Unit 0 in the settings answers every unit id; otherwise a mismatch gets silence, not an
    // exception.
    if (unit != 0 && uid != unit) return std::nullopt;
    const auto fc = static_cast<unsigned char>(req[0]);
    auto exception = [fc](char code) {
        // The high bit marks an exception reply: function 3 comes back as 0x83, function 6 as
        // 0x86.
        return std::string{static_cast<char>(fc | 0x80), code};
    };
    if (fc != 3 && fc != 4) {
        ++errors_;
        return exception(1);
    }
    if (req.size() < 5) return exception(3);
    const auto* p = reinterpret_cast<const unsigned char*>(req.data());
    const unsigned start = (p[1] << 8) | p[2];
    const unsigned qty = (p[3] << 8) | p[4];
    // The limit of 125 registers is 250 data bytes, which still fits the single byte count in the
    // reply.
    if (qty < 1 || qty > 125) return exception(3);
    // One snapshot serves the whole reply, so a refresh halfway through cannot mix old and new
    // registers.
    const ImagePtr img = regs();
    if (start + qty > static_cast<unsigned>(TOP)) {
        ++errors_;
        return exception(2);
    }
    std::string out(2 + 2 * qty, '\0');
    out[0] = static_cast<char>(fc);
    out[1] = static_cast<char>(2 * qty);
    for (unsigned i = 0; i < qty; ++i) {
        const unsigned a = start + i;
        // Addresses below TOP but beyond the current image read as 0. The cast keeps the two's
        // complement bits, so -10 goes out as 0xFFF6, high byte first.
        const auto v = static_cast<std::uint16_t>(a < img->size() ? (*img)[a] : 0);
        out[2 + 2 * i] = static_cast<char>(v >> 8);
        out[3 + 2 * i] = static_cast<char>(v & 0xFF);
    }
    return out;
}

// Each part is read under its own lock in turn, so the record is not one instant: a counter may be
// slightly newer than the image beside it.
core::Json Modbus::public_json() const {
    const double now = opt_.clock->now();
    core::Json clients = core::Json::array();
    {
        std::lock_guard lk(clients_mu_);
        for (const auto& c : clients_) {
            // Loaded once, so the zero test and the subtraction use the same value. An answer 2.5
            // s ago shows as 2, and a client never answered shows null.
            const double last = c->last.load();
            clients.push_back(core::Json{
                {"ip", c->ip},
                {"connected", c->open.load() > 0},
                {"n", c->n.load()},
                {"ago", last != 0 ? core::Json(static_cast<long long>(round_half_even(now - last)))
                                  : core::Json(nullptr)}});
        }
    }
    const ImagePtr img = regs();
    core::Json out;
    out["regs"] = *img;
    out["cfg"] = cfg().to_json();
    out["running"] = running();
    out["error"] = error();
    out["clients"] = std::move(clients);
    out["requests"] = requests();
    out["errors"] = errors();
    out["beat"] = beat();
    out["layout"] = layout_json();
    out["block"] = BLOCK;
    out["head"] = HEAD;
    return out;
}

}  // namespace tollamere::modbus
