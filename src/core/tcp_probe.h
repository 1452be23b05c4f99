// Whether something accepts a TCP connection at a host and port, for the few places that must
// tell "nobody there" from "there, but speaking something else": the MQTT client after a failed
// handshake, and the desktop layer asking whether a remote X display exists. Sends nothing; the
// other side sees a connection that closes at once.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

namespace tollamere::core {

// True when a connection to host:port (a name, an IPv4 or an IPv6 address, with or without
// brackets) is accepted within `limit`, trying each address the name resolves to. Gives up early
// when `stop` asks. Never throws. Resolving the name may take the resolver's own time first.
bool tcp_accepts(std::string host, int port, std::chrono::milliseconds limit,
                 std::stop_token stop = {});

}  // namespace tollamere::core
