/*
 * Resolves a host name and tries its addresses one after another with non-blocking connects,
 * waiting on each with `poll`. The first accepted connection ends the search, as do a stop request
 * and the end of the list. Each socket is closed before the next address is tried, and the
 * resolver's list is freed once at the end.
 */
#include "core/tcp_probe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tollamere::core {

bool tcp_accepts(std::string host, int port, std::chrono::milliseconds limit,
                 std::stop_token stop) {
    // `getaddrinfo` takes an IPv6 address without brackets, so "[::1]" becomes "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (port < 1 || port > 65535) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
        return false;
    // Taken after the lookup, so resolving does not use up the limit. All addresses share it: if
    // the first takes 700 of 1000 ms, 300 remain for the next.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool accepted = false;
    for (addrinfo* a = res; a && !accepted && !stop.stop_requested(); a = a->ai_next) {
        const int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            accepted = true;
        } else if (errno == EINPROGRESS) {
            // In short slices, so that a stop does not wait for the whole limit.
            while (!stop.stop_requested()) {
                // Computed anew in each round; 250 ms left are waited out as 100, 100 and 50.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                pollfd p{fd, POLLOUT, 0};
                const int r =
                    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
                if (r < 0 && errno != EINTR) break;
                // A timed-out slice or an interrupting signal returns to the loop's checks of stop
                // and deadline.
                if (r <= 0) continue;
                int err = 0;
                socklen_t len = sizeof err;
                // `poll` reports the socket ready for a refused connection too; only SO_ERROR
                // tells the outcomes apart, with 0 for a connection made.
                accepted = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
                break;
            }
        }
        ::close(fd);
    }
    ::freeaddrinfo(res);
    return accepted;
}

}  // namespace tollamere::core
