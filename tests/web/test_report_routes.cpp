// GET "/api/report.pdf" over a real loopback socket: the PDF of the named sensors (or of every
// sensor), its file name, the t1-before-t0 repair, and four reports held mid-build while the
// server goes on answering another request.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/app_context.h"
#include "core/clock.h"
#include "raw_http.h"
#include "served_web.h"
#include "test_util.h"
#include "web/report_routes.h"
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

}  // namespace

TEST_F(ReportRoutesTest, ReportOfNamedOrAllSensorsAndTheRangeRepair) {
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
        // t1 before t0: the start becomes a day before the end, not an empty report.
        {"?n=c&t0=" + std::to_string(int(t1)) + "&t1=" + std::to_string(int(t1 - 5000)), {"c"},
         t1 - 5000 - 86400, t1 - 5000, "attachment"},
    };
    for (const auto& c : cases) {
        auto rep = get("/api/report.pdf" + c.query);
        ASSERT_EQ(rep.status, 200) << c.query << rep.body;
        EXPECT_EQ(rep.body.rfind("%PDF-", 0), 0u);
        EXPECT_NE(rep.head.find("application/pdf"), std::string::npos);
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

TEST_F(ReportRoutesTest, FourReportsInTheMakingDoNotHoldUpOtherRequests) {
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> open = gate->get_future().share();
    auto mu = std::make_shared<std::mutex>();
    auto cv = std::make_shared<std::condition_variable>();
    auto inside = std::make_shared<int>(0);
    tw::ReportRouteDeps deps;
    deps.all_names = [] { return std::vector<std::string>{"s"}; };
    deps.sources.trends = [=](const std::vector<std::string>& names, double t0, double) {
        {
            std::lock_guard lk(*mu);
            ++*inside;
        }
        cv->notify_all();
        open.wait();  // the report is "slow" until the test lets it go
        Json out = Json::array();
        for (const auto& n : names) out.push_back(entry(n, t0));
        return out;
    };
    deps.sources.now = [] { return NOW; };
    start(deps);

    std::vector<std::future<tmtest::RawReply>> reports;
    for (int i = 0; i < 4; ++i)
        reports.push_back(std::async(std::launch::async, [this] { return get("/api/report.pdf"); }));
    {
        std::unique_lock lk(*mu);
        ASSERT_TRUE(cv->wait_for(lk, std::chrono::seconds(20), [&] { return *inside == 4; }));
    }
    // All four are being built; the server still answers.
    auto ping = get("/api/ping");
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body, "{\"ok\": true}");
    gate->set_value();
    for (auto& f : reports) {
        auto rep = f.get();
        EXPECT_EQ(rep.status, 200);
        EXPECT_EQ(rep.body.rfind("%PDF-", 0), 0u);
    }
}
