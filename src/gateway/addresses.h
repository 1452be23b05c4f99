// This PC's IPv4 addresses: every one of them (a gateway's packet forwarder must be given one as
// its server address; the gateway status and the application page list them) and the one other
// PCs reach it at (the address on the default route). Both keep no state, never throw, and send
// nothing: a connected UDP socket only makes the system pick the outgoing interface.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tollamere::gateway {

// Sorted as text, without loopback addresses; link-local ones kept; empty without a network.
// Resolves this PC's own host name, which may be slow: keep it off hot paths.
std::vector<std::string> local_ips();

// The address of the interface that reaches a public resolver, else the local network; nullopt
// when neither route exists.
std::optional<std::string> main_ip();

}  // namespace tollamere::gateway
