// The scheduled reports: the calendar periods (local time, across month, year and daylight-saving
// changes), which periods a pass writes on a fake clock, one failing period beside the others,
// demo file names, the report folder rule with a stand-in xdg-user-dir, and the report thread's
// start and stop. A real site report is written once and read back with pdftotext.
#include <gtest/gtest.h>

#include <ctime>

#include <cstdlib>
#include <mutex>

#include "core/clock.h"
#include "core/log.h"
#include "report_pdf/periods.h"
#include "report_pdf/schedule.h"
#include "report_pdf/site_assembly.h"
#include "test_util.h"

namespace rp = tollamere::report_pdf;
namespace fs = std::filesystem;
using tollamere::core::FakeClock;

namespace {

// Local (America/Chicago) wall times as Unix seconds, worked out by Python's zoneinfo.
double chicago(const std::string& when) {
    static std::mutex mu;
    std::lock_guard lk(mu);
    auto j = tmtest::python_json(
        "import json,sys,datetime,zoneinfo\n"
        "w=json.load(open(sys.argv[1]))['w']\n"
        "d=datetime.datetime.fromisoformat(w).replace(tzinfo=zoneinfo.ZoneInfo('America/Chicago'))\n"
        "print(json.dumps(d.timestamp()))\n",
        {{"w", when}});
    return j.get<double>();
}

}  // namespace

TEST(ReportPeriods, LastCompleteDayWeekAndMonthInLocalTime) {
    struct Case {
        const char* now;
        const char* per;
        const char* t0;
        const char* t1;
        const char* tag;
    };
    const Case cases[] = {
        {"2025-06-02 00:05", "daily", "2025-06-01 00:00", "2025-06-02 00:00", "2025-06-01"},
        {"2025-06-01 23:59", "daily", "2025-05-31 00:00", "2025-06-01 00:00", "2025-05-31"},
        {"2025-01-01 08:00", "daily", "2024-12-31 00:00", "2025-01-01 00:00", "2024-12-31"},
        // Wednesday: the week from the Monday nine days before to the Monday two days before.
        {"2025-06-04 10:00", "weekly", "2025-05-26 00:00", "2025-06-02 00:00",
         "week of 2025-05-26"},
        // On a Monday the week just ended; on a Sunday the week before this one.
        {"2025-06-02 00:00", "weekly", "2025-05-26 00:00", "2025-06-02 00:00",
         "week of 2025-05-26"},
        {"2025-06-01 12:00", "weekly", "2025-05-19 00:00", "2025-05-26 00:00",
         "week of 2025-05-19"},
        {"2025-06-15 12:00", "monthly", "2025-05-01 00:00", "2025-06-01 00:00", "2025-05"},
        {"2025-01-03 12:00", "monthly", "2024-12-01 00:00", "2025-01-01 00:00", "2024-12"},
        // Daylight saving starts 2025-03-09 and ends 2025-11-02: 23- and 25-hour days.
        {"2025-03-10 09:00", "daily", "2025-03-09 00:00", "2025-03-10 00:00", "2025-03-09"},
        {"2025-11-03 09:00", "daily", "2025-11-02 00:00", "2025-11-03 00:00", "2025-11-02"},
        {"2025-11-05 09:00", "weekly", "2025-10-27 00:00", "2025-11-03 00:00",
         "week of 2025-10-27"},
        // Any other name, and a name in another case, is the month.
        {"2025-06-15 12:00", "yearly", "2025-05-01 00:00", "2025-06-01 00:00", "2025-05"},
        {"2025-06-15 12:00", "Daily", "2025-05-01 00:00", "2025-06-01 00:00", "2025-05"},
        {"2025-06-15 12:00", "", "2025-05-01 00:00", "2025-06-01 00:00", "2025-05"},
    };
    for (const auto& c : cases) {
        const auto p = rp::period_bounds(c.per, chicago(c.now));
        EXPECT_DOUBLE_EQ(p.t0, chicago(c.t0)) << c.now << " " << c.per;
        EXPECT_DOUBLE_EQ(p.t1, chicago(c.t1)) << c.now << " " << c.per;
        EXPECT_EQ(p.tag, c.tag) << c.now << " " << c.per;
    }
    // A moment of 0 is the current time, not 1970.
    const double before = static_cast<double>(std::time(nullptr));
    const auto cur = rp::period_bounds("daily", 0);
    const double after = static_cast<double>(std::time(nullptr));
    EXPECT_GE(cur.t1, rp::period_bounds("daily", before).t1);
    EXPECT_LE(cur.t1, rp::period_bounds("daily", after).t1);
    EXPECT_GT(cur.t0, before - 2 * 86400 - 3600);
    EXPECT_EQ(rp::period_file_name("weekly", "week of 2025-05-26", false),
              "Tollamere Weekly Report week of 2025-05-26.pdf");
    EXPECT_EQ(rp::period_file_name("monthly", "2025-05", true),
              "Tollamere Demo Monthly Report 2025-05.pdf");
}

namespace {

struct Fixture {
    fs::path dir = tmtest::scratch_dir();
    FakeClock clock{0};
    rp::ScheduleSettings settings;
    std::vector<std::string> names{"A", "b"};
    std::vector<std::pair<std::string, std::string>> recorded;
    std::vector<std::pair<double, double>> built;
    std::optional<double> fail_t0;  // the report starting here fails
    fs::path folder = dir / "out" / "Tollamere Reports";
    bool demo = false;
    // The log lines of the passes and the records, in the order they happened.
    std::mutex events_mu;
    std::vector<std::string> events;

    Fixture() {
        tollamere::core::set_log_sink(
            [](std::string_view line, void* self) {
                auto* f = static_cast<Fixture*>(self);
                std::lock_guard lk(f->events_mu);
                f->events.emplace_back(line);
            },
            this);
    }
    ~Fixture() { tollamere::core::set_log_sink(nullptr, nullptr); }

    rp::SchedulerDeps deps() {
        rp::SchedulerDeps d;
        d.settings = [this] { return settings; };
        d.names = [this] { return names; };
        d.folder = [this] { return folder.string(); };
        d.make = [this](const std::vector<std::string>& n, double t0, double t1) {
            EXPECT_EQ(n, names);
            built.emplace_back(t0, t1);
            if (fail_t0 && *fail_t0 == t0) throw std::runtime_error("the history is locked");
            return "%PDF-1.5 " + std::to_string(t0) + "\n%%EOF\n";
        };
        d.record = [this](const std::string& per, const std::string& tag) {
            std::lock_guard lk(events_mu);
            events.push_back("recorded " + per);
            recorded.emplace_back(per, tag);
            settings.last[per] = tag;
        };
        d.clock = &clock;
        d.demo = demo;
        return d;
    }
};

std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(ReportScheduler, PassesWriteEachDuePeriodOnceAndAFailureHoldsBackNoOther) {
    Fixture f;
    f.clock.set(chicago("2025-06-04 00:07"));  // a Wednesday
    rp::ReportScheduler s(f.deps());

    // All switches off: nothing is built, written or recorded.
    EXPECT_TRUE(s.run_pass().empty());
    EXPECT_FALSE(fs::exists(f.folder));

    // All three on; the daily report fails. Weekly and monthly are still written.
    f.settings.daily = f.settings.weekly = f.settings.monthly = true;
    f.fail_t0 = chicago("2025-06-03 00:00");
    auto out = s.run_pass();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].per, "daily");
    EXPECT_NE(out[0].error.find("the history is locked"), std::string::npos);
    EXPECT_TRUE(out[1].error.empty() && out[2].error.empty());
    EXPECT_EQ(files_in(f.folder),
              (std::vector<std::string>{"Tollamere Monthly Report 2025-05.pdf",
                                        "Tollamere Weekly Report week of 2025-05-26.pdf"}));
    EXPECT_EQ(f.recorded, (std::vector<std::pair<std::string, std::string>>{
                              {"weekly", "week of 2025-05-26"}, {"monthly", "2025-05"}}));
    // "report written" is logged once the record is kept, not before.
    {
        std::lock_guard lk(f.events_mu);
        std::vector<std::string> order;
        for (const auto& e : f.events)
            if (e.starts_with("recorded ") || e.starts_with("report written: "))
                order.push_back(e.substr(0, e.find(':')));
        EXPECT_EQ(order, (std::vector<std::string>{"recorded weekly", "report written",
                                                   "recorded monthly", "report written"}));
    }

    // Next pass: only the failed daily is tried again; the others are recorded as written.
    f.fail_t0.reset();
    f.built.clear();
    out = s.run_pass();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].path, (f.folder / "Tollamere Daily Report 2025-06-03.pdf").string());
    EXPECT_EQ(f.built.size(), 1u);
    EXPECT_EQ(tmtest::read_file(out[0].path).rfind("%PDF-", 0), 0u);
    EXPECT_TRUE(s.run_pass().empty());  // nothing due any more

    // After local midnight the next day is due; a file of a period written again is replaced.
    f.clock.set(chicago("2025-06-05 00:01"));
    out = s.run_pass();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(f.settings.last["daily"], "2025-06-04");
    f.settings.last.erase("monthly");  // the user cleared the record
    f.clock.set(chicago("2025-06-05 00:11"));
    out = s.run_pass();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].per, "monthly");
    // No ".tmp" file is left beside the reports.
    for (const auto& n : files_in(f.folder)) EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
}

TEST(ReportScheduler, NoSensorsKeepsThePeriodDueAndAFolderThatCannotBeMadeFailsEveryPass) {
    Fixture f;
    f.clock.set(chicago("2025-06-04 00:07"));
    f.settings.weekly = true;
    f.names.clear();
    rp::ReportScheduler s(f.deps());
    EXPECT_TRUE(s.run_pass().empty());
    EXPECT_TRUE(f.recorded.empty());
    f.names = {"T-1"};
    // A file stands where the folder should be: every pass fails, nothing is recorded.
    tmtest::write_file(f.dir / "blocker", "x");
    f.folder = f.dir / "blocker" / "reports";
    for (int i = 0; i < 2; ++i) {
        auto out = s.run_pass();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_FALSE(out[0].error.empty());
        EXPECT_TRUE(f.recorded.empty());
    }
    EXPECT_TRUE(f.built.empty()) << "a report was built for a folder that cannot be made";
    f.folder = f.dir / "new" / "deeper";  // missing parents are created
    auto out = s.run_pass();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(fs::exists(f.dir / "new" / "deeper" / "Tollamere Weekly Report week of 2025-05-26.pdf"));
}

TEST(ReportScheduler, DemoReportsHaveNamesOfTheirOwnAndNeverReplaceTheSitesReport) {
    Fixture f;
    f.clock.set(chicago("2025-06-04 00:07"));
    f.settings.daily = true;
    fs::create_directories(f.folder);
    const auto real = f.folder / "Tollamere Daily Report 2025-06-03.pdf";
    tmtest::write_file(real, "the site's own report");
    f.demo = true;
    rp::ReportScheduler s(f.deps());
    auto out = s.run_pass();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(fs::path(out[0].path).filename(), "Tollamere Demo Daily Report 2025-06-03.pdf");
    EXPECT_EQ(tmtest::read_file(real), "the site's own report");
}

TEST(ReportScheduler, ThreadStopsAtOnceWhileWaitingForItsFirstPass) {
    Fixture f;
    auto d = f.deps();
    d.first_after_s = 3600;  // the stop must not wait for this
    rp::ReportScheduler s(d);
    s.start();
    s.stop();
    EXPECT_TRUE(f.built.empty());
}

TEST(ReportFolder, ConfiguredThenDocumentsThenDataFolder) {
    const auto dir = tmtest::scratch_dir();
    EXPECT_EQ(rp::reports_folder("~/odd/$HOME", "/data", fs::path("/docs")), "~/odd/$HOME");
    EXPECT_EQ(rp::reports_folder("", "/data", fs::path("/docs")), "/docs/Tollamere Reports");
    EXPECT_EQ(rp::reports_folder("", "/data", std::nullopt), "/data/Tollamere Reports");

    // documents_folder with a stand-in xdg-user-dir on PATH and a home folder of our own.
    const auto home = dir / "home", bin = dir / "bin", docs = dir / "Dokumente";
    fs::create_directories(home);
    fs::create_directories(bin);
    fs::create_directories(docs);
    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    struct Case {
        const char* script;  // the stand-in's body; null: no tool at all
        bool home_documents;
        std::optional<fs::path> want;
    };
    const Case cases[] = {
        {"echo '" "%DOCS%" "'", false, docs},
        // The tool answers the home folder when no documents folder is set up.
        {"echo \"$HOME\"", true, home / "Documents"},
        {"echo \"$HOME\"", false, std::nullopt},
        {"echo relative/path", true, home / "Documents"},
        {"echo /no/such/folder", false, std::nullopt},
        {"exit 3", true, home / "Documents"},
        {nullptr, true, home / "Documents"},
        {nullptr, false, std::nullopt},
    };
    for (const auto& c : cases) {
        fs::remove(bin / "xdg-user-dir");
        fs::remove_all(home / "Documents");
        if (c.home_documents) fs::create_directories(home / "Documents");
        if (c.script) {
            std::string body = c.script;
            if (auto at = body.find("%DOCS%"); at != std::string::npos)
                body.replace(at, 6, docs.string());
            tmtest::write_file(bin / "xdg-user-dir", "#!/bin/sh\n" + body + "\n");
            fs::permissions(bin / "xdg-user-dir", fs::perms::owner_all);
        }
        EXPECT_EQ(rp::documents_folder(), c.want) << (c.script ? c.script : "(none)");
    }
    ::setenv("HOME", old_home.c_str(), 1);
    ::setenv("PATH", old_path.c_str(), 1);
}

TEST(ReportScheduler, ARealSiteReportOfTheWeekReadsBack) {
    Fixture f;
    f.clock.set(chicago("2025-06-04 00:07"));
    f.settings.weekly = true;
    rp::SiteReportSources src;
    src.site = [] { return std::string("Dock & <Yard>"); };
    src.now = [&] { return f.clock.now(); };
    auto d = f.deps();
    d.make = [&](const std::vector<std::string>& n, double t0, double t1) {
        return rp::make_site_report(src, n, t0, t1);
    };
    rp::ReportScheduler s(d);
    auto out = s.run_pass();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].error.empty()) << out[0].error;
    tmtest::run_capture("qpdf --check '" + out[0].path + "' >/dev/null");
    const std::string text = tmtest::run_capture("pdftotext -layout '" + out[0].path + "' -");
    for (const char* want : {"Weekly report · May 26 – Jun 02, 2025",
                             "Dock & <Yard> · 2025-05-26 00:00 to 2025-06-02 00:00 (7 d 0 h)",
                             "No alerts in this time range."})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}
