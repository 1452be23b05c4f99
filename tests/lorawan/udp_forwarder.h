// A packet forwarder on loopback for tests of the real network server (the built program or a
// started NetServer): one socket that sends PUSH_DATA and PULL_DATA as gateway kGw and reads what
// comes back (acknowledgements, downlinks).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lorawan/pf_protocol.h"
#include "net_harness.h"

namespace tmtest {

class UdpForwarder {
public:
    explicit UdpForwarder(int port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        to_.sin_family = AF_INET;
        to_.sin_port = htons(static_cast<std::uint16_t>(port));
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{0, 200000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~UdpForwarder() { ::close(fd_); }
    void send(const Bytes& d) {
        ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
    }
    // At `per_s` datagrams a second, as a busy site's gateway relays them.
    void send_all(const std::vector<Bytes>& ds, int per_s = 200) {
        for (const auto& d : ds) {
            send(d);
            std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 / per_s));
        }
    }
    // A PULL_DATA, answered with PULL_ACK once the server listens; the downlink path from then on.
    bool pull() {
        send(tmtest::pf_header(2, 0x0102, tmtest::kGw));
        for (int i = 0; i < 5; ++i) {
            const Bytes d = receive();
            if (d.size() == 4 && d[3] == 4) return true;
        }
        return false;
    }
    Bytes receive() {
        std::uint8_t buf[2048];
        const auto n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? Bytes(buf, buf + n) : Bytes{};
    }
    // The FCntDown of every downlink (PULL_RESP) that arrives within `wait`.
    std::vector<std::uint32_t> downlink_counters(std::chrono::milliseconds wait) {
        std::vector<std::uint32_t> out;
        const auto end = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < end) {
            const Bytes d = receive();
            if (d.size() <= 4 || d[3] != 3) continue;
            const auto j = nlohmann::json::parse(d.begin() + 4, d.end(), nullptr, false);
            if (!j.is_object()) continue;
            const auto phy = lw::pf::base64_decode(j["txpk"]["data"].get<std::string>());
            if (phy.size() >= 8) out.push_back(phy[6] | phy[7] << 8);
        }
        return out;
    }

private:
    int fd_;
    sockaddr_in to_{};
};

}  // namespace tmtest
