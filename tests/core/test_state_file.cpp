// State files: loading with the set-aside of damaged documents, and saves that never tear.
#include "core/state_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/store_health.h"
#include "small_disk.h"
#include "test_util.h"

namespace core = tollamere::core;
namespace fs = std::filesystem;
using core::Json;

namespace {

// Captures log lines for the life of the fixture.
class StateFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tmtest::scratch_dir();
        core::set_log_sink(
            [](std::string_view line, void* ctx) {
                static_cast<std::vector<std::string>*>(ctx)->emplace_back(line);
            },
            &lines_);
    }
    void TearDown() override { core::set_log_sink(nullptr, nullptr); }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_))
            out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path dir_;
    std::vector<std::string> lines_;
};

// "sensors_meta.json.bad-YYYYMMDD-HHMMSS"
bool is_aside_name(const std::string& name) {
    const std::string prefix = "sensors_meta.json.bad-";
    if (name.size() != prefix.size() + 15 || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        const bool dash = i == prefix.size() + 8;
        if (dash ? name[i] != '-' : !std::isdigit(static_cast<unsigned char>(name[i])))
            return false;
    }
    return true;
}

Json sample() {
    Json v = Json::object();
    v["zone 9"] = Json::object({{"label",
                                 "K\xC3\xBC"
                                 "che"},
                                {"x", 0.5}});
    v["alpha"] = Json::array({1, 2.0, nullptr, true});
    return v;
}

}  // namespace

TEST_F(StateFile, MissingFileGivesDefaultSilently) {
    const Json def = Json::object({{"plans", Json::array()}});
    EXPECT_EQ(core::jload(dir_ / "floorplans.json", def, core::JsonKind::object), def);
    EXPECT_TRUE(lines_.empty());
    EXPECT_TRUE(names().empty());
}

TEST_F(StateFile, SaveThenLoadKeepsValueAndKeyOrder) {
    const fs::path p = dir_ / "sensors_meta.json";
    core::jsave(p, sample());
    EXPECT_EQ(names(), std::vector<std::string>{"sensors_meta.json"});
    EXPECT_EQ(tmtest::read_file(p), core::dump_state(sample()));
    const Json back = core::jload(p, Json::object());
    EXPECT_EQ(back, sample());
    EXPECT_EQ(back.begin().key(), "zone 9");
    EXPECT_NE(tmtest::read_file(p).find("\\u00fc"), std::string::npos);
    EXPECT_TRUE(lines_.empty());
}

TEST_F(StateFile, LeadingByteOrderMarkIsAccepted) {
    const fs::path p = dir_ / "sensors_meta.json";
    tmtest::write_file(p, "\xEF\xBB\xBF" + core::dump_state(sample()));
    EXPECT_EQ(core::jload(p, Json::object(), core::JsonKind::object), sample());
    EXPECT_TRUE(lines_.empty());
}

TEST_F(StateFile, UnusableFilesAreSetAsideWithOneLogLine) {
    struct Case {
        const char* what;
        std::string content;
        core::JsonKind kind;
    };
    const std::vector<Case> cases = {
        {"cut off", "{\n \"a\": [1,", core::JsonKind::object},
        {"not UTF-8", "{\"a\": \"\xFF\"}", core::JsonKind::any},
        {"empty", "", core::JsonKind::any},
        {"list where a map is expected", "[1, 2]", core::JsonKind::object},
        {"map where a list is expected", "{}", core::JsonKind::array},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        lines_.clear();
        const fs::path p = dir_ / "sensors_meta.json";
        tmtest::write_file(p, c.content);
        const Json def = Json::object({{"default", true}});
        EXPECT_EQ(core::jload(p, def, c.kind), def);
        ASSERT_EQ(lines_.size(), 1u);
        EXPECT_NE(lines_[0].find("sensors_meta.json"), std::string::npos) << lines_[0];
        const auto left = names();
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(is_aside_name(left[0])) << left[0];
        EXPECT_NE(lines_[0].find(left[0]), std::string::npos) << lines_[0];
        EXPECT_EQ(tmtest::read_file(dir_ / left[0]), c.content);
    }
}

TEST_F(StateFile, WrongKindIsKeptWhenNoKindIsExpected) {
    const fs::path p = dir_ / "floorplans.json";
    tmtest::write_file(p, "[1, 2]");
    EXPECT_EQ(core::jload(p, Json::object()), Json::array({1, 2}));
    EXPECT_TRUE(lines_.empty());
}

TEST_F(StateFile, SecondSetAsideDoesNotOverwriteTheFirst) {
    const fs::path p = dir_ / "floorplans.json";
    tmtest::write_file(p, "{");
    core::jload(p, Json::object());
    tmtest::write_file(p, "[");
    core::jload(p, Json::object());
    const auto left = names();
    ASSERT_EQ(left.size(), 2u);
    // Both documents survive, whichever second each was set aside in.
    std::vector<std::string> contents;
    for (const auto& n : left)
        contents.push_back(tmtest::read_file(dir_ / n));
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"[", "{"}));
}

TEST_F(StateFile, ConcurrentSavesNeverTearOrMix) {
    const fs::path p = dir_ / "floorplans.json";
    std::vector<std::string> forms;
    for (int t = 0; t < 8; ++t) {
        Json v = Json::object();
        v["writer"] = t;
        // Large enough that an unguarded shared temporary file would interleave.
        v["points"] = Json::array();
        for (int i = 0; i < 3000; ++i)
            v["points"].push_back(t * 100000 + i);
        forms.push_back(core::dump_state(v));
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 10; ++k) {
                try {
                    core::jsave(p, core::parse_json(forms[t]));
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    const std::string final_text = tmtest::read_file(p);
    EXPECT_NE(std::find(forms.begin(), forms.end(), final_text), forms.end());
    EXPECT_EQ(names(), std::vector<std::string>{"floorplans.json"});
}

TEST_F(StateFile, FailedSavesLeaveTargetUnchanged) {
    const fs::path p = dir_ / "sensors_meta.json";
    core::jsave(p, sample());
    const std::string before = tmtest::read_file(p);

    // No JSON form: refused before any file is touched.
    EXPECT_THROW(core::jsave(p, Json::object({{"bad", "\xFF"}})), core::JsonError);
    EXPECT_EQ(tmtest::read_file(p), before);
    EXPECT_EQ(names(), std::vector<std::string>{"sensors_meta.json"});

    // The temporary file cannot be created (a folder stands in its place).
    fs::create_directory(dir_ / "sensors_meta.json.tmp");
    try {
        core::jsave(p, Json::object());
        ADD_FAILURE() << "saved over a folder in the temporary file's place";
    } catch (const std::system_error& e) {
        // Said of the file the user knows, not of its temporary copy.
        EXPECT_NE(std::string(e.what()).find("cannot write " + p.string() + ":"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find(".tmp"), std::string::npos) << e.what();
    }
    EXPECT_EQ(tmtest::read_file(p), before);
    fs::remove(dir_ / "sensors_meta.json.tmp");

    // The replace fails (the target is a folder); the temporary file is cleaned away.
    const fs::path folder_target = dir_ / "floorplans.json";
    fs::create_directories(folder_target / "inside");
    EXPECT_THROW(core::jsave(folder_target, Json::object()), std::system_error);
    EXPECT_TRUE(fs::is_directory(folder_target / "inside"));
    EXPECT_FALSE(fs::exists(dir_ / "floorplans.json.tmp"));

    // A missing folder is not created.
    EXPECT_THROW(core::jsave(dir_ / "nope" / "x.json", Json::object()), std::system_error);
    EXPECT_FALSE(fs::exists(dir_ / "nope"));
}

// The data folder removed (or moved away) while the program runs: a save into it, or into a
// folder inside it, makes the folder again and the document is there; a folder elsewhere (a
// memory card's, say) is never made.
TEST_F(StateFile, ASaveIntoTheDataFolderMakesItAgainWhenItWasRemoved) {
    const fs::path data = dir_ / "data";
    fs::create_directories(data / "gateway");
    core::set_state_file_data_folder(data);
    const struct {
        fs::path file;
        bool saved;
    } cases[] = {
        {data / "sensors_meta.json", true},
        {data / "gateway" / "sessions.json", true},
        {dir_ / "card" / "gateway.json", false},
    };
    fs::remove_all(data);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string());
        if (c.saved) {
            EXPECT_NO_THROW(core::jsave(c.file, sample()));
            EXPECT_EQ(core::jload(c.file, Json()), sample());
        } else {
            EXPECT_THROW(core::jsave(c.file, sample()), std::system_error);
            EXPECT_FALSE(fs::exists(c.file.parent_path()));
        }
    }
    core::set_state_file_data_folder({});
    EXPECT_EQ(std::count_if(lines_.begin(), lines_.end(),
                            [](const std::string& l) { return l.find("is made again") != std::string::npos; }),
              2);
}

// Once the rename is done the document is saved: a folder flush that fails after it is a log
// line, not an error the caller would report as "not saved".
TEST_F(StateFile, FailedFolderFlushAfterTheRenameStillCountsAsSaved) {
    const fs::path p = dir_ / "floorplans.json";
    core::set_folder_flush_for_tests([](int) { return EIO; });
    EXPECT_NO_THROW(core::jsave(p, sample()));
    core::set_folder_flush_for_tests(nullptr);
    EXPECT_EQ(core::jload(p, Json()), sample());
    EXPECT_EQ(names(), std::vector<std::string>{"floorplans.json"});
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_NE(lines_[0].find("saved, but its folder could not be flushed"), std::string::npos);
}

// Python writes a lone surrogate as an escape and reads it back; so do we, as U+FFFD, instead of
// setting the whole document aside. Escaped backslashes and proper pairs are left alone.
TEST_F(StateFile, LoneSurrogateEscapesAreReadAsReplacementCharacters) {
    const fs::path p = dir_ / "sensors_meta.json";
    tmtest::write_file(p, R"({"a\udc80": {"lb": "x\ud800y", "n": "\\udc80 \ud83d\ude00",
        "z": "\udbff\u0041\udfff"}})");
    const Json v = core::jload(p, Json::object(), core::JsonKind::object);
    const std::string fffd = "\xEF\xBF\xBD";
    EXPECT_EQ(v, Json::parse(R"({"a)" + fffd + R"(": {"lb": "x)" + fffd + R"(y",
        "n": "\\udc80 \ud83d\ude00", "z": ")" +
                             fffd + "A" + fffd + R"("}})"));
    EXPECT_EQ(names(), std::vector<std::string>{"sensors_meta.json"});  // not set aside
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_NE(lines_[0].find("4 lone surrogate escape(s) read as U+FFFD"), std::string::npos)
        << lines_[0];

    // A document broken for another reason is still set aside.
    tmtest::write_file(p, R"({"a": "\udc80", })");
    EXPECT_EQ(core::jload(p, Json::object()), Json::object());
    EXPECT_FALSE(fs::exists(p));
}

// What a kill in the middle of a save leaves behind goes at the next start, when it is older
// than that start; anything else in the folder stays.
TEST_F(StateFile, StaleTemporaryFilesAreRemovedAtStart) {
    const auto started = fs::file_time_type::clock::now();
    const auto before = started - std::chrono::minutes(5);
    const auto after = started + std::chrono::seconds(5);
    struct Case {
        const char* name;
        fs::file_time_type mtime;
        bool removed;
    } cases[] = {
        {".settings.ini.Ab12Cd", before, true}, {"sensors_meta.json.tmp", before, true},
        {"alerts.json.tmp", before, true},      {"settings.ini.tmp", before, true},
        {"floorplans.json.tmp", after, false},  // a save of a running instance
        {"settings.ini", before, false},        {"sensors_meta.json", before, false},
        {"tmp.notes", before, false},
    };
    for (const auto& c : cases) {
        tmtest::write_file(dir_ / c.name, "x");
        fs::last_write_time(dir_ / c.name, c.mtime);
    }
    fs::create_directory(dir_ / "old.tmp");  // a folder is not ours to remove
    fs::last_write_time(dir_ / "old.tmp", before);

    EXPECT_EQ(core::remove_stale_temp_files(dir_, started), 4u);
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(dir_ / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_directory(dir_ / "old.tmp"));
    EXPECT_EQ(lines_.size(), 4u);
    EXPECT_EQ(core::remove_stale_temp_files(dir_ / "missing", started), 0u);
}

// A file that is there but cannot be read (here: another user's, as a user without the right)
// says nothing about its content: it stays where it is, the status and the log say why, and no
// save writes over what was never read.
TEST_F(StateFile, AFileThatCannotBeReadIsLeftAsItIsAndNotWrittenOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file another user cannot read";
    const fs::path p = dir_ / "sensors_meta.json";
    tmtest::write_file(p, "{\"Freezer\": {\"label\": \"kept\"}}");
    ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);  // a set-aside (a rename) would be allowed
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // As nobody: the file cannot be opened for reading.
        int failed = 0;
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
        core::StoreHealth health;
        core::set_state_file_health(&health);
        const Json def = Json::object({{"default", true}});
        if (core::jload(p, def, core::JsonKind::object) != def) failed |= 1;
        // Read again (a service started anew): said once, in the log and the status.
        if (core::jload(p, def, core::JsonKind::object) != def) failed |= 1;
        const auto notes = health.start_notes();
        if (notes.size() != 1 || notes[0].find("cannot be read (Permission denied)") ==
                                     std::string::npos)
            failed |= 2;
        if (lines_.size() != 1 || lines_[0].find("left as it is") == std::string::npos)
            failed |= 4;
        try {
            core::jsave(p, Json::object());
            failed |= 8;
        } catch (const std::system_error& e) {
            if (std::string(e.what()).find("could not be read when Tollamere started") ==
                std::string::npos)
                failed |= 16;
        }
        core::set_state_file_health(nullptr);
        ::_exit(failed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): " << WEXITSTATUS(status);
    EXPECT_EQ(names(), std::vector<std::string>{"sensors_meta.json"});
    EXPECT_EQ(tmtest::read_file(p), "{\"Freezer\": {\"label\": \"kept\"}}");
}

// A save on a full disk fails to its caller, leaves the old document whole, and the status names
// the file, why and since when, until a save of it works again.
TEST_F(StateFile, ASaveOnAFullDiskLeavesTheOldFileAndTheStatusSaysSo) {
    tmtest::SmallDisk disk(tmtest::disk_dir(), 64 * 1024);
    if (!disk.ok()) GTEST_SKIP() << disk.why_not();
    core::StoreHealth health;
    core::set_state_file_health(&health);
    const fs::path p = disk.dir() / "floorplans.json";
    core::jsave(p, sample());
    const std::string before = tmtest::read_file(p);
    disk.fill();
    Json big = Json::object();
    big["plans"] = std::string(32 * 1024, 'x');
    try {
        core::jsave(p, big);
        ADD_FAILURE() << "saved on a full disk";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(tmtest::read_file(p), before);
    EXPECT_EQ(core::jload(p, Json(nullptr)), sample());
    auto problem = health.problem("floorplans.json");
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->error.find("No space left on device (the disk holding " +
                                  disk.dir().string() + " has 0 bytes free)"),
              std::string::npos)
        << problem->error;
    disk.release();
    core::jsave(p, big);
    EXPECT_FALSE(health.problem("floorplans.json"));
    core::set_state_file_health(nullptr);
}

// Saves that fail on one thread and rechecks from status requests on others at the same time:
// no race, the entry stays while the folder is missing, and it goes at the first recheck once
// the folder is back; the recheck leaves no file of its own behind.
TEST_F(StateFile, RecheckingFailedSavesWhileSavesRunIsSafe) {
    core::StoreHealth health;
    core::set_state_file_health(&health);
    const fs::path folder = dir_ / "gone";
    const fs::path p = folder / "alerts.json";
    std::atomic<bool> done{false};
    std::thread saver([&] {
        for (int i = 0; i < 200; ++i) EXPECT_THROW(core::jsave(p, sample()), std::system_error);
        done = true;
    });
    std::vector<std::thread> status;
    for (int k = 0; k < 3; ++k)
        status.emplace_back([&, k] {
            for (double t = 1e9 + k; !done; t += 3) core::recheck_failed_saves(t, 0);
        });
    saver.join();
    for (auto& t : status) t.join();
    ASSERT_TRUE(health.problem("alerts.json"));
    core::recheck_failed_saves(2e9, 0);
    EXPECT_NE(health.problem("alerts.json")->error.find("No such file or directory"), std::string::npos);
    fs::create_directory(folder);
    core::recheck_failed_saves(2e9 + 1, 10);  // within the pause: not tried yet
    EXPECT_TRUE(health.problem("alerts.json"));
    core::recheck_failed_saves(2e9 + 11, 10);
    EXPECT_FALSE(health.problem("alerts.json"));
    EXPECT_TRUE(fs::is_empty(folder));
    core::set_state_file_health(nullptr);
}

namespace {

Json numbered(int n) {
    Json v = Json::object();
    v["n"] = n;
    v["pad"] = std::string(6000, 'p');  // a few pages: a full disk refuses it
    return v;
}

std::size_t lines_with(const std::vector<std::string>& lines, std::string_view text) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
        return l.find(text) != std::string::npos;
    }));
}

}  // namespace

// A save that fails while its owner holds the new document (kept) is written as soon as the
// folder takes it, without another change: the latest such document, never one whose owner did
// not take it (reported), never over a document saved after it. The status entry clears only
// when the file holds the document; a file whose owner holds what it holds is cleared once its
// folder can be written. The stop tries the kept documents once more.
TEST_F(StateFile, AKeptDocumentReachesItsFileOnceTheDiskHasRoom) {
    tmtest::SmallDisk disk(tmtest::disk_dir(), 256 * 1024);
    if (!disk.ok()) GTEST_SKIP() << disk.why_not();
    core::StoreHealth health;
    core::set_state_file_health(&health);
    const fs::path kept = disk.dir() / "gateway_setpoints.json";
    const fs::path told = disk.dir() / "floorplans.json";
    const auto file = [](const fs::path& p) { return core::parse_json(tmtest::read_file(p)); };
    const auto failing = [&](const fs::path& p) { return health.problem(p.filename().string()); };
    core::jsave(kept, numbered(1));
    core::jsave(told, numbered(1));

    disk.fill();
    EXPECT_THROW(core::jsave(kept, numbered(2), core::SaveFailure::kept), std::system_error);
    EXPECT_THROW(core::jsave(kept, numbered(3), core::SaveFailure::kept), std::system_error);
    // An edit its owner did not take (the caller was told): the owner still holds 3.
    EXPECT_THROW(core::jsave(kept, numbered(4)), std::system_error);
    EXPECT_THROW(core::jsave(told, numbered(2)), std::system_error);
    EXPECT_EQ(file(kept), numbered(1));
    // A service started again meanwhile goes on from what the program holds.
    EXPECT_EQ(core::jload(kept, Json(nullptr), core::JsonKind::object), numbered(3));
    EXPECT_EQ(core::jload(told, Json(nullptr), core::JsonKind::object), numbered(1));
    core::recheck_failed_saves(1e9, 0);  // still full: nothing changes
    EXPECT_EQ(file(kept), numbered(1));
    ASSERT_TRUE(failing(kept));
    EXPECT_NE(failing(kept)->error.find("No space left on device"), std::string::npos);
    EXPECT_EQ(failing(kept)->held, 1u);  // the document waiting in memory
    ASSERT_TRUE(failing(told));
    EXPECT_EQ(failing(told)->held, 0u);

    disk.release();
    // A request thread's recheck only probes: the kept document waits for the background loop,
    // whose pause the probe does not take.
    core::recheck_failed_saves(1e9 + 1, 10, false);
    EXPECT_EQ(file(kept), numbered(1));
    EXPECT_FALSE(failing(told));
    ASSERT_TRUE(failing(kept));
    core::recheck_failed_saves(1e9 + 1, 0);
    EXPECT_EQ(file(kept), numbered(3));
    EXPECT_EQ(file(told), numbered(1));
    EXPECT_FALSE(failing(kept));
    EXPECT_FALSE(failing(told));
    EXPECT_EQ(lines_with(lines_, "gateway_setpoints.json: saved again"), 1u);
    EXPECT_EQ(lines_with(lines_, "floorplans.json: its folder can be written again"), 1u);
    EXPECT_EQ(core::jload(kept, Json(nullptr)), numbered(3));

    // A document saved after the kept one wins, whichever comes first.
    disk.fill();
    EXPECT_THROW(core::jsave(kept, numbered(5), core::SaveFailure::kept), std::system_error);
    disk.release();
    core::jsave(kept, numbered(6), core::SaveFailure::kept);
    EXPECT_FALSE(failing(kept));
    core::recheck_failed_saves(1e9 + 2, 0);
    EXPECT_EQ(core::write_failed_saves(), std::vector<std::string>{});
    EXPECT_EQ(file(kept), numbered(6));

    // The stop: one more try, named when the disk still refuses it.
    disk.fill();
    EXPECT_THROW(core::jsave(kept, numbered(7), core::SaveFailure::kept), std::system_error);
    EXPECT_EQ(core::write_failed_saves(), std::vector<std::string>{"gateway_setpoints.json"});
    EXPECT_EQ(file(kept), numbered(6));
    disk.release();
    EXPECT_EQ(core::write_failed_saves(), std::vector<std::string>{});
    EXPECT_EQ(file(kept), numbered(7));
    EXPECT_FALSE(failing(kept));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(disk.dir()))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"floorplans.json", "gateway_setpoints.json"}));
    core::set_state_file_health(nullptr);
}

// An owner's saves on one thread, failing and then working, with rechecks and reads on others:
// no race, and the file ends with the owner's last document, never an older kept one.
TEST_F(StateFile, RechecksBesideAnOwnersSavesLeaveItsLastDocument) {
    core::StoreHealth health;
    core::set_state_file_health(&health);
    const fs::path folder = dir_ / "later";
    const fs::path p = folder / "alerts.json";
    constexpr int kSaves = 300;
    std::atomic<bool> done{false};
    std::thread owner([&] {
        for (int i = 0; i < kSaves; ++i) {
            if (i == kSaves / 2) fs::create_directory(folder);
            try {
                core::jsave(p, Json::object({{"n", i}}), core::SaveFailure::kept);
                EXPECT_GE(i, kSaves / 2);
            } catch (const std::system_error&) {
                EXPECT_LT(i, kSaves / 2);
            }
        }
        done = true;
    });
    std::vector<std::thread> others;
    for (int k = 0; k < 3; ++k)
        others.emplace_back([&, k] {
            for (double t = 1e9 + k; !done; t += 3)
                core::recheck_failed_saves(t, 0);
        });
    others.emplace_back([&] {
        int seen = -1;
        while (!done) {
            const Json v = core::jload(p, Json::object({{"n", -1}}));
            const int n = v.value("n", -1);
            EXPECT_GE(n, seen) << "a read went back to an older document";
            seen = std::max(seen, n);
        }
    });
    owner.join();
    for (auto& t : others)
        t.join();
    core::recheck_failed_saves(2e9, 0);
    EXPECT_EQ(core::parse_json(tmtest::read_file(p)), Json::object({{"n", kSaves - 1}}));
    EXPECT_FALSE(health.problem("alerts.json"));
    EXPECT_EQ(names(), std::vector<std::string>{"later"});
    core::set_state_file_health(nullptr);
}
