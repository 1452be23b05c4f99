#include "core/clock_step.h"

#include <cmath>

#include <fmt/format.h>

namespace tollamere::core {

ClockStepWatch::ClockStepWatch(const Clock& clock, double threshold_s)
    : clock_(clock), threshold_(threshold_s), offset_(clock.now() - clock.steady()) {}

double ClockStepWatch::check() {
    std::lock_guard lk(mu_);
    // The wall clock between two steady readings: a thread held up between them (a stopped
    // process) must not read as a step.
    const double before = clock_.steady();
    const double wall = clock_.now();
    const double after = clock_.steady();
    if (after - before > 1.0) return 0.0;
    const double offset = wall - after;
    const double step = offset - offset_;
    // Small changes are taken in as they come, so slewing never adds up to a step.
    offset_ = offset;
    return std::fabs(step) >= threshold_ ? step : 0.0;
}

std::string step_text(double seconds) {
    const long long s = std::llround(std::fabs(seconds));
    if (s >= 86400) {
        const long long d = s / 86400;
        return fmt::format("{} day{} {} h", d, d == 1 ? "" : "s", (s % 86400) / 3600);
    }
    if (s >= 3600) return fmt::format("{} h {} min", s / 3600, (s % 3600) / 60);
    if (s >= 60) return fmt::format("{} min {} s", s / 60, s % 60);
    return fmt::format("{} s", s);
}

}  // namespace tollamere::core
