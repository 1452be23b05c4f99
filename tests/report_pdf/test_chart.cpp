// Text formats, the chart's value range and the chart drawn into a real PDF read back by
// poppler (pdftotext for its labels, pdfimages to show it is vector, not a picture).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "report_pdf/chart.h"
#include "report_pdf/text_format.h"
#include "test_util.h"

namespace rp = tollamere::report_pdf;

// Checks the chart code from its small rules up to a finished PDF. The first tests feed tables of
// inputs to the text formats, the value range, the series colours and the band rule. One test then
// draws whole charts into a document and reads the file back with command line tools, and the last
// one measures how far simplified lines stray from their input points. The expected clock times
// hold only in the time zone the tests run with.
TEST(TextFormat, DurationsTimesAndTickLabels) {
    struct Dur {
        std::optional<double> s;
        const char* want;
    };
    // Parts are cut off, not rounded: 3599 s is 59 min, and 90061.7 s is one day, one hour and a
    // dropped minute. Negative times go down to the next whole minute, so -1 and -30 both give -1
    // min, while -0.5 has no whole second and gives 0 min. Absent and NaN also read 0 min.
    for (auto [s, want] : std::vector<Dur>{{std::nullopt, "0 min"},  {0, "0 min"},
                                           {59.9, "0 min"},         {60, "1 min"},
                                           {3599, "59 min"},        {3600, "1 h 0 min"},
                                           {3660, "1 h 1 min"},     {86399, "23 h 59 min"},
                                           {86400, "1 d 0 h"},      {90061.7, "1 d 1 h"},
                                           {-30, "-1 min"},         {-1, "-1 min"},
                                           {-0.5, "0 min"},         {NAN, "0 min"}})
        EXPECT_EQ(rp::fdur(s), want) << (s ? *s : -999);

    // Tests run with TZ=America/Chicago: 2026-03-14 14:05 UTC is 09:05 local (CDT).
    const double t = 1773497100;
    EXPECT_EQ(rp::fdt(t), "2026-03-14 09:05");
    EXPECT_EQ(rp::fdt(t, "%Y-%m-%d"), "2026-03-14");
    EXPECT_EQ(rp::fdt(std::nullopt), "\u2013");
    // Zero counts as no time and prints the same dash as an absent one, not a date in 1970.
    EXPECT_EQ(rp::fdt(0.0), "\u2013");
    // Both limits are inclusive: up to 172800 s (2 days) the label is a time of day, up to 3888000
    // s (45 days) a day, and beyond that a month and year.
    EXPECT_EQ(rp::tick_label(t, 172800), "09:05");
    EXPECT_EQ(rp::tick_label(t, 172801), "Mar 14");
    EXPECT_EQ(rp::tick_label(t, 3888000), "Mar 14");
    EXPECT_EQ(rp::tick_label(t, 3888001), "Mar 2026");
}

TEST(Chart, ValueRangePadsAndNeverGoesBelowZeroForNonNegativeData) {
    struct Case {
        std::vector<double> values;
        double mn, mx;
    };
    // A real range is padded by 8 % at each end: 10 to 20 gives 0.8, so 9.2 to 20.8. A single
    // value is padded by a tenth of its size, but by at least 1: 100 gives 90 to 110, -3 gives -4
    // to -2. Data without negatives stops at 0: 0.5 to 30 would start at -1.86 and starts at 0.
    Case cases[] = {{{10, 20}, 9.2, 20.8}, {{20, 20}, 18, 22},     {{0, 0}, 0, 1},
                    {{5, 10}, 4.6, 10.4},  {{0, 10}, 0, 10.8},     {{-5, 5}, -5.8, 5.8},
                    {{-3, -3}, -4, -2},    {{100}, 90, 110},       {{0.5, 30}, 0, 32.36},
                    // Values equal but for rounding (a difference of two converted readings)
                    // are one value, not a range blown up from the last binary digit.
                    {{-1.6666666666666667, -1.6666666666666643}, -2.6666666666666667,
                     -0.6666666666666643}};
    for (const auto& c : cases) {
        rp::ChartSeries s;
        for (double v : c.values) s.pts.push_back({0, v, v, v});
        auto r = rp::value_range({s}, {});
        ASSERT_TRUE(r);
        EXPECT_NEAR(r->mn, c.mn, 1e-9) << c.values[0];
        EXPECT_NEAR(r->mx, c.mx, 1e-9) << c.values[0];
    }
    // A reference alone makes a range; an empty reference and no values make none.
    auto ref_only = rp::value_range({}, {{50.0, "limit", "#dc3a3a"}});
    ASSERT_TRUE(ref_only);
    EXPECT_NEAR(ref_only->mn, 45, 1e-9);
    EXPECT_FALSE(rp::value_range({rp::ChartSeries{}}, {{std::nullopt, "x", "#000000"}}));
}

TEST(Chart, SeriesColourRuleWrapsThePalette) {
    rp::ChartSeries plain, own;
    own.c = "#2a78d8";
    EXPECT_EQ(rp::series_color(plain, 0), "#1aa39d");
    // The colours repeat after eight series: index 8 is back at the first colour and index 10 is
    // at the third.
    EXPECT_EQ(rp::series_color(plain, 8), "#1aa39d");
    EXPECT_EQ(rp::series_color(plain, 10), "#d38b12");
    EXPECT_EQ(rp::series_color(own, 0), "#2a78d8");
}

TEST(Chart, BandWhereverMinDiffersFromMax) {
    using P = rp::ChartPoint;
    // An empty bound, for points that lack a minimum or a maximum.
    const std::optional<double> none;
    struct Case {
        const char* what;
        std::vector<P> pts;
        bool band;
    } cases[] = {
        {"min below max", {{0, 5, 5, 5}, {1, 5, 4, 6}}, true},
        {"min equal to max everywhere", {{0, 5, 5, 5}, {1, 6, 6, 6}}, false},
        {"only the maximum present", {{0, 5, 5, 5}, {1, 5, none, 6}}, true},
        {"only the minimum present", {{0, 5, none, none}, {1, 5, 4, none}}, true},
        {"neither present", {{0, 5, none, none}, {1, 6, none, none}}, false},
        {"a single point never has a band", {{0, 5, 4, 6}}, false},
    };
    for (const auto& c : cases) {
        // draws_band takes pointers, which here point into c.pts; that vector does not change
        // while they are in use.
        std::vector<const P*> seg;
        for (const auto& p : c.pts) seg.push_back(&p);
        EXPECT_EQ(rp::draws_band(seg), c.band) << c.what;
    }
}

TEST(Chart, DrawnAsVectorsWithLabelsReferencesAndGaps) {
    auto dir = tmtest::scratch_dir();
    // The start is 19:00 local time on the evening before. Five equal parts of a day are 4 h 48
    // min each, which gives the tick labels 19:00, 23:48, 04:36 and so on looked for below.
    const double t0 = 1773446400, t1 = t0 + 86400;  // one day
    rp::ChartSeries s{"Tank & <1>", {}, ""};
    // Whole seconds add up exactly in a double, so the last step lands on t1 and that point is
    // included.
    for (double t = t0; t <= t1; t += 600) {
        if (t > t0 + 30000 && t < t0 + 40000) continue;  // a silence that splits the line
        // The values swing between 10 and 20, so the references at 19 and 19.5 lie within the
        // range of the data.
        double v = 15 + 5 * std::sin((t - t0) / 8000);
        s.pts.push_back({t, v, v - 0.5, v + 0.5});
    }
    // A point without any value, appended out of time order, must not upset the drawing.
    s.pts.push_back({t0 + 100, std::nullopt, std::nullopt, std::nullopt});
    std::vector<rp::ChartRef> refs = {{19.0, "High 19 °C", "#dc3a3a"},
                                      {19.5, "Alarm 19.5 °C", "#c4840c"},
                                      {std::nullopt, "never drawn", "#000000"}};
    std::vector<rp::ChartGap> gaps = {{t0 + 30000, t0 + 40000}};

    rp::Document doc(rp::PageTemplate{}, {"chart", "Tollamere", "Tollamere"});
    doc.add(rp::chart({s}, t0, t1, "°C", refs, gaps, 525.6, 172.8, 1));
    doc.add(rp::chart({}, t0, t1, "°C"));
    // A colour name is refused even for a series without points, so the check does not wait until
    // something is drawn.
    EXPECT_THROW(rp::chart({rp::ChartSeries{"x", {}, "red"}}, t0, t1, ""),
                 std::invalid_argument);
    auto path = dir / "chart.pdf";
    tmtest::write_file(path, doc.finish());

    // With -raw the text comes in the order it was drawn, so the tick labels can be looked for as
    // one string.
    std::string text = tmtest::run_capture("pdftotext -raw '" + path.string() + "' -");
    for (const char* want : {"°C", "High 19 °C", "Alarm 19.5 °C", "no data",
                             "No readings in this time range", "19:00 23:48 04:36 09:24 14:12 19:00"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    EXPECT_EQ(text.find("never drawn"), std::string::npos);
    // The chart is vector graphics: the file holds no images.
    std::string images = tmtest::run_capture("pdfimages -list '" + path.string() + "'");
    // pdfimages prints two heading lines even when it lists nothing, so two line ends mean no
    // images.
    EXPECT_EQ(std::count(images.begin(), images.end(), '\n'), 2) << images;
    tmtest::run_capture("qpdf --check '" + path.string() + "' >/dev/null");
    tmtest::run_capture("pdftoppm -r 60 -png -f 1 -l 1 '" + path.string() + "' '" +
                        (dir / "chart").string() + "'");
}

namespace {

// Distance from p to the segment a-b.
double seg_dist(rp::Pt p, rp::Pt a, rp::Pt b) {
    const double dx = b.x - a.x, dy = b.y - a.y, len2 = dx * dx + dy * dy;
    // u is how far along a-b the nearest point lies. A segment of no length would divide by zero,
    // so its start is used.
    double u = len2 == 0 ? 0 : ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2;
    // Past an end, the distance is to that end: for p (13, 4) and the segment (0, 0) to (10, 0), u
    // is 1.3, cut to 1, and the result is 5.
    u = std::clamp(u, 0.0, 1.0);
    return std::hypot(p.x - a.x - u * dx, p.y - a.y - u * dy);
}

}  // namespace

TEST(ChartPath, SimplifiedLinesStayWithinATenthOfAPoint) {
    struct Case {
        const char* what;
        std::vector<rp::Pt> pts;
        std::size_t kept;  // 0: only the tolerance is checked
    };
    std::vector<rp::Pt> flat, spike, back, walk, steps;
    for (int i = 0; i < 700; ++i) flat.push_back({44 + i * 0.7, 80});
    spike = flat;
    // Five points stay: both ends, the spike and its two neighbours, which keep the line flat
    // right up to it.
    spike[350].y = 80.5;  // one reading off by half a point stays
    for (int i = 0; i < 10; ++i) back.push_back({10.0 + i, 5});
    // Four points stay, at x 10, 19, 2 and 20. Measured against the endless line through the ends,
    // the turn would be lost, since all points share one y.
    back.push_back({2, 5});  // a line that turns back past its start keeps the turn
    back.push_back({20, 5});
    unsigned seed = 7;
    double y = 50;
    for (int i = 0; i < 700; ++i) {
        // A fixed seed gives the same walk on every run, so a failure can be repeated.
        seed = seed * 1103515245u + 12345u;
        y += ((seed >> 16) % 200 - 100) / 400.0;
        walk.push_back({44 + i * 0.7, y});
        // Whole-number division makes seven levels, 40 to 58, of 100 points each; two ends per
        // level make the 14 points kept.
        steps.push_back({44 + i * 0.7, 40.0 + (i / 100) * 3});
    }
    const Case cases[] = {
        {"flat", flat, 2},
        {"spike", spike, 5},
        {"turning back", back, 4},
        {"steps", steps, 14},
        {"random walk", walk, 0},
        {"two points", {{0, 0}, {1, 1}}, 2},
        {"one point", {{3, 4}}, 1},
    };
    for (const auto& c : cases) {
        const auto out = rp::simplify(c.pts, 0.1);
        if (c.kept) {
            EXPECT_EQ(out.size(), c.kept) << c.what;
        }
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.front().x, c.pts.front().x) << c.what;
        EXPECT_EQ(out.back().x, c.pts.back().x) << c.what;
        // Every input point lies within the tolerance of the segment drawn over it (for a
        // line that runs left to right, the one spanning its time; otherwise any).
        const bool rising = std::is_sorted(c.pts.begin(), c.pts.end(),
                                           [](rp::Pt a, rp::Pt b) { return a.x < b.x; });
        for (std::size_t i = 0; i < c.pts.size(); ++i) {
            // A single point left has no segment to measure against. Otherwise the huge start
            // value makes the check fail when no segment spans the point.
            double best = out.size() == 1 ? std::hypot(c.pts[i].x - out[0].x, c.pts[i].y - out[0].y) : 1e9;
            for (std::size_t j = 0; j + 1 < out.size(); ++j)
                if (!rising || (out[j].x <= c.pts[i].x && c.pts[i].x <= out[j + 1].x))
                    best = std::min(best, seg_dist(c.pts[i], out[j], out[j + 1]));
            EXPECT_LE(best, 0.1 + 1e-9) << c.what << " point " << i;
        }
    }
}
