// Connection tests of the gateway settings page: one read with settings that are not saved yet,
// or, for the built-in network server, whether its UDP port can be used on this PC. Neither
// touches the running source, the network server, the state or the diagnoses: the test builds a
// source of its own (own connection, own simulated buffer) and works only on local values.
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <string>

#include "core/error.h"
#include "gateway/addresses.h"
#include "gateway/gateway.h"
#include "gateway/sources.h"

namespace tollamere::gateway {

namespace {

using core::Json;

constexpr std::array<std::string_view, 6> IDENTITY_KEYS = {
    "product_name", "vendor", "serial", "revision", "ip_address", "product_code"};

// The six identity keys in the device's own order; values that have no plain JSON form of
// their own (a structured revision, say) as their text.
Json reduce_identity(const Json& id) {
    Json out = Json::object();
    if (!id.is_object()) return out;
    for (const auto& [k, v] : id.items()) {
        bool wanted = false;
        for (auto key : IDENTITY_KEYS) wanted = wanted || k == key;
        if (!wanted) continue;
        out[k] = v.is_primitive() ? v : Json(v.dump());
    }
    return out;
}

std::string hex_first(const std::vector<std::uint8_t>& b, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < b.size() && i < n; ++i) {
        s.push_back(digits[b[i] >> 4]);
        s.push_back(digits[b[i] & 0x0F]);
    }
    return s;
}

// Closes the test's source on every way out; a source's close is not allowed to fail the test.
struct CloseOnExit {
    PollSource* src;
    ~CloseOnExit() {
        try {
            src->close();
        } catch (...) {
        }
    }
};

}  // namespace

core::Json Gateway::test(const core::Json& doc) const {
    ConfigPtr cfg = parse_config(doc);
    if (cfg->source == "lorawan") return test_ns(doc);
    bool known = false;
    for (const auto& s : SOURCES) known = known || s.key == cfg->source;
    if (!known) throw core::ValidationError("Unknown data source \"" + cfg->source + "\".");

    std::unique_ptr<PollSource> src = make_source(cfg->source, cfg->doc);
    if (!src) throw core::ValidationError(std::string(SOURCE_MISSING));
    CloseOnExit closer{src.get()};

    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> data;
    try {
        data = src->read();
    } catch (const std::exception& e) {
        // The message names the address and the instance or tag the user typed.
        throw core::ValidationError(friendly(e.what(), cfg->doc));
    } catch (...) {
        throw core::ValidationError("The test read failed for an unknown reason.");
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

    Json identity = Json::object();
    try {
        // A device that reads but does not answer List Identity still passes the test.
        identity = reduce_identity(src->identify());
    } catch (...) {
        identity = Json::object();
    }

    std::int64_t nonzero = 0;
    for (auto b : data) nonzero += b != 0;
    Json r = Json::object();
    r["bytes"] = data.size();
    r["ms"] = static_cast<std::int64_t>(std::llround(ms));
    r["nonzero"] = nonzero;
    r["first"] = hex_first(data, 16);
    r["identity"] = std::move(identity);
    return r;
}

core::Json Gateway::test_ns(const core::Json& doc) const {
    ConfigPtr cfg = parse_config(doc);
    const int p = cfg->lorawan.udp_port;
    auto server = ns();
    ConfigPtr in_force = config();
    Json r = Json::object();
    r["lorawan"] = true;
    if (server && in_force && in_force->lorawan.udp_port == p) {
        // The port is this program's own: nothing to bind.
        Json st = server->status();
        Json gws = Json::array();
        if (auto g = st.find("gateways"); g != st.end() && g->is_array()) gws = *g;
        r["listening"] = true;
        r["port"] = p;
        r["gateways"] = std::move(gws);
        r["ips"] = local_ips();
        return r;
    }
    // Bound where the network server itself binds (all interfaces unless told otherwise), and
    // released at once.
    const std::string busy = "UDP port " + std::to_string(p) +
                             " is already in use on this PC. Close the other program or pick "
                             "another port.";
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(p));
    if (p < 0 || p > 65535 || ::inet_pton(AF_INET, deps_.ns_bind_ip.c_str(), &sa.sin_addr) != 1)
        throw core::ValidationError(busy);
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw core::ValidationError(busy);
    const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    ::close(fd);
    if (rc != 0) throw core::ValidationError(busy);
    r["listening"] = false;
    r["port"] = p;
    r["gateways"] = Json::array();
    r["ips"] = local_ips();
    return r;
}

}  // namespace tollamere::gateway
