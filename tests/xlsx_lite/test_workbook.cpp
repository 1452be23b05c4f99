// Whole workbooks read back by outside programs: every part through xmllint, the workbook
// through openpyxl, the container through Python's zipfile.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "core/clock.h"
#include "test_util.h"
#include "xlsx_lite/xlsx.h"

namespace xl = tollamere::xlsx_lite;
using json = nlohmann::json;
using xl::CellValue;
using xl::DateTime;

namespace {

// max_rows: 1 reads every cell and the sheet settings, 0 only counts rows (big sheets),
// -1 checks the container and its parts only.
json read_back(const std::filesystem::path& file, int max_rows = 1) {
    // The quotes keep a path with spaces as one argument. The script's whole answer comes back as
    // JSON text on its output.
    const std::string out = tmtest::run_capture(tmtest::python3() + " " + TM_SOURCE_DIR +
                                                "/tests/xlsx_lite/read_xlsx.py '" + file.string() +
                                                "' " + std::to_string(max_rows));
    // Parsing is told not to throw, so unreadable output becomes a discarded value and the check
    // after it can print the raw text, such as a Python error message.
    json j = json::parse(out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << out;
    // A missing xml_errors key counts as an empty list. Since this check sits here, each caller
    // also verifies that the parts are well-formed.
    EXPECT_EQ(j.value("xml_errors", json::array()), json::array());
    return j;
}

// 2026-12-15T22:10:05Z
const tollamere::core::FakeClock CLOCK(1797372605.75);

// The first sheet gathers the awkward cases: markup characters, outer spaces, an empty row, and a
// last row whose fifth cell lies beyond the four headers. The second has nothing but a name. Two
// tests compare against these exact values, so a change here must be carried over to them.
std::vector<xl::SheetSpec> sample_sheets() {
    return {
        {"Readings",
         {std::string("Sensor"), std::string("Temp"), std::string("Time"), std::string("OK")},
         {{std::string("lab & <cold>"), 71.25, DateTime{2024, 2, 29, 6, 30, 15, 500000}, true},
          {std::string(" padded "), std::int64_t{-3}, DateTime{1900, 3, 1}, false},
          {},
          {std::monostate{}, std::nan(""), std::monostate{}, std::string("x"), std::int64_t{5}}},
         {18, 9.5}},
        {"Empty", {}, {}, {}},
    };
}

TEST(XlsxWorkbook, ReadsBackWithEveryValueAndSetting) {
    const auto dir = tmtest::scratch_dir();
    xl::write_xlsx(dir / "w.xlsx", sample_sheets(), xl::DEFAULT_CREATOR, CLOCK);
    const json j = read_back(dir / "w.xlsx");

    EXPECT_EQ(j["creator"], "Tollamere - Kettleby Diraderuro LLC");
    // The creation time is in UTC with the fraction dropped, 05.75 becoming 05, while the zip
    // entry times below are local.
    EXPECT_EQ(j["created"], "2026-12-15T22:10:05");
    std::vector<std::string> names;
    std::vector<int> methods;
    for (const auto& e : j["entries"]) {
        names.push_back(e["name"]);
        methods.push_back(e["method"]);
        // Entry times are the local (America/Chicago) time of writing; DOS times have even
        // seconds.
        EXPECT_EQ(e["time"], json::parse("[2026, 12, 15, 16, 10, 4]"));
    }
    // Six fixed parts come first, then one worksheet per sheet, numbered from 1. The order is
    // compared as well as the names.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "[Content_Types].xml", "_rels/.rels", "docProps/core.xml",
                         "xl/workbook.xml", "xl/_rels/workbook.xml.rels", "xl/styles.xml",
                         "xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml"}));
    // The first 8 is the number of entries and the second is the zip method code expected for
    // each.
    EXPECT_EQ(methods, std::vector<int>(8, 8));  // Deflate

    const json& s = j["sheets"][0];
    EXPECT_EQ(s["name"], "Readings");
    // The reader fills rows up to the widest one, so the value in the fifth column gives all the
    // others a trailing null. NaN also reads back as null, and booleans come back as the words
    // they were written as. The stored serial 45351.27101273 works out at 15.499872 seconds, so
    // the half second appears only once the reading side rounds.
    EXPECT_EQ(s["rows"], json::parse(R"([
        [["s","Sensor"], ["s","Temp"], ["s","Time"], ["s","OK"], null],
        [["s","lab & <cold>"], ["f","71.25"], ["d","2024-02-29T06:30:15.500000"], ["s","yes"], null],
        [["s"," padded "], ["i",-3], ["d","1900-03-01T00:00:00"], ["s","no"], null],
        [null, null, null, null, null],
        [null, null, null, ["s","x"], ["i",5]]])"));
    EXPECT_EQ(s["freeze"], "A2");
    // The range ends at D, the last header, although the data reaches column E.
    EXPECT_EQ(s["filter"], "A1:D1");
    EXPECT_EQ(s["widths"], json::parse(R"({"A": 18.0, "B": 9.5})"));
    // Header: bold white on dark blue; dates: the date-time format; data: plain.
    EXPECT_EQ(s["styles"]["A1"], json::parse(R"([true, "FF16324A", "General"])"));
    EXPECT_EQ(s["styles"]["C2"], json::parse(R"([false, "00000000", "yyyy-mm-dd hh:mm:ss"])"));
    EXPECT_EQ(s["styles"]["B3"], json::parse(R"([false, "00000000", "General"])"));

    // A sheet without header and rows keeps its frozen first row but has no filter, which the
    // reader reports as null.
    const json& e = j["sheets"][1];
    EXPECT_EQ(e["name"], "Empty");
    EXPECT_EQ(e["freeze"], "A2");
    EXPECT_EQ(e["filter"], nullptr);
}

TEST(XlsxWorkbook, StreamTargetGetsTheSameWorkbookAfterWhatIsThere) {
    const auto dir = tmtest::scratch_dir();
    std::ostringstream out;
    out << "PREFIX";
    xl::write_xlsx(out, sample_sheets(), "someone", CLOCK);
    // This one is an ASSERT because the steps below cut off the six bytes of the prefix and treat
    // the rest as a zip file, which makes sense only if the PK signature follows directly.
    ASSERT_EQ(out.str().substr(0, 8), std::string("PREFIXPK"));
    tmtest::write_file(dir / "s.xlsx", out.str().substr(6));
    const json j = read_back(dir / "s.xlsx");
    EXPECT_EQ(j["creator"], "someone");
    EXPECT_EQ(j["sheets"][0]["rows"][1][0], json::parse(R"(["s","lab & <cold>"])"));
}

TEST(XlsxWorkbook, NoSheetsGivesTheSixPackageParts) {
    const auto dir = tmtest::scratch_dir();
    xl::write_xlsx(dir / "none.xlsx", {}, xl::DEFAULT_CREATOR, CLOCK);
    // With -1 the reader stays with the container and its parts, as there is no sheet whose cells
    // could be read.
    const json j = read_back(dir / "none.xlsx", -1);
    EXPECT_EQ(j["entries"].size(), 6u);
    // A second Python run prints two parts as raw text, because the checks below need the markup
    // itself. With -c, the file name arrives as argv[1].
    const std::string parts =
        tmtest::run_capture(tmtest::python3() +
                            " -c \"import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                            "print(z.read('xl/workbook.xml').decode()); "
                            "print(z.read('xl/_rels/workbook.xml.rels').decode())\" '" +
                            (dir / "none.xlsx").string() + "'");
    // The sheets element is written even when it is empty, and the styles relationship is still
    // present, under rId1.
    EXPECT_NE(parts.find("<sheets></sheets>"), std::string::npos) << parts;
    EXPECT_NE(
        parts.find(
            R"(Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles")"),
        std::string::npos)
        << parts;
}

// Texts with characters XML cannot carry, clashing names and numbers no spreadsheet holds:
// the workbook still opens and shows what can be shown.
TEST(XlsxWorkbook, HostileInputStillOpens) {
    const auto dir = tmtest::scratch_dir();
    const double inf = std::numeric_limits<double>::infinity();
    const std::string x28(28, 'x');
    // Some literals are split because a hex escape takes in every hex digit after it: "\x01b"
    // would be one character, not two. The names mix clashes that differ in case, clashes that
    // appear only once a control character is gone, and a name that already ends in a number.
    std::vector<xl::SheetSpec> sheets = {
        {"Data",
         {std::string("a\x01"
                      "b")},
         {{std::string("c\x0b\xEF\xBF\xBE"
                       "d"),
           inf, -inf}},
         {}},
        {"data", {}, {}, {}},
        {"DA\x02TA", {}, {}, {}},
        {x28 + "_4", {}, {}, {}},
        {x28 + "_4", {}, {}, {}},
        {"a/b:c", {}, {}, {}},
    };
    xl::write_xlsx(dir / "h.xlsx", sheets, std::string("me\x07\xED\xA0\x80!"), CLOCK);
    const json j = read_back(dir / "h.xlsx");
    EXPECT_EQ(j["creator"], "me!");
    std::vector<std::string> names;
    for (const auto& s : j["sheets"])
        names.push_back(s["name"]);
    // Suffixes start from the zero-based position. The third sheet becomes DATA_2 after losing its
    // control character. The fifth is at position 4, but x28 + "_4" is the very name taken by the
    // fourth, so it moves on to "_5".
    EXPECT_EQ(names, (std::vector<std::string>{"Data", "data_1", "DATA_2", x28 + "_4", x28 + "_5",
                                               "abc"}));
    // The two infinities leave no cells behind, so the sheet reads back as one column wide.
    EXPECT_EQ(j["sheets"][0]["rows"], json::parse(R"([[["s","ab"]], [["s","cd"]]])"));
}

TEST(XlsxWorkbook, HundredThousandRows) {
    const auto dir = tmtest::scratch_dir();
    xl::SheetSpec s{
        "Big", {std::string("n"), std::string("v"), std::string("t"), std::string("s")}, {}, {}};
    // Values are derived from r so that the last row can be worked out: for r = 99999 the double
    // is 49999.5, and the second is 39, since 99999 = 1666 * 60 + 39.
    for (int r = 0; r < 100'000; ++r)
        s.rows.push_back({std::int64_t{r}, r * 0.5, DateTime{2025, 1, 1, 0, 0, r % 60},
                          std::string("row ") + std::to_string(r)});
    xl::write_xlsx(dir / "big.xlsx", {s}, xl::DEFAULT_CREATOR, CLOCK);
    // With 0 the reader counts rows instead of returning every cell. The count includes the
    // header, hence 100001.
    const json j = read_back(dir / "big.xlsx", 0);
    EXPECT_EQ(j["sheets"][0]["row_count"], 100'001);
    EXPECT_EQ(j["sheets"][0]["last_row"],
              json::parse(R"([["i",99999], ["f","49999.5"], ["d","2025-01-01T00:00:39"],
                              ["s","row 99999"]])"));
}

TEST(XlsxWorkbook, ReplacesAnExistingFileAndReportsUnwritableTargets) {
    const auto dir = tmtest::scratch_dir();
    // The old content is not a zip file, so the write must replace it outright and cannot depend
    // on reading what was there.
    tmtest::write_file(dir / "old.xlsx", "not a zip file at all");
    xl::write_xlsx(dir / "old.xlsx", sample_sheets(), xl::DEFAULT_CREATOR, CLOCK);
    EXPECT_EQ(read_back(dir / "old.xlsx")["sheets"].size(), 2u);

    // The parent directory does not exist. The writer reports that with an exception and does not
    // create the directory, which the next check confirms. Creator and clock are left to their
    // defaults here.
    EXPECT_THROW(xl::write_xlsx(dir / "missing" / "w.xlsx", sample_sheets()),
                 std::filesystem::filesystem_error);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
