// The history under conditions that once stalled or flooded it: an hour with thousands of value
// keys at pruning time, a first span count on a database that writers keep writing, and a disk
// that fills up under the writer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "history_fixture.h"

using namespace tollamere;
using namespace std::chrono_literals;
using history::History;
using histtest::RawDb;
using histtest::rep;

// More rows share the earliest hour than one pruning chunk holds: every round must still make
// progress, and the hourly rows go as well as the reports.
TEST(HistoryHardening, PruningGetsThroughAnHourOfManyKeys) {
    auto dir = tmtest::scratch_dir();
    core::FakeClock clock(1717200000);
    history::HistoryOptions opt;
    opt.clock = &clock;
    History h(dir / "h.db", opt);
    history::Values many;
    for (int k = 0; k < 4500; ++k)
        many.emplace_back("k" + std::to_string(k), k);
    std::vector<history::HistoryReport> batch{rep("wide", 1714000000, many)};
    for (std::int64_t ts = 1714000001; ts < 1714000001 + 4500; ++ts)
        batch.push_back(rep("deep", ts, {{"v", 1}}));
    batch.push_back(rep("deep", 1717100000, {{"v", 2}}));  // inside the 30 days: stays
    ASSERT_EQ(h.write(batch), 4502);

    EXPECT_EQ(h.prune(30), 4501);
    RawDb db(dir / "h.db");
    EXPECT_EQ(db.one("SELECT COUNT(*) FROM rep"), "1");
    EXPECT_EQ(db.one("SELECT COUNT(*) FROM hourly"), "1");
    EXPECT_EQ(h.span().reports, 1);
}

namespace {

// Holds the calling thread's SQLite work inside the full count of `rep` until released.
struct CountGate {
    sqlite3* db = nullptr;
    std::atomic<bool> inside{false}, release{false};
    static int on_progress(void* p) {
        auto* g = static_cast<CountGate*>(p);
        for (sqlite3_stmt* s = sqlite3_next_stmt(g->db, nullptr); s;
             s = sqlite3_next_stmt(g->db, s)) {
            const char* sql = sqlite3_sql(s);
            if (!sqlite3_stmt_busy(s) || !sql || !std::strstr(sql, "COUNT(*) FROM rep")) continue;
            g->inside = true;
            const auto limit = std::chrono::steady_clock::now() + tmtest::WAIT_LIMIT;
            while (!g->release && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(1ms);
            return 0;
        }
        return 0;
    }
};

}  // namespace

// The first span() counts the whole table. While it counts, a writer's commit must go through,
// and its report must be in the span that the count hands back.
TEST(HistoryHardening, FirstSpanCountDoesNotHoldUpWriters) {
    auto dir = tmtest::scratch_dir();
    History h(dir / "h.db");
    std::vector<history::HistoryReport> batch;
    for (int i = 0; i < 3000; ++i)
        batch.push_back(rep("s" + std::to_string(i % 30), 1700000000 + i, {{"v", 1}}));
    ASSERT_EQ(h.write(batch), 3000);

    CountGate gate;
    history::HistorySpan got;
    std::thread counter([&] {
        gate.db = h.db().handle();
        sqlite3_progress_handler(gate.db, 1, &CountGate::on_progress, &gate);
        got = h.span();
        sqlite3_progress_handler(gate.db, 0, nullptr, nullptr);
    });
    const auto limit = std::chrono::steady_clock::now() + tmtest::WAIT_LIMIT;
    while (!gate.inside && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(gate.inside);
    EXPECT_EQ(h.write({rep("late", 1800000000, {{"v", 1}})}), 1);
    const bool while_counting = !gate.release.exchange(true);
    counter.join();
    EXPECT_TRUE(while_counting) << "the write waited for the count";
    EXPECT_EQ(got.reports, 3001);
    EXPECT_EQ(got.last, 1800000000);
    EXPECT_EQ(h.span().reports, 3001);
    EXPECT_EQ(h.write({rep("later", 1800000001, {{"v", 1}})}), 1);
    EXPECT_EQ(h.span().reports, 3002);
}

// The disk fills up (here: the writer's connections may not grow the file): the writer logs one
// line per failed attempt, not one per report, keeps every report, tries again at a slower pace
// and stores them all once there is room again.
TEST(HistoryHardening, DiskFullKeepsEveryReportAndLogsOneLinePerAttempt) {
    auto dir = tmtest::scratch_dir();
    histtest::LogCapture log;
    std::atomic<int> page_limit{12};
    const auto main_thread = std::this_thread::get_id();
    history::HistoryOptions opt;
    opt.retry_min_s = 0.02;
    opt.retry_max_s = 0.1;
    opt.on_open = [&](sqlite3* c) {
        const int limit = page_limit.load();
        if (std::this_thread::get_id() == main_thread || limit == 0) return;
        const std::string sql = "PRAGMA max_page_count=" + std::to_string(limit);
        sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr);
    };
    History h(dir / "h.db", opt);
    constexpr int N = 12000;
    for (int i = 0; i < N; ++i)
        h.add_report(rep("s" + std::to_string(i % 500), 1700000000 + i, {{"v", i}, {"w", 2.5}}));

    ASSERT_TRUE(log.wait_for("full"));
    EXPECT_FALSE(h.flush(0.5));
    std::size_t write_lines = 0;
    for (const auto& l : log.lines()) {
        if (l.find("history write") == std::string::npos) continue;
        ++write_lines;
        EXPECT_EQ(l.find("dropped"), std::string::npos) << l;
    }
    EXPECT_GE(write_lines, 1u);
    EXPECT_LT(write_lines, 40u);  // attempts, not reports

    page_limit = 0;  // room again
    ASSERT_TRUE(h.flush(tmtest::WAIT_LIMIT_S));
    RawDb db(dir / "h.db");
    EXPECT_EQ(db.one("SELECT COUNT(*) FROM rep"), std::to_string(N));
    EXPECT_TRUE(log.contains("history write: writing again"));
}
