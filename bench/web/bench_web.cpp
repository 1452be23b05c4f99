// Requests per second and the 99th-percentile latency of a small GET through the whole web
// frame, at 1, 16 and 64 concurrent keep-alive clients on loopback. Each client keeps its
// connection while the server allows it and opens a new one when the server closes it, as a
// browser does; the connect time then counts in the latency.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/app_context.h"
#include "web/web.h"

namespace tw = tollamere::web;
namespace core = tollamere::core;
using Clock = std::chrono::steady_clock;

namespace {

// Holds at most one open socket and is used by one thread at a time: fd_ is -1 while disconnected,
// and buf_ holds bytes received but not yet consumed as a reply.
class KeepAliveClient {
public:
    explicit KeepAliveClient(int port) : port_(port) {}
    ~KeepAliveClient() { drop(); }

    // One GET; false when no whole reply came.
    bool get(const std::string& request) {
        // A kept connection that the server has since closed shows up only as a failed exchange,
        // so the request is sent once more on a new socket. A second failure goes to the caller,
        // with the socket already dropped.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (fd_ < 0 && !open()) return false;
            if (exchange(request)) return true;
            drop();
        }
        return false;
    }

private:
    bool open() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Sends the small request at once instead of letting Nagle's algorithm hold it back, which
        // would distort the latency.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            drop();
            return false;
        }
        return true;
    }
    // Clears the buffer along with the socket, so bytes of a broken reply are never parsed as the
    // start of the next one.
    void drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        buf_.clear();
    }
    bool exchange(const std::string& request) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would end the whole benchmark. A partial send counts as a failure too.
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()))
            return false;
        size_t head_end;
        while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) return false;
        std::string head = buf_.substr(0, head_end);
        // Header names are case-insensitive, so the head is lowercased once for both searches
        // below.
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t length = 0;
        if (auto at = head.find("content-length:"); at != std::string::npos)
            length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
        // The 4 is the blank line's CRLFCRLF: a 120-byte head with "content-length: 20" gives 144
        // bytes. Without the header the body counts as empty.
        const size_t total = head_end + 4 + length;
        while (buf_.size() < total)
            if (!fill()) return false;
        buf_.erase(0, total);
        if (head.find("connection: close") != std::string::npos) drop();
        return true;
    }
    bool fill() {
        char tmp[16384];
        const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        // Zero means the peer closed, a negative value an error; either ends the exchange.
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
    }

    int port_;
    int fd_ = -1;
    std::string buf_;
};

struct Server {
    Server() {
        ctx.here = std::filesystem::temp_directory_path();
        ctx.data = ctx.here;
        web = std::make_unique<tw::Web>(ctx);
        web->add_get("/api/ping", tw::Match::exact, tw::Access::view, [](const tw::Request&) {
            return tw::Reply::json({{"ok", true}, {"n", 42}});
        });
        // Port 0 lets the system pick a free port. Binding comes before the thread starts, so
        // port() is settled when the clients read it.
        if (!web->bind(0, "127.0.0.1").empty()) std::abort();
        thread = std::thread([this] { web->serve(); });
    }
    ~Server() {
        // stop() must come before the join, which waits for serve() to return.
        web->stop();
        thread.join();
    }
    core::AppContext ctx;
    std::unique_ptr<tw::Web> web;
    std::thread thread;
};

void BM_SmallGet(benchmark::State& state) {
    static Server server;
    const int clients = static_cast<int>(state.range(0));
    const std::string request = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(server.web->port()) + "\r\n\r\n";
    constexpr auto RUN = std::chrono::seconds(2);
    double rps = 0, p99_us = 0, failures = 0;
    for (auto _ : state) {
        // One vector per client, sized before any thread starts, so the samples need no lock.
        std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
        std::atomic<long> failed{0};
        const auto t0 = Clock::now();
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i) {
            threads.emplace_back([&, i] {
                KeepAliveClient c(server.web->port());
                auto& mine = lat[static_cast<size_t>(i)];
                // The time is checked only between requests, so the last ones may overrun; the
                // rate therefore divides by the time measured after the joins.
                while (Clock::now() - t0 < RUN) {
                    const auto s = Clock::now();
                    if (!c.get(request)) {
                        ++failed;
                        continue;
                    }
                    mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s)
                                       .count());
                }
            });
        }
        for (auto& t : threads) t.join();
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        std::vector<double> all;
        for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
        std::sort(all.begin(), all.end());
        rps = static_cast<double>(all.size()) / secs;
        // With 1,000 samples this takes index 990 of the sorted list.
        p99_us = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
        failures = static_cast<double>(failed.load());
    }
    state.counters["req_per_s"] = rps;
    state.counters["p99_us"] = p99_us;
    state.counters["failed"] = failures;
}
// One iteration is enough because it runs for RUN by itself; real time is used because the work
// happens in other threads.
BENCHMARK(BM_SmallGet)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
