// ABP sensors for the tests that run the built program as a packet forwarder's network server:
// each sensor's keys, its name, its one-reading D22-LB uplink as a PUSH_DATA datagram, and the
// gateway.json that lists them. The frames are built with the program's own LoRaWAN crypto,
// which its tests check against published vectors.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "lorawan/frame_crypto.h"
#include "lorawan/pf_protocol.h"

namespace tmtest::abp {

namespace lw = tollamere::lorawan;

inline std::string key_text(int i, const char* tail, unsigned mult) {
    char k[40];
    std::snprintf(k, sizeof k, "%08X%s", static_cast<unsigned>(i) * mult, tail);
    return k;
}
inline std::string nwk_text(int i) { return key_text(i, "2B7E151628AED2A6ABF71588", 7919u); }
inline std::string app_text(int i) { return key_text(i, "000102030405060708090A0B", 104729u); }
inline std::string name_of(int i) { return "load-" + std::to_string(i); }

// A D22-LB reading: probe 1 at `tenths_c` tenths of a degree Celsius (21.3 °C unless told).
inline lw::Bytes d22_reading(std::uint16_t tenths_c = 0xD5) {
    lw::Bytes plain = {0x0C, 0xE4, 0x00, 0xD5, 0x00, 0x00, 0x01, 0xFF, 0x38, 0x7F, 0xFF};
    plain[2] = static_cast<std::uint8_t>(tenths_c >> 8);
    plain[3] = static_cast<std::uint8_t>(tenths_c);
    return plain;
}
// A D22-LB's reply with its alarm settings: probe 1 from `low` to `high` °C, probe 2 -10..35 °C.
inline lw::Bytes d22_alarm_settings(int low, int high) {
    lw::Bytes b = {0x0C, 0xE4, 0x00, 0x00, 0x00, 0x00, 0x7C, 0xF6, 0x23, 0x00, 0x00};
    b[4] = static_cast<std::uint8_t>(low);
    b[5] = static_cast<std::uint8_t>(high);
    return b;
}

// One PUSH_DATA with one D22-LB frame of sensor i at counter fcnt (a reading unless told).
inline std::vector<std::uint8_t> push_data(int i, std::uint32_t fcnt, std::uint16_t token,
                                           const lw::Bytes& plain = d22_reading()) {
    const std::uint32_t addr = 0x26010000u + static_cast<std::uint32_t>(i);
    const lw::Bytes nwk = *lw::hexkey(nwk_text(i)), app = *lw::hexkey(app_text(i));
    lw::Bytes f{0x40};
    for (int b = 0; b < 4; ++b) f.push_back(static_cast<std::uint8_t>(addr >> (8 * b)));
    f.insert(f.end(), {0x00, static_cast<std::uint8_t>(fcnt), static_cast<std::uint8_t>(fcnt >> 8), 2});
    const auto enc = lw::crypt_payload(app, addr, fcnt, true, plain);
    f.insert(f.end(), enc.begin(), enc.end());
    const auto mic = lw::mic_data(nwk, addr, fcnt, true, f);
    f.insert(f.end(), mic.begin(), mic.end());
    const std::string body =
        R"({"rxpk":[{"tmst":1000000,"chan":2,"rfch":0,"freq":902.7,"stat":1,"modu":"LORA",)"
        R"("datr":"SF10BW125","codr":"4/5","lsnr":7.8,"rssi":-87,"data":")" +
        lw::pf::base64_encode(f) + R"("}]})";
    const std::uint8_t head[] = {2, static_cast<std::uint8_t>(token >> 8),
                                 static_cast<std::uint8_t>(token), 0, 0xAA, 0x55, 0x5A, 0, 0, 0, 0, 1};
    std::vector<std::uint8_t> d(sizeof head + body.size());
    std::copy(std::begin(head), std::end(head), d.begin());
    std::copy(body.begin(), body.end(), d.begin() + sizeof head);
    return d;
}

// gateway.json: the built-in network server on `udp_port` with `sensors` ABP sensors.
inline std::string gateway_json(int sensors, int udp_port) {
    auto list = tollamere::core::Json::array();
    for (int i = 0; i < sensors; ++i)
        list.push_back({{"name", name_of(i)},
                        {"model", "d22lb"},
                        {"activation", "abp"},
                        {"keys",
                         {{"dev_addr", key_text(0x26010000 + i, "", 1)},
                          {"nwk_skey", nwk_text(i)},
                          {"app_skey", app_text(i)}}}});
    return tollamere::core::Json{{"enabled", true},
                                 {"source", "lorawan"},
                                 {"lorawan", {{"region", "US915"}, {"sub_band", 2}, {"udp_port", udp_port}}},
                                 {"sensors", list}}
        .dump();
}

// A packet forwarder's socket towards the program's UDP port on loopback: datagrams sent from it,
// and the program's acknowledgements (PUSH_ACK, PULL_ACK) waited for.
class Forwarder {
public:
    explicit Forwarder(int udp_port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(udp_port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    ~Forwarder() { close(); }
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

    bool connected() const { return connected_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Whether the whole datagram went out.
    bool send(const std::vector<std::uint8_t>& d) const {
        return ::send(fd_, d.data(), d.size(), 0) == static_cast<ssize_t>(d.size());
    }
    // Whether an acknowledgement came within `ms` (other datagrams are passed over).
    bool ack_within(int ms) const {
        pollfd p{fd_, POLLIN, 0};
        std::uint8_t b[64];
        while (::poll(&p, 1, ms) == 1) {
            const ssize_t n = ::recv(fd_, b, sizeof b, 0);
            if (n == 4 && b[0] == 2 && (b[3] == 1 || b[3] == 4)) return true;
        }
        return false;
    }
    // The program listens once a PULL_DATA is acknowledged; whether that happened in `limit`.
    bool wait_listening(std::chrono::milliseconds limit) const {
        static const std::vector<std::uint8_t> pull = {2, 0, 0, 2, 0xAA, 0x55, 0x5A, 0, 0, 0, 0, 1};
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            send(pull);
            if (ack_within(100)) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
        }
    }

private:
    int fd_;
    bool connected_ = false;
};

}  // namespace tmtest::abp
