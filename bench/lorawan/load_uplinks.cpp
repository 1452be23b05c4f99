// A packet forwarder on loopback for the load run of the real program (load_run.py): it sends
// PUSH_DATA datagrams from one gateway, each carrying one ABP data uplink of one of N devices,
// round after round (every device once a round, counters fcnt0, fcnt0 + 1, ...), paced to a
// steady rate, and prints what it sent as one JSON line. The devices, their addresses and keys
// are the ones load_run.py writes into gateway.json: device i is "load-<i>", DevAddr 0x26010000 + i.
// The server acknowledges each PUSH_DATA before it handles it, so the time from a send to its
// PUSH_ACK is how long the datagram waited behind the receive thread: the longest such wait is
// the longest the thread was busy or blocked (plus loopback latency).
//
//   load_uplinks <port> <devices> <rate per s> <count> [fcnt0]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lorawan/frame_crypto.h"
#include "lorawan/pf_protocol.h"

namespace lw = tollamere::lorawan;

namespace {

// The keys of device i, as load_run.py writes them.
std::string nwk_text(int i) {
    char k[33];
    std::snprintf(k, sizeof k, "%08X2B7E151628AED2A6ABF71588", static_cast<unsigned>(i) * 7919u);
    return k;
}
std::string app_text(int i) {
    char k[33];
    std::snprintf(k, sizeof k, "%08X000102030405060708090A0B", static_cast<unsigned>(i) * 104729u);
    return k;
}

lw::Bytes datagram(int i, std::uint32_t fcnt, std::uint16_t token) {
    // A D22-LB reading (FPort 2): 3.300 V, probe 21.3 °C, no alarm.
    static const lw::Bytes plain = {0x0C, 0xE4, 0x00, 0xD5, 0x00, 0x00, 0x01, 0xFF, 0x38, 0x7F, 0xFF};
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
        R"({"rxpk":[{"tmst":)" + std::to_string(1000000u + 997u * static_cast<unsigned>(i)) +
        R"(,"chan":2,"rfch":0,"freq":902.700000,"stat":1,"modu":"LORA","datr":"SF10BW125","codr":"4/5","lsnr":7.8,"rssi":-87,"size":)" +
        std::to_string(f.size()) + R"(,"data":")" + lw::pf::base64_encode(f) + R"("}]})";
    lw::Bytes d{2, static_cast<std::uint8_t>(token >> 8), static_cast<std::uint8_t>(token), 0,
                0xAA, 0x55, 0x5A, 0, 0, 0, 0, 1};
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <port> <devices> <rate per s> <count> [fcnt0]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int devices = std::atoi(argv[2]);
    const double rate = std::atof(argv[3]);
    const long count = std::atol(argv[4]);
    const auto fcnt0 = static_cast<std::uint32_t>(argc > 5 ? std::atol(argv[5]) : 0);
    if (port < 1 || devices < 1 || rate <= 0 || count < 1) return 2;

    // Every datagram is made before the clock starts, so the pace is the network's, not AES's.
    std::vector<lw::Bytes> all;
    all.reserve(static_cast<std::size_t>(count));
    for (long n = 0; n < count; ++n)
        all.push_back(datagram(static_cast<int>(n % devices),
                               fcnt0 + static_cast<std::uint32_t>(n / devices),
                               static_cast<std::uint16_t>(n)));

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // PULL_DATA first, as a real forwarder does, so downlinks would have a path.
    const lw::Bytes pull{2, 0, 1, 2, 0xAA, 0x55, 0x5A, 0, 0, 0, 0, 1};
    ::sendto(fd, pull.data(), pull.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);

    using clk = std::chrono::steady_clock;
    const auto start = clk::now();
    long sent = 0, refused = 0, acks = 0;
    std::vector<std::uint8_t> buf(2048);
    std::vector<clk::time_point> sent_at(65536);
    std::vector<double> waits;
    waits.reserve(static_cast<std::size_t>(count));
    auto take_ack = [&] {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return false;
        if (n == 4 && buf[3] == 1) {
            ++acks;
            const std::size_t tok = static_cast<std::size_t>(buf[1]) << 8 | buf[2];
            waits.push_back(std::chrono::duration<double>(clk::now() - sent_at[tok]).count());
        }
        return true;
    };
    for (long n = 0; n < count; ++n) {
        // The n-th datagram leaves at n / rate seconds.
        const auto due = start + std::chrono::duration_cast<clk::duration>(
                                     std::chrono::duration<double>(static_cast<double>(n) / rate));
        while (clk::now() < due) {
            if (!take_ack()) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        const auto& d = all[static_cast<std::size_t>(n)];
        sent_at[static_cast<std::uint16_t>(n)] = clk::now();
        for (;;) {
            if (::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                static_cast<ssize_t>(d.size())) {
                ++sent;
                break;
            }
            ++refused;  // our own send buffer is full: wait for it, never drop on this side
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        while (take_ack()) {
        }
    }
    const double secs = std::chrono::duration<double>(clk::now() - start).count();
    // Late acknowledgements, for half a second.
    const auto until = clk::now() + std::chrono::milliseconds(500);
    while (clk::now() < until) {
        if (!take_ack()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::close(fd);
    std::sort(waits.begin(), waits.end());
    auto at = [&](double q) {
        return waits.empty() ? 0.0 : waits[static_cast<std::size_t>(q * static_cast<double>(waits.size() - 1))] * 1000;
    };
    std::printf(
        "{\"sent\": %ld, \"seconds\": %.3f, \"rate\": %.1f, \"acks\": %ld, \"send_retries\": %ld, "
        "\"ack_wait_ms\": {\"p50\": %.3f, \"p99\": %.3f, \"p999\": %.3f, \"max\": %.3f}}\n",
        sent, secs, static_cast<double>(sent) / secs, acks, refused, at(0.5), at(0.99), at(0.999),
        at(1.0));
    return 0;
}
