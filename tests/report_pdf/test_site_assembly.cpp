// The site report assembled from a fixture history (real SQLite file, real trend builder): the
// sections, titles and numbers read back from the PDF with pdftotext; page 1 kept as a PNG.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/clock.h"
#include "history/history.h"
#include "history/trend.h"
#include "report_pdf/site_assembly.h"
#include "report_pdf/text_format.h"
#include "test_util.h"

namespace rp = tollamere::report_pdf;
namespace hist = tollamere::history;
using tollamere::alerts::AlertLogRow;
using tollamere::core::Json;

namespace {

// 2026-03-14 00:00 to 2026-03-15 00:00, America/Chicago.
constexpr double kT0 = 1773464400, kT1 = kT0 + 86400;

}  // namespace

// The length of the range picks the wording. 93600 seconds, or 26 hours, still count as a day, and
// so does an end before the start. A year begins at exactly 31104000 seconds, or 360 days; one
// second less falls back to the plain "Report" with both dates. Weekly and plain titles print the
// end of the range itself, so seven days from May 26 read "May 26 – Jun 02".
TEST(SiteAssembly, RangeTitles) {
    struct Case {
        double t0, t1;
        const char* want;
    };
    // 2025-06-01 00:00 CDT = 1748754000; 2025-05-26 00:00 CDT = 1748235600.
    Case cases[] = {
        {1748754000, 1748754000 + 86400, "Daily report · Sunday June 01, 2025"},
        {1748754000, 1748754000 + 93600, "Daily report · Sunday June 01, 2025"},
        {1748235600, 1748235600 + 7 * 86400, "Weekly report · May 26 – Jun 02, 2025"},
        {1748754000, 1748754000 + 30 * 86400, "Monthly report · June 2025"},
        {1748235600, 1748235600 + 20 * 86400, "Report · May 26 – Jun 15, 2025"},
        {1748754000, 1748754000 + 31104000, "Annual report · Jun 2025 – May 2026"},
        {1748754000, 1748754000 + 31103999, "Report · Jun 01, 2025 – May 26, 2026"},
        {1748754000, 1748754000 - 500, "Daily report · Sunday June 01, 2025"},
    };
    // The length is printed on failure because several cases share the same start.
    for (const auto& c : cases) EXPECT_EQ(rp::range_title(c.t0, c.t1), c.want) << c.t1 - c.t0;
}

TEST(SiteAssembly, ReportFromAFixtureHistory) {
    auto dir = tmtest::scratch_dir();
    // Ten minutes past the end of the period, so the whole day already lies in the past.
    tollamere::core::FakeClock clock(kT1 + 600);
    hist::HistoryOptions opt;
    opt.clock = &clock;
    hist::History h(dir / "history.db", opt);
    // Two probes every 10 minutes with a silent stretch; a gas sensor; a name with & and <.
    for (double t = kT0; t < kT1; t += 600) {
        // Skips the 11 steps from 36600 to 42600 seconds, which leaves two hours between the
        // readings at 10:00 and 12:00. The gap check further down depends on this stretch.
        if (t > kT0 + 36000 && t < kT0 + 43200) continue;
        // Swings between 32 and 40 °F, with the second probe always 3 degrees higher, so the
        // difference chart has two series to work from.
        double f = 36 + 4 * std::sin((t - kT0) / 9000);
        h.add_report({"cold-01", static_cast<std::int64_t>(t),
                      {{"temp_f", f}, {"probe_f", f + 3}, {"hum", 50}, {"battery_v", 3.6}}});
        // Climbs from 2 to about 6.3 and stays below the first setpoint of 10; the alert in the
        // report comes from alert_rows, not from these readings.
        h.add_report({"gas & <1>", static_cast<std::int64_t>(t), {{"h2s", 2 + (t - kT0) / 20000}}});
    }
    // The trends are read back from the history, so the reports must be flushed first; going on
    // without them would only produce misleading failures later.
    ASSERT_TRUE(h.flush(tmtest::WAIT_LIMIT_S));

    hist::TrendSources ts;
    ts.clock = &clock;
    rp::SiteReportSources src;
    src.trends = [&](const std::vector<std::string>& names, double t0, double t1) {
        Json out = hist::trend_for(h, ts, names, t0, t1, 700, 5000);
        // The live table gives kinds, labels and limits in the program; the fixture sets them.
        for (auto& e : out) {
            // Any name but the gas sensor's takes the freezer branch, so "nobody" also gets the
            // freezer's label and limits.
            bool gas = e["n"] == "gas & <1>";
            e["k"] = gas ? "gas" : "temp";
            e["lb"] = gas ? "Pit <west>" : "Freezer A";
            e["loc"] = "Dock & yard";
            // One pair of limits for each probe, in °F. The null leaves the second probe with a
            // single limit, so the main chart gets three lines, not four.
            if (!gas) e["plim"] = Json::array({Json::array({30, 40}), Json::array({nullptr, 45})});
        }
        return out;
    };
    // The arguments are ignored: the same alert, from 01:00 to 02:00, is returned for any names,
    // period or row limit.
    src.alert_rows = [](const std::vector<std::string>&, double, double, std::size_t) {
        AlertLogRow r;
        r.sensor = "gas & <1>";
        r.sev = "alarm";
        r.title = "H₂S high";
        r.start = kT0 + 3600;
        r.end = kT0 + 7200;
        return std::vector<AlertLogRow>{r};
    };
    // The count is a source of its own, apart from the rows, and has to agree with the single row
    // above.
    src.alert_count = [](const std::vector<std::string>&, double, double) { return 1; };
    src.site = [] { return std::string("North & <Co>"); };
    // Measurements without setpoints get a null value. The 15.5 beside the whole 10 shows both
    // label forms, "A2 15.5" and "A1 10".
    src.gas_setpoints = [](const std::string& k) {
        return k == "h2s" ? Json::array({10, 15.5}) : Json();
    };
    src.show_fahrenheit = false;
    src.now = [] { return kT1 + 600; };

    // The sections are checked here as data, before any drawing. "nobody" has no readings but
    // still gets its section, which ends up without statistics or charts.
    auto sections = rp::report_sections(
        src.trends({"cold-01", "gas & <1>", "nobody"}, kT0, kT1), kT0, kT1, src);
    // The checks below index into the sections, so a wrong count must end the test here.
    ASSERT_EQ(sections.size(), 3u);
    EXPECT_EQ(sections[0].title, "Freezer A (cold-01)");
    // Main chart with both probes, then the difference and humidity charts; no battery chart in
    // a daily report.
    ASSERT_EQ(sections[0].charts.size(), 3u);
    EXPECT_EQ(sections[0].charts[0].series.size(), 2u);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test; the rest of the title is left open.
    EXPECT_EQ(sections[0].charts[1].title.rfind("Difference: ", 0), 0u);
    EXPECT_EQ(sections[0].charts[2].title, "Humidity");
    EXPECT_FALSE(sections[0].charts[0].gaps.empty());
    // °F limits drawn in °C, labels named after the probes; the second probe's lines in its colours.
    ASSERT_EQ(sections[0].charts[0].refs.size(), 3u);
    // The first line is the upper limit of the first pair: (40 − 32) × 5 / 9 = 4.444.
    EXPECT_NEAR(*sections[0].charts[0].refs[0].y, 4.444, 0.01);
    EXPECT_EQ(sections[0].charts[0].refs[2].color, "#e2566e");
    EXPECT_EQ(sections[1].charts.at(0).refs.at(0).label, "A1 10");  // a whole-number setting
    EXPECT_TRUE(sections[2].stats.empty());
    EXPECT_TRUE(sections[2].charts.empty());

    auto path = dir / "site.pdf";
    // Given a path, the report is written to that file, so the return value is not needed here.
    rp::make_site_report(src, {"cold-01", "gas & <1>"}, kT0, kT1, {}, path.string());
    tmtest::run_capture("qpdf --check '" + path.string() + "' >/dev/null");
    // Layout mode keeps texts that share a line on the page together. Nothing is squeezed here, so
    // each wanted text must fit on one printed line.
    std::string text = tmtest::run_capture("pdftotext -layout '" + path.string() + "' -");
    for (const char* want :
         {"Daily report · Saturday March 14, 2026", "North & <Co> · 2026-03-14 00:00",
          "temperatures in °C", "Freezer A (cold-01)", "Pit <west> (gas & <1>)",
          "Dock & yard · Temperature · uptime", "Measurement", "H₂S high", "A1 10", "A2 15.5",
          "Difference: ", "Humidity", "Sensors", "Still active",
          "Developed by Kettleby Diraderuro LLC · page 1"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    tmtest::run_capture("pdftoppm -r 70 -png -singlefile -f 1 -l 1 '" + path.string() + "' '" +
                        (dir / "site_report_from_history").string() + "'");
}

// A period before any history: each sensor says when its history begins (or that nothing is
// stored yet) instead of an uptime of 0.00 %, and the average uptime is no number.
TEST(SiteAssembly, APeriodBeforeTheHistorySaysWhenItBegins) {
    auto dir = tmtest::scratch_dir();
    tollamere::core::FakeClock clock(kT1 + 30 * 86400);
    hist::HistoryOptions opt;
    opt.clock = &clock;
    hist::History h(dir / "history.db", opt);
    // Five days and one hour after the period ends, yet well before the clock's time: the history
    // exists but does not reach back far enough.
    const double begins = kT1 + 5 * 86400 + 3600;  // 2026-03-20 01:00 local
    for (double t = begins; t < begins + 86400; t += 600)
        h.add_report({"cold-01", static_cast<std::int64_t>(t), {{"temp_f", 38.0}}});
    ASSERT_TRUE(h.flush(tmtest::WAIT_LIMIT_S));
    hist::TrendSources ts;
    ts.clock = &clock;
    rp::SiteReportSources src;
    src.trends = [&](const std::vector<std::string>& names, double t0, double t1) {
        Json out = hist::trend_for(h, ts, names, t0, t1, 700, 5000);
        for (auto& e : out) e["k"] = "temp";
        return out;
    };
    // An empty result means the sensor was never heard, which leads to the "nothing is stored"
    // text; a time leads to "its history begins".
    src.first_report = [&](const std::string& n) -> std::optional<double> {
        const auto f = h.first_heard(n);
        return f ? std::optional<double>(static_cast<double>(*f)) : std::nullopt;
    };
    src.now = [&] { return clock.now(); };
    const auto path = dir / "before.pdf";
    rp::make_site_report(src, {"cold-01", "never-heard"}, kT0, kT1, {}, path.string());
    const std::string text = tmtest::run_capture("pdftotext '" + path.string() + "' -");
    // The expected time goes through fdt, so the check follows that function's format instead of
    // repeating it.
    EXPECT_NE(text.find("no readings in this period: its history begins " + rp::fdt(begins)),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("no readings in this period: nothing is stored for this sensor yet"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("uptime 0.00%"), std::string::npos) << text;
    // This is wider than the check above: it covers the average too, and even 100.00% would fail
    // it, since that ends in the same characters.
    EXPECT_EQ(text.find("0.00%"), std::string::npos) << text;
}

TEST(SiteAssembly, ManySensorsOverALongWindowAreReadInPartsAndKeepTheirOrder) {
    auto mu = std::make_shared<std::mutex>();
    auto calls = std::make_shared<std::vector<std::vector<std::string>>>();
    // The callback holds this by reference, so the name set near the end takes effect without
    // building a new source.
    std::string fail_on;  // a part holding this name fails
    rp::SiteReportSources src;
    src.trends = [&, mu, calls](const std::vector<std::string>& names, double, double) {
        {
            // Parts may call this at the same time. The lock covers just the shared list, so the
            // rest of the callback can still overlap.
            std::lock_guard lk(*mu);
            calls->push_back(names);
        }
        Json out = Json::array();
        for (const auto& n : names) {
            if (n == fail_on) throw std::runtime_error("database is locked");
            out.push_back({{"n", n}, {"k", "temp"}, {"lb", n}});
        }
        return out;
    };
    std::vector<std::string> names;
    // Three-digit numbers, s100 to s139, make alphabetical order equal to list order; the
    // comparison with the sorted names below needs that.
    for (int i = 0; i < 40; ++i) names.push_back("s" + std::to_string(100 + i));
    struct Case {
        double days;
        bool parts;  // read in more than one part
    };
    for (const Case c : {Case{1, false}, Case{30, false}, Case{396, true}}) {
        calls->clear();
        const std::string pdf = rp::make_site_report(src, names, kT1 - c.days * 86400, kT1);
        ASSERT_EQ(pdf.rfind("%PDF-", 0), 0u);
        std::vector<std::string> asked;
        // Reading the list without the lock relies on make_site_report returning after its parts
        // have ended. A sensor asked for twice would make this list longer than names and fail the
        // comparison.
        for (const auto& call : *calls) asked.insert(asked.end(), call.begin(), call.end());
        std::sort(asked.begin(), asked.end());
        EXPECT_EQ(asked, names) << c.days;  // every sensor once
        EXPECT_EQ(calls->size() > 1, c.parts) << c.days;
        const auto dir = tmtest::scratch_dir();
        tmtest::write_file(dir / "r.pdf", pdf);
        const std::string text = tmtest::run_capture("pdftotext '" + (dir / "r.pdf").string() + "' -");
        // Sections follow the names' order whatever order the parts finished in.
        std::size_t last = 0;
        for (const auto& n : names) {
            // The line that follows the name ties the match to the section's title and not to the
            // name elsewhere in the report. As label and name are equal, the title is the bare
            // name.
            const auto at = text.find(n + "\nTemperature ·");
            ASSERT_NE(at, std::string::npos) << n;
            EXPECT_GT(at, last) << n;
            last = at;
        }
    }
    // A part that fails fails the report, after every part has ended.
    fail_on = "s133";
    // The exception is thrown inside one part's read and must still reach the caller with its
    // type.
    EXPECT_THROW(rp::make_site_report(src, names, kT1 - 396 * 86400, kT1), std::runtime_error);
}
