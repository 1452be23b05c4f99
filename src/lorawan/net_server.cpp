#include "lorawan/net_server.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "core/error.h"
#include "core/log.h"
#include "core/number_text.h"
#include "core/state_file.h"
#include "lorawan/channel_plan.h"

namespace tollamere::lorawan {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr const char* kNoPath = "the gateway has no downlink path yet (PULL_DATA not received)";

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

std::uint32_t le32(ByteView p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_le32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

core::Json opt_json(const std::optional<double>& v) {
    return v ? core::Json(*v) : core::Json(nullptr);
}

// A whole-number reading of a gateway's counter; none when it is no number.
std::optional<std::int64_t> whole(const core::Json& v) {
    if (v.is_null()) return 0;
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), INT64_MAX));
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
    os_random(&tok_, sizeof tok_);
    sig_saved_ = now();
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
}

NetServer::~NetServer() {
    // A receive thread still running holds a reference to us, so we only get here once it has
    // ended or was left behind by stop.
    if (thread_.joinable()) thread_.detach();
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

void NetServer::stop() {
    if (stopped_.exchange(true)) return;
    stop_ = true;
    if (sock_ >= 0) ::shutdown(sock_, SHUT_RDWR);
    bool ended = true;
    if (thread_.joinable()) {
        std::unique_lock lk(done_->mu);
        ended = done_->cv.wait_for(lk, std::chrono::duration<double>(opts_.stop_wait_s),
                                   [&] { return done_->done; });
        lk.unlock();
        if (ended) {
            thread_.join();
        } else {
            // It still holds its own reference to this server, so nothing it uses goes away.
            thread_.detach();
            log_("LoRaWAN receive thread did not stop in time; sessions saved without waiting");
        }
    }
    try {
        save_sessions(true);
        save_signal();
    } catch (const std::exception& e) {
        log_(std::string("LoRaWAN server stop: ") + e.what());
    }
    if (ended && sock_ >= 0) {
        ::close(sock_);
        sock_ = -1;
    }
}

void NetServer::loop() {
    std::vector<std::uint8_t> buf(65535);
    while (!stop_) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(sock_, buf.data(), buf.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (stop_) break;
        if (n < 0) {
            flush_sessions_if_due();
            continue;
        }
        char ip[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        const UdpAddr addr{ip, ntohs(from.sin_port)};
        try {
            handle(ByteView(buf.data(), static_cast<std::size_t>(n)), addr);
        } catch (const std::exception& e) {
            event("error", "bad packet from " + addr.ip + ": " + type_name(e) + ": " + e.what());
        }
        flush_sessions_if_due();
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

GatewayEntry& NetServer::gateway_locked(const std::string& eui, double t) {
    if (auto it = gw_index_.find(eui); it != gw_index_.end()) return gateways_[it->second].second;
    if (gateways_.size() >= kMaxGateways) {
        // Anyone can claim a new EUI; the longest-silent record without signal samples goes.
        std::size_t victim = 0;
        bool have_empty = false;
        for (std::size_t i = 0; i < gateways_.size(); ++i) {
            const auto& g = gateways_[i].second;
            const bool empty = !g.sig.is_array() || g.sig.empty();
            if ((empty && !have_empty) || (empty == have_empty && g.last < gateways_[victim].second.last)) {
                victim = i;
                have_empty = have_empty || empty;
            }
        }
        gateways_.erase(gateways_.begin() + static_cast<std::ptrdiff_t>(victim));
        gw_index_.clear();
        for (std::size_t i = 0; i < gateways_.size(); ++i) gw_index_[gateways_[i].first] = i;
    }
    GatewayEntry g;
    g.first = t;
    gw_index_[eui] = gateways_.size();
    gateways_.emplace_back(eui, std::move(g));
    return gateways_.back().second;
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
    {
        std::lock_guard lk(mu_);
        GatewayEntry& g = gateway_locked(eui, t);
        g.last = t;
        g.ip = from.ip;
        if (!g.seen) {
            g.seen = true;
            news.push_back(eui + " connected from " + from.ip);
        }
        if (!push) {
            if (g.pull && !(*g.pull == from))
                news.push_back(eui + ": downlink path moved from " + g.pull->text() + " to " +
                               from.text());
            g.pull = from;
        }
    }
    for (const auto& n : news) event("gateway", n);
    if (!push) return;

    pf::PushData pd = pf::parse_push_data(
        std::string_view(reinterpret_cast<const char*>(d.data()) + 12, d.size() - 12));
    if (pd.stat) {
        std::lock_guard lk(mu_);
        GatewayEntry& g = gateway_locked(eui, t);
        g.stat = capped_stat(*pd.stat, t);
        if (!g.tot.is_object()) g.tot = core::Json::object();
        for (const char* k : {"rxnb", "rxok", "rxfw", "dwnb", "txnb"}) {
            auto it = pd.stat->find(k);
            const std::optional<std::int64_t> add = it == pd.stat->end() ? std::optional<std::int64_t>(0) : whole(*it);
            if (!add) continue;
            auto cur = g.tot.find(k);
            const std::int64_t base =
                cur != g.tot.end() && cur->is_number_integer() ? cur->get<std::int64_t>() : 0;
            g.tot[k] = base + *add;
        }
    }
    DeviceList sample_devs;
    for (const auto& rx : pd.rxpk) {
        if (!rx.lora) continue;
        {
            std::lock_guard lk(mu_);
            GatewayEntry& g = gateway_locked(eui, t);
            if (!rx.crc_ok) {
                ++g.crc_bad;
                continue;
            }
            ++g.rx;
            ++stats_.rx;
        }
        if (!rx.bad.empty()) throw std::invalid_argument(rx.bad);
        if (opts_.sample) {
            // The device list is asked before mu_: its owner's lock comes first.
            if (!sample_devs) sample_devs = devices_ ? devices_() : nullptr;
            static const std::vector<DeviceEntry> kNoDevices;
            std::lock_guard lk(mu_);
            try {
                opts_.sample(gateway_locked(eui, t), rx, rx.phy,
                             sender_locked(rx.phy, sample_devs ? *sample_devs : kNoDevices));
            } catch (const std::exception&) {
                // A sample is a statistic; the packet still counts.
            }
        }
        frame(rx.phy, rx, eui);
    }
    if (now() - sig_saved_ > 300) save_signal();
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

void NetServer::record_found(const std::string& dev_eui, const std::string& join_eui,
                             const std::string& nonce, const pf::RxPacket& rx,
                             const std::string& gw) {
    const double t = now();
    bool fresh = false;
    std::int64_t n = 0;
    {
        std::lock_guard lk(mu_);
        auto it = std::find_if(found_.begin(), found_.end(),
                               [&](const auto& f) { return f.first == dev_eui; });
        if (it == found_.end()) {
            if (found_.size() >= kMaxFound) {
                // Made-up DevEUIs must not grow the table without end: the longest-silent goes.
                auto old = std::min_element(found_.begin(), found_.end(), [](const auto& a, const auto& b) {
                    return a.second.last < b.second.last;
                });
                found_.erase(old);
            }
            FoundDevice f;
            f.dev_eui = dev_eui;
            f.first = t;
            found_.emplace_back(dev_eui, std::move(f));
            it = found_.end() - 1;
        }
        FoundDevice& f = it->second;
        fresh = f.nonce != nonce;
        f.join_eui = join_eui;
        f.last = t;
        f.nonce = nonce;
        auto g = std::find_if(f.gws.begin(), f.gws.end(), [&](const auto& x) { return x.first == gw; });
        if (g == f.gws.end()) {
            if (f.gws.size() >= kMaxGateways) f.gws.erase(f.gws.begin());
            f.gws.emplace_back(gw, FoundGateway{});
            g = f.gws.end() - 1;
        }
        g->second = FoundGateway{rx.rssi, rx.lsnr, t};
        if (fresh) {
            ++f.n;
            ++stats_.unknown;
        }
        n = f.n;
    }
    if (fresh && n == 1)
        event("found",
              "new sensor asking to join: DevEUI " + dev_eui +
                  " (not in your sensor list yet - see Found devices)",
              {{"dev_eui", dev_eui}, {"join_eui", join_eui}});
}

void NetServer::join(ByteView p, const pf::RxPacket& rx, const std::string& gw) {
    const std::string join_eui = eui_text(p.subspan(1, 8));
    const std::string dev_eui = eui_text(p.subspan(9, 8));
    static constexpr char lower[] = "0123456789abcdef";
    const std::string nonce{lower[p[17] >> 4], lower[p[17] & 15], lower[p[18] >> 4],
                            lower[p[18] & 15]};
    const DeviceList list = devices_ ? devices_() : nullptr;
    const DeviceEntry* e = list ? device_by_eui(*list, dev_eui) : nullptr;
    if (!e || !(e->activation.empty() || e->activation == "otaa")) {
        record_found(dev_eui, join_eui, nonce, rx, gw);
        return;
    }
    const std::string name = e->name;
    const auto app_key = hexkey(e->app_key);
    if (!app_key || app_key->empty()) {
        event("error", name + ": join request heard but no AppKey is entered");
        return;
    }
    if (app_key->size() != 16) throw std::invalid_argument("the AppKey is not 16 bytes");
    const Block c = cmac(*app_key, p.first(19));
    if (!mic_equal(ByteView(c).first(4), p.subspan(19, 4))) {
        {
            std::lock_guard lk(mu_);
            ++stats_.bad_mic;
        }
        event("error", name +
                           ": join request MIC is wrong - the AppKey in Tollamere doesn't match "
                           "the sensor's label");
        return;
    }
    if (!e->app_eui.empty() && upper(e->app_eui) != join_eui) {
        event("error", name + ": the sensor sent AppEUI/JoinEUI " + join_eui + "; Tollamere has " +
                           e->app_eui + ". Fix one of them.");
        return;
    }
    std::vector<std::string> nonces;
    double joined = 0;
    {
        std::lock_guard lk(mu_);
        if (const NetSession* s = sessions_.find(dev_eui)) {
            nonces = s->nonces;
            joined = s->joined.value_or(0);
        }
    }
    if (auto it = std::find(nonces.begin(), nonces.end(), nonce); it != nonces.end()) {
        // The request just answered, heard again through another gateway.
        if (it == nonces.end() - 1 && now() - joined < 20) return;
        event("info", name + ": repeated join request (DevNonce " + nonce + ") ignored");
        return;
    }

    std::array<std::uint8_t, 3> app_nonce{};
    os_random(app_nonce.data(), app_nonce.size());
    std::uint32_t addr = 0;
    std::string addr_text;
    {
        std::lock_guard lk(mu_);
        do {
            std::uint32_t r = 0;
            os_random(&r, sizeof r);
            addr = r & 0x01FFFFFF;  // 25 bits: NwkID 0 of NetID 0
            addr_text = devaddr_text(addr);
        } while (addr < 256 || sessions_.addr_in_use(addr_text, dev_eui));
    }
    Bytes body(app_nonce.begin(), app_nonce.end());
    body.insert(body.end(), {0, 0, 0});
    put_le32(body, addr);
    body.push_back(0x08);
    body.push_back(0x01);
    if (cfg_.cflist) {
        const auto cf = cflist_mask(cfg_.sub_band);
        body.insert(body.end(), cf.begin(), cf.end());
    }
    Bytes signed_part{0x20};
    signed_part.insert(signed_part.end(), body.begin(), body.end());
    const Block mic = cmac(*app_key, signed_part);
    Bytes plain = body;
    plain.insert(plain.end(), mic.begin(), mic.begin() + 4);
    Bytes accept{0x20};
    for (std::size_t i = 0; i < plain.size(); i += 16) {
        const Block b = aes_decrypt(*app_key, ByteView(plain).subspan(i, 16));
        accept.insert(accept.end(), b.begin(), b.end());
    }
    Block kin{};
    std::copy(app_nonce.begin(), app_nonce.end(), kin.begin() + 1);
    kin[7] = p[17];
    kin[8] = p[18];
    kin[0] = 0x01;
    const Block nwk = aes_encrypt(*app_key, kin);
    kin[0] = 0x02;
    const Block app = aes_encrypt(*app_key, kin);

    NetSession s;
    s.dev_addr = addr_text;
    s.nwk_skey = hex_pairs(nwk);
    s.app_skey = hex_pairs(app);
    std::erase(s.nwk_skey, ' ');
    std::erase(s.app_skey, ' ');
    s.joined = now();
    s.nonces = std::move(nonces);
    s.nonces.push_back(nonce);
    if (s.nonces.size() > kMaxNonces)
        s.nonces.erase(s.nonces.begin(), s.nonces.end() - static_cast<std::ptrdiff_t>(kMaxNonces));
    {
        std::lock_guard lk(mu_);
        sessions_.put(dev_eui, std::move(s));
        ++stats_.joins;
    }
    save_sessions(true);
    std::string why;
    const bool sent = send(gw, accept, rx, 5, &why);
    event("join", name + " joined (DevAddr " + addr_text + ")" + (sent ? "" : " - but " + why),
          {{"name", name}});
}

std::vector<NetServer::Candidate> NetServer::candidates(const std::vector<DeviceEntry>& list,
                                                        std::uint32_t, const std::string& addr_text) {
    std::vector<Candidate> out;
    const auto abp = abp_by_addr_.find(addr_text);
    std::lock_guard lk(mu_);
    if (abp != abp_by_addr_.end()) {
        for (std::size_t i : abp->second) {
            const DeviceEntry& e = list[i];
            const std::string key = "abp:" + upper(e.dev_addr);
            NetSession* s = sessions_.find(key);
            if (!s) {
                NetSession fresh;
                fresh.dev_addr = upper(e.dev_addr);
                s = &sessions_.put(key, std::move(fresh));
            }
            // A changed key in the configuration takes effect with the next uplink.
            s->nwk_skey = e.nwk_skey;
            s->app_skey = e.app_skey;
            out.push_back({i, key});
        }
    }
    for (const auto& key : sessions_.keys_with_addr(addr_text)) {
        if (key.starts_with("abp:")) continue;
        auto it = by_eui_.find(key);
        if (it == by_eui_.end()) continue;
        const DeviceEntry& e = list[it->second];
        if (!(e.activation.empty() || e.activation == "otaa")) continue;
        out.push_back({it->second, key});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Candidate& a, const Candidate& b) { return a.device < b.device; });
    return out;
}

void NetServer::data(ByteView p, const pf::RxPacket& rx, const std::string& gw, bool confirmed) {
    const std::uint32_t addr = le32(p.subspan(1, 4));
    const std::uint8_t fctrl = p[5];
    const std::uint32_t fcnt16 = static_cast<std::uint32_t>(p[6] | p[7] << 8);
    const std::size_t fopts_len = fctrl & 0x0F;
    const ByteView msg = p.first(p.size() - 4);
    const ByteView mic = p.last(4);
    const std::string addr_text = devaddr_text(addr);

    const DeviceList list = devices_ ? devices_() : nullptr;
    static const std::vector<DeviceEntry> kNone;
    const std::vector<DeviceEntry>& devs = list ? *list : kNone;
    if (list != index_list_ || !list) {
        // The configuration changed: index the new list once.
        index_list_ = list;
        abp_by_addr_.clear();
        by_eui_.clear();
        for (std::size_t i = 0; i < devs.size(); ++i) {
            const auto& e = devs[i];
            if (e.activation == "abp") {
                if (!e.dev_addr.empty()) abp_by_addr_[upper(e.dev_addr)].push_back(i);
            } else if (!e.dev_eui.empty()) {
                by_eui_.emplace(upper(e.dev_eui), i);
            }
        }
    }

    const DeviceEntry* known = nullptr;
    std::optional<Candidate> hit;
    std::uint32_t fcnt = 0;
    std::int64_t last = -1;
    if (msg.size() <= kMaxMicMessage) {
        for (const Candidate& c : candidates(devs, addr, addr_text)) {
            known = &devs[c.device];
            std::string nwk_text;
            {
                std::lock_guard lk(mu_);
                const NetSession* s = sessions_.find(c.key);
                if (!s) continue;
                // Entries that share an ABP address share its session; each is tried with its
                // own keys, and the one that verifies leaves its keys in the session.
                nwk_text = c.key.starts_with("abp:") ? devs[c.device].nwk_skey : s->nwk_skey;
                last = s->fcnt_up;
            }
            const auto nwk = hexkey(nwk_text);
            if (!nwk || nwk->empty()) continue;
            const std::int64_t base = last >= 0 ? (last & ~std::int64_t{0xFFFF}) : 0;
            for (std::int64_t tryc : {base | fcnt16, (base + 65536) | fcnt16}) {
                if (tryc > 0xFFFFFFFFll) break;
                if (mic_equal(mic_data(*nwk, addr, static_cast<std::uint64_t>(tryc), true, msg), mic)) {
                    fcnt = static_cast<std::uint32_t>(tryc);
                    hit = c;
                    break;
                }
            }
            if (hit) break;
        }
    }
    if (!hit) {
        {
            std::lock_guard lk(mu_);
            ++stats_.bad_mic;
        }
        if (known)
            event("error", known->name +
                               ": an uplink failed its integrity check (MIC) and was dropped. Once "
                               "is radio noise; if every uplink fails, " +
                               (known->activation == "abp"
                                    ? "the session keys don't match the sensor."
                                    : "the sensor has joined again elsewhere - hold its ACT button "
                                      "more than 3 seconds to rejoin Tollamere."));
        else
            event("unknown", "uplink from DevAddr " + addr_text +
                                 " - no matching session (the sensor needs to rejoin: hold its ACT "
                                 "button for more than 3 seconds, or take the battery out and "
                                 "refit it)");
        return;
    }
    const DeviceEntry& dev = devs[hit->device];
    const std::string name = dev.name;
    const std::string& key = hit->key;
    const bool abp = key.starts_with("abp:");
    Mic mic_bytes{};
    std::copy(mic.begin(), mic.end(), mic_bytes.begin());

    const double t = now();
    std::string nwk_text, app_text;
    enum { ok, dup, old, replay, gone } verdict = ok;
    {
        std::lock_guard lk(mu_);
        // Copies of one frame through several gateways count once, per device that owns it.
        const std::string dkey = key + "|" + dev.name + "#" + std::to_string(fcnt);
        while (!recent_.order.empty() && t - recent_.order.front().first >= 60) {
            auto it = recent_.seen.find(recent_.order.front().second);
            if (it != recent_.seen.end() && it->second == recent_.order.front().first)
                recent_.seen.erase(it);
            recent_.order.pop_front();
        }
        if (auto it = recent_.seen.find(dkey); it != recent_.seen.end() && t - it->second < 20) {
            verdict = dup;
        } else {
            recent_.seen[dkey] = t;
            recent_.order.emplace_back(t, dkey);
            NetSession* s = sessions_.find(key);
            if (!s) {
                verdict = gone;
            } else {
                if (abp) {
                    s->nwk_skey = dev.nwk_skey;
                    s->app_skey = dev.app_skey;
                }
                last = s->fcnt_up;
                const std::int64_t fc = fcnt;
                if (!abp) {
                    // A joined device never counts backwards: anything else is a replay.
                    if (fc <= last) verdict = old;
                } else if (fc > 0 && fc <= last && last - fc < 1000) {
                    verdict = old;
                } else if (std::find(s->accepted.begin(), s->accepted.end(),
                                     std::make_pair(fcnt, mic_bytes)) != s->accepted.end()) {
                    verdict = replay;
                }
                if (verdict == ok) {
                    s->fcnt_up = fc;
                    if (abp) {
                        s->accepted.emplace_back(fcnt, mic_bytes);
                        if (s->accepted.size() > kMaxAcceptedFrames)
                            s->accepted.erase(s->accepted.begin());
                    }
                    nwk_text = s->nwk_skey;
                    app_text = s->app_skey;
                }
            }
        }
    }
    if (verdict == dup || verdict == gone) return;
    if (verdict == old) {
        event("info", name + ": old frame counter " + std::to_string(fcnt) + " (last " +
                          std::to_string(last) + ") ignored");
        return;
    }
    if (verdict == replay) {
        event("info", name + ": frame counter " + std::to_string(fcnt) +
                          " was already accepted with the same MIC - replayed frame refused");
        return;
    }

    const std::size_t fopts_end = std::min<std::size_t>(8 + fopts_len, msg.size());
    const ByteView fopts = msg.subspan(std::min<std::size_t>(8, msg.size()), fopts_end - std::min<std::size_t>(8, msg.size()));
    const ByteView rest = msg.subspan(fopts_end);
    std::optional<int> port;
    Bytes payload;
    if (!rest.empty()) {
        port = rest[0];
        const ByteView enc = rest.subspan(1);
        if (!enc.empty()) {
            const auto k = hexkey(*port != 0 ? app_text : nwk_text);
            if (k && !k->empty()) payload = crypt_payload(*k, addr, fcnt, true, enc);
        }
    }
    {
        std::lock_guard lk(mu_);
        ++stats_.uplinks;
    }
    if (fcnt % 10 == 0 || fcnt < 3) save_sessions(false);

    UplinkMeta meta{rx.rssi, rx.lsnr, fcnt, rx.freq, rx.datr, gw, confirmed};
    {
        std::lock_guard lk(mu_);
        if (NetSession* s = sessions_.find(key)) s->confirmed = confirmed;
    }

    Bytes cmds(fopts.begin(), fopts.end());
    if (port && *port == 0) cmds.insert(cmds.end(), payload.begin(), payload.end());
    const auto answers = mac_answers(cmds, rx.lsnr, t);
    // Only whole answers travel: a cut one would be read as a different command.
    Bytes fopts_out;
    bool has_time = false;
    for (const auto& a : answers) {
        if (fopts_out.size() + a.size() > 15) break;
        fopts_out.insert(fopts_out.end(), a.begin(), a.end());
        has_time = has_time || a[0] == 0x0D;
    }

    std::optional<QueuedDownlink> q;
    {
        std::lock_guard lk(mu_);
        NetSession* s = sessions_.find(key);
        if (s && !s->queue.empty()) {
            q = std::move(s->queue.front());
            s->queue.erase(s->queue.begin());
        }
    }
    bool sent = false;
    if (q) {
        Bytes pl = q->payload;
        if (pl == Bytes{0x30}) {
            const auto secs = static_cast<std::uint32_t>(static_cast<std::uint64_t>(now()) + 1);
            pl = {0x30, static_cast<std::uint8_t>(secs >> 24), static_cast<std::uint8_t>(secs >> 16),
                  static_cast<std::uint8_t>(secs >> 8), static_cast<std::uint8_t>(secs), 0x00};
        }
        std::string why;
        try {
            sent = ack(key, addr, rx, gw, confirmed, q->port, pl, fopts_out, &why);
        } catch (const std::exception& e) {
            why = std::string("it could not be built (") + e.what() + ")";
        }
        if (sent) {
            event("info", name + ": sent downlink " + hex_pairs(pl) + " on FPort " +
                              std::to_string(q->port));
        } else {
            {
                std::lock_guard lk(mu_);
                if (NetSession* s = sessions_.find(key)) {
                    s->queue.insert(s->queue.begin(), std::move(*q));
                    if (s->queue.size() > kMaxQueue) s->queue.pop_back();
                }
            }
            event("error", name + ": downlink " + hex_pairs(pl) + " on FPort " +
                               std::to_string(q ? q->port : 0) + " not sent - " + why +
                               "; it stays queued for the next uplink");
        }
    } else if (confirmed || (fctrl & 0x40) || !answers.empty()) {
        std::string why;
        try {
            sent = ack(key, addr, rx, gw, confirmed, std::nullopt, {}, fopts_out, &why);
        } catch (const std::exception& e) {
            // The uplink itself is sound: it is still handed over below.
            event("error", name + ": the answer to an uplink could not be sent: " + e.what());
        }
    }
    if (sent && has_time) {
        std::lock_guard lk(mu_);
        if (NetSession* s = sessions_.find(key)) s->time_sync = t;
    }

    if (!on_uplink_) return;
    try {
        on_uplink_(name, port, payload, meta);
    } catch (const std::exception& e) {
        event("error", name + ": " + type_name(e) + ": " + e.what());
    }
}

std::vector<Bytes> NetServer::mac_answers(ByteView cmds, std::optional<double> lsnr,
                                          double rx_time) {
    // Payload length after the CID of each uplink MAC command we know.
    auto payload_len = [](std::uint8_t cid) -> int {
        switch (cid) {
            case 0x02: case 0x04: case 0x08: case 0x09: case 0x0D: return 0;
            case 0x03: case 0x05: case 0x07: case 0x0A: return 1;
            case 0x06: return 2;
            default: return -1;
        }
    };
    std::vector<Bytes> out;
    std::size_t i = 0;
    while (i < cmds.size()) {
        const std::uint8_t cid = cmds[i];
        const int len = payload_len(cid);
        if (len < 0) break;
        if (cid == 0x0D) {
            const double gps = rx_time - 315964800.0 + 18.0;
            const double secs = std::floor(gps);
            const auto s32 = static_cast<std::uint32_t>(static_cast<std::uint64_t>(secs) & 0xFFFFFFFFu);
            const auto frac = static_cast<std::uint8_t>(static_cast<int>((gps - secs) * 256) & 0xFF);
            out.push_back({0x0D, static_cast<std::uint8_t>(s32), static_cast<std::uint8_t>(s32 >> 8),
                           static_cast<std::uint8_t>(s32 >> 16), static_cast<std::uint8_t>(s32 >> 24),
                           frac});
        } else if (cid == 0x02) {
            const double snr = lsnr.value_or(0.0);
            double margin = std::nearbyint(snr + 20.0);
            margin = std::clamp(margin, 0.0, 254.0);
            out.push_back({0x02, static_cast<std::uint8_t>(margin), 1});
        }
        i += 1 + static_cast<std::size_t>(len);
    }
    return out;
}

bool NetServer::ack(const std::string& key, std::uint32_t devaddr, const pf::RxPacket& rx,
                    const std::string& gw, bool confirmed, std::optional<int> port,
                    ByteView payload, ByteView fopts, std::string* why) {
    std::string nwk_text, app_text;
    std::int64_t fc = 0;
    {
        std::lock_guard lk(mu_);
        const NetSession* s = sessions_.find(key);
        if (!s) throw std::runtime_error("the session is gone");
        nwk_text = s->nwk_skey;
        app_text = s->app_skey;
        fc = s->fcnt_down;
    }
    const auto nwk = hexkey(nwk_text);
    if (!nwk || nwk->empty()) throw std::runtime_error("the session has no NwkSKey");
    if (fc > 0xFFFFFFFFll) throw std::runtime_error("the downlink counter is exhausted");
    const std::size_t n = std::min<std::size_t>(fopts.size(), 15);
    Bytes f{0x60};
    put_le32(f, devaddr);
    f.push_back(static_cast<std::uint8_t>((confirmed ? 0x20 : 0) | n));
    f.push_back(static_cast<std::uint8_t>(fc & 0xFF));
    f.push_back(static_cast<std::uint8_t>((fc >> 8) & 0xFF));
    f.insert(f.end(), fopts.begin(), fopts.begin() + static_cast<std::ptrdiff_t>(n));
    if (port && *port != 0) {
        f.push_back(static_cast<std::uint8_t>(*port));
        if (!payload.empty()) {
            const auto app = hexkey(app_text);
            if (!app || app->empty()) throw std::runtime_error("the session has no AppSKey");
            const Bytes enc = crypt_payload(*app, devaddr, static_cast<std::uint64_t>(fc), false, payload);
            f.insert(f.end(), enc.begin(), enc.end());
        }
    }
    if (f.size() > kMaxMicMessage) throw std::runtime_error("the downlink is too long");
    const Mic m = mic_data(*nwk, devaddr, static_cast<std::uint64_t>(fc), false, f);
    f.insert(f.end(), m.begin(), m.end());
    {
        std::lock_guard lk(mu_);
        if (NetSession* s = sessions_.find(key)) s->fcnt_down = fc + 1;
    }
    // On disk before on air: a restart must never use this counter again.
    save_sessions(true);
    return send(gw, f, rx, 1, why);
}

bool NetServer::send(const std::string& gw, ByteView phy, const pf::RxPacket& rx, int delay_s,
                     std::string* why) {
    std::optional<UdpAddr> to;
    {
        std::lock_guard lk(mu_);
        if (auto it = gw_index_.find(gw); it != gw_index_.end()) to = gateways_[it->second].second.pull;
        if (!to) ++stats_.tx_err;
    }
    if (!to) {
        if (why) *why = kNoPath;
        return false;
    }
    const auto r = rx.freq ? rx1(cfg_.region, *rx.freq, rx.datr.value_or("")) : std::nullopt;
    if (!r) {
        if (why) *why = "the uplink frequency is outside the channel plan";
        return false;
    }
    if (!rx.tmst) {
        if (why) *why = "the gateway gave no reception time (tmst)";
        return false;
    }
    const auto tmst = static_cast<std::uint32_t>(
        (static_cast<std::uint64_t>(*rx.tmst) + static_cast<std::uint64_t>(delay_s) * 1000000u) &
        0xFFFFFFFFu);
    tok_ = static_cast<std::uint16_t>(tok_ + 1);
    const Bytes dg = pf::pull_resp(tok_, {tmst, r->freq_mhz, cfg_.tx_power, r->datr}, phy);
    transmit(*to, dg);
    std::lock_guard lk(mu_);
    if (auto it = gw_index_.find(gw); it != gw_index_.end()) ++gateways_[it->second].second.tx;
    ++stats_.tx;
    return true;
}

int NetServer::queue(std::string_view dev_eui, int port, Bytes payload) {
    if (port < 1 || port > 223)
        throw core::ValidationError("the FPort of a downlink must be between 1 and 223");
    if (payload.size() > 222)
        throw core::ValidationError("a downlink carries at most 222 bytes");
    const std::string key = upper(dev_eui);
    std::lock_guard lk(mu_);
    NetSession* s = sessions_.find(key);
    if (key.starts_with("ABP:") || !s || s->dev_addr.empty())
        throw core::ValidationError("the sensor has not joined yet");
    auto same = [&](const QueuedDownlink& q) {
        if (q.payload.empty() || payload.empty()) return q.payload.empty() == payload.empty();
        return q.payload[0] == payload[0];
    };
    std::vector<QueuedDownlink> kept;
    for (auto& q : s->queue)
        if (!same(q) && kept.size() < kMaxQueue - 1) kept.push_back(std::move(q));
    kept.push_back(QueuedDownlink{port, std::move(payload)});
    s->queue = std::move(kept);
    return static_cast<int>(s->queue.size());
}

void NetServer::forget(std::string_view dev_eui) {
    const std::string key = upper(dev_eui);
    {
        std::lock_guard lk(mu_);
        if (!key.starts_with("ABP:")) sessions_.erase(key);
    }
    save_sessions(true);
}

void NetServer::save_sessions(bool immediate) {
    std::lock_guard sl(save_mu_);
    const double t = now();
    if (!immediate && t - last_save_ < 1.0) {
        save_pending_ = true;
        return;
    }
    SessionMap copy;
    {
        std::lock_guard lk(mu_);
        copy = sessions_;
    }
    save_pending_ = false;
    last_save_ = t;
    try {
        file_.save(copy);
    } catch (const std::exception& e) {
        log_(std::string("could not save LoRaWAN sessions: ") + e.what());
    }
}

void NetServer::flush_sessions_if_due() {
    {
        std::lock_guard sl(save_mu_);
        if (!save_pending_ || now() - last_save_ < 1.0) return;
    }
    save_sessions(true);
}

void NetServer::save_signal() {
    sig_saved_ = now();
    if (sig_path_.empty()) return;
    core::Json top = core::Json::object();
    {
        std::lock_guard lk(mu_);
        for (const auto& [eui, g] : gateways_) {
            core::Json o = core::Json::object();
            o["first"] = g.first;
            o["sig"] = g.sig;
            o["stat"] = g.stat ? *g.stat : core::Json(nullptr);
            o["tot"] = g.tot.is_object() ? g.tot : core::Json::object();
            o["crc_bad"] = g.crc_bad;
            o["last"] = g.last;
            o["ip"] = g.ip ? core::Json(*g.ip) : core::Json(nullptr);
            top[eui] = std::move(o);
        }
    }
    try {
        // One line, as the file's readers expect it: with up to 6000 samples a gateway, one
        // value a line would make it several times larger.
        core::save_text(sig_path_, core::dump_api(top));
    } catch (const std::exception& e) {
        event("error", std::string("could not save gateway signal history: ") + e.what());
    }
}

std::optional<std::string> NetServer::sender_locked(ByteView p,
                                                   const std::vector<DeviceEntry>& devs) const {
    if (p.size() < 12) return std::nullopt;
    const int mtype = p[0] >> 5;
    if (mtype == 2 || mtype == 4) {
        const std::string addr = devaddr_text(le32(p.subspan(1, 4)));
        // An ABP device is known by its configured address from its first frame on; an OTAA
        // device by the address its session was given at the join.
        const std::vector<std::string> keys = sessions_.keys_with_addr(addr);
        for (const auto& e : devs) {
            const bool hit = e.activation == "abp"
                                 ? upper(e.dev_addr) == addr
                                 : !e.dev_eui.empty() &&
                                       std::find(keys.begin(), keys.end(), upper(e.dev_eui)) !=
                                           keys.end();
            if (!hit) continue;
            if (!e.name.empty()) return e.name;
            break;
        }
        return "DevAddr " + addr;
    }
    if (mtype == 0 && p.size() == 23) {
        const std::string dev_eui = eui_text(p.subspan(9, 8));
        if (const DeviceEntry* e = device_by_eui(devs, dev_eui); e && !e->name.empty())
            return e->name + " (join)";
        return "DevEUI " + dev_eui + " (join)";
    }
    return std::nullopt;
}

void NetServer::restore_signal() {
    if (sig_path_.empty()) return;
    std::ifstream f(sig_path_, std::ios::binary);
    if (!f) return;
    std::ostringstream ss;
    ss << f.rdbuf();
    core::Json top;
    try {
        top = core::parse_json(ss.str());
    } catch (const std::exception&) {
        return;
    }
    if (!top.is_object()) return;
    const double t = now();
    std::lock_guard lk(mu_);
    for (const auto& [eui, o] : top.items()) {
        if (!o.is_object() || gateways_.size() >= kMaxGateways) break;
        GatewayEntry g;
        g.first = o.contains("first") && o["first"].is_number() ? o["first"].get<double>() : t;
        if (auto it = o.find("sig"); it != o.end() && !it->is_null()) {
            if (!it->is_array()) break;
            const std::size_t skip = it->size() > kMaxSignalSamples ? it->size() - kMaxSignalSamples : 0;
            g.sig = core::Json(it->begin() + static_cast<std::ptrdiff_t>(skip), it->end());
        }
        if (auto it = o.find("stat"); it != o.end() && it->is_object()) g.stat = *it;
        if (auto it = o.find("tot"); it != o.end()) g.tot = *it;
        if (auto it = o.find("crc_bad"); it != o.end() && it->is_number_integer()) g.crc_bad = it->get<std::int64_t>();
        if (auto it = o.find("last"); it != o.end() && it->is_number()) g.last = it->get<double>();
        if (auto it = o.find("ip"); it != o.end() && it->is_string()) g.ip = pf::printable(it->get<std::string>(), 64);
        gw_index_[pf::printable(eui, 32)] = gateways_.size();
        gateways_.emplace_back(pf::printable(eui, 32), std::move(g));
    }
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

core::Json NetServer::status() {
    const double t = now();
    core::Json ev = core::Json::array();
    {
        std::lock_guard lk(ev_mu_);
        const std::size_t skip = events_.size() > kStatusEvents ? events_.size() - kStatusEvents : 0;
        for (auto it = events_.begin() + static_cast<std::ptrdiff_t>(skip); it != events_.end(); ++it) {
            core::Json e = core::Json::object();
            e["t"] = it->t;
            e["kind"] = it->kind;
            e["text"] = it->text;
            for (const auto& [k, v] : it->extra) e[k] = v;
            ev.push_back(std::move(e));
        }
    }
    NetStats st;
    core::Json joined = core::Json::object();
    core::Json gateways = core::Json::array();
    {
        std::lock_guard lk(mu_);
        // Rows are built in place: a copy of the table would copy every signal sample.
        for (const auto& [eui, g] : gateways_) {
            core::Json row = core::Json::object();
            row["eui"] = eui;
            row["ip"] = g.ip ? core::Json(*g.ip) : core::Json(nullptr);
            row["ago"] = static_cast<std::int64_t>(std::nearbyint(t - g.last));
            row["rx"] = g.rx;
            row["tx"] = g.tx;
            row["down"] = g.pull.has_value();
            row["sig"] = opts_.signal ? opts_.signal(g, t) : core::Json(nullptr);
            gateways.push_back(std::move(row));
        }
        st = stats_;
        for (const auto& [key, s] : sessions_.items()) {
            if (key.starts_with("abp:")) continue;
            core::Json row = core::Json::object();
            row["dev_addr"] = s.dev_addr;
            row["fcnt"] = s.fcnt_up;
            row["joined"] = opt_json(s.joined);
            core::Json q = core::Json::array();
            for (const auto& d : s.queue) q.push_back(hex_pairs(d.payload));
            row["queued"] = std::move(q);
            joined[key] = std::move(row);
        }
    }
    std::vector<std::string> known;
    if (const DeviceList list = devices_ ? devices_() : nullptr)
        for (const auto& e : *list) known.push_back(upper(e.dev_eui));
    std::vector<std::pair<double, core::Json>> rows;
    {
        std::lock_guard lk(mu_);
        std::erase_if(found_, [&](const auto& f) {
            return std::find(known.begin(), known.end(), f.first) != known.end() ||
                   t - f.second.last > 86400;
        });
        for (const auto& [eui, f] : found_) {
            core::Json row = core::Json::object();
            row["dev_eui"] = f.dev_eui;
            row["join_eui"] = f.join_eui;
            row["first"] = f.first;
            row["last"] = f.last;
            row["n"] = f.n;
            std::vector<std::pair<double, core::Json>> heard;
            for (const auto& [g, r] : f.gws) {
                if (t - r.t >= 3600) continue;
                core::Json o = core::Json::object();
                o["eui"] = g;
                o["rssi"] = opt_json(r.rssi);
                o["snr"] = opt_json(r.snr);
                o["t"] = r.t;
                heard.emplace_back(r.rssi.value_or(-999.0), std::move(o));
            }
            std::stable_sort(heard.begin(), heard.end(),
                             [](const auto& a, const auto& b) { return a.first > b.first; });
            core::Json list = core::Json::array();
            for (auto& h : heard) list.push_back(std::move(h.second));
            row["gws"] = std::move(list);
            rows.emplace_back(f.first, std::move(row));
        }
    }
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    core::Json found = core::Json::array();
    for (auto& r : rows) found.push_back(std::move(r.second));

    core::Json out = core::Json::object();
    out["gateways"] = std::move(gateways);
    out["stats"] = {{"rx", st.rx},           {"joins", st.joins}, {"bad_mic", st.bad_mic},
                    {"unknown", st.unknown}, {"uplinks", st.uplinks}, {"tx", st.tx},
                    {"tx_err", st.tx_err}};
    out["events"] = std::move(ev);
    out["joined"] = std::move(joined);
    out["region"] = cfg_.region;
    out["found"] = std::move(found);
    return out;
}

}  // namespace tollamere::lorawan
