// The single-instance probe: before this program creates anything, it asks whether something
// already listens on 127.0.0.1 at the web port and, if so, asks that program to show its
// dashboard (POST "/api/show", body "{}", 5 s) or, with --no-browser, only who it is (GET
// "/manifest.webmanifest"). Either way the answer counts as ours only with our marker in its
// Server header ("Tollamere/<version>", see SERVER_MARK). Used by main; the answer decides
// whether this start goes on, hands over, or gives up because a foreign program holds the port.
#pragma once

#include <string_view>

namespace tollamere::app {

enum class ProbeResult {
    free,         // nothing accepts connections on the port: start up
    handed_over,  // a running instance answered {"ok": true} (--no-browser: answered at all)
    no_answer,    // something accepted but gave no HTTP answer in time (an instance still
                  // starting, or a program that is not HTTP): open the dashboard from here
    foreign,      // an HTTP answer that is not this program's: the port is taken
};

ProbeResult probe_instance(int port, bool quiet, double timeout_s = 5.0);

// Whether a Server header value is this program's marker.
bool is_our_server(std::string_view server_header);

}  // namespace tollamere::app
