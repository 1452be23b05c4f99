// A log line per kind of event at most once a period, so that a client sending the same bad
// request over and over cannot flood the log. Kinds are chosen by the caller from a small fixed
// set (a route's registered path, "connection cap"), never from request text. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace tollamere::web {

class LogLimit {
public:
    explicit LogLimit(double period_s = 60) : period_s_(period_s) {}

    // True when a line of `kind` may be written now; the lines held back since the last one
    // are counted in `held_back`.
    bool allow(const std::string& kind, size_t& held_back) {
        const double now = std::chrono::duration<double>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
        std::lock_guard lk(mu_);
        auto [it, fresh] = last_.try_emplace(kind, Entry{now, 0});
        if (fresh) {
            held_back = 0;
            return true;
        }
        if (now - it->second.at < period_s_) {
            ++it->second.held;
            return false;
        }
        held_back = it->second.held;
        it->second = {now, 0};
        return true;
    }

private:
    struct Entry {
        double at;
        size_t held;
    };
    const double period_s_;
    std::mutex mu_;
    std::map<std::string, Entry> last_;
};

}  // namespace tollamere::web
