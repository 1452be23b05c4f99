// Series, statistics, report times and span on small fixtures with known answers.
#include <gtest/gtest.h>

#include "history_fixture.h"

using namespace tollamere;
using history::History;
using histtest::rep;
using histtest::utc;

namespace {

struct Fixture {
    std::filesystem::path dir = tmtest::scratch_dir();
    History h{dir / "h.db"};
};

}  // namespace

TEST(HistorySeries, BucketChoiceAtTheThresholds) {
    Fixture f;
    const std::int64_t t0 = utc(2024, 1, 10, 10, 20);
    std::vector<history::HistoryReport> b;
    for (std::int64_t t = t0 - 1200; t < t0 + 200 * 86400; t += 3600)
        b.push_back(rep("s", t, {{"v", 1}}));
    f.h.write(b);
    struct Case {
        double len;
        int max_pts;
        std::string res;
    } cases[] = {
        {1036800, 900, "raw"},         {1036801, 900, "1 h"},         {5184000, 900, "2 h"},
        {5184001, 900, "1 day"},       {1036801, 100, "3 h"},         {1036801, 24, "1 day"},
        {86400.0 * 100, 50, "2 days"}, {86400.0 * 100, 40, "3 days"}, {86400.0 * 100, 10, "7 days"},
        {86400.0 * 100, 1, "7 days"},  {1036800, 287, "60 min"},      {3600.0 * 20, 12, "100 min"},
        {1036800, 11520, "raw"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(f.h.series("s", t0, t0 + c.len, nullptr, c.max_pts).res, c.res)
            << c.len << " " << c.max_pts;
    // Exactly max_pts reports stay raw; one more is bucketed by minutes (step 60 s at least).
    EXPECT_EQ(f.h.series("s", t0, t0 + 9 * 3600 + 59 * 60, nullptr, 10).res, "raw");
    EXPECT_EQ(f.h.series("s", t0, t0 + 10 * 3600 + 59 * 60, nullptr, 10).res, "66 min");
    // Unknown sensors and reversed windows give nothing, labelled raw.
    EXPECT_TRUE(f.h.series("nobody", t0, t0 + 1e8).pts.empty());
    EXPECT_EQ(f.h.series("s", t0 + 10, t0).res, "raw");
    EXPECT_TRUE(f.h.series("s", t0 + 10, t0).pts.empty());
}

TEST(HistorySeries, HourlyBucketsCoverWholeHoursAndDayBucketsStartAtLocalMidnight) {
    Fixture f;
    const std::int64_t t0 = utc(2024, 3, 1, 10, 20);
    f.h.write({rep("s", utc(2024, 3, 1, 10, 5), {{"temp_f", 10}, {"hum", 1}}),
               rep("s", utc(2024, 3, 1, 10, 50), {{"temp_f", 20}}),
               rep("s", utc(2024, 3, 14, 10, 59), {{"temp_f", 40}})});
    auto s = f.h.series("s", t0, t0 + 13 * 86400);
    EXPECT_EQ(s.res, "1 h");
    ASSERT_EQ(s.pts.size(), 2u);
    EXPECT_EQ(s.pts[0].first, "hum");  // bucketed keys in code-point order
    ASSERT_EQ(s.pts[1].second.size(), 2u);
    const auto& p = s.pts[1].second[0];
    EXPECT_EQ(p.t, utc(2024, 3, 1, 10, 30));
    EXPECT_EQ(p.avg, 15);
    EXPECT_EQ(p.min, 10);
    EXPECT_EQ(p.max, 20);
    EXPECT_EQ(s.pts[1].second[1].t, utc(2024, 3, 14, 10, 30));  // the hour holding t1, whole
    // Over 60 days: 1-day buckets from local midnight of t0's date (CST, UTC-6), centred at noon.
    std::vector<std::string> keys{"temp_f"};
    auto d = f.h.series("s", t0, t0 + 61 * 86400, &keys);
    EXPECT_EQ(d.res, "1 day");
    ASSERT_EQ(d.pts.size(), 1u);
    EXPECT_EQ(d.pts[0].second[0].t, utc(2024, 3, 1, 18));
    EXPECT_EQ(d.pts[0].second[0].avg, 15);
}

TEST(HistorySeries, RawAndMinuteBucketsFromReports) {
    Fixture f;
    f.h.write({rep("s", 100, {{"a", 1}, {"rssi", -90}}), rep("s", 130, {{"b", 5}, {"a", 3}}),
               rep("s", 200, {{"a", 2}})});
    auto r = f.h.series("s", 100.7, 200);
    ASSERT_EQ(r.pts.size(), 3u);  // keys in order of first occurrence
    EXPECT_EQ(r.pts[0].first, "a");
    EXPECT_EQ(r.pts[1].first, "rssi");
    EXPECT_EQ(r.pts[0].second.size(), 3u);  // the report at 100 lies in a window from 100.7
    auto b = f.h.series("s", 100, 220, nullptr, 2);
    EXPECT_EQ(b.res, "1 min");
    ASSERT_EQ(b.pts[0].first, "a");
    ASSERT_EQ(b.pts[0].second.size(), 2u);
    EXPECT_EQ(b.pts[0].second[0].t, 130);
    EXPECT_EQ(b.pts[0].second[0].avg, 2);
    EXPECT_EQ(b.pts[0].second[1].t, 190);
}

TEST(HistoryStats, BothPathsAndTheirFieldOrder) {
    Fixture f;
    const std::int64_t h10 = utc(2024, 3, 1, 10);
    f.h.write({rep("s", h10 + 600, {{"t", 4}, {"hum", 50}}), rep("s", h10 + 1200, {{"t", 6}}),
               rep("s", h10 + 1800, {{"t", 4}}), rep("s", h10 + 3600 + 60, {{"t", 20}}),
               rep("s", h10 + 3600 + 120, {{"t", 20}})});
    auto raw = f.h.stats("s", h10, h10 + 3888000);
    EXPECT_FALSE(raw.hourly);
    EXPECT_EQ(core::dump_api(raw.to_json()),
              "{\"t\": {\"n\": 5, \"min\": 4.0, \"min_t\": " + std::to_string(h10 + 600) +
                  ", \"max\": 20.0, \"max_t\": " + std::to_string(h10 + 3660) +
                  ", \"avg\": 10.8}, \"hum\": {\"n\": 1, \"min\": 50.0, \"min_t\": " +
                  std::to_string(h10 + 600) +
                  ", \"max\": 50.0, \"max_t\": " + std::to_string(h10 + 600) + ", \"avg\": 50.0}}");
    // The hourly path counts whole hours, averages readings (not hours), and times the extremes
    // at the start of their hour.
    auto hourly = f.h.stats("s", h10 + 1800, h10 + 1800 + 3888001);
    EXPECT_TRUE(hourly.hourly);
    ASSERT_EQ(hourly.keys.size(), 2u);
    auto j = hourly.to_json();
    EXPECT_EQ(core::dump_api(j["t"]),
              "{\"n\": 5, \"avg\": 10.8, \"min\": 4.0, \"max\": 20.0, "
              "\"min_t\": " +
                  std::to_string(h10) + ", \"max_t\": " + std::to_string(h10 + 3600) + "}");
    EXPECT_TRUE(f.h.stats("nobody", 0, 1e10).keys.empty());
    EXPECT_TRUE(f.h.stats("s", h10 + 10, h10).keys.empty());
}

TEST(HistoryQueries, SpanRowsCountAndFirstHeard) {
    Fixture f;
    auto empty = f.h.span();
    EXPECT_EQ(core::dump_api(empty.to_json()).substr(0, 42),
              "{\"first\": null, \"last\": null, \"reports\": 0");
    EXPECT_GT(empty.bytes, 0);
    f.h.write({rep("a", 50, {{"v", 1}}), rep("b", 10, {{"v", 2}}), rep("a", 70, {})});
    auto sp = f.h.span();
    EXPECT_EQ(sp.first, 10);
    EXPECT_EQ(sp.last, 70);
    EXPECT_EQ(sp.reports, 3);
    f.h.write({rep("c", 5, {}), rep("a", 90, {})});  // moved along by writes
    sp = f.h.span();
    EXPECT_EQ(sp.first, 5);
    EXPECT_EQ(sp.last, 90);
    EXPECT_EQ(sp.reports, 5);
    EXPECT_EQ(f.h.count("a", 50, 70), 2);
    std::vector<std::string> seen;
    f.h.rows({"a", "nobody", "b", "a"}, 0, 80,
             [&](const std::string& n, std::int64_t ts, const history::Values&) {
                 seen.push_back(n + "@" + std::to_string(ts));
                 return seen.size() < 4;
             });
    EXPECT_EQ(seen, (std::vector<std::string>{"a@50", "a@70", "b@10", "a@50"}));
    EXPECT_EQ(f.h.first_heard("a"), 50);
    EXPECT_EQ(f.h.first_heard("nobody"), std::nullopt);
}
