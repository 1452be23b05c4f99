// The uplink journal against damaged and awkward folders: torn last lines, deleted and
// undeletable files, restarts in the middle of a day, lines that do not parse; the numbering as
// an outside logger sees it (a small Python reader that reads the day files line by line).
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json_text.h"
#include "core/store_health.h"
#include "gateway/journal.h"
#include "small_disk.h"
#include "test_util.h"

namespace tmtest {
namespace {

namespace gw = tollamere::gateway;
namespace fs = std::filesystem;
using tollamere::core::Json;

constexpr double DAY0 = 1'767'225'600.0;  // 2026-01-01T00:00:00Z

struct Quiet {
    std::vector<std::string> lines;
    gw::Journal::LogFn fn() {
        return [this](std::string_view l) { lines.emplace_back(l); };
    }
};

// This thread, and the threads it starts from now on, held to the file modes as any user is:
// root's rights to pass over them are set aside for the object's life (capabilities belong to a
// thread), so a folder of mode 000 cannot be read.
class HeldToFileModes {
public:
    HeldToFileModes() {
        if (::geteuid() != 0) return;
        if (::syscall(SYS_capget, &head_, saved_) != 0) return;
        __user_cap_data_struct now[2] = {saved_[0], saved_[1]};
        now[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        dropped_ = ::syscall(SYS_capset, &head_, now) == 0;
    }
    ~HeldToFileModes() {
        if (dropped_) ::syscall(SYS_capset, &head_, saved_);
    }
    HeldToFileModes(const HeldToFileModes&) = delete;
    HeldToFileModes& operator=(const HeldToFileModes&) = delete;

private:
    __user_cap_header_struct head_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2] = {};
    bool dropped_ = false;
};

class JournalTest : public ::testing::Test {
public:
    void SetUp() override {
        dir = scratch_dir() / "uplinks";
        clock.set(DAY0 + 3600);
    }
    std::unique_ptr<gw::Journal> open(std::size_t ring = gw::JOURNAL_RING) {
        gw::Journal::Options o;
        o.clock = &clock;
        o.log = quiet.fn();
        o.ring = ring;
        return std::make_unique<gw::Journal>(dir, o);
    }
    static Json rec(const std::string& sensor) {
        return Json{{"sensor", sensor}, {"model", "d22lb"}, {"raw", "0b8c"}, {"fcnt", 7}};
    }
    static std::vector<std::int64_t> seqs(const std::vector<std::string>& lines) {
        std::vector<std::int64_t> out;
        for (const auto& l : lines) out.push_back(Json::parse(l)["seq"].get<std::int64_t>());
        return out;
    }
    void write_lines(const std::string& name, const std::vector<std::int64_t>& seq,
                     const std::string& tail = "") {
        fs::create_directories(dir);
        std::ofstream f(dir / name, std::ios::binary | std::ios::app);
        for (auto s : seq) f << "{\"sensor\": \"A\", \"seq\": " << s << ", \"t\": 1.0}\n";
        f << tail;
    }

    fs::path dir;
    tollamere::core::FakeClock clock;
    Quiet quiet;
};

TEST_F(JournalTest, LineFormatAndTimes) {
    auto j = open();
    // 23:59:59.9996: "t" rounds to the next second, "utc" and the file keep the earlier day.
    clock.set(DAY0 + 86399.9996);
    Json fields = {{"_gw", "Freezer"}, {"temp_c", 4.5}, {"probes_c", {4.5, nullptr}}};
    j->add(Json{{"sensor", "Kühlraum \"1\""}, {"model", "d22lb"}, {"raw", "00"}, {"fcnt", nullptr},
                {"note", "caller's"}},
           "ok", "", fields);
    clock.set(DAY0 + 86400.25);
    j->add(rec("B"), "rejected");
    const std::string day1 = read_file(dir / "uplinks_2026-01-01.jsonl");
    const std::string day2 = read_file(dir / "uplinks_2026-01-02.jsonl");
    EXPECT_EQ(day1,
              "{\"sensor\": \"K\\u00fchlraum \\\"1\\\"\", \"model\": \"d22lb\", \"raw\": \"00\", "
              "\"fcnt\": null, \"note\": \"\", \"seq\": 1, \"t\": 1767312000.0, "
              "\"utc\": \"2026-01-01T23:59:59.999Z\", \"status\": \"ok\", "
              "\"fields\": {\"temp_c\": 4.5, \"probes_c\": [4.5, null]}}\n");
    EXPECT_EQ(day2,
              "{\"sensor\": \"B\", \"model\": \"d22lb\", \"raw\": \"0b8c\", \"fcnt\": 7, "
              "\"seq\": 2, \"t\": 1767312000.25, \"utc\": \"2026-01-02T00:00:00.250Z\", "
              "\"status\": \"rejected\", \"note\": \"\", \"fields\": {}}\n");
    for (char c : day1 + day2) EXPECT_LT(static_cast<unsigned char>(c), 128);
    // A text that is not UTF-8 is written repaired instead of losing the record.
    j->add(Json{{"sensor", std::string("bad\xff")}}, "ok");
    EXPECT_NE(read_file(dir / "uplinks_2026-01-02.jsonl").find("bad\\ufffd"), std::string::npos);
}

// An uplink that says when it reached this PC (taken in late, after midnight) keeps that time:
// "t" in its own place, "utc" and the day file follow it.
TEST_F(JournalTest, AnUplinksArrivalTimeIsItsTime) {
    auto j = open();
    clock.set(DAY0 + 86400.5);
    Json r = rec("A");
    r["t"] = DAY0 + 86399.25;
    j->add(r, "ok");
    EXPECT_EQ(read_file(dir / "uplinks_2026-01-01.jsonl"),
              "{\"sensor\": \"A\", \"model\": \"d22lb\", \"raw\": \"0b8c\", \"fcnt\": 7, "
              "\"seq\": 1, \"t\": 1767311999.25, \"utc\": \"2026-01-01T23:59:59.250Z\", "
              "\"status\": \"ok\", \"note\": \"\", \"fields\": {}}\n");
    EXPECT_FALSE(fs::exists(dir / "uplinks_2026-01-02.jsonl"));
}

TEST_F(JournalTest, RestoresTheNumberAcrossRestarts) {
    struct Case {
        const char* what;
        std::function<void(JournalTest&)> prepare;
        std::int64_t next;
    };
    const Case cases[] = {
        {"empty folder", [](JournalTest&) {}, 1},
        {"two day files", [](JournalTest& t) {
             std::vector<std::int64_t> a, b;
             for (int i = 1; i <= 300; ++i) a.push_back(i);
             for (int i = 301; i <= 500; ++i) b.push_back(i);
             t.write_lines("uplinks_2025-12-30.jsonl", a);
             t.write_lines("uplinks_2025-12-31.jsonl", b);
         }, 501},
        {"newest file empty", [](JournalTest& t) {
             t.write_lines("uplinks_2025-12-30.jsonl", {41, 42});
             t.write_lines("uplinks_2025-12-31.jsonl", {});
         }, 43},
        {"torn last line", [](JournalTest& t) {
             t.write_lines("uplinks_2025-12-31.jsonl", {7, 8, 9}, "{\"sensor\": \"A\", \"seq\": 10, \"t");
         }, 10},
        {"newest file all garbage", [](JournalTest& t) {
             t.write_lines("uplinks_2025-12-30.jsonl", {70, 71});
             t.write_lines("uplinks_2025-12-31.jsonl", {}, "garbage\n{\"no\": 1}\n\x01\x02");
         }, 72},
        {"CR LF lines", [](JournalTest& t) {
             t.write_lines("uplinks_2025-12-31.jsonl", {}, "{\"seq\": 5}\r\n{\"seq\": 6}\r\n");
         }, 7},
        // A hand-edited or damaged number the journal could never have written is skipped like
        // a line that does not parse (it would overflow, or restart the numbering at 0 or below).
        {"numbers out of range", [](JournalTest& t) {
             t.write_lines("uplinks_2025-12-31.jsonl", {},
                           "{\"seq\": 20}\n{\"seq\": 9223372036854775807}\n{\"seq\": 0}\n"
                           "{\"seq\": -5}\n{\"seq\": 18446744073709551615}\n");
         }, 21},
        // The records after this PC's clock was set back across midnight UTC went to the
        // earlier day's file: its numbers are the highest, whatever the newer name holds.
        {"earlier day file holds the highest number", [](JournalTest& t) {
             t.write_lines("uplinks_2025-12-31.jsonl", {1, 2, 3, 60, 61});
             t.write_lines("uplinks_2026-01-01.jsonl", {4, 5, 59});
         }, 62},
        {"other files ignored", [](JournalTest& t) {
             t.write_lines("uplinks_2025-12-30.jsonl", {12});
             t.write_lines("notes.jsonl", {999});
             t.write_lines("uplinks_2025-12-31.txt", {999});
         }, 13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        c.prepare(*this);
        auto j = open();
        EXPECT_EQ(j->info().first_in_memory, std::nullopt);
        j->add(rec("A"), "ok");
        EXPECT_EQ(j->info().seq, c.next);
        EXPECT_EQ(j->info().first_in_memory, c.next);
    }
}

// This PC's clock set back across midnight UTC: the records that follow are filed under the
// earlier day, and the restart goes on after them, never giving their numbers again.
TEST_F(JournalTest, ARestartAfterTheClockWasSetBackAcrossMidnightGivesNoNumberTwice) {
    {
        auto j = open();  // 2026-01-01 01:00
        for (int i = 0; i < 5; ++i) j->add(rec("A"), "ok");
        clock.set(DAY0 - 1800);  // put right: 2025-12-31 23:30
        for (int i = 0; i < 3; ++i) j->add(rec("A"), "ok");
        EXPECT_EQ(j->info().seq, 8);
    }
    ASSERT_TRUE(fs::exists(dir / "uplinks_2025-12-31.jsonl"));
    auto j = open();
    j->add(rec("B"), "ok");
    EXPECT_EQ(j->info().seq, 9);
}

// A number the restart refuses (above 2^53, hand-edited or damaged) is not served either, so a
// logger that keeps the highest number it saw never waits past it.
TEST_F(JournalTest, NumbersTheRestartRefusesAreNotServed) {
    write_lines("uplinks_2025-12-31.jsonl", {4, 5},
                "{\"sensor\": \"A\", \"seq\": 9007199254740993}\n"
                "{\"sensor\": \"A\", \"seq\": 9223372036854775807}\n");
    auto j = open();
    j->add(rec("A"), "ok");
    EXPECT_EQ(j->info().seq, 6);
    EXPECT_EQ(seqs(j->since(4)), (std::vector<std::int64_t>{5, 6}));
    auto k = open();  // from the files alone
    EXPECT_EQ(seqs(k->since(0)), (std::vector<std::int64_t>{4, 5, 6}));
}

// The folder cannot be read at start: the journal cannot know its next number, so it holds the
// records unnumbered until it can read the folder, then numbers them after the highest number
// on file. No number is given twice, a logger asking after the last number it had gets them,
// and a kill before the folder could be read loses only what was held.
TEST_F(JournalTest, AFolderThatCannotBeReadAtStartNeverNumbersAfresh) {
    std::vector<std::int64_t> first40;
    for (int i = 1; i <= 40; ++i) first40.push_back(i);
    write_lines("uplinks_2026-01-01.jsonl", first40);
    auto on_file = [&] {
        std::vector<std::int64_t> out;
        for (const auto& f : gw::journal_files(dir))
            gw::read_journal_file(f, [&](const Json& r) {
                out.push_back(r["seq"]);
                return true;
            });
        return out;
    };
    tollamere::core::StoreHealth health;
    auto open_with_health = [&] {
        gw::Journal::Options o;
        o.clock = &clock;
        o.log = quiet.fn();
        o.retry_s = 0.02;
        o.sync_s = 0.05;
        o.health = &health;
        return std::make_unique<gw::Journal>(dir, o);
    };
    std::vector<std::int64_t> want = first40;
    {
        std::unique_ptr<gw::Journal> j;
        {
            HeldToFileModes as_a_user;
            ASSERT_EQ(::chmod(dir.c_str(), 0), 0);
            j = open_with_health();
            std::vector<gw::JournalWrite> got;
            for (int i = 0; i < 12; ++i) got.push_back(j->add(rec("A"), "ok"));
            EXPECT_EQ(got, std::vector<gw::JournalWrite>(12, gw::JournalWrite::held));
            EXPECT_EQ(j->held(), 12u);
            EXPECT_TRUE(j->since(40).empty());
            const auto p = health.problem("journal");
            ASSERT_TRUE(p);
            EXPECT_NE(p->error.find("Permission denied"), std::string::npos) << p->error;
            EXPECT_EQ(p->held, 12u);
            // The permissions mended while it runs.
            ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
            ASSERT_TRUE(soon([&] { return j->held() == 0; }));
        }
        for (int i = 0; i < 12; ++i) j->add(rec("B"), "ok");
        for (std::int64_t n = 41; n <= 64; ++n) want.push_back(n);
        EXPECT_EQ(on_file(), want);
        EXPECT_EQ(j->info().seq, 64);
        // A logger that had everything up to 40 gets the rest, in order.
        std::vector<std::int64_t> rest(want.begin() + 40, want.end());
        EXPECT_EQ(seqs(j->since(40, 100)), rest);
        EXPECT_FALSE(health.problem("journal"));
    }
    {
        // Still unreadable when the program ends: what was held is lost (as at a kill), the
        // files stay as they were, and the stop says how many.
        HeldToFileModes as_a_user;
        ASSERT_EQ(::chmod(dir.c_str(), 0), 0);
        auto j = open_with_health();
        for (int i = 0; i < 5; ++i) j->add(rec("C"), "ok");
        quiet.lines.clear();
        j.reset();
        ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
        ASSERT_FALSE(quiet.lines.empty());
        EXPECT_NE(quiet.lines.back().find("stopping with 5 records"), std::string::npos)
            << quiet.lines.back();
    }
    EXPECT_EQ(on_file(), want);
    // The next start goes on after the highest number on file.
    auto j = open_with_health();
    j->add(rec("D"), "ok");
    EXPECT_EQ(j->info().seq, 65);
    EXPECT_EQ(on_file().back(), 65);
}

// A folder that cannot be looked into when the journal looks whether its day file is still at
// its path (a permission refused for a moment, a failing card) is no removal: nothing is written
// twice, and the lines written since the last look wait for the next one (the newest few
// thousand), which makes the file again with them only if it then finds it gone. Without a
// flusher the journal looks only when those lines reach their bound and at the stop.
TEST_F(JournalTest, AFolderThatCannotBeLookedIntoIsNoRemoval) {
    struct Case {
        const char* what;
        bool moved;  // the folder moved away before the next look
    };
    for (const Case c : {Case{"looked into again", false}, Case{"moved away meanwhile", true}}) {
        SCOPED_TRACE(c.what);
        const fs::path data = scratch_dir() / c.what, uplinks = data / "uplinks",
                       moved = data / "uplinks.moved";
        tollamere::core::StoreHealth health;
        quiet.lines.clear();
        HeldToFileModes as_a_user;
        gw::Journal::Options o;
        o.clock = &clock;
        o.log = quiet.fn();
        o.sync_s = 0;
        o.health = &health;
        auto j = std::make_unique<gw::Journal>(uplinks, o);
        for (int i = 0; i < 100; ++i)
            j->add(rec("A"), "ok");
        ASSERT_EQ(::chmod(data.c_str(), 0), 0);
        // Up to the bound of lines not yet seen at their path: one look, which cannot see.
        constexpr int kTotal = 4096;
        for (int i = 100; i < kTotal; ++i)
            ASSERT_EQ(j->add(rec("B"), "ok"), gw::JournalWrite::written) << i;
        EXPECT_EQ(j->held(), 0u);
        EXPECT_FALSE(health.problem("journal"));
        ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
        if (c.moved) fs::rename(uplinks, moved);
        j.reset();  // the stop looks once more

        auto seqs_in = [](const fs::path& folder) {
            std::vector<std::int64_t> out;
            for (const auto& f : gw::journal_files(folder))
                gw::read_journal_file(f, [&](const Json& r) {
                    out.push_back(r["seq"]);
                    return true;
                });
            return out;
        };
        auto run = [](std::int64_t from, std::int64_t to) {
            std::vector<std::int64_t> v;
            for (std::int64_t n = from; n <= to; ++n)
                v.push_back(n);
            return v;
        };
        std::size_t said = 0;
        for (const auto& l : quiet.lines)
            said += l.find("was removed or replaced") != std::string::npos;
        EXPECT_FALSE(health.problem("journal"));
        if (!c.moved) {
            EXPECT_EQ(seqs_in(uplinks), run(1, kTotal));
            EXPECT_EQ(said, 0u);
            EXPECT_EQ(health.remade_json(), Json::array());
        } else {
            // The moved folder holds everything; the file made again at the path the lines kept
            // since the look that could not see (the newest half of the bound).
            EXPECT_EQ(seqs_in(moved), run(1, kTotal));
            EXPECT_EQ(seqs_in(uplinks), run(kTotal / 2 + 1, kTotal));
            EXPECT_EQ(said, 1u);
            const Json notes = health.remade_json();
            ASSERT_EQ(notes.size(), 1u) << notes.dump();
            EXPECT_NE(notes[0]["note"].get<std::string>().find("the journal writes to it again"),
                      std::string::npos)
                << notes.dump();
        }
    }
}

TEST_F(JournalTest, TornLineIsClosedBeforeTheNextRecord) {
    write_lines("uplinks_2026-01-01.jsonl", {1, 2}, "{\"sensor\": \"A\", \"seq\": 3, \"t\": 1.");
    auto j = open();
    j->add(rec("A"), "ok");
    j->add(rec("B"), "ok");
    const std::string text = read_file(dir / "uplinks_2026-01-01.jsonl");
    EXPECT_NE(text.find("\"t\": 1.\n{\"sensor\": \"A\""), std::string::npos) << text;
    // Every record the journal wrote is readable again, from the files, after the torn line.
    auto k = open();
    EXPECT_EQ(seqs(k->since(0, 100)), (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(k->info().seq, 4);
}

TEST_F(JournalTest, OldFilesDeletedByCountAndUndeletableFilesKeepTheNumbering) {
    for (int d = 1; d <= 40; ++d) {
        char name[40];
        std::snprintf(name, sizeof name, "uplinks_2025-11-%02d.jsonl", d <= 30 ? d : d - 30);
        if (d > 30) std::snprintf(name, sizeof name, "uplinks_2025-12-%02d.jsonl", d - 30);
        write_lines(name, {d * 10});
    }
    write_lines("keep-me.jsonl", {1});
    // The oldest "file" cannot be deleted by anyone, root included: a folder with a file in it.
    fs::create_directories(dir / "uplinks_2025-10-01.jsonl" / "held");
    {
        auto j = open();
        auto files = gw::journal_files(dir);
        ASSERT_EQ(files.size(), 36u);
        EXPECT_EQ(files[0].filename(), "uplinks_2025-10-01.jsonl");
        EXPECT_EQ(files[1].filename(), "uplinks_2025-11-06.jsonl");
        EXPECT_EQ(quiet.lines.size(), 1u);
        EXPECT_TRUE(fs::exists(dir / "keep-me.jsonl"));
        j->add(rec("A"), "ok");
        EXPECT_EQ(j->info().seq, 401);
    }
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder modes; undeletable case skipped";
    // A folder without write access: nothing can be deleted, yet the number is restored.
    for (int d = 1; d <= 5; ++d) {
        char name[40];
        std::snprintf(name, sizeof name, "uplinks_2025-10-%02d.jsonl", d);
        write_lines(name, {d});
    }
    ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
    {
        auto j = open();
        EXPECT_EQ(gw::journal_files(dir).size(), 41u);
        EXPECT_EQ(j->info().seq, 401);
        EXPECT_FALSE(quiet.lines.empty());
        // Today's file cannot be made either: the record still counts and is served from memory.
        j->add(rec("B"), "ok");
        j->add(rec("C"), "ok");
        EXPECT_EQ(seqs(j->since(401)), (std::vector<std::int64_t>{402, 403}));
    }
    ::chmod(dir.c_str(), 0755);
}

TEST_F(JournalTest, SinceFromMemoryAndFromTheFiles) {
    auto j = open(/*ring=*/50);
    for (int i = 1; i <= 120; ++i) {
        clock.advance(900);  // 120 records over 1.25 days: two day files
        j->add(rec(i % 2 ? "A" : "B"), "ok");
    }
    struct Case {
        std::int64_t since, limit;
        std::vector<std::int64_t> want_first_last;  // first, last, count
    };
    const Case cases[] = {
        {70, 2000, {71, 120, 50}},   // the ring holds 71..120: from memory
        {69, 2000, {70, 120, 51}},   // one older than the ring: from the files
        {0, 3, {1, 3, 3}},
        {118, 5, {119, 120, 2}},
        {120, 2000, {}},
        {500, 2000, {}},
        {10, 0, {}},
        {-5, 1, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.since) + "/" + std::to_string(c.limit));
        const auto got = seqs(j->since(c.since, c.limit));
        if (c.want_first_last.empty()) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), static_cast<std::size_t>(c.want_first_last[2]));
        EXPECT_EQ(got.front(), c.want_first_last[0]);
        EXPECT_EQ(got.back(), c.want_first_last[1]);
        for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i], got[i - 1] + 1);
    }
    // Records from the files equal those from memory, byte for byte.
    EXPECT_EQ(j->since(99, 5), [&] {
        auto k = open();
        return k->since(99, 5);
    }());
}

TEST_F(JournalTest, ReadersSkipBrokenLinesAndGoOn) {
    write_lines("uplinks_2025-12-30.jsonl", {1, 2}, "{\"seq\": 3, \"t\": \nnot json at all\n");
    write_lines("uplinks_2025-12-30.jsonl", {4});
    write_lines("uplinks_2025-12-31.jsonl", {5}, std::string("\0\0\0\n", 4) + "[1, 2]\n");
    write_lines("uplinks_2025-12-31.jsonl", {6});
    auto j = open();
    EXPECT_EQ(seqs(j->since(0)), (std::vector<std::int64_t>{1, 2, 4, 5, 6}));
    std::vector<std::int64_t> read;
    gw::read_journal_file(dir / "uplinks_2025-12-30.jsonl", [&](const Json& r) {
        read.push_back(r["seq"]);
        return true;
    });
    EXPECT_EQ(read, (std::vector<std::int64_t>{1, 2, 4}));
}

// After a restart, files read to their end are passed over by later requests until they grow;
// what is appended to them (or to a new file) is still found.
TEST_F(JournalTest, FilesReadAgainWhenTheyGrow) {
    write_lines("uplinks_2025-12-30.jsonl", {1, 2, 3});
    write_lines("uplinks_2025-12-31.jsonl", {4, 5}, "{\"seq\": 6, \"t");
    auto j = open();
    EXPECT_EQ(seqs(j->since(0)), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(j->since(5).empty());
    // Another writer ends the torn line and adds records; a new day file comes too.
    write_lines("uplinks_2025-12-31.jsonl", {}, "\n");
    write_lines("uplinks_2025-12-31.jsonl", {7, 8});
    write_lines("uplinks_2026-01-01.jsonl", {9});
    EXPECT_EQ(seqs(j->since(5)), (std::vector<std::int64_t>{7, 8, 9}));
    EXPECT_EQ(seqs(j->since(2, 2)), (std::vector<std::int64_t>{3, 4}));
    EXPECT_EQ(seqs(j->since(0)), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 7, 8, 9}));
}

TEST_F(JournalTest, LineSeqFindsOnlyTheTopLevelNumber) {
    struct Case {
        const char* line;
        std::optional<std::int64_t> want;
    };
    const Case cases[] = {
        {"{\"seq\": 5, \"t\": 1}", 5},
        {"{\"sensor\": \"x\\\"seq\\\": 9\", \"seq\": 12}", 12},
        {"{\"sensor\": \"a, \\\"seq\\\": 9\", \"seq\": 13, \"t\": 2}", 13},
        {"{\"sensor\": \"a\", \"seq\": -3}", -3},
        {"{\"sensor\": \"a\", \"seq\": 1.5}", std::nullopt},
        {"{\"sensor\": \"a\", \"seq\": 99", std::nullopt},
        {"{\"sensor\": \"a\"}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(gw::line_seq(c.line), c.want) << c.line;
}

// Sources add while request threads read: the file's lines stand in number order, and a reader
// that asks again with its highest number sees every number once, without a gap.
TEST_F(JournalTest, ConcurrentAddsAndReaders) {
    auto j = open(/*ring=*/500);
    constexpr int WRITERS = 4, EACH = 400;
    std::atomic<bool> done{false};
    std::vector<std::vector<std::int64_t>> seen(2);
    std::vector<std::thread> readers;
    for (auto& out : seen)
        readers.emplace_back([&, o = &out] {
            std::int64_t last = 0;
            for (;;) {
                const bool finished = done.load();
                for (auto s : seqs(j->since(last, 97))) {
                    o->push_back(s);
                    last = s;
                }
                if (finished && last == WRITERS * EACH) break;
            }
        });
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < EACH; ++i) j->add(rec("W" + std::to_string(w)), "ok");
        });
    for (auto& t : writers) t.join();
    done = true;
    for (auto& t : readers) t.join();
    for (const auto& out : seen) {
        ASSERT_EQ(out.size(), static_cast<std::size_t>(WRITERS * EACH));
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], static_cast<std::int64_t>(i + 1));
    }
    std::vector<std::int64_t> in_file;
    for (const auto& f : gw::journal_files(dir))
        gw::read_journal_file(f, [&](const Json& r) {
            in_file.push_back(r["seq"]);
            return true;
        });
    ASSERT_EQ(in_file.size(), static_cast<std::size_t>(WRITERS * EACH));
    for (std::size_t i = 0; i < in_file.size(); ++i) EXPECT_EQ(in_file[i], static_cast<std::int64_t>(i + 1));
}

// Restarts in the middle of a day, with a kill that tore a line in between; an outside reader
// (Python, line by line, as a data logger reads the files) must find every number exactly once
// and in order, with no gap.
TEST_F(JournalTest, OutsideReaderSeesOneUnbrokenSequence) {
    std::int64_t n = 0;
    for (int run = 0; run < 3; ++run) {
        auto j = open();
        for (int i = 0; i < 40; ++i) {
            clock.advance(1800);  // runs cross midnight
            j->add(rec("S" + std::to_string(i % 3)), "ok");
            ++n;
        }
        if (run == 1) {
            // Killed while writing: half a line at the end of the current file.
            const auto files = gw::journal_files(dir);
            std::ofstream f(files.back(), std::ios::binary | std::ios::app);
            f << "{\"sensor\": \"S1\", \"model\": \"d22lb\", \"raw\": \"0b";
        }
    }
    const fs::path py = dir.parent_path() / "journal_reader.py";
    write_file(py,
               "import json, sys, glob, os\n"
               "seqs = []\n"
               "for name in sorted(glob.glob(os.path.join(sys.argv[1], 'uplinks_*.jsonl'))):\n"
               "    with open(name, encoding='utf-8') as f:\n"
               "        for line in f:\n"
               "            try:\n"
               "                seqs.append(json.loads(line)['seq'])\n"
               "            except ValueError:\n"
               "                pass\n"
               "print(json.dumps(seqs))\n");
    const Json got = Json::parse(run_capture(python3() + " " + py.string() + " " + dir.string()));
    ASSERT_EQ(got.size(), static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) EXPECT_EQ(got[i], i + 1);
    EXPECT_GE(gw::journal_files(dir).size(), 2u);
}

}  // namespace
}  // namespace tmtest
