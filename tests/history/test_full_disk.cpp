// The history database on a disk that cannot be written: a small tmpfs filled to its last byte,
// or made read-only. A sound file is never set aside for it (only SQLite's own word that it is no
// database, or damaged, does that); the start is told what is wrong in words a user can act on,
// and every file stays where and as it was. While the program runs, the writer keeps what it
// could not write and the status names the history until it writes again.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/log.h"
#include "core/store_health.h"
#include "history/history.h"
#include "small_disk.h"
#include "test_util.h"

namespace hist = tollamere::history;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t T0 = 1'700'000'000;

using tmtest::soon;

// What the history says in the log, while the object lives.
struct LogCapture {
    tmtest::Said said;
    LogCapture() {
        tollamere::core::set_log_sink(
            [](std::string_view line, void* c) { static_cast<tmtest::Said*>(c)->fn()(line); },
            &said);
    }
    ~LogCapture() { tollamere::core::set_log_sink(nullptr, nullptr); }
};

class HistoryFullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        disk = std::make_unique<tmtest::SmallDisk>(tmtest::disk_dir(), 4 << 20);
        if (!disk->ok()) GTEST_SKIP() << disk->why_not();
        db = disk->dir() / "history.db";
        // A sound database of 500 readings, closed as another program (a backup, sqlite3) leaves
        // it: no -wal and no -shm beside it, so any open must make them anew.
        hist::History h(db);
        std::vector<hist::HistoryReport> batch;
        for (int i = 0; i < 500; ++i) batch.push_back({"s-" + std::to_string(i % 5), T0 + i, {{"v", 1.0 * i}}});
        ASSERT_EQ(h.write(batch), 500);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(disk->dir()))
            if (e.path().filename() != ".filler") out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    void read_only_start(bool as_killed);
    std::unique_ptr<tmtest::SmallDisk> disk;
    fs::path db;
};

// What may be beside the file after a try: the -wal and -shm files SQLite makes (empty) on
// opening; never a copy set aside, never a new database in its place.
std::vector<std::string> allowed() { return {"history.db", "history.db-shm", "history.db-wal"}; }

// A full disk: the start stops with the reason and what to do; the file stays as it was, and
// opens with every reading once there is room again.
TEST_F(HistoryFullDisk, ASoundFileIsNeverSetAsideForAFullDisk) {
    const std::string before = tmtest::read_file(db);
    ASSERT_EQ(names(), std::vector<std::string>{"history.db"});
    disk->fill();
    ASSERT_EQ(disk->free(), 0u);
    try {
        auto h = hist::open_history(db);
        ADD_FAILURE() << "opened on a full disk: " << h->start_note();
    } catch (const hist::DbError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("it is kept as it is"), std::string::npos) << text;
        EXPECT_NE(text.find("The disk holding " + disk->dir().string() +
                            " is full (0 bytes free): free some space there"),
                  std::string::npos)
            << text;
    }
    const auto ok = allowed();
    for (const auto& n : names()) EXPECT_NE(std::find(ok.begin(), ok.end(), n), ok.end()) << n;
    EXPECT_TRUE(tmtest::read_file(db) == before) << "history.db changed";
    disk->release();
    auto h = hist::open_history(db);
    EXPECT_EQ(h->start_note(), "");
    EXPECT_EQ(h->count("s-0", 0, 2.0 * T0), 100);
}

// A read-only disk: SQLite would open the file for reading only, and every reading would be
// lost; the start stops with the reason instead. Nothing is set aside and the readings are all
// there once the disk can be written again.
TEST_F(HistoryFullDisk, AReadOnlyDiskStopsTheStartAndKeepsTheFile) {
    for (const bool as_killed : {false, true}) {
        SCOPED_TRACE(as_killed ? "left by a kill (-wal and -shm beside it)" : "closed");
        read_only_start(as_killed);
    }
}

void HistoryFullDisk::read_only_start(bool as_killed) {
    const std::vector<std::string> files = {"history.db", "history.db-wal", "history.db-shm"};
    if (as_killed) {
        // SQLite opens such a file for reading only, without a word.
        {
            hist::History h(db);
            ASSERT_EQ(h.write({{"s-0", T0 + 5000, {{"v", 1.0}}}}), 1);
            for (const auto& f : files)
                fs::copy_file(disk->dir() / f, disk->dir() / (f + ".kept"));
        }
        for (const auto& f : files)
            fs::rename(disk->dir() / (f + ".kept"), disk->dir() / f);
    }
    const std::string before = tmtest::read_file(db);
    ASSERT_EQ(::mount(nullptr, disk->dir().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    try {
        auto h = hist::open_history(db);
        ADD_FAILURE() << "opened on a read-only disk: " << h->start_note();
    } catch (const hist::DbError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("it is kept as it is"), std::string::npos) << text;
        EXPECT_NE(text.find("The disk holding " + disk->dir().string() + " is mounted read-only"),
                  std::string::npos)
            << text;
    }
    ASSERT_EQ(::mount(nullptr, disk->dir().c_str(), nullptr, MS_REMOUNT, nullptr), 0);
    const auto ok = allowed();
    for (const auto& n : names()) EXPECT_NE(std::find(ok.begin(), ok.end(), n), ok.end()) << n;
    EXPECT_TRUE(tmtest::read_file(db) == before) << "history.db changed";
    auto h = hist::open_history(db);
    EXPECT_EQ(h->count("s-0", 0, 2.0 * T0), as_killed ? 101 : 100);
}

// No inode left (space enough): the start and the stores say that no new file can be made
// there, not that the disk is full or that permissions are wrong.
TEST(HistoryNoInodes, TheStartAndTheStoresSayNoFileCanBeMade) {
    tmtest::SmallDisk disk(tmtest::disk_dir(), 8 << 20, 16);
    if (!disk.ok()) GTEST_SKIP() << disk.why_not();
    const auto db = disk.dir() / "history.db";
    {
        hist::History h(db);
        ASSERT_EQ(h.write({{"s", T0, {{"v", 1.0}}}}), 1);
    }
    ASSERT_GT(disk.use_up_inodes(), 0);
    ASSERT_GT(disk.free(), 1u << 20);
    try {
        auto h = hist::open_history(db);
        ADD_FAILURE() << "opened without inodes for its -wal and -shm";
    } catch (const hist::DbError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("No new file can be made on the disk holding " + disk.dir().string() +
                            ": it has no free inodes left"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("permissions"), std::string::npos) << text;
        EXPECT_EQ(text.find("is full"), std::string::npos) << text;
    }
    const std::string store_text = tollamere::core::write_error_text(ENOSPC, disk.dir());
    EXPECT_NE(store_text.find("no free inodes left"), std::string::npos) << store_text;
    EXPECT_EQ(store_text.find("No space left on device"), std::string::npos) << store_text;
}

// While the disk is full the writer keeps the readings and the status says so; once there is
// room they are written and the status clears.
TEST_F(HistoryFullDisk, TheStatusNamesTheHistoryWhileItCannotWrite) {
    tollamere::core::StoreHealth health;
    hist::HistoryOptions opt;
    opt.health = &health;
    opt.retry_min_s = 0.05;
    opt.retry_max_s = 0.2;
    auto h = hist::open_history(db, opt);
    disk->fill();
    tollamere::registry::ReadingValues none;
    for (int i = 0; i < 2000; ++i) h->add("new-" + std::to_string(i % 50), T0 + 1000 + i, none, -80.0, 7.0);
    ASSERT_TRUE(soon([&] { return health.problem("history").has_value(); }));
    EXPECT_NE(health.problem("history")->error.find("No space left on device (the disk holding " +
                                                     disk->dir().string()),
              std::string::npos)
        << health.problem("history")->error;
    disk->release();
    ASSERT_TRUE(h->flush(tmtest::WAIT_LIMIT_S));
    ASSERT_TRUE(soon([&] { return !health.problem("history"); }));
    EXPECT_EQ(h->count("new-0", 0, 2.0 * T0), 40);
}

// While the disk is full what waits for it is bounded: past the bound a reading is counted, not
// kept; the status's figures follow each reading, not only the writer's attempts; and a stop
// makes one attempt at once and counts what it loses, the batch in hand included.
TEST_F(HistoryFullDisk, WhatWaitsForAFullDiskIsBoundedCountedAndCurrent) {
    for (const bool room_at_stop : {false, true}) {
        SCOPED_TRACE(room_at_stop ? "room again at the stop" : "still full at the stop");
        LogCapture capture;
        tmtest::Said& said = capture.said;
        tollamere::core::StoreHealth health;
        hist::HistoryOptions opt;
        opt.health = &health;
        opt.retry_min_s = opt.retry_max_s = 600;  // no attempt but the first and the stop's
        opt.hold_max = 300;
        auto h = hist::open_history(db, opt);
        disk->fill();
        tollamere::registry::ReadingValues none;
        int added = 0;
        auto add = [&](int n) {
            for (int i = 0; i < n; ++i, ++added)
                h->add("new-" + std::to_string(added % 10), T0 + 1000 + added, none, -80.0, 7.0);
        };
        add(100);
        ASSERT_TRUE(soon([&] { return health.problem("history").has_value(); }));
        add(400);
        // At once, with no attempt of the writer between.
        ASSERT_TRUE(health.problem("history"));
        EXPECT_EQ(health.problem("history")->held, 300u);
        EXPECT_EQ(health.problem("history")->dropped, 200u);
        EXPECT_EQ(h->queued(), 300u);
        EXPECT_EQ(said.count("history: 300 readings wait in memory for the database"), 1u)
            << said.all();
        if (room_at_stop) disk->release();
        const auto t0 = std::chrono::steady_clock::now();
        const std::size_t lost = h->shutdown(30);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s) << "the stop waited for the disk";
        h.reset();
        disk->release();
        auto check = hist::open_history(db);
        std::int64_t stored = 0;
        for (int i = 0; i < 10; ++i)
            stored += check->count("new-" + std::to_string(i), 0, 2.0 * T0);
        if (room_at_stop) {
            // The last attempt wrote what was held; what the hold had no room for was said then.
            EXPECT_EQ(stored, 300);
            EXPECT_EQ(lost, 0u);
            EXPECT_EQ(said.count("history write: writing again (300 readings waiting; 200 "
                                 "readings were not kept meanwhile"),
                      1u)
                << said.all();
        } else {
            EXPECT_EQ(stored, 0);
            EXPECT_EQ(static_cast<std::int64_t>(lost), added - stored);
            EXPECT_EQ(said.count("history: stopping with 500 readings not written (200 of them "
                                 "not kept in memory"),
                      1u)
                << said.all();
        }
    }
}

}  // namespace
