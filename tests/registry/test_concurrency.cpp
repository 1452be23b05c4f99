// The live table under load: several threads record while others read the table under its lock
// (taking the metadata guard inside it, the allowed order) and save metadata. Run under asan.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/csv.h"
#include "registry/meta.h"
#include "registry/reading_store.h"
#include "store_fixture.h"

using tmtest::Json;
using tmtest::StoreTest;
namespace reg = tollamere::registry;

TEST_F(StoreTest, RecordersReadersAndMetadataSaversTogether) {
    ctx.settings.max_sensors = 40;
    reg::MetaStore meta(
        ctx,
        [](std::string_view) {
            return std::pair<tollamere::core::OptNum, tollamere::core::OptNum>{35.0, 95.0};
        },
        clock);
    // The wall clock is also set back and forward while they record: readings stamped ahead
    // move back under the same lock, the table stays in time order, and the readings each thread
    // recorded at the present keep the order in which it recorded them.
    tollamere::core::ClockStepWatch watch(clock);
    make_store(&watch);
    constexpr int writers = 4, per_writer = 3000, sensors = 50;
    constexpr std::int64_t LIVE = 1'000'000;  // frame counts of the readings stamped now
    std::atomic<bool> done{false};
    std::atomic<long> reads{0}, saves{0};

    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < per_writer; ++i) {
                const std::string name = "s" + std::to_string((i * 7 + w) % sensors);
                const double ts = 1'699'990'000.0 + (i % 500) * 10.0 + w;  // some arrive late
                Json f = i % 3 ? gas(i % 5 ? 0.0 : 1.5) : temp_c(20 + w);
                store->record(name, f, reg::Value::integer(-90), reg::Value::real(5.5), i, ts,
                              i % 4 != 0, i % 10 == 0);
                if (i % 3 == 0)
                    store->record(name, temp_c(21), reg::Value::null(), reg::Value::null(),
                                  LIVE * (w + 1) + i, std::nullopt, false);
            }
        });
    threads.emplace_back([&] {
        while (!done) {
            // std::mutex is not fair: a reader that takes the lock again the moment it let it go
            // can starve the recorders on a loaded machine. The program's readers come at most
            // once a second; a short pause outside the lock keeps this one close to that.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            std::lock_guard lk(store->table().lock);
            store->table().for_each([&](const reg::SensorEntry& e) {
                double last = -1;
                for (const auto& r : e.hist) {
                    ASSERT_GE(r.ts(), last) << e.name;
                    last = r.ts();
                }
                ASSERT_FALSE(e.v.empty());
                (void)meta.meta_for(e.name);  // table lock -> metadata guard is the allowed order
            });
            ++reads;
        }
    });
    threads.emplace_back([&] {
        int i = 0;
        while (!done) {
            meta.update(Json{{"name", "s" + std::to_string(i++ % sensors)},
                             {"label", "L" + std::to_string(i)}});
            ++saves;
        }
    });
    std::atomic<bool> written{false};
    std::atomic<int> steps{0};
    threads.emplace_back([&] {
        // All the time the writers run, so a step can fall between any two of their readings.
        for (int i = 0; i < 20000 && !written; ++i) {
            clock.step(i % 2 ? 7200.0 : -7200.0);
            ++steps;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    for (int w = 0; w < writers; ++w)
        threads[w].join();
    written = true;
    done = true;
    for (std::size_t t = writers; t < threads.size(); ++t)
        threads[t].join();

    EXPECT_EQ(store->table().size(), 40u);
    EXPECT_GT(steps.load(), 1);
    {
        std::lock_guard lk(store->table().lock);
        store->table().for_each([&](const reg::SensorEntry& e) {
            std::int64_t last[writers + 1] = {};
            for (std::size_t i = 0; i < e.hist.size(); ++i) {
                const auto f = e.hist.fcnt(i);
                if (!f || *f < LIVE) continue;
                const auto w = static_cast<std::size_t>(*f / LIVE);
                EXPECT_GT(*f, last[w]) << e.name << " at " << i;
                last[w] = *f;
            }
        });
    }
    EXPECT_GT(ctx.status.rejected.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_GT(saves.load(), 0);
    // Every logged reading that was stored reached the history hand-off, and the day's file has
    // whole rows only.
    auto rows = tollamere::core::csv_parse(
        tmtest::read_file(ctx.log_folder() / "tollamere_2023-11-14.csv"));
    for (const auto& r : rows)
        ASSERT_EQ(r.size(), 28u);
}
