// Number text checked against Debian's python3: repr, "%g", format(v, ".nf"), round(v, n), float().
#include "core/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_util.h"

namespace core = tollamere::core;

namespace {

// Hexadecimal floating point shows the exact bits, so a value reaches Python without depending on
// any decimal conversion, which is what these tests check.
std::string hexf(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%a", v);
    return buf;
}

// Runs `script` with `lines` on standard input and returns its output lines.
std::vector<std::string> python_lines(const std::string& script,
                                      const std::vector<std::string>& lines) {
    // Each input must be free of line breaks, or the answers would no longer pair up with the
    // inputs by index. Callers compare the size of the result with their own list before they
    // index it.
    const auto dir = tmtest::scratch_dir();
    std::string input;
    for (const auto& l : lines)
        input += l + "\n";
    tmtest::write_file(dir / "in.txt", input);
    tmtest::write_file(dir / "script.py", script);
    const std::string out = tmtest::run_capture(
        tmtest::python3() + " " + (dir / "script.py").string() + " < " + (dir / "in.txt").string());
    std::vector<std::string> result;
    size_t start = 0;
    // A final line break leaves start at the end of the text, so no empty line is added after it.
    // A last line without a break is taken up to the end.
    while (start < out.size()) {
        size_t nl = out.find('\n', start);
        if (nl == std::string::npos) nl = out.size();
        result.push_back(out.substr(start, nl - start));
        start = nl + 1;
    }
    return result;
}

double bits_to_double(uint64_t bits) {
    double d;
    // memcpy copies the bit pattern without breaking the aliasing rules, as a pointer cast would.
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// The table gathers limits and awkward roundings: the smallest subnormal 5e-324, the smallest
// normal and the largest double, and values next to 1e16 and 1e-4, where repr changes to an
// exponent. 9007199254740993.0 is 2^53 + 1, which no double can hold, so it is stored as
// 9007199254740992.
const std::vector<double> kSpecial = {0.0,
                                      -0.0,
                                      1.0,
                                      -1.0,
                                      0.1,
                                      0.5,
                                      1.5,
                                      2.5,
                                      0.125,
                                      2.675,
                                      1.05,
                                      1e-05,
                                      0.0001,
                                      0.00012345,
                                      1e16,
                                      1e15,
                                      1234567890123456.0,
                                      12345678901234567.0,
                                      123456789012345678.0,
                                      1.5e300,
                                      5e-324,
                                      2.2250738585072014e-308,
                                      1.7976931348623157e308,
                                      100.0,
                                      1e22,
                                      1e23,
                                      3.14159,
                                      -273.15,
                                      98.6,
                                      0.30000000000000004,
                                      9007199254740993.0,
                                      1e-4,
                                      9.999999999999999e15,
                                      std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity(),
                                      std::numeric_limits<double>::quiet_NaN()};

}  // namespace

TEST(NumberText, PyReprMatchesPythonOnSpecialAndRandomDoubles) {
    std::vector<double> values = kSpecial;
    // A constant seed gives the same engine output on each run, so a failure can be repeated.
    std::mt19937_64 rng(20240611);
    for (int i = 0; i < 3000; ++i) {
        // Random bit patterns spread over the whole exponent range, subnormals included. Patterns
        // that come out as infinity or NaN are dropped; kSpecial already has those.
        double d = bits_to_double(rng());
        if (std::isfinite(d)) values.push_back(d);
    }
    // Values of everyday size, where the fixed/exponent switch and trailing ".0" matter.
    std::uniform_real_distribution<double> mant(-10.0, 10.0);
    // Exponents from -8 to 18 reach past both switch points of repr, 1e-4 and 1e16. The rounded
    // values of the next loop are whole numbers, which must still end in ".0" while they are below
    // 1e16.
    std::uniform_int_distribution<int> ex(-8, 18);
    for (int i = 0; i < 2000; ++i)
        values.push_back(mant(rng) * std::pow(10.0, ex(rng)));
    for (int i = 0; i < 200; ++i)
        values.push_back(std::round(mant(rng) * std::pow(10.0, ex(rng))));

    std::vector<std::string> in;
    for (double v : values)
        in.push_back(hexf(v));
    // No hex float contains the letter n, while nan and inf both do, so that letter picks the
    // conversion.
    const auto out = python_lines(
        "import sys\n"
        "for l in sys.stdin:\n"
        "    l = l.strip()\n"
        "    print(repr(float(l)) if 'n' in l else repr(float.fromhex(l)))\n",
        in);
    ASSERT_EQ(out.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(core::py_repr(values[i]), out[i]) << "value " << in[i];
}

TEST(NumberText, FormattingAndRoundingMatchPython) {
    // Each case: value, decimals for fixed/round (negative ones for round only), %g precision.
    struct Case {
        double v;
        int decimals;
        int precision;
    };
    // Some rows are exact ties, which go to the even digit: 0.125 to two decimals gives 0.12, 2.5
    // gives 2, 1250 to hundreds gives 1200 and 1350 gives 1400. 2.675 only looks like a tie: the
    // stored double lies slightly below it, so the result is 2.67. Precision 0 is there because %g
    // treats it as 1.
    std::vector<Case> cases = {
        {0.125, 2, 6},    {2.675, 2, 6},   {0.5, 0, 1},      {1.5, 0, 2},       {2.5, 0, 3},
        {-2.5, 0, 6},     {1.05, 1, 6},    {-0.04, 1, 6},    {0.0, 3, 6},       {-0.0, 0, 6},
        {1e16, 2, 6},     {1e-05, 6, 6},   {123456.0, 1, 6}, {1234567.0, 0, 6}, {0.0001, 4, 3},
        {1.5e300, 1, 10}, {5e-324, 3, 17}, {98.65, 1, 4},    {-273.15, 1, 5},   {1234.5, -1, 6},
        {1250.0, -2, 6},  {1350.0, -2, 6}, {15.0, -1, 6},    {25.0, -1, 0},     {5.0, -1, 6},
        {4.9, -1, 6},     {-55.0, -1, 6},  {1e300, -300, 6}, {123.456, -5, 6},  {0.5, -1, 6}};
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> mant(-1000.0, 1000.0);
    std::uniform_int_distribution<int> dec(-3, 5);
    for (int i = 0; i < 1500; ++i) {
        // Quarter steps make exact ties common.
        double v = i % 2 ? mant(rng) : std::round(mant(rng) * 4) / 4;
        // Quarters are exact in binary, so 0.25 and 0.75 to one decimal are true ties and give 0.2
        // and 0.8. Precision runs through 1 to 17, and 17 digits are enough to tell any two
        // doubles apart.
        cases.push_back({v, dec(rng), 1 + i % 17});
    }
    std::vector<std::string> in;
    for (const auto& c : cases)
        in.push_back(hexf(c.v) + " " + std::to_string(c.decimals) + " " +
                     std::to_string(c.precision));
    // Python's format has no negative precision, so the script uses 0 there, and fixed() has to
    // treat negative decimals the same way. round() gets the number unchanged, so -1 rounds to
    // tens.
    const auto out = python_lines(
        "import sys\n"
        "for l in sys.stdin:\n"
        "    h, d, p = l.split()\n"
        "    v, d, p = float.fromhex(h), int(d), int(p)\n"
        "    f = format(v, '.%df' % max(d, 0))\n"
        "    print(f, repr(round(v, d)), '%.*g' % (p, v))\n",
        in);
    ASSERT_EQ(out.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // The three results are joined in the order and with the single spaces that the script's
        // print uses, so one comparison checks them all. round_half_even goes through py_repr
        // because that shows every bit of the result, including the sign of a negative zero.
        const std::string mine = core::fixed(c.v, c.decimals) + " " +
                                 core::py_repr(core::round_half_even(c.v, c.decimals)) + " " +
                                 core::fmt_g(c.v, c.precision);
        ASSERT_EQ(mine, out[i]) << "value " << core::py_repr(c.v) << " decimals " << c.decimals
                                << " precision " << c.precision;
    }
}

TEST(NumberText, NonFiniteText) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(core::fixed(nan, 1), "nan");
    EXPECT_EQ(core::fixed(-inf, 1), "-inf");
    // printf may show the sign of a NaN as "-nan"; Python never does, so fmt_g must drop it. The
    // sign of an infinity is kept.
    EXPECT_EQ(core::fmt_g(-nan), "nan");
    EXPECT_EQ(core::fmt_g(inf), "inf");
    EXPECT_TRUE(std::isnan(core::round_half_even(nan, 2)));
    EXPECT_EQ(core::round_half_even(-inf, 2), -inf);
}

// Python decides which texts are numbers, so a new text needs no expected value. Accepted are
// surrounding white space, a leading plus and a missing digit on one side of the point.
// Out-of-range text is no error either: 1e400 becomes infinity and 1e-400 becomes 0.
// 2.4703282292062328e-324 lies just above half of the smallest subnormal and so rounds up to it,
// not down to 0.
TEST(NumberText, ParseNumberAgreesWithPythonFloat) {
    const std::vector<std::string> texts = {"0",
                                            "-0",
                                            "1",
                                            "+1",
                                            "-1.5",
                                            " 2.5 ",
                                            "\t3\n",
                                            ".5",
                                            "5.",
                                            "-.5e-3",
                                            "1e5",
                                            "1E+5",
                                            "1e-05",
                                            "123456789012345678901234567890",
                                            "1e400",
                                            "-1e400",
                                            "1e-400",
                                            "4.9e-324",
                                            "2.4703282292062328e-324",
                                            "0.1",
                                            "98.6",
                                            "0.30000000000000004",
                                            "1.7976931348623157e308",
                                            "",
                                            " ",
                                            ".",
                                            "e5",
                                            "1e",
                                            "1e+",
                                            "--1",
                                            "+-1",
                                            "1 2",
                                            "1.2.3",
                                            "0x10",
                                            "1,5",
                                            "1.5f",
                                            "abc",
                                            "- 1",
                                            "1e5.5"};
    std::vector<std::string> in;
    for (const auto& t : texts) {
        std::string hex;
        // Hex protects the tab, line break and spaces of the test texts from the line-based input
        // and from the script's strip().
        for (unsigned char c : t) {
            char b[3];
            std::snprintf(b, sizeof b, "%02x", c);
            hex += b;
        }
        // The empty text is sent as a dash, which cannot be mistaken for hex digits.
        in.push_back(hex.empty() ? "-" : hex);
    }
    const auto out = python_lines(
        "import sys\n"
        "for l in sys.stdin:\n"
        "    l = l.strip()\n"
        "    t = '' if l == '-' else bytes.fromhex(l).decode()\n"
        "    try:\n"
        "        print(float(t).hex())\n"
        "    except ValueError:\n"
        "        print('ERR')\n",
        in);
    ASSERT_EQ(out.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        const auto got = core::parse_number(texts[i]);
        // Text that float() rejects must give an empty optional; there is no number to compare, so
        // the loop moves on.
        if (out[i] == "ERR") {
            EXPECT_FALSE(got.has_value()) << "'" << texts[i] << "'";
            continue;
        }
        ASSERT_TRUE(got.has_value()) << "'" << texts[i] << "'";
        // float.hex() and %a agree for finite values; compare bits via Python's form.
        char* end = nullptr;
        // strtod reads the hex form written by float.hex() as well as inf, so the expected value
        // arrives exact.
        const double want = std::strtod(
            out[i] == "inf" || out[i] == "-inf" ? out[i].c_str() : out[i].c_str(), &end);
        // -0.0 == 0.0 is true, so the sign needs its own check; without it, "-0" read as plain 0
        // would pass.
        EXPECT_EQ(std::signbit(*got), std::signbit(want)) << "'" << texts[i] << "'";
        EXPECT_EQ(*got, want) << "'" << texts[i] << "'";
    }
}

// These stay out of the table above because there Python's answer is the rule, and float("1_000")
// is 1000.0. Only the words are refused: an infinity can still result from digits that overflow,
// such as 1e400.
TEST(NumberText, ParseNumberRefusesWordsAndUnderscoresOnPurpose) {
    // Python's float() takes these; no caller of ours should.
    for (const char* t : {"nan", "inf", "-Infinity", "1_000", "0x1p3"})
        EXPECT_FALSE(core::parse_number(t).has_value()) << t;
}
