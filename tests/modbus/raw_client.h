// A plain Modbus TCP client socket for frames no well-behaved library sends (empty PDUs, a wrong
// protocol id, quantity 0), from a chosen loopback source address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "wait_limit.h"

namespace tmtest {

class RawModbus {
public:
    RawModbus(int port, const char* from = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &src.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(static_cast<std::uint16_t>(port));
        dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
    }
    ~RawModbus() { ::close(fd_); }
    bool connected() const { return connected_; }

    // One frame: transaction id, protocol id, unit id and PDU; the length field is computed
    // unless given.
    void send_frame(std::uint16_t tid, std::uint8_t uid, const std::string& pdu,
                    std::uint16_t proto = 0, std::optional<std::uint16_t> length = {}) {
        const std::uint16_t len = length ? *length : static_cast<std::uint16_t>(pdu.size() + 1);
        std::string f{static_cast<char>(tid >> 8), static_cast<char>(tid & 0xFF),
                      static_cast<char>(proto >> 8), static_cast<char>(proto & 0xFF),
                      static_cast<char>(len >> 8), static_cast<char>(len & 0xFF),
                      static_cast<char>(uid)};
        f += pdu;
        send_bytes(f);
    }
    void send_bytes(const std::string& b) { ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }

    // The next whole reply frame, or nullopt when none comes within `timeout_ms` or the server
    // closed the connection (closed() tells which).
    std::optional<std::string> reply(int timeout_ms = WAIT_LIMIT_S * 1000) {
        std::string& out = pending_;
        while (true) {
            if (out.size() >= 6) {
                const std::size_t want = 6 + ((static_cast<unsigned char>(out[4]) << 8) |
                                              static_cast<unsigned char>(out[5]));
                if (out.size() >= want) {
                    std::string frame = out.substr(0, want);
                    out.erase(0, want);
                    return frame;
                }
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
            char buf[512];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                return std::nullopt;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Waits up to `timeout_ms` for the server to close the connection.
    bool wait_closed(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[512];
        return ::recv(fd_, buf, sizeof buf, 0) <= 0;
    }
    bool closed() const { return closed_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string pending_;  // bytes received past the last whole reply
};

// A read request PDU: function code, start address, quantity.
inline std::string read_pdu(std::uint8_t fc, std::uint16_t start, std::uint16_t qty) {
    return std::string{static_cast<char>(fc), static_cast<char>(start >> 8),
                       static_cast<char>(start & 0xFF), static_cast<char>(qty >> 8),
                       static_cast<char>(qty & 0xFF)};
}

}  // namespace tmtest
