// The one clock interface: Unix seconds as a double. Services take a Clock so tests can set time
// instead of sleeping.
#pragma once

#include <atomic>

namespace tollamere::core {

class Clock {
public:
    virtual ~Clock() = default;
    virtual double now() const = 0;
};

class SystemClock final : public Clock {
public:
    double now() const override;
    // The process-wide real clock (stateless, so sharing it is safe).
    static const SystemClock& instance();
};

// A clock that only moves when a test moves it.
class FakeClock final : public Clock {
public:
    explicit FakeClock(double start = 1'700'000'000.0) : t_(start) {}
    double now() const override { return t_.load(); }
    void set(double t) { t_.store(t); }
    void advance(double dt) { t_.store(t_.load() + dt); }

private:
    std::atomic<double> t_;
};

}  // namespace tollamere::core
