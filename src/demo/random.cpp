/*
 * Derives the demo's draws from raw generator words. The two private helpers take no lock: their
 * callers hold mu_, which is not recursive, for the whole draw.
 */
#include "demo/random.h"

#include <cmath>
#include <numbers>

namespace tollamere::demo {

double DemoRandom::canonical() {
    const std::uint64_t a = gen_() >> 5;  // 27 bits
    const std::uint64_t b = gen_() >> 6;  // 26 bits
    // The 27 and 26 bits join into a 53-bit integer, which a double holds exactly, so the result
    // stays below 1.
    return static_cast<double>((a << 26) | b) * 0x1.0p-53;
}

std::uint64_t DemoRandom::below(std::uint64_t n) {
    if (n <= 1) return 0;
    if (n <= 0x100000000ULL) {
        // Reject the top partial block of the 32-bit range.
        const std::uint64_t range = 0x100000000ULL;
        // For n = 6 the limit is 4294967292; the four words from there up are drawn again.
        const std::uint64_t limit = range - range % n;
        for (;;) {
            const std::uint64_t x = gen_();
            if (x < limit) return x % n;
        }
    }
    for (;;) {
        const std::uint64_t x = (static_cast<std::uint64_t>(gen_()) << 32) | gen_();
        const std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;
        if (x < limit) return x % n;
    }
}

double DemoRandom::normal(double mean, double sd) {
    double u1, u2;
    {
        std::lock_guard lk(mu_);
        u1 = 1.0 - canonical();  // (0, 1]: the logarithm stays finite
        u2 = canonical();
    }
    return mean + sd * std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
}

}  // namespace tollamere::demo
