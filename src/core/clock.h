// The one clock interface: Unix seconds as a double, plus a steady count that a correction of
// the wall clock does not move. Services take a Clock so tests can set time instead of sleeping.
#pragma once

#include <atomic>

namespace tollamere::core {

class Clock {
public:
    virtual ~Clock() = default;
    // The wall clock: Unix seconds with fraction.
    virtual double now() const = 0;
    // Seconds on a clock that only runs on (through a step of the wall clock, and through a
    // suspend of the PC); only differences of two readings mean anything.
    virtual double steady() const = 0;
};

class SystemClock final : public Clock {
public:
    double now() const override;
    double steady() const override;
    // The process-wide real clock (stateless, so sharing it is safe).
    static const SystemClock& instance();
};

// A clock that only moves when a test moves it. set() and advance() let time pass (both clocks
// move); step() moves the wall clock alone, as a correction of this PC's clock does.
class FakeClock final : public Clock {
public:
    explicit FakeClock(double start = 1'700'000'000.0) : t_(start) {}
    double now() const override { return t_.load(); }
    double steady() const override { return s_.load(); }
    void set(double t) {
        s_.store(s_.load() + (t - t_.load()));
        t_.store(t);
    }
    void advance(double dt) {
        s_.store(s_.load() + dt);
        t_.store(t_.load() + dt);
    }
    void step(double dt) { t_.store(t_.load() + dt); }

private:
    std::atomic<double> t_;
    std::atomic<double> s_{0.0};
};

}  // namespace tollamere::core
