#include "lorawan/net_server.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "core/log.h"
#include "lorawan/channel_plan.h"
#include "lorawan/net_server_internal.h"

// The server's life (construction, start, stop, the receive loop) and the first stage of every
// datagram: the packet-forwarder header, the gateway table and the walk over a PUSH_DATA's
// packets. The later stages live in net_join.cpp, net_data.cpp, net_downlink.cpp and
// net_status.cpp.

namespace tollamere::lorawan {

namespace detail {

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

void os_random(void* out, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(out);
    while (n > 0) {
        const ssize_t got = ::getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        p += got;
        n -= static_cast<std::size_t>(got);
    }
}

std::string type_name(const std::exception& e) {
    int status = 0;
    char* d = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string name = status == 0 && d ? d : typeid(e).name();
    std::free(d);
    const auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace detail

using detail::os_random;
using detail::type_name;
using detail::upper;

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// A whole-number reading of a gateway's counter; none when it is no number.
std::optional<std::int64_t> whole(const core::Json& v) {
    if (v.is_null()) return 0;
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    // Unsigned first: a count above the signed range would read as a negative one.
    if (v.is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), INT64_MAX));
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
        return static_cast<std::int64_t>(std::trunc(d));
    }
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        if (s.empty() || s.size() > 18) return std::nullopt;
        std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
        if (i == s.size()) return std::nullopt;
        for (std::size_t k = i; k < s.size(); ++k)
            if (!std::isdigit(static_cast<unsigned char>(s[k]))) return std::nullopt;
        return std::stoll(s);
    }
    return std::nullopt;
}

// A gateway's status report as kept: whole when small, else only its short scalar members.
core::Json capped_stat(const core::Json& stat, double t) {
    core::Json c = stat;
    c["t"] = t;
    if (core::dump_api(c).size() <= kMaxStatBytes) return c;
    core::Json small = core::Json::object();
    for (const auto& [k, v] : stat.items()) {
        if (small.size() >= 24 || k.size() > 32 || k == "t") continue;
        if (v.is_number() || v.is_boolean() || v.is_null() ||
            (v.is_string() && v.get_ref<const std::string&>().size() <= 64))
            small[pf::printable(k, 32)] =
                v.is_string() ? core::Json(pf::printable(v.get_ref<const std::string&>(), 64)) : v;
    }
    small["t"] = t;
    return small;
}

// Gateway counters are sums of what gateways report: they stop at the largest value instead of
// wrapping round to a negative one.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return b > 0 ? INT64_MAX : INT64_MIN;
}

}  // namespace

std::string eui_text(ByteView le8) {
    std::string s;
    for (std::size_t i = le8.size(); i-- > 0;) {
        s += kHex[le8[i] >> 4];
        s += kHex[le8[i] & 15];
    }
    return s;
}

std::string devaddr_text(std::uint32_t v) {
    std::string s(8, '0');
    for (int i = 7; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = kHex[v & 15];
    return s;
}

std::string hex_pairs(ByteView b) {
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) s += ' ';
        s += kHex[b[i] >> 4];
        s += kHex[b[i] & 15];
    }
    return s;
}

NetServer::NetServer(NetServerConfig cfg, DevicesFn devices, OnUplinkFn on_uplink, Options opts)
    : cfg_(std::move(cfg)),
      devices_(std::move(devices)),
      on_uplink_(std::move(on_uplink)),
      opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : &core::SystemClock::instance()),
      log_(opts_.log ? opts_.log : LogFn([](std::string_view l) { core::log_line(l); })),
      file_(opts_.data_dir.empty() ? std::filesystem::path() : opts_.data_dir / SESSIONS_FILE,
            opts_.secrets, log_),
      sig_path_(opts_.data_dir.empty() ? std::filesystem::path() : opts_.data_dir / SIGNAL_FILE) {
    region_plan(cfg_.region);  // an unknown region fails here, not at the first downlink
    sessions_ = file_.load();
    // Before the port opens: no uplink the owner recorded is accepted again.
    catch_up_recorded();
    // A missing file is written at once: from then on a file missing at a start is one lost,
    // not a first start.
    if (file_.missing() && write_sessions()) {
        std::lock_guard sl(save_mu_);
        last_save_ = -1e18;  // the next change is written as soon as ever
        last_write_ = {};
    }
    os_random(&tok_, sizeof tok_);
    sig_saved_ = now();
    born_ = now();
    restore_signal();
    if (opts_.seed) {
        std::lock_guard lk(mu_);
        if (gateways_.empty()) {
            try {
                for (auto& [eui, g] : opts_.seed()) {
                    if (gateways_.size() >= kMaxGateways) break;
                    if (gw_index_.count(eui)) continue;
                    gw_index_[eui] = gateways_.size();
                    gateways_.emplace_back(eui, std::move(g));
                }
            } catch (const std::exception& e) {
                log_(std::string("network server: rebuilding signal history: ") + e.what());
            }
        }
    }
    std::lock_guard lk(mu_);
    recount_signal_locked();
}

NetServer::~NetServer() {
    // A receive thread still running holds a reference to us, so we only get here once it has
    // ended or was left behind by stop.
    if (thread_.joinable()) thread_.detach();
    if (intake_.joinable()) intake_.detach();
    drop_signal_writer();
    if (saver_.joinable()) {
        {
            std::lock_guard sl(save_mu_);
            saver_stop_ = true;
        }
        save_cv_.notify_all();
        saver_.join();
    }
    if (sock_ >= 0) ::close(sock_);
}


void NetServer::adopt(CarriedState st) {
    std::scoped_lock lk(mu_, ev_mu_);
    gateways_ = std::move(st.gateways);
    gw_index_.clear();
    for (std::size_t i = 0; i < gateways_.size(); ++i) gw_index_[gateways_[i].first] = i;
    found_ = std::move(st.found);
    stats_ = st.stats;
    recent_ = std::move(st.recent);
    events_ = std::move(st.events);
    recount_signal_locked();
}

CarriedState NetServer::carry() const {
    std::scoped_lock lk(mu_, ev_mu_);
    return CarriedState{gateways_, found_, events_, stats_, recent_};
}

void NetServer::start() {
    if (started_.exchange(true)) throw std::logic_error("a NetServer is started at most once");
    const int port = cfg_.udp_port;
    sock_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock_ < 0) throw std::system_error(errno, std::generic_category(), "cannot make a UDP socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, opts_.bind_ip.c_str(), &a.sin_addr) != 1) {
        ::close(sock_);
        sock_ = -1;
        throw std::invalid_argument("not an IPv4 address: " + opts_.bind_ip);
    }
    for (int attempt = 1;; ++attempt) {
        if (::bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
        const int err = errno;
        if (attempt >= 30) {
            ::close(sock_);
            sock_ = -1;
            throw std::system_error(err, std::generic_category(),
                                    "cannot bind UDP port " + std::to_string(port));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    socklen_t len = sizeof a;
    ::getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len);
    bound_port_ = ntohs(a.sin_port);
    timeval tv{1, 0};
    ::setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The kernel stamps each datagram as it arrives: a frame's time is then when it reached this
    // PC, not when the receive thread got to it.
    const int on = 1;
    ::setsockopt(sock_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    // The default buffer (about 200 KB) holds a few hundred datagrams: a burst of gateways
    // would be dropped by the kernel before the receive thread saw it.
    int want = kReceiveBuffer, got = 0;
    socklen_t got_len = sizeof got;
    ::setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    // Linux reports twice what it grants (its bookkeeping share).
    if (::getsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &got, &got_len) == 0 && got / 2 < want)
        log_("LoRaWAN UDP receive buffer is " + std::to_string(got / 2 / 1024) + " KB of the " +
             std::to_string(want / 1024) +
             " KB asked (the system's net.core.rmem_max caps it); bursts beyond it are dropped");
    if (!file_.path().empty()) {
        {
            std::lock_guard sl(save_mu_);
            saver_on_ = true;
        }
        saver_ = std::thread([this] { saver_loop(); });
    }
    start_signal_writer();
    if (on_uplink_) {
        {
            std::lock_guard hl(ho_mu_);
            ho_on_ = true;
        }
        intake_ = std::thread([self = shared_from_this(), done = intake_done_] {
            self->intake_loop();
            {
                std::lock_guard lk(done->mu);
                done->done = true;
            }
            done->cv.notify_all();
        });
    }
    thread_ = std::thread([self = shared_from_this(), done = done_] {
        self->loop();
        {
            std::lock_guard lk(done->mu);
            done->done = true;
        }
        done->cv.notify_all();
    });
    event("info", "listening for gateways on UDP port " + std::to_string(bound_port_));
}

namespace {

// Waits for a thread's end while it gets on with its work: `progress` is a count that grows as
// it works; the wait gives up once `wait_s` passed without the count moving (a thread stuck in
// a call), never while the thread is merely busy. Whether the thread ended.
template <typename Done, typename Progress>
bool wait_while_progress(Done& done, double wait_s, Progress progress) {
    std::unique_lock lk(done.mu);
    for (std::uint64_t seen = progress();;) {
        if (done.cv.wait_for(lk, std::chrono::duration<double>(wait_s), [&] { return done.done; }))
            return true;
        const std::uint64_t now_at = progress();
        if (now_at == seen) return false;
        seen = now_at;
    }
}

}  // namespace

void NetServer::stop() {
    if (stopped_.exchange(true)) return;
    stop_ = true;
    // Wakes a receive thread waiting in recvfrom. Only the receiving side: the datagram in hand
    // was acknowledged and is handled whole, its downlinks included.
    if (sock_ >= 0) ::shutdown(sock_, SHUT_RD);
    bool ended = true;
    if (thread_.joinable()) {
        // The receive thread finishes the datagram in hand; it may wait for room in the
        // hand-over queue, which the intake thread makes, so either one's progress counts.
        ended = wait_while_progress(*done_, opts_.stop_wait_s, [this] {
            return rx_steps_.load(std::memory_order_relaxed) +
                   delivered_.load(std::memory_order_relaxed);
        });
        if (ended) {
            thread_.join();
        } else {
            // Stuck (in a disk write, or behind a stuck hand-over). It holds its own reference
            // to this server, so nothing it uses goes away; closing the hand-over keeps it from
            // handing over anything more, and the retirement below from writing a file the next
            // server owns.
            rx_abandoned_ = true;
            {
                std::lock_guard hl(ho_mu_);
                ho_closed_ = true;
            }
            ho_space_.notify_all();
            thread_.detach();
            log_("LoRaWAN receive thread did not stop in time; sessions saved without waiting");
        }
    }
    if (intake_.joinable()) {
        // The uplinks already accepted are handed over before the server counts as stopped.
        {
            std::lock_guard hl(ho_mu_);
            ho_stop_ = true;
        }
        ho_cv_.notify_all();
        const bool done = wait_while_progress(*intake_done_, opts_.stop_wait_s, [this] {
            return delivered_.load(std::memory_order_relaxed);
        });
        if (done) {
            intake_.join();
        } else {
            // Stuck in on_uplink: left behind like a stuck receive thread, handing over nothing
            // more once it comes back.
            ho_abandoned_ = true;
            intake_.detach();
            log_("LoRaWAN uplink hand-over did not end in time (stuck in one uplink); " +
                 std::to_string(handover_pending()) + " accepted uplinks were not handed over, the one it is stuck in counted");
        }
        {
            std::lock_guard hl(ho_mu_);
            ho_closed_ = true;
        }
        ho_space_.notify_all();
    }
    if (saver_.joinable()) {
        {
            std::lock_guard sl(save_mu_);
            saver_stop_ = true;
            saver_on_ = false;
        }
        save_cv_.notify_all();
        saver_.join();
    }
    try {
        if (!write_sessions(ended)) {
            const std::size_t unrecorded = counters_not_saved();
            // Neither the session file nor the journal holds these frames' counters: the
            // replay guard of the next start does not know them.
            if (unrecorded > 0)
                log_("network server: stopping with the frame counters of " +
                     std::to_string(unrecorded) +
                     " accepted uplinks not on disk (neither the session file nor the uplink "
                     "journal could be written); a copy of one of those frames is accepted once "
                     "more after the restart");
        }
        end_signal_writer();
    } catch (const std::exception& e) {
        log_(std::string("LoRaWAN server stop: ") + e.what());
    }
    {
        std::lock_guard wl(write_mu_);
        retired_ = true;
    }
    if (sock_ < 0) return;
    if (ended) {
        ::close(sock_);
        sock_ = -1;
        return;
    }
    // The thread left behind may still use the descriptor number: it is pointed at a fresh,
    // unbound socket instead of being closed (a closed number could be reused by any file), which
    // releases the port at once for the next server.
    const int spare = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (spare >= 0) {
        ::dup3(spare, sock_, O_CLOEXEC);
        ::close(spare);
        timeval tv{0, 100000};
        ::setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
}

namespace {

// When the datagram that `msg` holds reached this PC, from the kernel's stamp, on the clock whose
// present is `now`; none without a stamp.
std::optional<double> arrival_time(const msghdr& msg, double now) {
    for (const cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&msg),
                                                                      const_cast<cmsghdr*>(c))) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        timespec real{};
        ::clock_gettime(CLOCK_REALTIME, &real);
        // How long ago it arrived, on the kernel's clock, taken from the server's own clock (a
        // test's clock stays consistent with itself); a stamp from the future counts as now.
        const double age = static_cast<double>(real.tv_sec - stamp.tv_sec) +
                           static_cast<double>(real.tv_nsec - stamp.tv_nsec) * 1e-9;
        return now - std::max(age, 0.0);
    }
    return std::nullopt;
}

}  // namespace

std::size_t NetServer::handover_pending() const {
    const std::uint64_t in = handed_in_.load(std::memory_order_relaxed);
    const std::uint64_t out = delivered_.load(std::memory_order_relaxed);
    return in > out ? static_cast<std::size_t>(in - out) : 0;
}

void NetServer::loop() {
    std::vector<std::uint8_t> buf(65535);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    while (!stop_) {
        sockaddr_in from{};
        iovec iov{buf.data(), buf.size()};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(sock_, &msg, 0);
        if (stop_) break;
        if (n < 0) continue;
        received_ = arrival_time(msg, now());
        char ip[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        const UdpAddr addr{ip, ntohs(from.sin_port)};
        try {
            handle(ByteView(buf.data(), static_cast<std::size_t>(n)), addr);
        } catch (const std::exception& e) {
            event("error", "bad packet from " + addr.ip + ": " + type_name(e) + ": " + e.what());
        }
    }
}

void NetServer::event(std::string_view kind, std::string_view text,
                      std::vector<std::pair<std::string, std::string>> extra) {
    NetEvent e{now(), std::string(kind), pf::printable(text), std::move(extra)};
    for (auto& [k, v] : e.extra) v = pf::printable(v);
    std::lock_guard lk(ev_mu_);
    events_.push_back(std::move(e));
    while (events_.size() > kMaxEvents) events_.pop_front();
}

void NetServer::transmit(const UdpAddr& to, ByteView d) {
    if (opts_.transmit) {
        opts_.transmit(to, d);
        return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to.port);
    if (::inet_pton(AF_INET, to.ip.c_str(), &a.sin_addr) != 1)
        throw std::invalid_argument("not an IPv4 address");
    if (::sendto(sock_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
        throw std::system_error(errno, std::generic_category(), "cannot send to " + to.text());
}

bool NetServer::new_gateway_allowed_locked(const std::string& ip, double t,
                                           std::vector<std::string>& news) {
    if (new_gw_by_ip_.size() >= kMaxGatewaySources)
        std::erase_if(new_gw_by_ip_, [&](const auto& e) { return t - e.second.start >= 60; });
    if (new_gw_by_ip_.size() >= kMaxGatewaySources && !new_gw_by_ip_.count(ip)) return false;
    NewGateways& q = new_gw_by_ip_[ip];
    if (q.n == 0 || t - q.start >= 60) q = NewGateways{t, 0, false, false};
    if (q.n < static_cast<int>(kMaxNewGatewaysPerMinute)) {
        ++q.n;
        return true;
    }
    if (!q.told) {
        q.told = true;
        news.push_back(ip + " announced more than " + std::to_string(kMaxNewGatewaysPerMinute) +
                       " new gateways within a minute; further new gateway EUIs from it are "
                       "ignored for now");
    }
    return false;
}

GatewayEntry* NetServer::gateway_locked(const std::string& eui, double t, const std::string& ip,
                                        std::vector<std::string>& news) {
    if (auto it = gw_index_.find(eui); it != gw_index_.end()) return &gateways_[it->second].second;
    // Anyone can claim a new EUI, and keep it alive with a PULL_DATA now and then: one address
    // gets a few new ones a minute (counted first: it costs nothing, and a flood of new EUIs
    // ends there) and holds a few at most, and a full table gives up a record of the address
    // that holds most, never one of an address that holds no more than the newcomer's, and never
    // a proven one (forged source addresses get round every limit by address, but not that).
    if (!new_gateway_allowed_locked(ip, t, news)) return nullptr;
    std::size_t mine = 0;
    for (const auto& [e, g] : gateways_) mine += g.ip && *g.ip == ip;
    if (mine >= kMaxGatewaysPerSource) {
        NewGateways& q = new_gw_by_ip_[ip];  // counted for this minute just above
        if (!q.told_held) {
            q.told_held = true;
            news.push_back(ip + " already has " + std::to_string(mine) +
                           " gateways; further new gateway EUIs from it are ignored");
        }
        return nullptr;
    }
    if (gateways_.size() >= kMaxGateways) {
        std::size_t victim_held = 0;
        const auto victim = victim_locked(t, victim_held);
        // The newcomer's address would then hold as many as the one giving way: refused.
        if (!victim || victim_held <= mine) return nullptr;
        drop_gateway_locked(*victim);
    }
    GatewayEntry g;
    g.first = t;
    gw_index_[eui] = gateways_.size();
    gateways_.emplace_back(eui, std::move(g));
    return &gateways_.back().second;
}

std::optional<std::size_t> NetServer::victim_locked(double t, std::size_t& victim_held) const {
    std::unordered_map<std::string_view, std::size_t> held;  // records by latest address
    for (const auto& [e, g] : gateways_) ++held[g.ip ? std::string_view(*g.ip) : std::string_view()];
    // Of the address holding most, a record without a live downlink path first, then the
    // longest silent; a record without samples before one with.
    auto live = [&](const GatewayEntry& g) { return path_live(g, t); };
    std::optional<std::size_t> victim;
    victim_held = 0;
    for (std::size_t i = 0; i < gateways_.size(); ++i) {
        const auto& g = gateways_[i].second;
        if (g.proven > 0) continue;
        const std::size_t h = held[g.ip ? std::string_view(*g.ip) : std::string_view()];
        if (victim) {
            const auto& v = gateways_[*victim].second;
            const auto key = std::make_tuple(h, !live(g), g.sig.empty(), -g.last);
            const auto best = std::make_tuple(victim_held, !live(v), v.sig.empty(), -v.last);
            if (!(key > best)) continue;
        }
        victim = i;
        victim_held = h;
    }
    return victim;
}

void NetServer::drop_gateway_locked(std::size_t i) {
    sig_total_ -= gateways_[i].second.sig.size();
    gw_index_.erase(gateways_[i].first);
    gateways_.erase(gateways_.begin() + static_cast<std::ptrdiff_t>(i));
    for (std::size_t k = i; k < gateways_.size(); ++k) gw_index_[gateways_[k].first] = k;
}

void NetServer::prove_locked(const std::string& gw, const std::string& frame_key, bool fresh,
                             double t, std::vector<std::string>& news) {
    while (!proof_order_.empty() && t - proof_order_.front().first >= kProofCopyWindowS) {
        auto it = proofs_.find(proof_order_.front().second);
        if (it != proofs_.end() && it->second.t == proof_order_.front().first) proofs_.erase(it);
        proof_order_.pop_front();
    }
    Proof* p = nullptr;
    if (fresh) {
        p = &proofs_[frame_key];
        *p = Proof{t, 0};
        proof_order_.emplace_back(t, frame_key);
    } else {
        // A copy proves only while the frame is new: one caught on air and sent again later is
        // refused by the counter filters and proves nothing either.
        auto it = proofs_.find(frame_key);
        if (it == proofs_.end() || t - it->second.t >= kProofCopyWindowS) return;
        p = &it->second;
    }
    GatewayEntry* g = known_gateway_locked(gw);
    if (g && g->proven > 0) {
        g->proven = t;
        return;
    }
    if (p->gateways >= kMaxGatewaysProvedByFrame) return;
    if (!g) {
        if (gateways_.size() >= kMaxGateways) {
            std::size_t held = 0;
            auto victim = victim_locked(t, held);
            if (!victim) {
                // Every record is proven: the one longest without a verified frame, once that
                // is long enough to show it is no longer the site's.
                for (std::size_t i = 0; i < gateways_.size(); ++i)
                    if (!victim || gateways_[i].second.proven < gateways_[*victim].second.proven)
                        victim = i;
                if (victim && t - gateways_[*victim].second.proven < kGatewayProofKeepS)
                    victim.reset();
            }
            if (!victim) return;
            drop_gateway_locked(*victim);
        }
        GatewayEntry fresh_entry;
        fresh_entry.first = t;
        fresh_entry.last = t;
        fresh_entry.seen = true;
        if (!from_ip_.empty()) fresh_entry.ip = from_ip_;
        gw_index_[gw] = gateways_.size();
        gateways_.emplace_back(gw, std::move(fresh_entry));
        g = &gateways_.back().second;
        news.push_back(gw + " connected from " + (from_ip_.empty() ? "?" : from_ip_) +
                       " with a verified frame (its downlink path comes with its next PULL_DATA)");
    }
    ++p->gateways;
    g->proven = t;
}

void NetServer::prove(const std::string& gw, const std::string& frame_key, bool fresh, double t) {
    std::vector<std::string> news;
    {
        std::lock_guard lk(mu_);
        prove_locked(gw, frame_key, fresh, t, news);
    }
    for (const auto& n : news) event("gateway", n);
}

GatewayEntry* NetServer::known_gateway_locked(const std::string& eui) {
    auto it = gw_index_.find(eui);
    return it == gw_index_.end() ? nullptr : &gateways_[it->second].second;
}

void NetServer::handle(ByteView d, const UdpAddr& from) {
    const auto h = pf::read_header(d);
    if (!h || h->version != pf::VERSION) return;
    if (h->ident == pf::TX_ACK) {
        const std::string err = pf::tx_ack_error(d.size() > 12 ? std::string_view(
            reinterpret_cast<const char*>(d.data()) + 12, d.size() - 12) : std::string_view());
        if (!err.empty() && err != "NONE") {
            {
                std::lock_guard lk(mu_);
                ++stats_.tx_err;
            }
            event("error", "gateway refused a downlink: " + err);
        }
        return;
    }
    if (h->ident != pf::PUSH_DATA && h->ident != pf::PULL_DATA) return;
    // A header without the full gateway EUI names no gateway.
    if (d.size() < 12) return;
    const bool push = h->ident == pf::PUSH_DATA;
    const std::string eui = pf::gateway_eui(d);
    const auto ack = pf::ack_for(*h, push ? pf::PUSH_ACK : pf::PULL_ACK);
    transmit(from, ack);

    const double t = now();
    std::vector<std::string> news;
    bool known = false;
    {
        std::lock_guard lk(mu_);
        if (GatewayEntry* g = gateway_locked(eui, t, from.ip, news)) {
            known = true;
            g->last = t;
            last_heard_.store(std::max(last_heard_.load(std::memory_order_relaxed), t),
                              std::memory_order_relaxed);
            g->ip = from.ip;
            if (!g->seen) {
                g->seen = true;
                news.push_back(eui + " connected from " + from.ip);
            }
            if (!push) {
                if (g->pull && !(*g->pull == from))
                    news.push_back(eui + ": downlink path moved from " + g->pull->text() + " to " +
                                   from.text());
                g->pull = from;
                g->pulled = t;
            }
        }
    }
    for (const auto& n : news) event("gateway", n);
    if (!push) return;

    const std::string_view body(reinterpret_cast<const char*>(d.data()) + 12, d.size() - 12);
    pf::PushData pd;
    std::size_t first_packet = 0;  // the packets before it were handled already
    if (known) {
        pd = pf::parse_push_data(body);
    } else {
        // No record and none to be had by asking: only a frame verified with a known session's
        // key gets the gateway one (anyone can make up gateways from forged addresses, but not
        // such a frame). A few packets are tried, each no dearer than one of a known gateway;
        // what fails among them is the sender's noise, not an event.
        try {
            pd = pf::parse_push_data(body);
        } catch (const std::exception&) {
            return;
        }
        from_ip_ = from.ip;
        std::size_t tried = 0;
        bool placed = false;
        for (std::size_t i = 0; i < pd.rxpk.size() && !placed; ++i) {
            const pf::RxPacket& rx = pd.rxpk[i];
            if (rx_abandoned_ || tried >= kMaxUnplacedFrames) break;
            rx_steps_.fetch_add(1, std::memory_order_relaxed);
            if (!rx.lora || !rx.crc_ok || !rx.bad.empty() || rx.phy.size() < 12) continue;
            const int mtype = rx.phy[0] >> 5;
            if (mtype != 2 && mtype != 4) continue;
            ++tried;
            unplaced_ = true;
            try {
                frame(rx.phy, rx, eui);
            } catch (const std::exception&) {
                // Its answer failed; the frame itself was handled.
            }
            unplaced_ = false;
            std::lock_guard lk(mu_);
            if (GatewayEntry* g = known_gateway_locked(eui)) {
                placed = true;
                first_packet = i + 1;
                ++g->rx;
                ++stats_.rx;
                last_heard_.store(std::max(last_heard_.load(std::memory_order_relaxed), t),
                                  std::memory_order_relaxed);
            }
        }
        from_ip_.clear();
        if (!placed) return;
    }
    if (pd.stat) {
        std::lock_guard lk(mu_);
        if (GatewayEntry* g = known_gateway_locked(eui)) {
            g->stat = capped_stat(*pd.stat, t);
            if (!g->tot.is_object()) g->tot = core::Json::object();
            for (const char* k : {"rxnb", "rxok", "rxfw", "dwnb", "txnb"}) {
                auto it = pd.stat->find(k);
                const std::optional<std::int64_t> add =
                    it == pd.stat->end() ? std::optional<std::int64_t>(0) : whole(*it);
                if (!add) continue;
                auto cur = g->tot.find(k);
                const std::int64_t base =
                    cur != g->tot.end() && cur->is_number_integer() ? cur->get<std::int64_t>() : 0;
                g->tot[k] = saturating_add(base, *add);
            }
        }
    }
    // One unusable packet costs only itself: the others of the datagram are still handled, and
    // the first failure is reported once they are.
    std::exception_ptr first_failure;
    if (!pd.bad.empty()) first_failure = std::make_exception_ptr(std::invalid_argument(pd.bad));
    DeviceList sample_devs;
    // The PUSH_ACK has gone out: the gateway takes every packet of the datagram as delivered,
    // so a stop that begins now still waits for all of them. Only a thread that stop gave up on
    // handles nothing more.
    for (std::size_t i = first_packet; i < pd.rxpk.size(); ++i) {
        const pf::RxPacket& rx = pd.rxpk[i];
        if (rx_abandoned_) break;
        rx_steps_.fetch_add(1, std::memory_order_relaxed);
        if (!rx.lora) continue;
        {
            std::lock_guard lk(mu_);
            GatewayEntry* g = known_gateway_locked(eui);
            if (!g) break;
            if (!rx.crc_ok) {
                ++g->crc_bad;
                continue;
            }
            ++g->rx;
            ++stats_.rx;
        }
        if (!rx.bad.empty()) {
            if (!first_failure) first_failure = std::make_exception_ptr(std::invalid_argument(rx.bad));
            continue;
        }
        if (opts_.sample) {
            // The device list is asked before mu_: its owner's lock comes first.
            if (!sample_devs) sample_devs = devices_ ? devices_() : nullptr;
            static const std::vector<DeviceEntry> kNoDevices;
            std::lock_guard lk(mu_);
            if (GatewayEntry* g = known_gateway_locked(eui)) {
                const std::size_t before = g->sig.size();
                try {
                    opts_.sample(*g, rx, rx.phy,
                                 sender_locked(rx.phy, sample_devs ? *sample_devs : kNoDevices));
                } catch (const std::exception&) {
                    // A sample is a statistic; the packet still counts.
                }
                sig_total_ = sig_total_ + g->sig.size() - before;
                bound_signal_locked(t);
            }
        }
        try {
            frame(rx.phy, rx, eui);
        } catch (const std::exception&) {
            if (!first_failure) first_failure = std::current_exception();
        }
    }
    // A server being stopped leaves the signal history to stop().
    if (!stop_ && now() - sig_saved_ > 300) ask_signal_save();
    if (first_failure) std::rethrow_exception(first_failure);
}

void NetServer::frame(ByteView p, const pf::RxPacket& rx, const std::string& gw) {
    if (p.size() < 12) return;
    const int mtype = p[0] >> 5;
    if (mtype == 0) {
        if (p.size() == 23) join(p, rx, gw);
    } else if (mtype == 2 || mtype == 4) {
        data(p, rx, gw, mtype == 4);
    }
}

const DeviceEntry* NetServer::device_by_eui(const std::vector<DeviceEntry>& list,
                                            const std::string& eui) const {
    for (const auto& e : list)
        if (!e.dev_eui.empty() && upper(e.dev_eui) == eui) return &e;
    return nullptr;
}

NetStats NetServer::stats() const {
    std::lock_guard lk(mu_);
    return stats_;
}

std::vector<NetEvent> NetServer::events() const {
    std::lock_guard lk(ev_mu_);
    return {events_.begin(), events_.end()};
}

std::optional<NetSession> NetServer::session(const std::string& key) const {
    std::lock_guard lk(mu_);
    const NetSession* s = sessions_.find(key);
    return s ? std::optional<NetSession>(*s) : std::nullopt;
}

std::optional<GatewayEntry> NetServer::gateway(const std::string& eui) const {
    std::lock_guard lk(mu_);
    auto it = gw_index_.find(eui);
    return it == gw_index_.end() ? std::nullopt : std::optional<GatewayEntry>(gateways_[it->second].second);
}

}  // namespace tollamere::lorawan
