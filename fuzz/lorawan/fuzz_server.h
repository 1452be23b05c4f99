// The network server the LoRaWAN fuzz targets feed: no socket, no files, a fake clock that moves
// one second an input, one ABP device whose frames the targets can sign, one OTAA device, and a
// gateway with a downlink path so downlinks are built and sent (to nowhere). After each input the
// server's promises are checked; a broken one aborts, so libFuzzer keeps the input.
#pragma once

#include <cstdlib>
#include <memory>

#include "core/clock.h"
#include "lorawan/net_server.h"

namespace tollamere::lorawan::fuzz {

inline constexpr std::uint32_t kAbpAddr = 0x26011BDA;
inline const Bytes kNwk = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                           0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};

inline void require(bool ok) {
    if (!ok) std::abort();
}

struct Server {
    core::FakeClock clock;
    std::shared_ptr<NetServer> ns;

    Server() {
        auto devs = std::make_shared<std::vector<DeviceEntry>>();
        DeviceEntry a;
        a.name = "abp\x01sensor";
        a.activation = "abp";
        a.dev_addr = "26011bda";
        a.nwk_skey = "2B7E151628AED2A6ABF7158809CF4F3C";
        a.app_skey = "000102030405060708090A0B0C0D0E0F";
        DeviceEntry o;
        o.name = "otaa";
        o.dev_eui = "A84041000181C0DE";
        o.app_key = "2B7E151628AED2A6ABF7158809CF4F3C";
        devs->push_back(a);
        devs->push_back(o);
        NetServer::Options opt;
        opt.clock = &clock;
        opt.log = [](std::string_view) {};
        opt.transmit = [](const UdpAddr&, ByteView) {};
        DeviceList list = devs;
        ns = std::make_shared<NetServer>(NetServerConfig{}, [list] { return list; },
                                         [](const std::string&, std::optional<int>, const Bytes&,
                                            const UplinkMeta&) {},
                                         opt);
        const Bytes pull = {2, 0, 1, 2, 0xAA, 0x55, 0x5A, 0, 0, 0, 0, 1};
        ns->handle(pull, {"127.0.0.1", 1700});
    }

    void check() {
        clock.advance(1);
        for (const auto& e : ns->events()) {
            require(e.text.size() <= 4 * pf::kMaxText);
            for (unsigned char c : e.text) require(c >= 0x20 && c != 0x7F);
        }
        const auto s = ns->session("abp:26011BDA");
        // The replay memory is a fixed array now; what can still grow is the downlink queue, and
        // the earlier run's top must stay a counter.
        if (s) require(s->queue.size() <= kMaxQueue && s->prior_top <= 0xFFFFFFFFll);
        const auto st = ns->stats();
        require(st.rx >= 0 && st.uplinks >= 0 && st.tx >= 0 && st.tx_err >= 0);
    }
};

inline Server& server() {
    static Server s;
    return s;
}

}  // namespace tollamere::lorawan::fuzz
