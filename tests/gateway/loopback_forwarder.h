// A packet forwarder on loopback for the tests that run the real network server under the
// gateway service: one ABP sensor "Freezer" (a D22-LB), its keys, and a UDP send to the port
// the server bound.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "gateway_fixture.h"
#include "net_harness.h"

namespace tmtest {

inline constexpr std::uint32_t kFreezerAddr = 0x26011BDA;

// The gateway configuration with the one ABP sensor whose frames `data_frame` makes.
inline Json freezer_cfg() {
    return lorawan_cfg({sensor("Freezer", "d22lb",
                               {{"activation", "abp"},
                                {"keys",
                                 {{"dev_addr", "26011BDA"},
                                  {"nwk_skey", "2B7E151628AED2A6ABF7158809CF4F3C"},
                                  {"app_skey", "000102030405060708090A0B0C0D0E0F"}}}})});
}

// One PUSH_DATA from gateway kGw carrying the Freezer's frame `fcnt` with a D22-LB payload.
inline Bytes freezer_push(std::uint32_t fcnt, const char* payload_hex) {
    return push_data(kGw, rxpk(data_frame(kNwk, kApp, kFreezerAddr, fcnt, 2, hex(payload_hex))));
}

// A factory for the gateway service that starts the real network server on a loopback port the
// kernel picks and keeps it in `real`; `more` adds the hooks a test wires.
inline gw::NetServerFactory real_ns(const std::filesystem::path& dir,
                                    tollamere::core::Clock* clock,
                                    std::shared_ptr<lw::NetServer>& real,
                                    std::function<void(lw::NetServer::Options&)> more = {}) {
    return [dir, clock, &real, more](const lw::NetServerConfig& c, lw::DevicesFn devices,
                                     lw::OnUplinkFn up) {
        lw::NetServer::Options o;
        o.data_dir = dir;
        o.clock = clock;
        o.bind_ip = "127.0.0.1";
        o.log = [](std::string_view) {};
        if (more) more(o);
        lw::NetServerConfig cfg = c;
        cfg.udp_port = 0;
        real = std::make_shared<lw::NetServer>(cfg, std::move(devices), std::move(up), o);
        return gw::wrap_net_server(real);
    };
}

inline void send_udp(int port, const Bytes& d) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_EQ(::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(d.size()));
    ::close(fd);
}

}  // namespace tmtest
