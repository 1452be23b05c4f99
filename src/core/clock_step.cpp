#include "core/clock_step.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace tollamere::core {

ClockStepWatch::ClockStepWatch(const Clock& clock, double threshold_s)
    : clock_(clock), threshold_(threshold_s) {
    const double wall = clock.now();
    offset_ = wall - clock.steady();
    spells_.push_back({wall, offset_});
}

ClockStepWatch::Look ClockStepWatch::look() {
    std::lock_guard lk(mu_);
    Look out;
    // The wall clock between two steady readings: a thread held up between them (a stopped
    // process) must not read as a step.
    const double before = clock_.steady();
    out.wall = clock_.now();
    const double after = clock_.steady();
    if (after - before > 1.0) return out;
    const double offset = out.wall - after;
    const double step = offset - offset_;
    // Small changes are taken in as they come, so slewing never adds up to a step; the current
    // spell's offset follows them.
    offset_ = offset;
    if (std::fabs(step) < threshold_) {
        spells_.back().offset = offset;
        return out;
    }
    out.step = step;
    if (step > 0) {
        spells_.push_back({out.wall, offset});
        return out;
    }
    // Back: each spell that ran ahead of the clock as it is now moves by how far it ran ahead,
    // and they become one spell with the present offset. The top spell always moves (it ran
    // ahead by the step); an older one moves only when it too ran ahead by a step's size.
    double to = std::numeric_limits<double>::infinity();
    double start = out.wall;
    bool first = true;
    while (!spells_.empty() && (first || spells_.back().offset - offset >= threshold_)) {
        const Spell& s = spells_.back();
        const double by = first ? step : offset - s.offset;
        out.moves.push_back({s.start, to, by});
        to = s.start;
        start = s.start + by;
        spells_.pop_back();
        first = false;
    }
    std::reverse(out.moves.begin(), out.moves.end());
    spells_.push_back({start, offset});
    return out;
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
