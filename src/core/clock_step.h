// ClockStepWatch notices a step of this PC's own wall clock: a correction that sets it back or
// forward at once (a first NTP sync after a wrong real-time clock, a user setting the time), as
// opposed to time passing. It compares how far the wall clock moved with how far the steady
// clock moved since it last looked. The reading store looks before it places each reading, under
// its own lock (a step back would otherwise leave readings stamped while the clock was ahead as
// the newest); the composition root makes the one watch and hands it in.
//
// The watch also knows the spells of the clock: the time since the program started, and each
// time since a step forward, each stamped with one offset of the wall clock from the steady
// clock. When the clock goes back, every spell that ran ahead of the clock as it is now moves
// back as a whole, by how far it ran ahead: the readings of one spell move together, so they
// keep their order and spacing among themselves and among the readings that arrive after.
//
//   core::ClockStepWatch watch(clock);
//   const auto look = watch.look();   // look.wall: the wall clock; look.step: 0 or a step
//   for (const auto& m : look.moves) ...  // stamps in [m.from, m.to) move by m.by
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"

namespace tollamere::core {

class ClockStepWatch {
public:
    // Below this a change counts as the clock's own drift and slewing, not a step.
    static constexpr double STEP_S = 10.0;

    explicit ClockStepWatch(const Clock& clock, double threshold_s = STEP_S);

    // Stamps of the readings in [from, to) move by `by` seconds (negative: back).
    struct Move {
        double from, to, by;
    };
    struct Look {
        double wall = 0;  // the wall clock as read by this look
        double step = 0;  // the step since the previous look (negative: back), or 0
        // For a step back: the spells to move, oldest first, in the stamps of the readings held
        // now; their spans do not overlap. Empty for a step forward or none.
        std::vector<Move> moves;
    };

    // The wall clock, and the step of it since the previous look when its size reaches the
    // threshold. A step is reported once, to the one caller that sees it. Thread-safe; three
    // clock reads and a short lock.
    Look look();

    const Clock& clock() const { return clock_; }

private:
    struct Spell {
        double start;   // first stamp of the spell, as its readings are held now
        double offset;  // wall minus steady while it ran
    };

    const Clock& clock_;
    const double threshold_;
    std::mutex mu_;
    double offset_;              // wall minus steady at the last look
    std::vector<Spell> spells_;  // oldest first; never empty
};

// A step's size for a log line: "2 h 0 min", "1 day 0 h", "45 s".
std::string step_text(double seconds);

}  // namespace tollamere::core
