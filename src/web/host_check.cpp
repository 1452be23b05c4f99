/*
 * Decides from the Host and Origin headers whether a request names this machine. local_identity()
 * gathers the names and interface addresses as lower-case text, split_authority() brings a header
 * value into the same form, and host_allowed() looks one up in the other. origin_allowed() builds
 * on host_allowed() and adds the comparison of the two headers. Nothing is kept between calls, so
 * the caller holds the HostIdentity and decides when to renew it.
 */
#include "web/host_check.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "core/utf8.h"

namespace tollamere::web {

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void add_unique(std::vector<std::string>& v, std::string s) {
    if (!s.empty() && std::find(v.begin(), v.end(), s) == v.end()) v.push_back(std::move(s));
}

}  // namespace

HostIdentity local_identity() {
    HostIdentity id;
    // The buffer is zeroed and gethostname() is told of one byte less, so the name stays
    // terminated even when it is cut short.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0) {
        std::string full = core::ascii_lower(name);
        add_unique(id.names, full);
        // Without a dot, find() gives npos and the short name equals the full one, which
        // add_unique() then drops. "gw1.plant.example" yields itself, "gw1" and "gw1.local".
        const std::string shortname = full.substr(0, full.find('.'));
        add_unique(id.names, shortname);
        add_unique(id.names, shortname + ".local");
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a; a = a->ifa_next) {
            // getifaddrs() lists interfaces without an address too, with a null ifa_addr.
            if (!a->ifa_addr) continue;
            char buf[INET6_ADDRSTRLEN] = {};
            if (a->ifa_addr->sa_family == AF_INET) {
                auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
                if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf))
                    add_unique(id.addrs, buf);
            } else if (a->ifa_addr->sa_family == AF_INET6) {
                auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
                if (::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf))
                    add_unique(id.addrs, core::ascii_lower(buf));
            }
        }
        ::freeifaddrs(list);
    }
    return id;
}

bool split_authority(std::string_view a, std::string& host, std::string& port) {
    host.clear();
    port.clear();
    if (a.empty()) return false;
    std::string_view rest;
    if (a.front() == '[') {
        const size_t close = a.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        host = core::ascii_lower(a.substr(1, close - 1));
        rest = a.substr(close + 1);
        if (host.find_first_not_of("0123456789abcdef:.") != std::string::npos) return false;
    } else {
        // An IPv6 address without brackets fails here: "fe80::1" splits into host "fe80" and rest
        // "::1", which is no port.
        const size_t colon = a.find(':');
        host = core::ascii_lower(a.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view{} : a.substr(colon);
        if (host.empty()) return false;
        for (char c : host)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'))
                return false;
        if (host.back() == '.') host.pop_back();  // "localhost." is localhost
    }
    if (rest.empty()) return true;
    // The size counts the colon, so a port has one to five digits; "host:" fails because
    // all_digits() refuses empty text. The number itself is not range-checked.
    if (rest.front() != ':' || !all_digits(rest.substr(1)) || rest.size() > 6) return false;
    port = std::string(rest.substr(1));
    return true;
}

bool host_allowed(std::string_view host_header, const HostIdentity& id) {
    if (host_header.empty()) return true;
    std::string host, port;
    if (!split_authority(host_header, host, port)) return false;
    if (host == "localhost" || host == "127.0.0.1" || host == "::1") return true;
    return std::find(id.names.begin(), id.names.end(), host) != id.names.end() ||
           std::find(id.addrs.begin(), id.addrs.end(), host) != id.addrs.end();
}

bool origin_allowed(std::string_view origin, std::string_view host_header, const HostIdentity& id) {
    if (origin.empty()) return true;
    constexpr std::string_view scheme = "http://";
    const std::string o = core::ascii_lower(origin);
    if (!o.starts_with(scheme)) return false;  // also refuses "null" (sandboxed pages, files)
    const std::string authority = o.substr(scheme.size());
    if (!host_header.empty())
        return authority == core::ascii_lower(host_header) && host_allowed(host_header, id);
    return host_allowed(authority, id);
}

}  // namespace tollamere::web
