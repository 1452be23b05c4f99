// round_dp must give exactly what core::round_half_even gives (Python's round), ties and the
// sign of zero included, for the decimals the statistics rows use.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "alarms/rounding.h"
#include "core/number_text.h"

namespace {

bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(RoundDp, MatchesRoundHalfEvenOnTiesAndEdges) {
    const std::vector<double> cases = {
        0.5,
        1.5,
        2.5,
        -0.5,
        -2.5,
        0.125,
        0.375,
        2.675,
        1.005,
        -1.005,
        0.045,
        -0.045,
        0.0049,
        -0.0049,
        -0.004,
        1e-300,
        -1e-300,
        99.95,
        99.949999999999,
        1e15,
        1e15 + 0.5,
        4503599627370495.5,
        1e300,
        -0.0,
        0.0,
        1.0 / 3,
        2.0 / 3,
        -7.5e-3,
        123456.785,
        1e-250,
        2.5e-251,
    };
    for (double v : cases)
        for (int d = 0; d <= 3; ++d)
            EXPECT_TRUE(same_bits(tollamere::alarms::round_dp(v, d),
                                  tollamere::core::round_half_even(v, d)))
                << v << " to " << d;
}

TEST(RoundDp, MatchesRoundHalfEvenOnRandomValues) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> wide(-1e6, 1e6);
    std::uniform_int_distribution<int> hundredths(-2000000, 2000000);
    for (int i = 0; i < 20000; ++i) {
        // Values a little off, and exactly on, the half-way points the rows meet.
        const double exact_half = (hundredths(rng) + 0.5) / 1000.0;
        for (double v : {wide(rng), exact_half, hundredths(rng) / 200.0, wide(rng) / 7e5})
            for (int d = 0; d <= 2; ++d)
                ASSERT_TRUE(same_bits(tollamere::alarms::round_dp(v, d),
                                      tollamere::core::round_half_even(v, d)))
                    << v << " to " << d;
    }
}

}  // namespace
