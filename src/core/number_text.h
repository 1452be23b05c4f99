// Number text: how the program writes and reads numbers wherever the exact characters matter
// (JSON files and API answers, CSV logs, reports, the dashboard's figures). Every component that
// turns a double into text, or text into a double, goes through these so that all of them agree
// with one another and with the Python forms the stored files have always used.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tollamere::core {

// The shortest text that reads back as the same double, laid out as Python's repr(float):
// "1.0", "0.1", "1e-05", "1e+16", "1.5e+300", "-0.0", "nan", "inf", "-inf".
std::string py_repr(double v);

// C's and Python's "%.<precision>g" (precision 0 counts as 1); "nan", "inf", "-inf".
std::string fmt_g(double v, int precision = 6);

// `decimals` digits after the point, rounded from the exact binary value with ties to even, as
// Python's format(v, ".<decimals>f"): fixed(2.675, 2) is "2.67", fixed(2.5, 0) is "2".
// A negative `decimals` counts as 0; "nan", "inf", "-inf" for values that are not finite.
std::string fixed(double v, int decimals);

// Python's round(v, decimals), negative `decimals` included: the exact value of v rounded to a
// multiple of 10^-decimals, ties to even, then read back as the nearest double. Values that are
// not finite come back unchanged; a result too large for a double is ±inf (Python raises there).
double round_half_even(double v, int decimals);

// A decimal number as Python's float() reads it: optional sign, digits with an optional fraction
// (".5" and "5." both count), an optional exponent, white space around it allowed. Hex forms,
// digit-group underscores and the words inf/nan are refused on purpose: no caller reads them, and
// a stray "nan" in a settings or CSV field should be an error, not a value. Out-of-range
// magnitudes give ±inf or ±0 as in Python. nullopt when the text is not such a number.
std::optional<double> parse_number(std::string_view text);

// How a reader of outside input (settings, request parameters) takes a number beyond the
// stored files' form: with Python's digit groups ("1_000": an underscore only between two
// digits), and refusing what lies past a double's range instead of giving ±inf.
struct NumberForm {
    bool digit_groups = false;
    bool finite_only = false;
};
std::optional<double> parse_number(std::string_view text, NumberForm form);

}  // namespace tollamere::core
