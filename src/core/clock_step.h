// ClockStepWatch notices a step of this PC's own wall clock: a correction that sets it back or
// forward at once (a first NTP sync after a wrong real-time clock, a user setting the time), as
// opposed to time passing. It compares how far the wall clock moved with how far the steady
// clock moved since it last looked. The reading store asks it before it places each reading (a
// step back would otherwise leave readings stamped while the clock was ahead as the newest); the
// composition root makes the one watch and hands it in.
//
//   core::ClockStepWatch watch(clock);
//   if (double step = watch.check()) ...   // seconds; negative: the clock went back
#pragma once

#include <mutex>
#include <string>

#include "core/clock.h"

namespace tollamere::core {

class ClockStepWatch {
public:
    // Below this a change counts as the clock's own drift and slewing, not a step.
    static constexpr double STEP_S = 10.0;

    explicit ClockStepWatch(const Clock& clock, double threshold_s = STEP_S);

    // The step of the wall clock since the previous call (wall seconds; negative when it went
    // back), when its size reaches the threshold; 0 otherwise. A step is reported once, to the
    // one caller that sees it. Thread-safe; two clock reads and a short lock.
    double check();

    const Clock& clock() const { return clock_; }

private:
    const Clock& clock_;
    const double threshold_;
    std::mutex mu_;
    double offset_;  // wall minus steady at the last look
};

// A step's size for a log line: "2 h 0 min", "1 day 0 h", "45 s".
std::string step_text(double seconds);

}  // namespace tollamere::core
