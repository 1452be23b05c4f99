/*
 * Times and durations become text here; missing or non-finite input yields a dash or "0 min"
 * rather than an error, and axis labels go through the same date formatter.
 */
#include "report_pdf/text_format.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>

namespace tollamere::report_pdf {

std::string fdt(std::optional<double> t, const char* fmt) {
    if (!t || *t == 0 || !std::isfinite(*t)) return kDash;
    // Floor, not a plain cast, keeps times before 1970 in the right second: -0.5 becomes -1.
    std::time_t secs = static_cast<std::time_t>(std::floor(*t));
    std::tm tm{};
    if (!localtime_r(&secs, &tm)) return kDash;
    char buf[128];
    std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    return std::string(buf, n);
}

namespace {
// C++ division cuts towards zero; this rounds down, so -90 / 60 gives -2.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }
}  // namespace

std::string fdur(std::optional<double> sec) {
    double v = sec && std::isfinite(*sec) ? std::trunc(*sec) : 0;
    // Converting a double outside the integer's range is undefined, hence the clamp first.
    v = std::clamp(v, -9.0e15, 9.0e15);
    auto s = static_cast<std::int64_t>(v);
    if (s < 3600) return std::to_string(floor_div(s, 60)) + " min";
    if (s < 86400)
        return std::to_string(s / 3600) + " h " + std::to_string((s % 3600) / 60) + " min";
    return std::to_string(s / 86400) + " d " + std::to_string(floor_mod(s, 86400) / 3600) + " h";
}

std::string tick_label(double t, double span) {
    if (span <= 172800) return fdt(t, "%H:%M");
    if (span <= 3888000) return fdt(t, "%b %d");
    return fdt(t, "%b %Y");
}

}  // namespace tollamere::report_pdf
