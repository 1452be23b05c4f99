/*
 * Gathers IPv4 addresses from two sources, the lookup of the host name and the source address the
 * system picks for a route. local_ips merges both in a set, while main_ip asks for routes only;
 * each drops what usable rejects.
 */
#include "gateway/addresses.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>

namespace tollamere::gateway {

namespace {

// The local address the system would send from towards `ip`:`port`; "" when there is no route.
std::string outgoing_address(const char* ip, int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    std::string out;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, ip, &to.sin_addr) == 1 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        sockaddr_in me{};
        socklen_t len = sizeof me;
        char buf[INET_ADDRSTRLEN] = {};
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0 &&
            ::inet_ntop(AF_INET, &me.sin_addr, buf, sizeof buf))
            out = buf;
    }
    ::close(fd);
    return out;
}

bool usable(const std::string& a) {
    return !a.empty() && !a.starts_with("127.") && a != "0.0.0.0";
}

}  // namespace

std::vector<std::string> local_ips() {
    std::set<std::string> found;
    char host[256] = {};
    // The last byte stays zero, so a name cut to fit is still terminated.
    if (::gethostname(host, sizeof host - 1) == 0) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        // Naming one socket type keeps getaddrinfo from listing the same address once per type.
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* res = nullptr;
        if (::getaddrinfo(host, nullptr, &hints, &res) == 0) {
            for (addrinfo* p = res; p; p = p->ai_next) {
                char buf[INET_ADDRSTRLEN] = {};
                const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
                if (::inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf)) found.insert(buf);
            }
            ::freeaddrinfo(res);
        }
    }
    if (std::string a = outgoing_address("10.255.255.255", 1); !a.empty()) found.insert(a);
    std::vector<std::string> out;
    for (const auto& a : found)
        if (usable(a)) out.push_back(a);
    return out;  // std::set keeps them sorted as text
}

std::optional<std::string> main_ip() {
    // The order matters: the public target follows the default route, and the private one is tried
    // only when that gives nothing usable.
    for (const auto& [ip, port] : {std::pair{"1.1.1.1", 53}, std::pair{"10.255.255.255", 1}}) {
        const std::string a = outgoing_address(ip, port);
        if (usable(a)) return a;
    }
    return std::nullopt;
}

}  // namespace tollamere::gateway
