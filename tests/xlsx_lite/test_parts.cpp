// The texts of cells, worksheets and sheet names, checked character by character.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>

#include "core/utf8.h"
#include "xlsx_lite/parts.h"

namespace xl = tollamere::xlsx_lite;
using xl::CellValue;
using xl::DateTime;

namespace {

// Column letters have no zero digit, so AA follows Z. Index 701 is the last of the 26 + 676 one-
// and two-letter names, and 702 starts the three-letter ones. For 16383, taking off those 702
// leaves 15681 = 23*676 + 5*26 + 3, which gives X, F, D, the last column an xlsx sheet can have.
TEST(XlsxColumns, LettersCountFromA) {
    const std::pair<size_t, const char*> cases[] = {{0, "A"},     {25, "Z"},     {26, "AA"},
                                                    {51, "AZ"},   {52, "BA"},    {701, "ZZ"},
                                                    {702, "AAA"}, {16383, "XFD"}};
    for (const auto& [i, letters] : cases)
        EXPECT_EQ(xl::_col(i), letters) << i;
}

// An empty want means no cell element at all: a missing value, an empty string, NaN and both
// infinities are dropped even when a style is asked for. Style 0 writes no s attribute, and a date
// takes s="2" whatever style is passed in.
TEST(XlsxCell, EachKindOfValue) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        CellValue v;
        int style;
        std::string want;
    };
    const std::string txt = R"(<c r="B7" t="inlineStr"><is><t xml:space="preserve">)";
    // The integer -9007199254740993 is -(2^53 + 1), which a double cannot hold, so a detour
    // through floating point would change its last digit. Doubles keep a mark of their kind (3.0,
    // not 3) and carry up to 17 significant digits so that they read back exactly. The string with
    // the embedded NUL passes its length, 11, because construction from a bare literal would stop
    // after the "a".
    const Case cases[] = {
        {std::monostate{}, 0, ""},
        {std::string(), 1, ""},
        {std::nan(""), 0, ""},
        {inf, 0, ""},
        {-inf, 1, ""},
        {std::int64_t{0}, 0, R"(<c r="B7"><v>0</v></c>)"},
        {std::int64_t{-9007199254740993}, 0, R"(<c r="B7"><v>-9007199254740993</v></c>)"},
        {std::int64_t{42}, 1, R"(<c r="B7" s="1"><v>42</v></c>)"},
        {3.0, 0, R"(<c r="B7"><v>3.0</v></c>)"},
        {0.1, 0, R"(<c r="B7"><v>0.1</v></c>)"},
        {1e16, 0, R"(<c r="B7"><v>1e+16</v></c>)"},
        {1.5e-7, 0, R"(<c r="B7"><v>1.5e-07</v></c>)"},
        {1.2345678901234568e+17, 0, R"(<c r="B7"><v>1.2345678901234568e+17</v></c>)"},
        {std::string(" "), 0, txt + " </t></is></c>"},
        {true, 0, txt + "yes</t></is></c>"},
        {false, 1, R"(<c r="B7" t="inlineStr" s="1"><is><t xml:space="preserve">no</t></is></c>)"},
        {DateTime{2024, 1, 1, 12}, 0, R"(<c r="B7" s="2"><v>45292.50000000</v></c>)"},
        {DateTime{2024, 1, 1, 12}, 1, R"(<c r="B7" s="2"><v>45292.50000000</v></c>)"},
        {std::string(R"(a & b < "c" > d)"), 0, txt + R"(a &amp; b &lt; "c" &gt; d</t></is></c>)"},
        // What XML 1.0 cannot carry goes; tab, line feed, carriage return and the rest stay.
        {std::string("a\0b\x01\x1f\tc\nd\re", 11), 0, txt + "ab\tc\nd\re</t></is></c>"},
        {std::string("x\xEF\xBF\xBEy\xEF\xBF\xBFz\xEF\xBF\xBD"), 0,
         txt + "xyz\xEF\xBF\xBD</t></is></c>"},
        // A lone surrogate (CESU form) and stray bytes are not UTF-8 text at all.
        {std::string("k\xED\xA0\x80l\xC3m\xFFn"), 0, txt + "klmn</t></is></c>"},
        {std::string("\xC3\xA9t\xC3\xA9 \xF0\x9F\x8C\xA1"), 0,
         txt + "\xC3\xA9t\xC3\xA9 \xF0\x9F\x8C\xA1</t></is></c>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(xl::_cell("B7", c.v, c.style), c.want) << c.want;
}

// The serial is whole days since 1899-12-30 plus the time as a fraction of a day, so 18:00 on the
// day before is -1 + 0.75 = -0.25. For 2024-02-29 06:30:15.5 the fraction is 23415.5 / 86400 =
// 0.27101273. Eight decimals resolve a little under one millisecond.
TEST(XlsxCell, DateSerialsCountDaysFrom1899_12_30) {
    const std::pair<DateTime, const char*> cases[] = {
        {{1899, 12, 30}, "0.00000000"},
        {{1900, 1, 1}, "2.00000000"},
        {{1900, 3, 1}, "61.00000000"},
        {{1899, 12, 29, 18}, "-0.25000000"},
        {{2024, 2, 29, 6, 30, 15, 500000}, "45351.27101273"},
    };
    for (const auto& [t, serial] : cases)
        EXPECT_EQ(xl::_cell("A1", t), std::string(R"(<c r="A1" s="2"><v>)") + serial + "</v></c>")
            << serial;
}

TEST(XlsxCell, LocalDateTimeRoundsToMicroseconds) {
    // TZ is America/Chicago in the tests: 2024-07-01 12:00:00 UTC is 07:00 CDT.
    const DateTime t = xl::local_date_time(1719835200.25);
    EXPECT_EQ(std::tie(t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond),
              std::make_tuple(2024, 7, 1, 7, 0, 0, 250000));
    // The fraction lies less than half a microsecond below the next second, so rounding gives
    // 1000000 microseconds. That has to carry into the seconds and on into the minutes:
    // 07:00:59.9999996 becomes 07:01:00.000000, not second 59 with an out-of-range microsecond
    // field.
    const DateTime u = xl::local_date_time(1719835259.9999996);
    EXPECT_EQ(std::tie(u.minute, u.second, u.microsecond), std::make_tuple(1, 0, 0));
}

// Both full-text comparisons below start with this text, so a change to the sheet's opening markup
// has to be made here too. The pane splits after one row and scrolls from A2, which keeps row 1 in
// view.
const std::string HEAD =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetViews><sheetView workbookViewId="0"><pane ySplit="1" topLeftCell="A2" activePane="bottomLeft" state="frozen"/></sheetView></sheetViews>)";

// Row 1 is written even without header cells, since the frozen pane refers to it. With no widths
// the cols element is left out altogether.
TEST(XlsxSheet, EmptySheetHasFrozenHeaderRowAndNoFilter) {
    EXPECT_EQ(xl::_sheet({}, {}, {}),
              HEAD + R"(<sheetData><row r="1"></row></sheetData></worksheet>)");
}

TEST(XlsxSheet, RowsWidthsAndFilter) {
    const double nan = std::nan("");
    // The input is uneven on purpose: the first data row has four cells under three headers, the
    // second is empty, and the third starts with two values that yield no cell. The third width is
    // infinite, and the fourth belongs to a column without a header.
    const std::string got =
        xl::_sheet({std::string("Name"), std::string("Temp"), std::string("When")},
                   {{std::string("s1"), 71.5, DateTime{1900, 1, 1}, std::int64_t{9}},
                    {},
                    {std::monostate{}, nan, std::int64_t{3}}},
                   {10, 20.5, std::numeric_limits<double>::infinity(), 7});
    // The leading space matters, because this text is joined directly after the closing quote of
    // the cell's r attribute.
    const std::string hdr = R"( t="inlineStr" s="1"><is><t xml:space="preserve">)";
    // Skipped items do not shift what follows. The col entries go from 2 to 4, the empty row still
    // takes number 3, and the lone value in row 4 stays at C4. The filter spans the three header
    // cells, not the wider data that reaches D2.
    const std::string want =
        HEAD +
        R"(<cols><col min="1" max="1" width="10.0" customWidth="1"/><col min="2" max="2" width="20.5" customWidth="1"/><col min="4" max="4" width="7.0" customWidth="1"/></cols>)"
        R"(<sheetData><row r="1"><c r="A1")" +
        hdr + R"(Name</t></is></c><c r="B1")" + hdr + R"(Temp</t></is></c><c r="C1")" + hdr +
        R"(When</t></is></c></row>)" +
        R"(<row r="2"><c r="A2" t="inlineStr"><is><t xml:space="preserve">s1</t></is></c><c r="B2"><v>71.5</v></c><c r="C2" s="2"><v>2.00000000</v></c><c r="D2"><v>9</v></c></row>)"
        R"(<row r="3"></row><row r="4"><c r="C4"><v>3</v></c></row></sheetData>)"
        R"(<autoFilter ref="A1:C1"/></worksheet>)";
    EXPECT_EQ(got, want);
}

// With data rows but no header cells the filter is still written, and its range is held to at
// least one column, as a range of zero columns has no cell reference.
TEST(XlsxSheet, FilterWithEmptyHeaderCoversA1) {
    const std::string got = xl::_sheet({}, {{std::int64_t{1}}}, {});
    EXPECT_NE(got.find(R"(<autoFilter ref="A1:A1"/>)"), std::string::npos) << got;
}

// Only the names matter to these checks, so header, rows and widths stay empty. Results come back
// in the order of the input.
std::vector<std::string> names_of(const std::vector<std::string>& wanted) {
    std::vector<xl::SheetSpec> sheets;
    for (const auto& w : wanted)
        sheets.push_back({w, {}, {}, {}});
    return xl::sheet_names(sheets);
}

TEST(XlsxSheetNames, LegalAndUnique) {
    const std::string x28(28, 'x'), x40(40, 'q');
    struct Case {
        std::vector<std::string> in, want;
    };
    // A name left empty after illegal characters go becomes "Sheet" plus its one-based position. A
    // clash adds "_" and a number that starts at the zero-based position and goes up until the
    // name is free: the blank second sheet becomes Sheet2, finds that taken and ends as Sheet2_1.
    // The stem is cut for the suffix, here to 28 characters, so x28 + "abc" turns into x28 + "_1".
    const Case cases[] = {
        {{"Data", "Data"}, {"Data", "Data_1"}},
        {{"Data", "Data", "Data"}, {"Data", "Data_1", "Data_2"}},
        {{"a", "b", "[]:*?/\\"}, {"a", "b", "Sheet3"}},
        {{"a", "b", ""}, {"a", "b", "Sheet3"}},
        {{x40}, {x40.substr(0, 31)}},
        {{"Sheet2", ""}, {"Sheet2", "Sheet2_1"}},
        {{x28 + "abc", x28 + "abc"}, {x28 + "abc", x28 + "_1"}},
        {{"R[1]: a/b", "Da\x01ta\xEF\xBF\xBF"}, {"R1 ab", "Data"}},
        // Letter case does not make a name different.
        {{"Data", "data", "DATA"}, {"Data", "data_1", "DATA_2"}},
        {{"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89"}, {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89_1"}},
        // The clash answer "_1" can be the very name that is taken: another number is used.
        {{x28 + "_1", x28 + "_1"}, {x28 + "_1", x28 + "_2"}},
        {{x28 + "_1", "X" + x28.substr(1) + "_1"}, {x28 + "_1", "X" + x28.substr(1) + "_2"}},
        {{"a_1", "a", "a"}, {"a_1", "a", "a_2"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(names_of(c.in), c.want) << c.in.back();
}

TEST(XlsxSheetNames, ManySheetsStayWithin31Characters) {
    std::vector<std::string> in(150, std::string(31, 'n'));
    const auto got = names_of(in);
    // Sheet 100 clashes with the first one and takes its own position as the number. The four
    // characters of "_100" leave room for 27 of the stem, as 28 would give 32 characters, over the
    // limit of 31.
    EXPECT_EQ(got[100], std::string(27, 'n') + "_100");
    // Random clashes of short names: every result is legal and unique without regard to case.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pick(0, 5);
    // Pieces that differ only in case, or that look like clash suffixes, make generated names
    // collide with names given outright. The long run of z pushes some names past the limit, so
    // cutting and numbering are exercised together.
    const char* pieces[] = {"A", "a", "_1", "_2", "1", "zzzzzzzzzzzzzzzzzzzzzzzzzzzzz"};
    std::vector<std::string> random;
    for (int i = 0; i < 300; ++i) {
        std::string s;
        // The modulo gives k a start of 0 to 3 and the loop runs down through 0, so each name has
        // one to four pieces and is never empty.
        for (int k = pick(rng) % 4; k >= 0; --k)
            s += pieces[pick(rng)];
        random.push_back(s);
    }
    // Each list is a workbook of its own, so the set of seen names starts afresh for each.
    for (const auto& list : {got, names_of(random)}) {
        std::set<std::string> seen;
        for (const auto& n : list) {
            EXPECT_LE(tollamere::core::utf8_length(n), 31u) << n;
            // The insert reports false when the lower-cased name is already in the set, which
            // turns a clash that differs only in case into a failure.
            EXPECT_TRUE(seen.insert(tollamere::core::utf8_lower(n)).second) << n;
        }
    }
}

}  // namespace
