#include "core/number_text.h"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace tollamere::core {
namespace {

// strtod in the "C" locale whatever the process locale is: the decimal point is always '.'.
double strtod_c(const char* s, char** end) {
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    return strtod_l(s, end, c_locale);
}

std::string non_finite_text(double v) {
    if (std::isnan(v)) return "nan";
    return v < 0 ? "-inf" : "inf";
}

// "%.*f" / "%.*e" through snprintf: glibc prints the exact binary value rounded to the requested
// digits, ties to even, which is what Python's own dtoa does for these formats.
std::string printf_double(const char* format, int precision, double v) {
    char small[128];
    int n = std::snprintf(small, sizeof small, format, precision, v);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), format, precision, v);
    big.resize(static_cast<size_t>(n));
    return big;
}

// Rounds the exact decimal text of a magnitude (digits, optional '.') to a multiple of
// 10^places, ties to even, and returns the integer text.
std::string round_integer_text(const std::string& exact, int places) {
    std::string ip = exact.substr(0, exact.find('.'));
    std::string frac =
        exact.find('.') == std::string::npos ? "" : exact.substr(exact.find('.') + 1);
    const size_t p = static_cast<size_t>(places);
    if (ip.size() < p) ip.insert(0, p - ip.size(), '0');
    ip.insert(0, "0");  // room for a carry
    const size_t keep = ip.size() - p;
    const std::string dropped = ip.substr(keep) + frac;
    std::string kept = ip.substr(0, keep);
    bool up = false;
    if (!dropped.empty() && dropped[0] > '5') {
        up = true;
    } else if (!dropped.empty() && dropped[0] == '5') {
        bool more = dropped.find_first_not_of('0', 1) != std::string::npos;
        up = more || ((kept.back() - '0') % 2 == 1);
    }
    if (up) {
        size_t i = kept.size();
        while (i > 0) {
            --i;
            if (kept[i] == '9') {
                kept[i] = '0';
            } else {
                ++kept[i];
                break;
            }
        }
    }
    return kept + std::string(p, '0');
}

}  // namespace

std::string py_repr(double v) {
    if (!std::isfinite(v)) return non_finite_text(v);
    // Shortest round-trip digits in scientific form, e.g. "-1.2345e+06".
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const size_t epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits.push_back(c);
    int exp10 = 0;
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp10);
    // Python writes an exponent when the leading digit's power of ten is below -4 or above 15.
    if (exp10 < -4 || exp10 >= 16) {
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.push_back(exp10 < 0 ? '-' : '+');
        const int a = std::abs(exp10);
        if (a < 10) out.push_back('0');
        out += std::to_string(a);
        return out;
    }
    const int point = exp10 + 1;  // digits before the decimal point
    const int nd = static_cast<int>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-point), '0');
        out += digits;
    } else if (point >= nd) {
        out += digits;
        out.append(static_cast<size_t>(point - nd), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<size_t>(point));
    }
    return out;
}

std::string fmt_g(double v, int precision) {
    if (!std::isfinite(v)) return non_finite_text(v);
    if (precision < 0) precision = 6;
    return printf_double("%.*g", precision, v);
}

std::string fixed(double v, int decimals) {
    if (!std::isfinite(v)) return non_finite_text(v);
    if (decimals < 0) decimals = 0;
    return printf_double("%.*f", decimals, v);
}

double round_half_even(double v, int decimals) {
    if (!std::isfinite(v) || v == 0.0) return v;
    // Same cut-offs as Python: beyond them the result is v itself, or a zero of v's sign.
    if (decimals > 323) return v;
    if (decimals < -308) return 0.0 * v;
    std::string text;
    if (decimals >= 0) {
        text = printf_double("%.*f", decimals, v);
    } else {
        // Every double has a finite decimal expansion; 1100 places hold all of it.
        std::string exact = printf_double("%.*f", 1100, std::fabs(v));
        text = (v < 0 ? "-" : "") + round_integer_text(exact, -decimals);
    }
    return strtod_c(text.c_str(), nullptr);
}

std::optional<double> parse_number(std::string_view text) {
    auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    size_t i = 0;
    const size_t n = text.size();
    auto digit = [&](size_t k) { return k < n && text[k] >= '0' && text[k] <= '9'; };
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    size_t int_digits = 0, frac_digits = 0;
    while (digit(i))
        ++i, ++int_digits;
    if (i < n && text[i] == '.') {
        ++i;
        while (digit(i))
            ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        if (!digit(i)) return std::nullopt;
        while (digit(i))
            ++i;
    }
    if (i != n) return std::nullopt;
    // The grammar above is a strict subset of strtod's, so strtod reads all of it; it rounds
    // correctly and gives ±HUGE_VAL / ±0 past the range as Python does.
    const std::string copy(text);
    char* end = nullptr;
    double v = strtod_c(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return v;
}

std::optional<double> parse_number(std::string_view text, NumberForm form) {
    std::string ungrouped;
    if (form.digit_groups && text.find('_') != std::string_view::npos) {
        auto digit = [&](size_t k) { return k < text.size() && text[k] >= '0' && text[k] <= '9'; };
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '_') {
                ungrouped += text[i];
            } else if (i == 0 || !digit(i - 1) || !digit(i + 1)) {
                return std::nullopt;
            }
        }
        text = ungrouped;
    }
    const auto v = parse_number(text);
    if (v && form.finite_only && !std::isfinite(*v)) return std::nullopt;
    return v;
}

}  // namespace tollamere::core
