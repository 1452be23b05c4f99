// A deliberately plain HTTP/1.1 client for the web tests: one request a connection, from a
// chosen loopback source address (127.0.0.2 counts as another PC), with headers exactly as
// given, so tests can send what a browser, a forged page or a broken client would send.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "loopback.h"
#include "wait_limit.h"

namespace tmtest {

struct RawReply {
    int status = 0;  // 0: no answer
    std::string head;
    std::string body;
    bool has_header(const std::string& name) const {
        return head.find("\r\n" + name + ":") != std::string::npos;
    }
};

// Sends `method path` with the headers (a Content-Length is added for a body unless one is
// given) and reads the reply until the server closes the connection, or until no byte has come
// for `timeout_s` (the reply to a request that does real work can take long in the sanitizer
// build on a busy machine).
inline RawReply raw_request(int port, const std::string& method, const std::string& path,
                            std::vector<std::pair<std::string, std::string>> headers = {},
                            const std::string& body = {}, const char* from = "127.0.0.1",
                            bool add_length = true, int timeout_s = WAIT_LIMIT_S) {
    RawReply out;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return out;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{timeout_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        ::close(fd);
        return out;
    }
    std::string req = method + " " + path + " HTTP/1.1\r\n";
    bool has_host = false, has_len = false, has_connection = false;
    for (const auto& [k, v] : headers) {
        req += k + ": " + v + "\r\n";
        has_host |= k == "Host";
        has_len |= k == "Content-Length";
        has_connection |= k == "Connection";
    }
    if (!has_host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    // One request a connection: the reply ends where the server closes.
    if (!has_connection) req += "Connection: close\r\n";
    if (add_length && !has_len && (!body.empty() || method == "POST"))
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    size_t sent = 0;
    while (sent < req.size()) {
        const ssize_t n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may answer and close before taking a refused body
        sent += static_cast<size_t>(n);
    }
    std::string all;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        all.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t end = all.find("\r\n\r\n");
    if (end == std::string::npos || all.size() < 12) return out;
    out.head = all.substr(0, end + 2);
    out.body = all.substr(end + 4);
    out.status = std::atoi(all.c_str() + 9);
    return out;
}

}  // namespace tmtest
