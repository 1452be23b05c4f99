// The daily CSV log on a disk that fills, through the reading store's record: a small tmpfs
// filled to its last byte while readings arrive, then freed. Every reading taken meanwhile
// reaches its day file once there is room, in order and once each; the hold has a bound and
// counts what it could not keep; the log says once that writing stopped and once that it
// resumed (no line per reading); the status names the daily log meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app_context.h"
#include "core/clock.h"
#include "core/csv.h"
#include "core/json_text.h"
#include "core/log.h"
#include "fake_normalize.h"
#include "registry/csv_log.h"
#include "registry/reading_store.h"
#include "small_disk.h"
#include "test_util.h"

namespace reg = tollamere::registry;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tollamere::core::Json;

namespace {

constexpr double T0 = 1'700'000'000.0;

using tmtest::soon;

using tmtest::Said;

// The frame counts of the rows of the day file, in file order (the header left out).
std::vector<std::string> counts_on_file(const fs::path& file) {
    std::vector<std::string> out;
    const auto rows = tollamere::core::csv_parse(tmtest::read_file(file));
    for (std::size_t r = 1; r < rows.size(); ++r) out.push_back(rows[r].back());
    return out;
}

class CsvLogFullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        disk = std::make_unique<tmtest::SmallDisk>(tmtest::disk_dir(), 256 * 1024);
        if (!disk->ok()) GTEST_SKIP() << disk->why_not();
        ctx.data = disk->dir();
    }
    reg::LogWrite append(reg::DailyLog& log, int n) {
        reg::ReadingValues v;
        return log.append(T0 + n, "s-1", reg::SensorKind::temp, v, reg::Value(), reg::Value(), n);
    }
    std::vector<std::string> numbers(int from, int to) {
        std::vector<std::string> out;
        for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
        return out;
    }
    fs::path file() const { return reg::log_path(ctx, T0); }

    std::unique_ptr<tmtest::SmallDisk> disk;
    tollamere::core::AppContext ctx;
    Said said;
};

// Through record, as every source meets it: the store's own daily log, the program's log.
TEST_F(CsvLogFullDisk, ReadingsRecordedOnAFullDiskReachTheFileOnceThereIsRoom) {
    std::vector<std::string> logged;
    static std::mutex log_mu;
    tollamere::core::set_log_sink(
        [](std::string_view l, void* c) {
            std::lock_guard lk(log_mu);
            static_cast<std::vector<std::string>*>(c)->emplace_back(l);
        },
        &logged);
    tollamere::core::FakeClock clock;
    clock.set(T0);
    {
        reg::ReadingStore store(ctx, tmtest::fake_normalize, clock);
        ASSERT_TRUE(store.record("s-1", Json{{"kind", "temp"}, {"temp_c", 21.0}}, {}, {}, 0, T0));
        disk->fill();
        for (int i = 1; i <= 400; ++i)
            ASSERT_TRUE(store.record("s-1", Json{{"kind", "temp"}, {"temp_c", 21.0}}, {}, {}, i,
                                     T0 + i));
        EXPECT_GT(store.daily_log().held(), 300u);
        auto p = ctx.status.stores.problem("daily log");
        ASSERT_TRUE(p);
        EXPECT_NE(p->error.find("No space left on device (the disk holding"), std::string::npos)
            << p->error;
        disk->release();
        ASSERT_TRUE(soon([&] { return store.daily_log().held() == 0; }));
        EXPECT_FALSE(ctx.status.stores.problem("daily log"));
    }
    tollamere::core::set_log_sink(nullptr, nullptr);
    EXPECT_EQ(counts_on_file(file()), numbers(0, 400));
    std::size_t stopped = 0, resumed = 0;
    for (const auto& l : logged) {
        stopped += l.starts_with("csv log: cannot write");
        resumed += l.starts_with("csv log: writing works again;");
    }
    EXPECT_EQ(stopped, 1u);
    EXPECT_EQ(resumed, 1u);
    EXPECT_LE(logged.size(), 3u) << logged.size() << " lines, first " << logged.front();
}

TEST_F(CsvLogFullDisk, TheHoldHasABoundAndCountsWhatItCouldNotKeep) {
    reg::DailyLog log(ctx, {.retry_s = 0.02, .hold_max = 3, .log = said.fn()});
    ASSERT_EQ(append(log, 0), reg::LogWrite::written);
    disk->fill();
    // The file's last block may take a few more rows; from the first it refuses, rows are held
    // up to the bound and then dropped.
    std::vector<reg::LogWrite> got;
    int first_refused = 0;
    for (int i = 1; i <= 400 && got.size() < 5; ++i) {
        const auto w = append(log, i);
        if (w == reg::LogWrite::written) continue;
        if (got.empty()) first_refused = i;
        got.push_back(w);
    }
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got, (std::vector<reg::LogWrite>{reg::LogWrite::held, reg::LogWrite::held,
                                               reg::LogWrite::held, reg::LogWrite::dropped,
                                               reg::LogWrite::dropped}));
    disk->release();
    ASSERT_TRUE(soon([&] { return log.held() == 0; })) << said.all();
    EXPECT_EQ(counts_on_file(file()), numbers(0, first_refused + 2));
    EXPECT_EQ(said.count("csv log: writing works again; 3 held readings written, 2 readings "
                         "could not be held"),
              1u)
        << said.all();
}

// An orderly stop makes one last try; what the disk still refuses is counted in the log.
TEST_F(CsvLogFullDisk, AStopOnAFullDiskCountsWhatIsLost) {
    auto log = std::make_unique<reg::DailyLog>(
        ctx, reg::DailyLog::Options{.retry_s = 60, .log = said.fn()});
    disk->fill();
    std::size_t held = 0;
    for (int i = 1; i <= 400; ++i) held += append(*log, i) == reg::LogWrite::held;
    ASSERT_GT(held, 0u);
    log.reset();
    EXPECT_EQ(said.count("csv log: stopping with " + std::to_string(held) + " readings"), 1u)
        << said.all();
}

}  // namespace
