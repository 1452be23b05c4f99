// The report routes over a real loopback socket: GET "/api/report.pdf" (named sensors or every
// sensor, its file name, a period that has not begun or that ends before it starts refused), GET
// "/api/records.pdf" read back with pdftotext, POST "/api/reports/run" (periods, file names, demo
// names, refusal, failures), and
// four reports of all kinds held mid-build while the server goes on answering another request,
// and this PC's bounded lane beside the real status routes (the dashboard's summary answers while
// the lane is full; requests past it are refused; those waiting are answered at stop).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/app_context.h"
#include "core/clock.h"
#include "report_pdf/periods.h"
#include "report_pdf/text_format.h"
#include "raw_http.h"
#include "served_web.h"
#include "site_routes_fixture.h"
#include "test_util.h"
#include "web/report_routes.h"
#include "web/status_routes.h"
#include "web/web.h"

namespace tw = tollamere::web;
namespace core = tollamere::core;
using core::Json;

namespace {

constexpr double NOW = 1773500000;

class ReportRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tmtest::scratch_dir();
        ctx_.here = dir_;
        ctx_.data = dir_;
        clock_.set(NOW);
    }
    void start(tw::ReportRouteDeps deps) {
        web_ = std::make_unique<tmtest::ServedWeb>(ctx_, clock_);
        tw::add_report_routes(*web_, std::move(deps));
        web_->add_get("/api/ping", tw::Match::exact, tw::Access::view,
                      [](const tw::Request&) { return tw::Reply::json(Json{{"ok", true}}); });
        ASSERT_EQ(web_->start(), "");
    }
    tmtest::RawReply get(const std::string& path) {
        return tmtest::raw_request(web_->port(), "GET", path);
    }
    tmtest::RawReply post(const std::string& path, const std::string& body,
                          const char* from = "127.0.0.1") {
        return tmtest::raw_request(web_->port(), "POST", path, {{"X-TM", "1"}}, body, from);
    }

    std::filesystem::path dir_;
    core::AppContext ctx_;
    core::FakeClock clock_{NOW};
    std::unique_ptr<tmtest::ServedWeb> web_;  // stopped and joined with the fixture
};

// A trend entry of one sensor with a few points.
Json entry(const std::string& n, double t0) {
    Json pts = Json::array();
    for (int i = 0; i < 10; ++i) pts.push_back(Json::array({t0 + 3600 * i, 40 + i, 39 + i, 41 + i}));
    return Json{{"n", n},          {"k", "temp"},     {"lb", n},      {"res", "raw"},
                {"pts", {{"temp_f", pts}}}, {"stats", Json::object()}, {"gaps", Json::array()},
                {"reports", 10},   {"uptime", 100.0}, {"alarm_s", 0}, {"alerts", 0}};
}

// Reports held mid-build: each build counts itself in and waits until the test lets them all go.
struct HeldBuilds {
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::mutex mu;
    std::condition_variable cv;
    int inside = 0;

    void enter() {
        {
            std::lock_guard lk(mu);
            ++inside;
        }
        cv.notify_all();
        open.wait();  // the report is "slow" until the test lets it go
    }
    bool wait_inside(int n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, tmtest::WAIT_LIMIT, [&] { return inside == n; });
    }
    int count() {
        std::lock_guard lk(mu);
        return inside;
    }
    // Site-report trends that are held like this.
    static auto trends(const std::shared_ptr<HeldBuilds>& held) {
        return [held](const std::vector<std::string>& names, double t0, double) {
            held->enter();
            Json out = Json::array();
            for (const auto& n : names) out.push_back(entry(n, t0));
            return out;
        };
    }
};

}  // namespace

TEST_F(ReportRoutesTest, ReportOfNamedOrAllSensorsAndTheirFileNames) {
    struct Asked {
        std::vector<std::string> names;
        double t0 = 0, t1 = 0;
    };
    auto asked = std::make_shared<std::vector<Asked>>();
    auto mu = std::make_shared<std::mutex>();
    tw::ReportRouteDeps deps;
    deps.all_names = [] { return std::vector<std::string>{"all-1", "all-2"}; };
    deps.sources.trends = [asked, mu](const std::vector<std::string>& names, double t0, double t1) {
        std::lock_guard lk(*mu);
        asked->push_back({names, t0, t1});
        Json out = Json::array();
        for (const auto& n : names) out.push_back(entry(n, t0));
        return out;
    };
    deps.sources.site = [] { return std::string("Site & <1>"); };
    deps.sources.now = [] { return NOW; };
    start(deps);

    struct Case {
        std::string query;
        std::vector<std::string> names;
        double t0, t1;
        const char* disposition;
    };
    const double t1 = NOW - 1000;
    Case cases[] = {
        // Named sensors, in the order asked; a name with & and < is fine.
        {"?n=a%26%3Cb&n=c&t0=" + std::to_string(int(t1 - 7 * 86400)) + "&t1=" +
             std::to_string(int(t1)),
         {"a&<b", "c"}, t1 - 7 * 86400, t1, "attachment"},
        // No sensor named: every sensor; no range: the day before now; view opens in the browser.
        {"?view=1", {"all-1", "all-2"}, NOW - 86400, NOW, "inline"},
        // A range that reaches a week into the future ends now, and so does its file name.
        {"?n=c&t0=" + std::to_string(int(NOW - 3 * 86400)) + "&t1=" +
             std::to_string(int(NOW + 7 * 86400)),
         {"c"}, NOW - 3 * 86400, NOW, "attachment"},
    };
    for (const auto& c : cases) {
        auto rep = get("/api/report.pdf" + c.query);
        ASSERT_EQ(rep.status, 200) << c.query << rep.body;
        EXPECT_EQ(rep.body.rfind("%PDF-", 0), 0u);
        EXPECT_NE(rep.head.find("application/pdf"), std::string::npos);
        EXPECT_NE(rep.head.find("Cache-Control: no-store"), std::string::npos) << rep.head;
        EXPECT_NE(rep.head.find(std::string("Content-Disposition: ") + c.disposition +
                                "; filename=\"" + tw::report_file_name(c.t0, c.t1) + "\""),
                  std::string::npos)
            << rep.head;
        std::lock_guard lk(*mu);
        ASSERT_FALSE(asked->empty());
        EXPECT_EQ(asked->back().names, c.names) << c.query;
        EXPECT_DOUBLE_EQ(asked->back().t0, c.t0) << c.query;
        EXPECT_DOUBLE_EQ(asked->back().t1, c.t1) << c.query;
        auto path = dir_ / "r.pdf";
        tmtest::write_file(path, rep.body);
        std::string text = tmtest::run_capture("pdftotext '" + path.string() + "' -");
        for (const auto& n : c.names) EXPECT_NE(text.find(n), std::string::npos) << n;
        EXPECT_NE(text.find("Site & <1>"), std::string::npos);
    }
    EXPECT_EQ(tw::report_file_name(1773464400, 1773550800),
              "Tollamere Report 2026-03-14 to 2026-03-15.pdf");
    // A bad number is refused, as on the trend route.
    EXPECT_NE(get("/api/report.pdf?t0=abc").status, 200);
}

// A report of a period that has not begun, or that ends where or before it starts, is refused
// with a sentence and nothing is read: never made with its end cut to now before its start (the
// end is cut first, then the order is checked), nor turned into the day before its end.
TEST_F(ReportRoutesTest, AReportOfAPeriodAheadOrReversedIsRefusedWithASentence) {
    auto asked = std::make_shared<std::atomic<int>>(0);
    tw::ReportRouteDeps deps;
    deps.all_names = [] { return std::vector<std::string>{"s"}; };
    deps.sources.trends = [asked](const std::vector<std::string>&, double, double) {
        ++*asked;
        return Json::array();
    };
    deps.sources.now = [] { return NOW; };
    start(deps);
    auto at = [](double t) { return std::to_string(static_cast<long long>(t)); };
    const std::string ahead = "has not come yet";
    const std::string reversed = "choose an end after the start";
    const std::pair<std::string, std::string> refused[] = {
        {"?t0=" + at(NOW + 2 * 86400) + "&t1=" + at(NOW + 3 * 86400), ahead},  // two days ahead
        {"?t0=" + at(NOW + 3600), ahead},                      // no end: it would be now
        {"?t0=" + at(NOW) + "&t1=" + at(NOW + 86400), ahead},  // begins this second
        {"?t0=" + at(NOW + 86400) + "&t1=" + at(NOW - 86400), ahead},  // ahead, and inverted
        {"?t0=1e300", ahead},
        // The two ends swapped (30 June to 1 June), a period of no length, and an end long past.
        {"?t0=" + at(NOW - 86400) + "&t1=" + at(NOW - 30 * 86400), reversed},
        {"?n=s&t0=" + at(NOW - 5000) + "&t1=" + at(NOW - 5000), reversed},
        {"?t0=" + at(NOW - 3600) + "&t1=-1e300", reversed},
    };
    for (const auto& [q, sentence] : refused) {
        const auto rep = get("/api/report.pdf" + q);
        EXPECT_EQ(rep.status, 400) << q;
        EXPECT_FALSE(rep.has_header("Content-Disposition")) << q << rep.head;
        const Json j = Json::parse(rep.body);
        EXPECT_EQ(j.value("ok", true), false) << q;
        EXPECT_NE(j.value("error", std::string()).find(sentence), std::string::npos)
            << q << " " << rep.body;
    }
    // The sentence names both ends as the user chose them.
    const Json swapped = Json::parse(
        get("/api/report.pdf?t0=" + at(NOW - 86400) + "&t1=" + at(NOW - 30 * 86400)).body);
    EXPECT_EQ(swapped.value("error", std::string()),
              "The report would start at " + tollamere::report_pdf::fdt(NOW - 86400) +
                  " and end at " + tollamere::report_pdf::fdt(NOW - 30 * 86400) +
                  ": choose an end after the start.");
    EXPECT_EQ(asked->load(), 0);
    // A start before now with an end ahead: the report ends now, after its start.
    const auto rep = get("/api/report.pdf?t0=" + at(NOW - 3600) + "&t1=" + at(NOW + 2 * 86400));
    ASSERT_EQ(rep.status, 200) << rep.body;
    EXPECT_NE(rep.head.find(tw::report_file_name(NOW - 3600, NOW)), std::string::npos) << rep.head;
}

// "Last 24 hours" (a day that does not begin at midnight) is titled by its two ends, never as a
// daily report of the day before; a calendar day keeps its daily title.
TEST_F(ReportRoutesTest, ADayFromNowIsTitledByItsEndsNotAsYesterday) {
    tw::ReportRouteDeps deps;
    deps.all_names = [] { return std::vector<std::string>{"s"}; };
    deps.sources.trends = [](const std::vector<std::string>& names, double t0, double) {
        Json out = Json::array();
        for (const auto& n : names) out.push_back(entry(n, t0));
        return out;
    };
    deps.sources.now = [] { return NOW; };
    start(deps);
    auto title_of = [&](double t0, double t1) {
        const auto rep = get("/api/report.pdf?t0=" + std::to_string(static_cast<long long>(t0)) +
                             "&t1=" + std::to_string(static_cast<long long>(t1)));
        EXPECT_EQ(rep.status, 200) << rep.body;
        auto path = dir_ / "title.pdf";
        tmtest::write_file(path, rep.body);
        std::string text = tmtest::run_capture("pdftotext '" + path.string() + "' -");
        std::replace(text.begin(), text.end(), '\n', ' ');  // a long title wraps
        return text;
    };
    // NOW is 2026-03-14 09:53 in the tests' time zone (America/Chicago).
    const std::string last24 = title_of(NOW - 86400, NOW);
    EXPECT_NE(last24.find("Report · Mar 13, 2026 09:53 – Mar 14, 2026 09:53"), std::string::npos)
        << last24;
    EXPECT_EQ(last24.find("Daily report"), std::string::npos) << last24;
    const double midnight = 1773464400;  // 2026-03-14 00:00
    const std::string day = title_of(midnight - 86400, midnight);
    EXPECT_NE(day.find("Daily report · Friday March 13, 2026"), std::string::npos) << day;
}

TEST_F(ReportRoutesTest, FourReportsInTheMakingDoNotHoldUpOtherRequests) {
    auto held = std::make_shared<HeldBuilds>();
    tw::ReportRouteDeps deps;
    deps.all_names = [] { return std::vector<std::string>{"s"}; };
    deps.sources.trends = HeldBuilds::trends(held);
    deps.sources.now = [] { return NOW; };
    deps.records_rows = [held] {
        held->enter();
        return Json::array();
    };
    deps.folder = [this] { return dir_.string(); };
    start(deps);

    // Two site reports, a records report and a report run, all held mid-build.
    std::vector<std::future<tmtest::RawReply>> reports;
    for (int i = 0; i < 2; ++i)
        reports.push_back(std::async(std::launch::async, [this] { return get("/api/report.pdf"); }));
    reports.push_back(std::async(std::launch::async, [this] { return get("/api/records.pdf"); }));
    reports.push_back(
        std::async(std::launch::async, [this] { return post("/api/reports/run", "{}"); }));
    ASSERT_TRUE(held->wait_inside(4));
    // All four are being built; the server still answers.
    auto ping = get("/api/ping");
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body, "{\"ok\": true}");
    held->gate.set_value();
    for (auto& f : reports) {
        auto rep = f.get();
        EXPECT_EQ(rep.status, 200);
        if (rep.body.rfind("%PDF-", 0) != 0) {  // the run answers with the file it wrote
            EXPECT_EQ(Json::parse(rep.body).value("ok", false), true) << rep.body;
        }
    }
}

TEST_F(ReportRoutesTest, SensorRecordsDownload) {
    tw::ReportRouteDeps deps;
    deps.records_rows = [] {
        return Json::parse(R"([{"n": "a<1>", "lb": "Tank & <one>", "loc": "Yard",
                                "rec": {"function": "Level", "cal_req": "yes",
                                        "cal_due": "2026-03-20", "cal_days": 6}},
                               {"n": "b", "lb": "b", "rec": null, "first": null}])");
    };
    deps.sources.site = [] { return std::string("Site & <1>"); };
    start(deps);
    auto rep = get("/api/records.pdf");
    ASSERT_EQ(rep.status, 200) << rep.body;
    EXPECT_NE(rep.head.find("Content-Type: application/pdf"), std::string::npos);
    EXPECT_EQ(rep.head.find("Cache-Control"), std::string::npos) << rep.head;
    EXPECT_NE(rep.head.find("Content-Disposition: attachment; filename=\"" +
                            tw::records_file_name(NOW) + "\""),
              std::string::npos)
        << rep.head;
    EXPECT_EQ(tw::records_file_name(NOW), "Tollamere Sensor Records 2026-03-14.pdf");
    auto path = dir_ / "records.pdf";
    tmtest::write_file(path, rep.body);
    tmtest::run_capture("qpdf --check '" + path.string() + "' >/dev/null");
    const std::string text = tmtest::run_capture("pdftotext -raw '" + path.string() + "' -");
    for (const char* want : {"Sensor records and calibration", "Site & <1> · 2 sensors",
                             "Tank & <one>", "a<1>", "2026-03-20", "in 6 days",
                             "Site & <1> · sensor records"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}

TEST_F(ReportRoutesTest, ReportRunWritesTheLastCompletePeriodIntoTheFolder) {
    auto asked = std::make_shared<std::vector<std::pair<double, double>>>();
    auto mu = std::make_shared<std::mutex>();
    auto folder = std::make_shared<std::string>((dir_ / "docs" / "Tollamere Reports").string());
    tw::ReportRouteDeps deps;
    deps.all_names = [] { return std::vector<std::string>{"b", "A", "a"}; };
    deps.sources.trends = [asked, mu](const std::vector<std::string>& names, double t0, double t1) {
        EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "b"}));
        std::lock_guard lk(*mu);
        asked->emplace_back(t0, t1);
        return Json::array();
    };
    deps.folder = [folder] { return *folder; };
    start(deps);

    struct Case {
        std::string body;
        const char* per;  // the period written
    };
    const Case cases[] = {
        {R"({"per": "weekly"})", "weekly"},   {R"({"per": "monthly"})", "monthly"},
        {R"({"per": "Weekly"})", "daily"},    {R"({"per": "yearly"})", "daily"},
        {R"({})", "daily"},                   {R"({"per": 7})", "daily"},
    };
    for (const auto& c : cases) {
        auto rep = post("/api/reports/run", c.body);
        ASSERT_EQ(rep.status, 200);
        const Json j = Json::parse(rep.body);
        ASSERT_EQ(j.value("ok", false), true) << c.body << " " << rep.body;
        const auto p = tollamere::report_pdf::period_bounds(c.per, NOW);
        const auto want = std::filesystem::path(*folder) /
                          tollamere::report_pdf::period_file_name(c.per, p.tag, false);
        EXPECT_EQ(j["file"], want.string()) << c.body;
        EXPECT_EQ(tmtest::read_file(want).rfind("%PDF-", 0), 0u) << c.body;
        std::lock_guard lk(*mu);
        EXPECT_DOUBLE_EQ(asked->back().first, p.t0);
        EXPECT_DOUBLE_EQ(asked->back().second, p.t1);
    }
    // The same period twice: one file, replaced; no temporary file left.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(*folder)) {
        ++files;
        EXPECT_EQ(e.path().extension(), ".pdf") << e.path();
    }
    EXPECT_EQ(files, 3);

    // Another PC without the edit right is refused; nothing is written for it.
    auto refused = post("/api/reports/run", "{}", "127.0.0.2");
    EXPECT_NE(refused.body.find("View only."), std::string::npos) << refused.body;
    // A body that is not an object and a folder that cannot be made: ok false with a sentence.
    EXPECT_EQ(Json::parse(post("/api/reports/run", "[1]").body).value("ok", true), false);
    tmtest::write_file(dir_ / "blocker", "x");
    *folder = (dir_ / "blocker" / "sub").string();
    const Json bad = Json::parse(post("/api/reports/run", "{}").body);
    EXPECT_EQ(bad.value("ok", true), false);
    EXPECT_FALSE(bad.value("error", std::string()).empty());
}

TEST_F(ReportRoutesTest, DemoReportRunGetsANameOfItsOwn) {
    tw::ReportRouteDeps deps;
    deps.all_names = [] { return std::vector<std::string>{"s"}; };
    deps.folder = [this] { return dir_.string(); };
    deps.demo = true;
    start(deps);
    const Json j = Json::parse(post("/api/reports/run", R"({"per": "monthly"})").body);
    ASSERT_EQ(j.value("ok", false), true) << j;
    EXPECT_EQ(std::filesystem::path(j["file"].get<std::string>()).filename(),
              "Tollamere Demo Monthly Report 2026-02.pdf");
}

TEST_F(ReportRoutesTest, ARepeatedNameCountsOnce) {
    auto asked = std::make_shared<std::vector<std::vector<std::string>>>();
    auto mu = std::make_shared<std::mutex>();
    tw::ReportRouteDeps deps;
    deps.sources.trends = [asked, mu](const std::vector<std::string>& names, double t0, double) {
        std::lock_guard lk(*mu);
        asked->push_back(names);
        Json out = Json::array();
        for (const auto& n : names) out.push_back(entry(n, t0));
        return out;
    };
    deps.sources.now = [] { return NOW; };
    start(deps);
    // Another PC asks for one sensor 5,000 times among two others.
    std::string q = "/api/report.pdf?t0=" + std::to_string(NOW - 86400) + "&n=b";
    for (int i = 0; i < 5000; ++i) q += "&n=s";
    q += "&n=a&n=b";
    const auto rep = tmtest::raw_request(web_->port(), "GET", q, {}, {}, "127.0.0.2");
    ASSERT_EQ(rep.status, 200) << rep.body.substr(0, 200);
    std::lock_guard lk(*mu);
    ASSERT_EQ(asked->size(), 1u);
    EXPECT_EQ(asked->front(), (std::vector<std::string>{"b", "s", "a"}));  // first places kept
}

// Other PCs' reports are built two at a time with at most two per address in the queue; this
// PC's report goes ahead of those waiting, and every report waiting its turn is made.
TEST_F(ReportRoutesTest, OtherPcsReportsWaitTheirTurnAndThisPcsDoNot) {
    auto held = std::make_shared<HeldBuilds>();
    tw::ReportRouteDeps deps;
    deps.all_names = [] { return std::vector<std::string>{"s"}; };
    deps.sources.trends = HeldBuilds::trends(held);
    deps.sources.now = [] { return NOW; };
    start(deps);
    auto from = [this](const char* addr) {
        return std::async(std::launch::async, [this, addr] {
            return tmtest::raw_request(web_->port(), "GET", "/api/report.pdf", {}, {}, addr);
        });
    };
    std::vector<std::future<tmtest::RawReply>> made;
    made.push_back(from("127.0.0.2"));
    made.push_back(from("127.0.0.2"));
    ASSERT_TRUE(held->wait_inside(2));
    // A third from the same PC is refused at once; a report from a third PC waits its turn.
    auto third = from("127.0.0.2");
    ASSERT_EQ(third.wait_for(tmtest::WAIT_LIMIT), std::future_status::ready);
    const auto refused = third.get();
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(refused.body.find("still being made"), std::string::npos) << refused.body;
    made.push_back(from("127.0.0.3"));
    // This PC's report starts while the other PC's waits.
    made.push_back(from("127.0.0.1"));
    ASSERT_TRUE(held->wait_inside(3));
    EXPECT_EQ(held->count(), 3);
    held->gate.set_value();
    for (auto& f : made) {
        const auto rep = f.get();
        EXPECT_EQ(rep.status, 200);
        EXPECT_EQ(rep.body.rfind("%PDF-", 0), 0u);
    }
    EXPECT_EQ(held->count(), 4);
}

namespace {

// This PC's report lane beside the real status routes (the dashboard's summary), with reports
// held mid-build.
class ReportLaneTest : public tmtest::SiteRoutesTest {
protected:
    const tw::ReportQueueLimits lane{};

    void start(const std::shared_ptr<HeldBuilds>& held, const tw::HttpLimits& http = {}) {
        make_services("");
        record("s", temp(20), T0 - 60);
        tw::add_status_routes(*web_,
                              {ctx_, *store_, *alarm_ctx_, *alerts_, *hist_, *series_, *meta_});
        tw::ReportRouteDeps deps;
        deps.all_names = [] { return std::vector<std::string>{"s"}; };
        deps.sources.trends = HeldBuilds::trends(held);
        deps.sources.now = [] { return T0; };
        tw::add_report_routes(*web_, std::move(deps));
        web_->set_limits(http);
        serve();
    }

    // Replies of report requests sent together from this PC, counted as they come.
    struct Asked {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<tmtest::RawReply> replies;
        std::vector<std::future<void>> pending;
        bool wait_replies(size_t n) {
            std::unique_lock lk(mu);
            return cv.wait_for(lk, tmtest::WAIT_LIMIT, [&] { return replies.size() >= n; });
        }
    };
    void ask(Asked& a, int n) {
        for (int i = 0; i < n; ++i)
            a.pending.push_back(std::async(std::launch::async, [this, &a] {
                auto rep = tmtest::raw_request(web_->port(), "GET", "/api/report.pdf", {}, {},
                                               "127.0.0.1");
                std::lock_guard lk(a.mu);
                a.replies.push_back(std::move(rep));
                a.cv.notify_all();
            }));
    }

    // Fills the lane: as many reports as it builds at once, held, and then six more at once, of
    // which as many as may wait are waiting and the rest are refused. Returns the refusals.
    std::vector<tmtest::RawReply> fill(Asked& a, HeldBuilds& held) {
        ask(a, lane.local_slots);
        EXPECT_TRUE(held.wait_inside(lane.local_slots));
        ask(a, lane.local_waiting + 4);
        EXPECT_TRUE(a.wait_replies(4)) << "requests past the queue were not refused";
        std::lock_guard lk(a.mu);
        return a.replies;
    }
};

}  // namespace

// Many reports asked for from this PC at once: a few are built, a few wait in a bounded queue,
// the rest are refused at once with a sentence and Retry-After, and the dashboard's summary is
// answered all the while; those that waited are built once places are free.
TEST_F(ReportLaneTest, ThisPcsReportsQueueBoundedAndTheSummaryStillAnswers) {
    auto held = std::make_shared<HeldBuilds>();
    start(held);
    Asked a;
    for (const auto& rep : fill(a, *held)) {
        EXPECT_EQ(rep.status, 503);
        EXPECT_TRUE(rep.has_header("Retry-After")) << rep.head;
        EXPECT_NE(rep.body.find("This PC is already making as many reports as it can"),
                  std::string::npos)
            << rep.body;
    }
    EXPECT_EQ(held->count(), lane.local_slots);  // the waiting ones have not begun
    for (int i = 0; i < 3; ++i) {
        const auto summary = tmtest::raw_request(web_->port(), "GET", "/api/summary");
        ASSERT_EQ(summary.status, 200);
        EXPECT_NE(summary.body.find("\"s\""), std::string::npos) << summary.body.substr(0, 300);
    }
    held->gate.set_value();
    ASSERT_TRUE(a.wait_replies(static_cast<size_t>(lane.local_slots + lane.local_waiting + 4)));
    for (auto& f : a.pending) f.get();
    int made = 0;
    for (const auto& rep : a.replies) made += rep.status == 200 && rep.body.starts_with("%PDF-");
    EXPECT_EQ(made, lane.local_slots + lane.local_waiting);
    EXPECT_EQ(held->count(), lane.local_slots + lane.local_waiting);
}

// At stop the reports waiting for a turn are answered at once with a sentence (they would
// otherwise hold the stop for as long as they may wait); those being built finish in the grace.
TEST_F(ReportLaneTest, AtStopTheWaitingReportsAreAnsweredAtOnce) {
    auto held = std::make_shared<HeldBuilds>();
    tw::HttpLimits http;
    http.stop_grace_s = 120;  // the builds end when the test lets them, well within this
    start(held, http);
    Asked a;
    const size_t refused = fill(a, *held).size();
    auto stopping = std::async(std::launch::async, [this] { web_->stop(); });
    ASSERT_TRUE(a.wait_replies(refused + static_cast<size_t>(lane.local_waiting)));
    {
        std::lock_guard lk(a.mu);
        for (size_t i = refused; i < a.replies.size(); ++i) {
            EXPECT_EQ(a.replies[i].status, 503);
            EXPECT_NE(a.replies[i].body.find("Tollamere is stopping"), std::string::npos)
                << a.replies[i].body;
        }
    }
    EXPECT_EQ(held->count(), lane.local_slots);
    held->gate.set_value();
    stopping.get();
    for (auto& f : a.pending) f.get();
    int made = 0;
    for (const auto& rep : a.replies) made += rep.status == 200 && rep.body.starts_with("%PDF-");
    EXPECT_EQ(made, lane.local_slots);
}
