// The site report document built from fixture records and read back with poppler: titles,
// tables, numbers, alert log and footers; qpdf checks the structure; page 1 is rendered to a PNG
// kept in the test output for review.
#include <gtest/gtest.h>

#include <cmath>

#include "report_pdf/site_report.h"
#include "test_util.h"

namespace rp = tollamere::report_pdf;
using tollamere::alerts::AlertLogRow;

namespace {

// 2026-03-14 00:00 to 2026-03-15 00:00, America/Chicago (the tests' time zone).
constexpr double kT0 = 1773464400, kT1 = kT0 + 86400;

// Both sections of the report test come from here and differ only in the title. The table cells
// are fixed strings, not worked out from the chart points, so changing the curve below leaves the
// numbers searched for in the PDF as they are.
rp::ReportSection temp_section(const std::string& name) {
    rp::ReportSection s;
    s.title = name + " (cold-01)";
    // The & and < must come back from the PDF as plain characters; the page 1 checks look for
    // "Walk-in & <freezer>".
    s.sub = "Walk-in & <freezer> · Temperature · uptime 99.50% · time in alarm 1 h 5 min · 2 alerts";
    s.stats = {{"Measurement", "Lowest", "When", "Highest", "When", "Average", "Readings"},
               {"Probe 1", "-18.4 °C", "2026-03-14 03:10", "-12.1 °C", "2026-03-14 15:40",
                "-16.0 °C", "1,440"},
               {"Humidity", "41 %", "2026-03-14 04:00", "58 %", "2026-03-14 12:00", "49 %",
                "1,440"}};
    rp::ReportChart c;
    c.title = "Temperature";
    c.unit = "°C";
    c.series.push_back({"Probe 1", {}, "#1aa39d"});
    // One point every 10 minutes with both ends included: 86400 / 600 + 1 = 145 points. The values
    // stay within -18 and -14, and the band of 0.3 around them within -18.3 and -13.7, so the
    // curve never reaches the limit lines at -12 and -20.
    for (double t = kT0; t <= kT1; t += 600) {
        double v = -16 + 2 * std::sin((t - kT0) / 9000);
        c.series[0].pts.push_back({t, v, v - 0.3, v + 0.3});
    }
    c.refs = {{-12.0, "high -12.0 °C", "#dc3a3a"}, {-20.0, "low -20.0 °C", "#2a78d8"}};
    // The gap runs from about 11:07 to 12:47. The series still holds points inside it, since the
    // loop above skips none.
    c.gaps = {{kT0 + 40000, kT0 + 46000}};
    s.charts.push_back(c);
    return s;
}

// An empty end means the alert is still active. The acknowledgement fields keep their defaults; a
// caller that needs them sets them afterwards.
AlertLogRow alert(double start, std::optional<double> end, const char* sev, std::string title) {
    AlertLogRow r;
    r.sensor = "cold-01";
    r.sev = sev;
    r.title = std::move(title);
    r.detail = "H₂S 12.5 ppm > 10";
    r.start = start;
    r.end = end;
    return r;
}

// Pages count from 1, and first = 0 reads the whole document. A caller that gives first must give
// last too, because both go into the range. The path stands in single quotes for the shell, so it
// must not contain one.
std::string pdftotext(const std::filesystem::path& pdf, int first = 0, int last = 0) {
    std::string range;
    if (first) range = " -f " + std::to_string(first) + " -l " + std::to_string(last);
    return tmtest::run_capture("pdftotext -layout" + range + " '" + pdf.string() + "' -");
}

// Takes the number after "Pages:" in pdfinfo's output; stoi skips the blanks before it. Without
// that label the result is -1, which fails every page check that uses it.
int page_count(const std::filesystem::path& pdf) {
    std::string info = tmtest::run_capture("pdfinfo '" + pdf.string() + "'");
    auto at = info.find("Pages:");
    return at == std::string::npos ? -1 : std::stoi(info.substr(at + 6));
}

}  // namespace

TEST(SiteReport, FixtureReportReadsBackWithTitlesTablesNumbersAndFooters) {
    auto dir = tmtest::scratch_dir();
    rp::ReportInfo info;
    info.title = "Daily report · Saturday March 14, 2026";
    info.site = "Plant & <North>";
    info.t0 = kT0;
    info.t1 = kT1;
    // One hour after the end of the range, so a duration counted to this time differs from one
    // counted to t1: the active alert gives 23 h, not 22 h.
    info.generated = kT1 + 3600;
    info.unit_note = "temperatures in °C";
    info.summary = {{"Sensors", "2"}, {"Average uptime", "99.50%"}, {"Alerts", "250"},
                    {"Still active", "1"}};
    // More than the 1 + 1 + 248 = 250 rows passed in, which is what brings up the "newest 250 of
    // 260" line.
    info.alerts_total = 260;
    std::vector<rp::ReportSection> sections = {temp_section("Freezer A"),
                                               temp_section("Freezer B")};
    // The rows are not in time order: they start at 7200 s, 3600 s, then 0, 60, 120 s and so on.
    // The checks below search for text anywhere and do not depend on the order.
    std::vector<AlertLogRow> rows;
    auto active = alert(kT0 + 7200, std::nullopt, "alarm", "High H₂S & <tank 1>");
    active.ack = kT0 + 7500;
    active.ack_by = "Ann <ops>";
    active.ack_note = "crew sent";
    rows.push_back(active);
    rows.push_back(alert(kT0 + 3600, kT0 + 3600 + 5400, "warning", "Low battery"));
    // Enough rows to spread the log over several pages. The last title is "row 247", so finding it
    // shows that the table was written to its end.
    for (int i = 0; i < 248; ++i)
        rows.push_back(alert(kT0 + 60 * i, kT0 + 60 * i + 600, "storm", "row " + std::to_string(i)));

    auto path = dir / "site_report.pdf";
    // With a path the report goes to that file and an empty string is expected back; the tests
    // below pass no path and write the returned bytes themselves.
    EXPECT_EQ(rp::build_site_report(info, sections, rows, path.string()), "");
    tmtest::run_capture("qpdf --check '" + path.string() + "' >/dev/null");

    // Page 1 is read alone, so a text that appears only on a later page cannot satisfy these
    // checks.
    std::string p1 = pdftotext(path, 1, 1);
    for (const char* want :
         {"Daily report · Saturday March 14, 2026",
          "Plant & <North> · 2026-03-14 00:00 to 2026-03-15 00:00 (1 d 0 h)",
          "Generated 2026-03-15 01:00 · temperatures in °C", "Average uptime", "99.50%",
          "Freezer A (cold-01)", "Walk-in & <freezer>", "Measurement", "Readings", "-18.4 °C",
          "1,440", "■ Probe 1", "high -12.0 °C", "Kettleby",
          "Tollamere · Plant & <North> · 2026-03-14 00:00 to 2026-03-15 00:00",
          "Developed by Kettleby Diraderuro LLC · page 1"})
        EXPECT_NE(p1.find(want), std::string::npos) << want << "\n" << p1;

    // The severities were passed in lower case, while the log is expected to show them in
    // capitals.
    std::string all = pdftotext(path);
    for (const char* want : {"Alert log", "newest 250 of 260", "High H₂S & <tank 1>", "ALARM",
                             "WARNING", "STORM", "still active", "Ann <ops>", "crew sent",
                             "1 h 30 min", "row 247", "Gas readings are for monitoring"})
        EXPECT_NE(all.find(want), std::string::npos) << want;
    // The active alert lasts until the report's own time: 2026-03-14 02:00 to 2026-03-15 01:00.
    EXPECT_NE(all.find("23 h 0 min"), std::string::npos);

    // The alert log runs over several pages; each repeats the header row and numbers its footer.
    int pages = page_count(path);
    // This has to be an assertion that stops the test: with fewer than three pages, or -1, the
    // loop below would run zero times and check nothing.
    ASSERT_GE(pages, 4);
    for (int p = 3; p <= pages; ++p) {
        std::string text = pdftotext(path, p, p);
        EXPECT_NE(text.find("Acknowledged"), std::string::npos) << "page " << p;
        EXPECT_NE(text.find("page " + std::to_string(p)), std::string::npos) << "page " << p;
    }
    std::string meta = tmtest::run_capture("pdfinfo '" + path.string() + "'");
    EXPECT_NE(meta.find("Daily report · Saturday March 14, 2026"), std::string::npos) << meta;
    EXPECT_NE(meta.find("Tollamere - Kettleby Diraderuro LLC"), std::string::npos) << meta;
    // With -singlefile, pdftoppm adds no page number to the name, so the output is exactly
    // site_report.png.
    tmtest::run_capture("pdftoppm -r 70 -png -singlefile -f 1 -l 1 '" + path.string() + "' '" +
                        (dir / "site_report").string() + "'");
    EXPECT_TRUE(std::filesystem::exists(dir / "site_report.png"));
}

// Title, site and generation time stay unset: the title falls back to "Tollamere report", and the
// line below it starts with the separator because no site name precedes it. The range of 5400 s
// reads as 1 h 30 min.
TEST(SiteReport, EmptyReportHasTitleAlertLogLineAndClosingNote) {
    auto dir = tmtest::scratch_dir();
    rp::ReportInfo info;
    info.t0 = kT0;
    info.t1 = kT0 + 5400;
    std::string pdf = rp::build_site_report(info, {}, {});
    tmtest::write_file(dir / "empty.pdf", pdf);
    std::string text = pdftotext(dir / "empty.pdf");
    for (const char* want : {"Tollamere report", " · 2026-03-14 00:00 to 2026-03-14 01:30 (1 h 30 min)",
                             "Alert log", "No alerts in this time range.",
                             "Developed by Kettleby Diraderuro LLC · page 1"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    EXPECT_EQ(page_count(dir / "empty.pdf"), 1);
    // No site: the footer's two middle dots stand side by side (pdftotext shows one blank).
    std::string raw = tmtest::run_capture("pdftotext -raw '" + (dir / "empty.pdf").string() + "' -");
    EXPECT_NE(raw.find("Tollamere · · 2026-03-14 00:00 to 2026-03-14 01:30"), std::string::npos)
        << raw;
}

TEST(SiteReport, LogoFileIsEmbeddedAndAnUnreadableOneFallsBackToTheDrawnLogo) {
    auto dir = tmtest::scratch_dir();
    // A real JPEG made by poppler from a one-page PDF.
    rp::ReportInfo info;
    info.t0 = kT0;
    info.t1 = kT1;
    tmtest::write_file(dir / "page.pdf", rp::build_site_report(info, {}, {}));
    tmtest::run_capture("pdftoppm -r 10 -jpeg -singlefile '" + (dir / "page.pdf").string() +
                        "' '" + (dir / "logo").string() + "'");
    struct Case {
        const char* name;
        std::string bytes;  // empty: no file
        bool picture;
    };
    // The "broken" bytes begin like a JPEG but hold no image, and the "png" case puts a PNG
    // signature under the .jpg name. Neither the file's name nor its first bytes may be enough for
    // it to be embedded.
    Case cases[] = {
        {"jpeg", tmtest::read_file(dir / "logo.jpg"), true},
        {"missing", "", false},
        {"broken", "\xFF\xD8 not really a picture", false},
        {"png", "\x89PNG\r\n\x1a\n", false},
    };
    for (const auto& c : cases) {
        auto sub = dir / c.name;
        // Each case has its own folder, so a logo written for one case cannot be picked up by the
        // next.
        std::filesystem::create_directories(sub);
        if (!c.bytes.empty()) tmtest::write_file(sub / "report_logo.jpg", c.bytes);
        info.logo_dir = sub;
        auto pdf = sub / "r.pdf";
        tmtest::write_file(pdf, rp::build_site_report(info, {}, {}));
        std::string images = tmtest::run_capture("pdfimages -list '" + pdf.string() + "'");
        std::string text = tmtest::run_capture("pdftotext '" + pdf.string() + "' -");
        // pdfimages lists the encoding of each image in a column; the blanks around "jpeg" match
        // that column's whole word.
        EXPECT_EQ(images.find(" jpeg ") != std::string::npos, c.picture) << c.name << images;
        // "Kettleby" stands in the footer; the drawn logo writes it once more.
        int seen = 0;
        for (auto at = text.find("Kettleby"); at != std::string::npos; at = text.find("Kettleby", at + 1))
            ++seen;
        // An embedded picture adds no text to the page, so only the footer's name is counted; the
        // drawn logo's lettering is real text and makes it two.
        EXPECT_EQ(seen, c.picture ? 1 : 2) << c.name;
        tmtest::run_capture("qpdf --check '" + pdf.string() + "' >/dev/null");
    }
}
