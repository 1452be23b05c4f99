// The three outside weather services played by one local HTTP server: the place search, the
// forecast and the US warnings, each answering what the test sets (a body and status, or a wait
// that holds the request until the test lets it go). Every request is recorded, so a test can
// tell that nothing went out.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wait_limit.h"
#include "weather/requests.h"

namespace tmtest {

class FakeWeatherServices {
public:
    struct Answer {
        int status = 200;
        std::string body = "{}";
        bool hold = false;  // wait until release() before answering
    };

    FakeWeatherServices() {
        auto handler = [this](const char* which) {
            return [this, which](const httplib::Request& req, httplib::Response& res) {
                Answer a;
                {
                    std::unique_lock lk(mu_);
                    seen_.push_back(std::string(which) + "?" + raw_query(req));
                    a = answers_[which];
                    entered_ = true;
                    cv_.notify_all();
                    if (a.hold) cv_.wait(lk, [this] { return released_; });
                }
                res.status = a.status;
                res.set_content(a.body, "application/json");
            };
        };
        server_.Get("/v1/search", handler("search"));
        server_.Get("/v1/forecast", handler("forecast"));
        server_.Get("/alerts/active", handler("alerts"));
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() before the loop runs would be lost and the destructor would wait for ever.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeWeatherServices() {
        release();
        server_.stop();
        thread_.join();
    }

    tollamere::weather::Endpoints endpoints() const {
        const std::string base = "http://127.0.0.1:" + std::to_string(port_);
        return {base, base, base};
    }
    tollamere::weather::Requester requester(double timeout_s = tmtest::WAIT_LIMIT_S) const {
        return {endpoints(), tollamere::weather::user_agent("test.example"), timeout_s, nullptr};
    }

    void answer(const std::string& which, Answer a) {
        std::lock_guard lk(mu_);
        answers_[which] = std::move(a);
    }
    std::vector<std::string> seen() {
        std::lock_guard lk(mu_);
        return seen_;
    }
    void clear_seen() {
        std::lock_guard lk(mu_);
        seen_.clear();
    }
    // Blocks until some request has reached a handler.
    void wait_entered() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return entered_; });
    }
    void release() {
        std::lock_guard lk(mu_);
        released_ = true;
        cv_.notify_all();
    }
    std::string last_user_agent() {
        std::lock_guard lk(mu_);
        return user_agent_;
    }

private:
    // The query as it came over the wire (the test checks the exact encoding).
    std::string raw_query(const httplib::Request& req) {
        user_agent_ = req.get_header_value("User-Agent");
        const auto q = req.target.find('?');
        return q == std::string::npos ? std::string() : req.target.substr(q + 1);
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, Answer> answers_;
    std::vector<std::string> seen_;
    std::string user_agent_;
    bool entered_ = false;
    bool released_ = false;
};

}  // namespace tmtest
