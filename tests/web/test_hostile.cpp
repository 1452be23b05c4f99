// The web server under slow, idle and many clients on loopback (127.0.0.2 and up count as other
// PCs): this PC's requests are answered whatever other addresses do, every phase of a request
// has a deadline, connection caps hold, stop() ends in bounded time; plus what a real client
// (curl) sees of keep-alive and gzip.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/app_context.h"
#include "core/json_text.h"
#include "core/log.h"
#include "open_from.h"
#include "raw_http.h"
#include "served_web.h"
#include "test_util.h"
#include "web/app_routes.h"
#include "web/web.h"

namespace tw = tollamere::web;
namespace core = tollamere::core;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tmtest::open_from;

namespace {

void send_text(int fd, std::string_view s) {
    (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
}

// Whether the server has closed `fd` within `limit` (data it sent first is skipped).
bool closed_within(int fd, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return true;
    }
}

class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tmtest::scratch_dir();
        ctx_.here = dir_;
        ctx_.data = dir_;
        web_ = std::make_unique<tmtest::ServedWeb>(ctx_);
        web_->add_get("/api/ping", tw::Match::exact, tw::Access::view,
                      [](const tw::Request&) { return tw::Reply::json({{"ok", true}}); });
        web_->add_get("/api/big", tw::Match::exact, tw::Access::view, [](const tw::Request&) {
            core::Json rows = core::Json::array();
            for (int i = 0; i < 500; ++i) rows.push_back({{"name", "Sensor " + std::to_string(i)}});
            return tw::Reply::json(rows);
        });
        web_->add_get("/api/broken", tw::Match::exact, tw::Access::view,
                      [](const tw::Request&) -> tw::Reply { throw std::runtime_error("disk gone"); });
        web_->add_get("/api/hold", tw::Match::exact, tw::Access::view, [this](const tw::Request&) {
            held_.set_value();
            release_.wait();
            return tw::Reply::json({{"ok", true}});
        });
        tw::add_app_routes(*web_, ctx_, {[](const std::string&, const std::string&) {},
                                         [flag = exit_called_] { *flag = true; }});
    }
    void serve(const tw::HttpLimits& limits = {}) {
        web_->set_limits(limits);
        const auto bound = [this](int port) {
            port_ = port;
            ctx_.settings.web_port = port_;
        };
        ASSERT_EQ(web_->start(bound), "");
    }
    void TearDown() override {
        for (int fd : fds_) ::close(fd);
        web_->stop();
    }
    // A local request, timed.
    tmtest::RawReply timed(const std::string& method, const std::string& path,
                           std::chrono::milliseconds& took,
                           std::vector<std::pair<std::string, std::string>> h = {}) {
        const auto t0 = Clock::now();
        auto r = tmtest::raw_request(port_, method, path, std::move(h), {}, "127.0.0.1");
        took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
        return r;
    }

    std::filesystem::path dir_;
    core::AppContext ctx_;
    // Declared before the server so they outlive it: its destructor joins a request thread that
    // may still be on its way out of the hold route's wait.
    std::promise<void> held_;
    std::shared_future<void> release_;
    std::unique_ptr<tmtest::ServedWeb> web_;
    int port_ = 0;
    std::vector<int> fds_;
    // Outlives the test: the exit route calls its hook from a thread of its own.
    std::shared_ptr<std::atomic<bool>> exit_called_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(Hostile, SlowAndIdleClientsElsewhereDoNotKeepThisPcWaiting) {
    serve();
    // 64 clients (on 64 addresses) that send a request head a byte at a time, and 500 idle
    // connections from 50 addresses.
    std::vector<int> slow;
    for (int i = 0; i < 64; ++i) {
        const int fd = open_from(port_, "127.0.2." + std::to_string(i + 1));
        ASSERT_GE(fd, 0);
        slow.push_back(fd);
        fds_.push_back(fd);
    }
    for (int i = 0; i < 500; ++i) {
        const int fd = open_from(port_, "127.0.3." + std::to_string(i / 10 + 1));
        if (fd >= 0) fds_.push_back(fd);
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        const std::string head = "GET /api/ping HTTP/1.1\r\nHost: x\r\nX-Slow: ";
        for (size_t k = 0; !done; ++k) {
            for (int fd : slow) send_text(fd, head.substr(k % head.size(), 1));
            std::this_thread::sleep_for(50ms);
        }
    });
    std::this_thread::sleep_for(200ms);  // let the server take every connection in
    EXPECT_LE(web_->connections(), 256u + 1);

    std::chrono::milliseconds took{};
    auto ping = timed("GET", "/api/ping", took);
    EXPECT_EQ(ping.status, 200);
    EXPECT_LT(took, 1000ms);
    auto exit = timed("POST", "/api/exit", took, {{"X-TM", "1"}});
    EXPECT_EQ(exit.body, "{\"ok\": true}");
    EXPECT_LT(took, 1000ms);
    done = true;
    trickle.join();
    for (int i = 0; i < 300 && !*exit_called_; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(*exit_called_);
}

TEST_F(Hostile, EveryPhaseOfARequestHasADeadline) {
    tw::HttpLimits limits;
    limits.head_timeout_s = 0.4;
    limits.body_timeout_s = 0.4;
    limits.idle_timeout_s = 0.3;
    serve(limits);
    const auto t0 = Clock::now();
    // A head that keeps coming, a byte every 50 ms: the deadline is for the whole head.
    const int slow_head = open_from(port_, "127.0.0.2");
    fds_.push_back(slow_head);
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done) {
            send_text(slow_head, "a");
            std::this_thread::sleep_for(50ms);
        }
    });
    send_text(slow_head, "GET /api/ping HTTP/1.1\r\nX-A: ");
    // A body that stops half way.
    const int slow_body = open_from(port_, "127.0.0.3");
    fds_.push_back(slow_body);
    send_text(slow_body, "POST /api/exit HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"a\":");
    // A kept-alive connection after its reply.
    const int idle = open_from(port_, "127.0.0.4");
    fds_.push_back(idle);
    send_text(idle, "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // A connection that never sends anything.
    const int silent = open_from(port_, "127.0.0.5");
    fds_.push_back(silent);

    EXPECT_TRUE(closed_within(slow_head, 3000ms));
    EXPECT_TRUE(closed_within(slow_body, 3000ms));
    EXPECT_TRUE(closed_within(idle, 3000ms));
    EXPECT_TRUE(closed_within(silent, 3000ms));
    EXPECT_LT(Clock::now() - t0, 2500ms);
    done = true;
    trickle.join();
    EXPECT_FALSE(*exit_called_);
    EXPECT_EQ(web_->connections(), 0u);
}

TEST_F(Hostile, ConnectionCapsPerAddressAndInTotalSpareThisPc) {
    tw::HttpLimits limits;
    limits.per_address = 16;
    limits.total = 40;
    serve(limits);
    for (int i = 0; i < 16; ++i) {
        const int fd = open_from(port_, "127.0.0.9");
        ASSERT_GE(fd, 0);
        fds_.push_back(fd);
    }
    // The 17th from the same address is closed at once; another address still gets in.
    const int extra = open_from(port_, "127.0.0.9");
    fds_.push_back(extra);
    EXPECT_TRUE(closed_within(extra, 1000ms));
    EXPECT_EQ(tmtest::raw_request(port_, "GET", "/api/ping", {}, {}, "127.0.0.10").status, 200);
    // Fill the total: 16 + 16 + 8 from three more addresses.
    for (int i = 0; i < 24; ++i)
        fds_.push_back(open_from(port_, i < 16 ? "127.0.0.11" : "127.0.0.12"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(tmtest::raw_request(port_, "GET", "/api/ping", {}, {}, "127.0.0.13").status, 0);
    // This PC is answered all the same.
    EXPECT_EQ(tmtest::raw_request(port_, "GET", "/api/ping").status, 200);
}

TEST_F(Hostile, StopEndsInBoundedTimeWhateverTheClientsDo) {
    tw::HttpLimits limits;
    limits.stop_grace_s = 0.5;
    serve(limits);
    std::promise<void> release;
    release_ = release.get_future().share();
    for (int i = 0; i < 40; ++i) {
        const int fd = open_from(port_, "127.0.4." + std::to_string(i + 1));
        send_text(fd, "GET /api/ping HTTP/1.1\r\nX-Slow: ");
        fds_.push_back(fd);
    }
    // A request whose route never finishes on its own.
    std::thread stuck([this] { tmtest::raw_request(port_, "GET", "/api/hold"); });
    held_.get_future().wait();
    const auto t0 = Clock::now();
    web_->stop();
    EXPECT_LT(Clock::now() - t0, 1500ms);
    release.set_value();
    stuck.join();
}

TEST_F(Hostile, ARouteFailureIsLoggedOnceAMinute) {
    serve();
    std::vector<std::string> lines;
    core::set_log_sink([](std::string_view l, void* v) {
        static_cast<std::vector<std::string>*>(v)->emplace_back(l);
    }, &lines);
    for (int i = 0; i < 20; ++i) {
        const auto r = tmtest::raw_request(port_, "GET", "/api/broken");
        EXPECT_EQ(r.status, 500);
        // Each answer says what failed, in the API's error form, never an empty page.
        const auto j = tollamere::core::Json::parse(r.body, nullptr, false);
        ASSERT_TRUE(j.is_object()) << r.body;
        EXPECT_EQ(j.value("ok", true), false);
        EXPECT_NE(j.value("error", "").find("disk gone"), std::string::npos) << r.body;
    }
    core::set_log_sink(nullptr, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("disk gone"), std::string::npos);
}

TEST_F(Hostile, CurlKeepsItsConnectionAndGetsGzipWhenItAsks) {
    serve();
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    const std::string plain = tmtest::run_capture("curl -s " + base + "/api/big");
    ASSERT_GT(plain.size(), 10'000u);
    // curl inflates what it asked to be gzipped; the bytes on the wire are far fewer.
    EXPECT_EQ(tmtest::run_capture("curl -s --compressed " + base + "/api/big"), plain);
    const std::string sizes = tmtest::run_capture(
        "curl -s -o /dev/null -w '%{size_download}' -H 'Accept-Encoding: gzip' " + base +
        "/api/big");
    EXPECT_LT(std::stoul(sizes), plain.size() / 4);
    const std::string refused = tmtest::run_capture(
        "curl -s -o /dev/null -w '%{size_download}' -H 'Accept-Encoding: gzip;q=0' " + base +
        "/api/big");
    EXPECT_EQ(std::stoul(refused), plain.size());
    // Three requests, one connection.
    const std::string verbose = tmtest::run_capture("curl -sv " + base + "/api/ping " + base +
                                                    "/api/ping " + base + "/api/big 2>&1 >/dev/null");
    EXPECT_NE(verbose.find("Re-using existing connection"), std::string::npos) << verbose;
    EXPECT_EQ(verbose.find("Closing connection"), verbose.rfind("Closing connection"));
    // HEAD: the GET's headers without its body.
    const std::string head = tmtest::run_capture("curl -sI " + base + "/api/big");
    EXPECT_NE(head.find("Content-Length: " + std::to_string(plain.size())), std::string::npos)
        << head;
}

}  // namespace
