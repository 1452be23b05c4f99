/*
 * Works out how long an orderly exit may take and runs its named steps one after another. run()
 * marks the start before the first step, so a step can ask left_s() how much of the budget
 * remains. Nothing here interrupts a step that overruns. wait_while_work_falls() blocks its caller
 * and tells slow progress from none.
 */
#include "tollamere/exit_order.h"

#include <algorithm>
#include <exception>
#include <thread>

#include <fmt/format.h>

namespace tollamere::app {

double exit_net_s(std::size_t uplink_bound, double stuck_waits_s) {
    // 10,000 uplinks at 450 us each with 3 s of stuck waits give 4.5 + 3 + 2 = 9.5 s.
    return static_cast<double>(uplink_bound) * (kUplinkTakeInS + kReadingWriteS) + stuck_waits_s +
           kFixedStopS;
}

bool wait_while_work_falls(const std::function<std::size_t()>& left, double window_s) {
    const auto step = std::chrono::duration<double>(std::min(window_s, 0.05));
    std::size_t before = left();
    auto since = std::chrono::steady_clock::now();
    while (before > 0) {
        std::this_thread::sleep_for(step);
        const std::size_t now = left();
        // Compared with the lowest count so far: after 10, 8, 9, 8 the window still runs from the
        // first 8.
        if (now < before) {
            before = now;
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since >= std::chrono::duration<double>(window_s)) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> ExitOrder::names() const {
    std::vector<std::string> out;
    for (const auto& [name, step] : steps_) out.push_back(name);
    return out;
}

void ExitOrder::run(const LogFn& log) {
    began_ = std::chrono::steady_clock::now();
    running_ = true;
    for (const auto& [name, step] : steps_) {
        const auto t0 = std::chrono::steady_clock::now();
        try {
            step();
        } catch (const std::exception& e) {
            log(fmt::format("shutdown: {}", e.what()));
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
        if (took.count() >= 1.0) log(fmt::format("shutdown: {} took {:.1f} s", name, took.count()));
    }
}

double ExitOrder::left_s() const {
    if (!running_) return net_s_;
    const std::chrono::duration<double> gone = std::chrono::steady_clock::now() - began_;
    return std::max(0.0, net_s_ - gone.count());
}

}  // namespace tollamere::app
