// Rounding for the statistics rows: core::round_half_even's exact answer (Python's round), without
// its round trip through text for the few decimals the rows use. A full statistics pass rounds
// some 36,000 numbers under the sensor table's lock, and the text round trip was a fifth of it.
// Used by stats; checked against core::round_half_even in the alarms tests.
#pragma once

#include <cmath>

#include "core/number_text.h"

namespace tollamere::alarms {

// v rounded to `decimals` places, ties to even on v's exact value, read back as the nearest double.
inline double round_dp(double v, int decimals) {
    static constexpr double SCALE[] = {1, 10, 100, 1000};
    if (decimals < 0 || decimals > 3 || !std::isfinite(v) || std::fabs(v) < 1e-250)
        return core::round_half_even(v, decimals);
    const double s = SCALE[decimals];
    const double y = v * s;
    // Below 2^51 every double is a multiple of its own spacing, which divides 0.5, so y - k is
    // exact and only an exact tie in y needs the product's rounding error to decide.
    if (!(std::fabs(y) < 0x1p51)) return core::round_half_even(v, decimals);
    const double err = std::fma(v, s, -y);  // v * s == y + err exactly
    double k = std::nearbyint(y);
    const double frac = y - k;
    if (std::fabs(frac) == 0.5 && err != 0 && (err > 0) == (frac > 0)) k += 2 * frac;
    if (k == 0) return std::copysign(0.0, v);
    return k / s;  // k and s are exact, so the quotient is the double nearest k / 10^decimals
}

}  // namespace tollamere::alarms
