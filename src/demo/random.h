// The demo's pseudo-random source: a Mersenne Twister (std::mt19937) with the derived draws
// written here, because the standard library's distributions give different numbers on different
// library versions and the demo must build the same site for the same sensor count everywhere.
// Used by the demo site model, its value models and its threads.
//
// Each draw is indivisible: the draws of several threads never interleave inside one draw (a
// normal draw's two uniforms, a shuffle's swaps).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

namespace tollamere::demo {

class DemoRandom {
public:
    explicit DemoRandom(std::uint32_t seed = 11) : gen_(seed) {}

    void seed(std::uint32_t s) {
        std::lock_guard lk(mu_);
        gen_.seed(s);
    }
    // R: uniform in [0, 1), 53 bits from two words of the generator.
    double uniform01() {
        std::lock_guard lk(mu_);
        return canonical();
    }
    // U(a, b): a + (b - a) * R.
    double uniform(double a, double b) { return a + (b - a) * uniform01(); }
    // A whole number from lo to hi, both included, every value equally likely.
    std::int64_t integer(std::int64_t lo, std::int64_t hi) {
        std::lock_guard lk(mu_);
        return lo + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(hi - lo) + 1));
    }
    // N(mean, sd) by the Box-Muller transform; two uniforms a draw, none kept for later, so the
    // number of words a draw takes never depends on earlier draws.
    double normal(double mean, double sd);
    // Fisher-Yates, uniform over all orders.
    template <typename T>
    void shuffle(std::vector<T>& v) {
        std::lock_guard lk(mu_);
        for (std::size_t i = v.size(); i > 1; --i)
            std::swap(v[i - 1], v[static_cast<std::size_t>(below(i))]);
    }
    // One 32-bit word, to seed another generator from this one.
    std::uint32_t word() {
        std::lock_guard lk(mu_);
        return static_cast<std::uint32_t>(gen_());
    }

private:
    double canonical();
    // Uniform in 0..n-1 (n >= 1), without modulo bias.
    std::uint64_t below(std::uint64_t n);

    std::mutex mu_;
    std::mt19937 gen_;
};

}  // namespace tollamere::demo
