// The CSV codec against Python's csv module (default dialect) in both directions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/csv.h"
#include "test_util.h"

namespace core = tollamere::core;
using nlohmann::json;

namespace {

using tmtest::python_json;

// The NUL cell needs its length, 8, because a plain literal would end at the NUL, and the 0x01
// literal is split so that b is not read as a further hex digit. {""} and {} are different rows:
// the first is written as a quoted empty cell, the second as a bare line end, and
// WrittenRowsReadBack needs them to stay distinct.
const std::vector<core::CsvRow> kRows = {
    {"timestamp", "sensor", "kind", "temp_f"},
    {"2025-03-07 14:05:09", "Freezer 1", "temp", "71.6"},
    {"a,b", "say \"hi\"", "\"", ","},
    {"line\nbreak", "cr\ronly", "crlf\r\nend", ""},
    {"", "", ""},
    {""},
    {},
    {"Kühlraum ñ", "日本語", "€,€", " lead", "trail "},
    {"\"quoted at start", "mid\"dle", "end\"", "stored|battery_low"},
    {"a\x01"
     "b",
     std::string("nul\0byte", 8), "tab\there"},
};

}  // namespace

TEST(Csv, RowsAreWrittenAsPythonWritesThem) {
    json rows = json::array();
    for (const auto& r : kRows)
        rows.push_back(r);
    const json expected = python_json(R"(
import csv, io, json, sys
rows = json.load(open(sys.argv[1], encoding="utf-8"))
out = []
for r in rows:
    s = io.StringIO(newline="")
    csv.writer(s).writerow(r)
    out.append(s.getvalue())
print(json.dumps(out))
)",
                                      rows);
    // The loop indexes expected by row number, so a short answer has to stop the test here.
    ASSERT_EQ(expected.size(), kRows.size());
    for (size_t i = 0; i < kRows.size(); ++i)
        EXPECT_EQ(core::csv_row(kRows[i]), expected[i].get<std::string>()) << "row " << i;
}

TEST(Csv, WrittenRowsReadBack) {
    std::string text;
    for (const auto& r : kRows)
        text += core::csv_row(r);
    // Row ends must be found among the CR, LF and CR LF that kRows also holds inside quoted cells.
    const auto back = core::csv_parse(text);
    ASSERT_EQ(back.size(), kRows.size());
    for (size_t i = 0; i < kRows.size(); ++i)
        EXPECT_EQ(back[i], kRows[i]) << "row " << i;
}

TEST(Csv, ReaderMatchesPythonOnWellFormedAndMalformedText) {
    const std::vector<std::string> texts = {
        "a,b,c\r\n1,2,3\r\n",
        "a,b\n1,2\n",
        "a,b\r1,2\r",
        "a,b\r\n\r\n\n\r1,2",
        "\"x\ny\",\"p\r\nq\",\"r\rs\"\r\nnext,row\r\n",
        "\"ab\"cd,e\n",
        "ab\"cd\",e\n",
        "\"a\"\"b\",\"\"\"\",\"\"\n",
        "a,\"unterminated\nrest,of\r\nfile",
        "a,\"",
        "\"",
        ",\n,,\n",
        "x,y,",
        "",
        "\r\n",
        "only",
        "\"q\" ,z\n",
        "Kühl,\"日本,語\"\r\n",
        std::string("nul\0in,cell\n", 12),
    };
    // newline="" keeps StringIO from turning CR and CR LF into LF before csv.reader sees them.
    const json expected = python_json(R"(
import csv, io, json, sys
texts = json.load(open(sys.argv[1], encoding="utf-8"))
print(json.dumps([list(csv.reader(io.StringIO(t, newline=""))) for t in texts]))
)",
                                      texts);
    ASSERT_EQ(expected.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        const auto want = expected[i].get<std::vector<core::CsvRow>>();
        EXPECT_EQ(core::csv_parse(texts[i]), want) << "text " << json(texts[i]).dump();

        // Fed one byte at a time (a CR LF split between two pieces) the result is the same.
        core::CsvReader reader;
        std::vector<core::CsvRow> rows;
        core::CsvRow row;
        for (char c : texts[i]) {
            reader.feed(std::string_view(&c, 1));
            // Draining after each byte also checks that next() reports no row while a cell or line
            // end is still incomplete.
            while (reader.next(row))
                rows.push_back(row);
        }
        // Without finish(), a last row with no line end, such as "only" or the unterminated quote,
        // would never come out.
        reader.finish();
        while (reader.next(row))
            rows.push_back(row);
        EXPECT_EQ(rows, want) << "bytewise " << json(texts[i]).dump();
    }
}

TEST(Csv, RowsBecomeAvailableAsSoonAsTheirLineEnds) {
    core::CsvReader reader;
    core::CsvRow row;
    reader.feed("a,b\r");
    EXPECT_FALSE(reader.next(row));  // an LF may still follow the CR
    // This LF completes the CR LF and must not yield an empty row of its own.
    reader.feed("\nc,\"d");
    ASSERT_TRUE(reader.next(row));
    EXPECT_EQ(row, (core::CsvRow{"a", "b"}));
    // The first LF is still inside the quotes and belongs to the cell; the second one ends the
    // row.
    reader.feed("\n\"\n");
    ASSERT_TRUE(reader.next(row));
    EXPECT_EQ(row, (core::CsvRow{"c", "d\n"}));
    reader.finish();
    EXPECT_FALSE(reader.next(row));
}
