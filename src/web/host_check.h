// Telling the dashboard's own requests from forged ones. The local and edit rights come from
// the client address, so a web page open in a browser on this PC could post changes to
// 127.0.0.1, and a DNS-rebinding page could read what only this PC may read. Every request must
// therefore name this machine in its Host header, and a POST that carries an Origin header must
// come from this server's own origin. Requests without Origin (the second start's probe, curl,
// PLC tools) are unaffected. Used by the web frame.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tollamere::web {

// The names and addresses this machine answers to besides localhost, 127.0.0.1 and ::1: its
// host name (with and without domain, and with ".local" for mDNS), lower case, and the
// addresses of its interfaces (IPv6 without brackets or zone).
struct HostIdentity {
    std::vector<std::string> names;
    std::vector<std::string> addrs;
};

// This machine's identity now (host name and interface addresses can change while it runs).
HostIdentity local_identity();

// Splits "host", "host:port", "[v6]" or "[v6]:port" into the lower-case host (brackets
// removed) and the port text (empty when absent). False for anything else.
bool split_authority(std::string_view authority, std::string& host, std::string& port);

// Whether a Host header value names this machine. An absent header (empty) is allowed: a
// browser always sends one, so its absence is no forged page.
bool host_allowed(std::string_view host_header, const HostIdentity& id);

// Whether a POST's Origin header is acceptable: absent (empty), or "http://" followed by the
// same authority as the request's Host header (letter case aside), which host_allowed accepted.
// Without a Host header the origin must itself name this machine.
bool origin_allowed(std::string_view origin, std::string_view host_header, const HostIdentity& id);

}  // namespace tollamere::web
