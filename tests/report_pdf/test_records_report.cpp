// The sensor-records report from fixture rows, read back with poppler: title, subtitle count,
// each column's texts (missing values, serial-only, gateway model, calibration rules, due dates),
// the history newest first with stable order for equal dates, texts with "&" and "<" printed
// literally, a long register continuing over pages with its header and footers; qpdf checks the
// structure and page 1 is kept as a PNG for review.
#include <gtest/gtest.h>

#include "report_pdf/records_report.h"
#include "test_util.h"

namespace rp = tollamere::report_pdf;
using tollamere::core::Json;

namespace {

// This is 35600 seconds after local midnight, or 9 h 53 min 20 s; the report prints the minute and
// drops the 20 seconds.
constexpr double kNow = 1773500000;  // 2026-03-14 09:53 America/Chicago

// Page 0 means the whole document, while page 3 adds " -f 3 -l 3" and so reads that page alone.
// The closing "-" sends the text to standard output for run_capture to pick up.
std::string text_of_pdf(const std::filesystem::path& pdf, const char* mode = "-layout",
                        int page = 0) {
    std::string range = page ? " -f " + std::to_string(page) + " -l " + std::to_string(page) : "";
    return tmtest::run_capture(std::string("pdftotext ") + mode + range + " '" + pdf.string() +
                               "' -");
}

int page_count(const std::filesystem::path& pdf) {
    std::string info = tmtest::run_capture("pdfinfo '" + pdf.string() + "'");
    auto at = info.find("Pages:");
    // Output without a "Pages:" line gives -1, which fails the callers' comparisons. The 6 is the
    // length of "Pages:", and stoi skips the blanks before the number.
    return at == std::string::npos ? -1 : std::stoi(info.substr(at + 6));
}

// Blanks and line ends squeezed, so cell texts compare whatever the column layout.
std::string squeeze(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == ' ' || c == '\n' || c == '\f') {
            // A run of blanks becomes one space; a leading run is dropped and a trailing one
            // leaves a single space. "a \n\f b" becomes "a b", the form feed being what pdftotext
            // puts after a page.
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// cold-01 is filled in throughout; gas-1 has a label equal to its name and a log entry without a
// date; t-3 has an empty record, and t-4 a calibration rule without a due date. From t-5 to t-7
// the days left are 0, 5 and 20. The day counts are written into the rows to agree with kNow's
// date, so moving kNow means changing them too.
Json fixture_rows() {
    return Json::parse(R"JSON([
      {"n": "cold-01", "lb": "Freezer & <A>", "loc": "Dock <2> & yard",
       "rec": {"function": "Cold store <check> & log", "maker": "Brisaline", "model": "BT-2",
               "serial": "SN-778", "installed": "2024-02-01", "installed_by": "Kim & Co",
               "connected": "2024-02-03", "cal_req": "yes", "cal_months": 12,
               "last_cal": "2025-03-01", "cal_by": "LabOne", "cert": "C-55",
               "cal_due": "2026-03-11", "cal_days": -3,
               "cal_log": [{"date": "2025-03-01", "by": "LabOne", "cert": "C-55",
                            "result": "pass", "found": "+0.4", "left": "0.0", "notes": "ok <fine>"},
                           {"date": "2024-03-01", "by": "LabOne", "result": "adjusted"}]},
       "first": 1706000000, "model_gw": "lht65"},
      {"n": "gas-1", "lb": "gas-1", "loc": "",
       "rec": {"serial": "ONLY-SERIAL", "cal_req": "no",
               "cal_log": [{"date": "2025-03-01", "by": "GasCal", "result": "fail"},
                           {"by": "nobody", "result": "odd result"}]},
       "first": null, "model_gw": null},
      {"n": "t-3", "lb": "Tank three", "rec": {}, "first": 1706000000, "model_gw": "lht65-gw"},
      {"n": "t-4", "lb": "t-4", "rec": {"cal_req": "yes"}, "first": null, "model_gw": null},
      {"n": "t-5", "lb": "t-5", "rec": {"cal_req": "maybe", "cal_due": "2026-03-14",
       "cal_days": 0}},
      {"n": "t-6", "lb": "t-6", "rec": {"cal_req": "yes", "cal_due": "2026-03-19", "cal_days": 5,
       "remind_days": 0}},
      {"n": "t-7", "lb": "t-7", "rec": {"cal_req": "yes", "cal_due": "2026-04-03", "cal_days": 20,
       "remind_days": "30"}}
    ])JSON");
}

}  // namespace

TEST(RecordsReport, DueDateColoursAndTexts) {
    struct Case {
        long long days;
        Json remind;
        const char* color;
        const char* text;
    };
    // With a null window the limit is 7 days: 7 is still inside and 8 is outside. With 30, a count
    // of 20 is inside and 31 outside, and the text "30" works like the number. A window of 0 does
    // not switch the reminder colour off, as 7 days still get it. The wording has no singular, so
    // 1 gives "in 1 days".
    const Case cases[] = {
        {-3, nullptr, "#dc3a3a", "3 days overdue"}, {-1, 30, "#dc3a3a", "1 days overdue"},
        {0, nullptr, "#c4840c", "due today"},       {7, nullptr, "#c4840c", "in 7 days"},
        {7, 0, "#c4840c", "in 7 days"},             {7, "", "#c4840c", "in 7 days"},
        {8, nullptr, "#13a065", "in 8 days"},       {20, 30, "#c4840c", "in 20 days"},
        {20, "30", "#c4840c", "in 20 days"},        {31, 30, "#13a065", "in 31 days"},
        {1, nullptr, "#c4840c", "in 1 days"},
    };
    for (const auto& c : cases) {
        auto [color, text] = rp::due_status(c.days, c.remind);
        EXPECT_EQ(color, c.color) << c.days << " " << c.remind;
        EXPECT_EQ(text, c.text) << c.days;
    }
}

TEST(RecordsReport, FixtureRegisterReadsBackWithEveryColumnAndTheHistory) {
    const auto dir = tmtest::scratch_dir();
    const auto path = dir / "sensor_records.pdf";
    // Passing the time in keeps the date under the title and in the footer the same on each run.
    // The PDF comes back as bytes and is saved here because the command-line tools need a file.
    tmtest::write_file(path, rp::build_records(fixture_rows(), "Plant & <North>", {kNow, {}}));
    tmtest::run_capture("qpdf --check '" + path.string() + "' >/dev/null");
    EXPECT_EQ(page_count(path), 1);

    // Raw mode follows the order in which the page was drawn, so the lines of a wrapped cell stay
    // together; layout mode would mix them with the neighbouring columns. Squeezing then lets a
    // wanted text match across a line break.
    const std::string raw = squeeze(text_of_pdf(path, "-raw"));
    // Each text is searched for on its own, but the words inside one text must follow each other
    // exactly. That is how a row's cells are tied together: "fail" has to print as "Failed" right
    // after "GasCal", while the unknown "odd result" passes through unchanged.
    for (const char* want : {
             "Sensor records and calibration",
             "Plant & <North> · 7 sensors · 2026-03-14 09:53",
             "Sensor Function Make / model / serial Installed First connected Calibration",
             "Freezer & <A> cold-01 Dock <2> & yard",
             "Cold store <check> & log", "Brisaline BT-2 S/N SN-778", "2024-02-01 by Kim & Co",
             "2024-02-03", "Required, every 12 months", "2025-03-01 LabOne cert C-55",
             "2026-03-11 3 days overdue",
             // Serial only; no record at all (gateway model, first report's date); rules.
             "S/N ONLY-SERIAL", "Not required", "Tank three t-3", "lht65-gw", "2024-01-23",
             "not set", "2026-03-14 due today", "2026-03-19 in 5 days", "2026-04-03 in 20 days",
             "Calibration history",
             "Sensor Date By Certificate Result As found As left Notes",
             // Newest first; equal dates keep the rows' order; an undated entry comes last.
             "Freezer & <A> 2025-03-01 LabOne C-55 Pass +0.4 0.0 ok <fine>",
             "gas-1 2025-03-01 GasCal Failed", "Freezer & <A> 2024-03-01 LabOne Adjusted",
             "gas-1 nobody odd result",
             "Tollamere · Plant & <North> · sensor records · 2026-03-14 09:53",
             "Developed by Kettleby Diraderuro LLC · page 1"})
        EXPECT_NE(raw.find(want), std::string::npos) << want << "\n" << raw;
    // A label equal to its name is printed once; "gas-1" therefore appears in its row and in
    // its two history rows only.
    int seen = 0;
    // Printing both label and name in the sensor's row would bring the count to at least 4.
    for (auto at = raw.find("gas-1"); at != std::string::npos; at = raw.find("gas-1", at + 1)) ++seen;
    EXPECT_EQ(seen, 3) << raw;
    // The rows without a record print the dash in their columns.
    EXPECT_NE(raw.find("t-4 – – – – Required – not set"), std::string::npos) << raw;

    const std::string meta = tmtest::run_capture("pdfinfo '" + path.string() + "'");
    EXPECT_NE(meta.find("Tollamere sensor records"), std::string::npos) << meta;
    EXPECT_NE(meta.find("Tollamere - Kettleby Diraderuro LLC"), std::string::npos) << meta;
    // Letter paper on its side: 11 by 8.5 inches at 72 points to the inch.
    EXPECT_NE(meta.find("792 x 612 pts"), std::string::npos) << meta;
    // With -singlefile the tool adds ".png" but no page number, which gives the exact name checked
    // below. At 70 dots per inch the picture is 770 by 595 pixels.
    tmtest::run_capture("pdftoppm -r 70 -png -singlefile -f 1 -l 1 '" + path.string() + "' '" +
                        (dir / "sensor_records").string() + "'");
    EXPECT_TRUE(std::filesystem::exists(dir / "sensor_records.png"));
}

TEST(RecordsReport, EmptyAndLongRegistersAndBadRows) {
    const auto dir = tmtest::scratch_dir();
    tmtest::write_file(dir / "empty.pdf", rp::build_records(Json::array(), "Site", {kNow, {}}));
    const std::string empty = squeeze(text_of_pdf(dir / "empty.pdf", "-raw"));
    EXPECT_NE(empty.find("Site · 0 sensors ·"), std::string::npos) << empty;
    // Without log entries the history heading is left out as well, not printed over an empty
    // table.
    EXPECT_EQ(empty.find("Calibration history"), std::string::npos);
    EXPECT_EQ(page_count(dir / "empty.pdf"), 1);

    Json rows = Json::array();
    // Names run from s1000 to s1119, and the places repeat after seven rows.
    for (int i = 0; i < 120; ++i)
        rows.push_back({{"n", "s" + std::to_string(1000 + i)},
                        {"lb", "Sensor " + std::to_string(1000 + i)},
                        {"loc", "Hall " + std::to_string(i % 7)},
                        {"rec", {{"function", "Room temperature"}, {"cal_req", "no"}}}});
    tmtest::write_file(dir / "long.pdf", rp::build_records(rows, "Site", {kNow, {}}));
    tmtest::run_capture("qpdf --check '" + (dir / "long.pdf").string() + "' >/dev/null");
    const int pages = page_count(dir / "long.pdf");
    // This has to stop the test: a page count of -1 would skip the loop below, and its checks
    // would pass without having run.
    ASSERT_GE(pages, 3);
    for (int p = 1; p <= pages; ++p) {
        // Reading one page at a time keeps the column header of one page from standing in for a
        // header absent on another.
        const std::string t = squeeze(text_of_pdf(dir / "long.pdf", "-raw", p));
        EXPECT_NE(t.find("Make / model / serial"), std::string::npos) << "page " << p;
        EXPECT_NE(t.find("page " + std::to_string(p)), std::string::npos) << "page " << p;
    }
    // The last row, i = 119, must survive the page breaks; 119 is 17 times 7, hence "Hall 0".
    EXPECT_NE(squeeze(text_of_pdf(dir / "long.pdf", "-raw")).find("Sensor 1119 s1119 Hall 0"),
              std::string::npos);

    // A row without its label, or a due date without its day count, fails the report clearly.
    EXPECT_THROW(rp::build_records(Json::parse(R"([{"n": "x"}])"), "S"), std::invalid_argument);
    // This row has its name and label, so the due date without a day count is what is left to
    // cause the exception.
    EXPECT_THROW(rp::build_records(Json::parse(R"([{"n": "x", "lb": "x",
                                                    "rec": {"cal_due": "2026-01-01"}}])"),
                                   "S"),
                 std::invalid_argument);
}
