/*
 * Runs the alert pass again and again on one thread of its own. run alternates wait and run_pass
 * until a stop is requested; run_pass turns the sensor table into rows under its lock, logs the
 * rows that failed once the lock is released, then gathers liveness and calibration records for
 * the check. prev_, failing_ and skipped_said_ carry over from one pass to the next and decide
 * what happens to a failing sensor. They have no lock, so two passes must not overlap.
 */
#include "alarms/alert_loop.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>
#include <utility>

#include "core/log.h"

namespace tollamere::alarms {

namespace {

// The class name of an error as the log shows it ("std::runtime_error").
std::string error_kind(const std::exception& e) {
    int status = 0;
    // __cxa_demangle returns a buffer from malloc, hence std::free as the deleter. If it fails,
    // the mangled name is logged instead.
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(typeid(e).name());
}

struct Failure {
    std::string sensor;
    std::string kind;
    std::string message;
};

}  // namespace

AlertLoop::AlertLoop(Deps deps) : d_(std::move(deps)) {}

AlertLoop::~AlertLoop() {
    stop();
}

void AlertLoop::start() {
    // A second start while the thread exists does nothing. After stop the thread is no longer
    // joinable, so the loop can be started again.
    if (thread_.joinable()) return;
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

void AlertLoop::stop() {
    if (!thread_.joinable()) return;
    // The stop request must precede the join, or the loop would go on for ever. A replacement
    // d_.wait has to watch the token itself, since wait_cv_ does not reach it.
    thread_.request_stop();
    wait_cv_.notify_all();
    thread_.join();
}

bool AlertLoop::wait(std::stop_token stop, double seconds) {
    if (d_.wait) return d_.wait(stop, seconds);
    std::unique_lock lk(wait_mu_);
    // The predicate is constantly false, so a spurious wake-up does not shorten the wait: it ends
    // by timeout or by a stop request. The token, not the result of wait_for, tells which.
    wait_cv_.wait_for(lk, stop, std::chrono::duration<double>(seconds), [] { return false; });
    return !stop.stop_requested();
}

void AlertLoop::run(std::stop_token stop) {
    if (!wait(stop, FIRST_PASS_AFTER_S)) return;
    for (;;) {
        run_pass();
        // The next pass starts a full period after this one ended: no fixed schedule, no
        // catching up after a slow check.
        if (!wait(stop, PASS_EVERY_S)) return;
    }
}

bool AlertLoop::run_pass() {
    std::vector<StatsRow> rows;
    std::vector<Failure> failures;
    std::vector<std::string> skipped;
    try {
        const double now = d_.clock.now();
        {
            std::lock_guard lk(d_.table.lock);
            rows.reserve(d_.table.size());
            d_.table.for_each([&](const registry::SensorEntry& s) {
                if (s.hist.empty()) return;
                try {
                    rows.push_back(d_.row ? d_.row(s, now) : stats(s, now, d_.ctx));
                } catch (const std::exception& e) {
                    failures.push_back({s.name, error_kind(e), e.what()});
                } catch (...) {
                    failures.push_back({s.name, "unknown", "error of unknown type"});
                }
                // True only when this very sensor has just failed, as each failure is appended
                // under the sensor's name.
                if (!failures.empty() && failures.back().sensor == s.name) {
                    // The previous pass's row keeps this sensor's alerts as they were; without
                    // one the sensor is left out and the check told to keep its alerts.
                    const StatsRow* prev = nullptr;
                    for (const StatsRow& r : prev_)
                        if (r.n == s.name) prev = &r;
                    if (prev)
                        rows.push_back(*prev);
                    else
                        skipped.push_back(s.name);
                }
            });
        }

        std::set<std::string, std::less<>> failing;
        std::map<std::string, double, std::less<>> said;
        size_t next_skipped = 0;
        for (const Failure& f : failures) {
            // skipped holds a subset of failures in the same order, so one index pairs them. With
            // failures A, B, C and skipped B, A does not match, B does and moves the index on, and
            // C finds nothing left.
            const bool left_out =
                next_skipped < skipped.size() && skipped[next_skipped] == f.sensor;
            if (left_out) {
                ++next_skipped;
                auto it = skipped_said_.find(f.sensor);
                // The last test covers a clock set back: without it the line would stay silent
                // until the clock had caught up.
                if (it == skipped_said_.end() || now - it->second >= SKIPPED_LINE_EVERY_S ||
                    now < it->second) {
                    core::logf("alerts: {} {} (sensor {}); left out of the alert check", f.kind,
                               f.message, f.sensor);
                    said[f.sensor] = now;
                } else {
                    said[f.sensor] = it->second;
                }
            } else if (!failing_.contains(f.sensor)) {
                core::logf("alerts: {} {} (sensor {})", f.kind, f.message, f.sensor);
            }
            failing.insert(f.sensor);
        }
        // Replacing both wholesale forgets the sensors that recovered, so a later failure is
        // logged afresh.
        failing_ = std::move(failing);
        skipped_said_ = std::move(said);

        const intake::GatewayLiveness gw = d_.gw_state ? d_.gw_state() : std::nullopt;
        const registry::CalibrationMap cal =
            d_.cal_records ? d_.cal_records() : registry::CalibrationMap{};
        const ExposureFn exposure = [this](std::string_view name) {
            return gas_exposure(d_.table, name, d_.clock.now());
        };
        bool ran = false;
        if (d_.check) {
            d_.check(rows, gw, exposure, cal, skipped);
            ran = true;
        }
        // Moved only after the check has returned, because the check reads rows by reference.
        prev_ = std::move(rows);
        return ran;
    } catch (const std::exception& e) {
        core::logf("alerts: {} {}", error_kind(e), e.what());
    } catch (...) {
        core::log_line("alerts: unknown error of unknown type");
    }
    // The rows themselves were good even when the liveness, the records or the check failed.
    if (!rows.empty()) prev_ = std::move(rows);
    return false;
}

}  // namespace tollamere::alarms
