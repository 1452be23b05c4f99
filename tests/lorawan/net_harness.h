// A NetServer driven through `handle` without a socket: datagrams in, what it would send
// captured, a fake clock, the device list as a shared snapshot. Shared by the server tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json_text.h"
#include "lorawan/frame_crypto.h"
#include "lorawan/net_server.h"
#include "lorawan/pf_protocol.h"
#include "oracle.h"
#include "wait_limit.h"

namespace tmtest {

namespace lw = tollamere::lorawan;

struct Uplink {
    std::string name;
    std::optional<int> port;
    Bytes payload;
    lw::UplinkMeta meta;
};

// The gateway and the ABP session keys most cases share.
inline const char* const kGw = "AA555A0000000001";
inline const Bytes kNwk = hex("2B7E151628AED2A6ABF7158809CF4F3C");
inline const Bytes kApp = hex("000102030405060708090A0B0C0D0E0F");

// An ABP device of the list; the keys most cases share unless given.
inline lw::DeviceEntry abp_device(std::string name = "Freezer", std::string addr = "26011BDA",
                                  std::string nwk = "2B7E151628AED2A6ABF7158809CF4F3C") {
    lw::DeviceEntry e;
    e.name = std::move(name);
    e.activation = "abp";
    e.dev_addr = std::move(addr);
    e.nwk_skey = std::move(nwk);
    e.app_skey = "000102030405060708090A0B0C0D0E0F";
    return e;
}

// Upper-case hex text of bytes, as the configuration and the session file write keys.
inline std::string hex_text(const Bytes& b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (auto x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

inline Bytes pf_header(std::uint8_t ident, std::uint16_t token, std::string_view eui_hex) {
    Bytes d{2, static_cast<std::uint8_t>(token >> 8), static_cast<std::uint8_t>(token), ident};
    const Bytes eui = hex(eui_hex);
    d.insert(d.end(), eui.begin(), eui.end());
    return d;
}

inline Bytes with_body(Bytes d, const std::string& body) {
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

inline nlohmann::ordered_json rxpk(const Bytes& phy, std::uint32_t tmst = 1000000,
                                   double freq = 902.3, const char* datr = "SF10BW125") {
    return {{"tmst", tmst}, {"freq", freq}, {"stat", 1}, {"modu", "LORA"}, {"datr", datr},
            {"rssi", -80}, {"lsnr", 7.5}, {"data", lw::pf::base64_encode(phy)}};
}

inline Bytes push_data(std::string_view eui, const nlohmann::ordered_json& rx, std::uint16_t tok = 7) {
    return with_body(pf_header(0, tok, eui), nlohmann::ordered_json{{"rxpk", {rx}}}.dump());
}

// A data frame made with our own frame crypto (itself checked against lora-packet elsewhere).
inline Bytes data_frame(const Bytes& nwk, const Bytes& app, std::uint32_t addr, std::uint32_t fcnt,
                        std::optional<int> port, const Bytes& plain, const Bytes& fopts = {},
                        std::uint8_t mhdr = 0x40, std::uint8_t fctrl_bits = 0) {
    Bytes f{mhdr};
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(addr >> (8 * i)));
    f.push_back(static_cast<std::uint8_t>(fctrl_bits | fopts.size()));
    f.push_back(static_cast<std::uint8_t>(fcnt));
    f.push_back(static_cast<std::uint8_t>(fcnt >> 8));
    f.insert(f.end(), fopts.begin(), fopts.end());
    if (port) {
        f.push_back(static_cast<std::uint8_t>(*port));
        const Bytes enc = lw::crypt_payload(*port ? app : nwk, addr, fcnt, true, plain);
        f.insert(f.end(), enc.begin(), enc.end());
    }
    const auto mic = lw::mic_data(nwk, addr, fcnt, true, f);
    f.insert(f.end(), mic.begin(), mic.end());
    return f;
}

class Harness {
public:
    explicit Harness(std::filesystem::path dir = {},
                     std::shared_ptr<const tollamere::core::SecretBox> box = nullptr)
        : dir_(std::move(dir)), box_(std::move(box)) {
        devices = std::make_shared<std::vector<lw::DeviceEntry>>();
    }

    // With `real_socket` the server binds 127.0.0.1 (a port the kernel picks) and sends for real.
    std::shared_ptr<lw::NetServer> make(lw::NetServerConfig cfg = {}, bool real_socket = false) {
        lw::NetServer::Options o;
        o.data_dir = dir_;
        o.secrets = box_;
        o.clock = &clock;
        o.log = [this](std::string_view l) {
            std::lock_guard lk(mu);
            logs.emplace_back(l);
        };
        if (real_socket) {
            o.bind_ip = "127.0.0.1";
            cfg.udp_port = 0;
        } else {
            o.transmit = [this](const lw::UdpAddr& to, lw::ByteView d) {
                std::lock_guard lk(mu);
                sent.emplace_back(to, Bytes(d.begin(), d.end()));
            };
        }
        if (options) options(o);
        auto snapshot = [this] { return lw::DeviceList(devices); };
        ns = std::make_shared<lw::NetServer>(
            cfg, snapshot,
            [this](const std::string& name, std::optional<int> port, const Bytes& payload,
                   const lw::UplinkMeta& meta) {
                {
                    std::lock_guard lk(mu);
                    ups.push_back({name, port, payload, meta});
                }
                up_cv.notify_all();
            },
            o);
        return ns;
    }

    // A new snapshot, as a configuration change makes.
    void set_devices(std::vector<lw::DeviceEntry> d) {
        devices = std::make_shared<std::vector<lw::DeviceEntry>>(std::move(d));
    }

    // Waits (`seconds` at most) until `n` uplinks were handed over; returns how many there are.
    std::size_t wait_uplinks(std::size_t n, int seconds = tmtest::WAIT_LIMIT_S) {
        std::unique_lock lk(mu);
        up_cv.wait_for(lk, std::chrono::seconds(seconds), [&] { return ups.size() >= n; });
        return ups.size();
    }

    void feed(const Bytes& d, lw::UdpAddr from = {"127.0.0.1", 40000}) { ns->handle(d, from); }

    std::vector<lw::NetEvent> events_of(std::string_view kind) const {
        std::vector<lw::NetEvent> out;
        for (auto& e : ns->events())
            if (e.kind == kind) out.push_back(e);
        return out;
    }

    // The PULL_RESP datagrams sent so far, as their txpk objects.
    std::vector<nlohmann::json> pull_resps() const {
        std::vector<nlohmann::json> out;
        for (const auto& [to, d] : sent)
            if (d.size() > 4 && d[3] == 3)
                out.push_back(nlohmann::json::parse(d.begin() + 4, d.end()).at("txpk"));
        return out;
    }

    // Set before make: changes the server's options (hooks) last.
    std::function<void(lw::NetServer::Options&)> options;
    tollamere::core::FakeClock clock{1'700'000'000.25};
    std::shared_ptr<std::vector<lw::DeviceEntry>> devices;
    std::shared_ptr<lw::NetServer> ns;
    mutable std::mutex mu;
    std::condition_variable up_cv;
    std::vector<std::pair<lw::UdpAddr, Bytes>> sent;
    std::vector<Uplink> ups;
    std::vector<std::string> logs;

private:
    std::filesystem::path dir_;
    std::shared_ptr<const tollamere::core::SecretBox> box_;
};

}  // namespace tmtest
