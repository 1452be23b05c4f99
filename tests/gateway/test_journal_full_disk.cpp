// The uplink journal on a disk that fills: a small tmpfs filled to its last byte while uplinks
// arrive, then freed. Every record taken while the disk was full reaches its day file once there
// is room again, in sequence order and once each; the hold has a bound and counts what it could
// not keep; the log says once that writing stopped and once that it resumed; the status names
// the journal meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "core/store_health.h"
#include "gateway/journal.h"
#include "small_disk.h"
#include "test_util.h"

namespace tmtest {
namespace {

namespace gw = tollamere::gateway;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tollamere::core::Json;

// The numbers of the journal lines on file, in file order; torn lines count as -1.
std::vector<std::int64_t> on_file(const fs::path& dir) {
    std::vector<std::int64_t> out;
    for (const auto& f : gw::journal_files(dir)) {
        std::ifstream in(f);
        for (std::string line; std::getline(in, line);) {
            try {
                out.push_back(Json::parse(line).at("seq").get<std::int64_t>());
            } catch (const std::exception&) {
                out.push_back(-1);
            }
        }
    }
    return out;
}

class JournalFullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        disk = std::make_unique<SmallDisk>(disk_dir(), 512 * 1024);
        if (!disk->ok()) GTEST_SKIP() << disk->why_not();
        dir = disk->dir() / "uplinks";
    }
    std::unique_ptr<gw::Journal> open(std::size_t hold_max = gw::JOURNAL_HOLD_MAX) {
        gw::Journal::Options o;
        o.log = said.fn();
        o.sync_s = 0.05;
        o.retry_s = 0.02;
        o.hold_max = hold_max;
        o.health = &health;
        return std::make_unique<gw::Journal>(dir, o);
    }
    static Json rec(int i) {
        return Json{{"sensor", "s-" + std::to_string(i)}, {"raw", "0b8c"}, {"fcnt", i}};
    }

    std::unique_ptr<SmallDisk> disk;
    fs::path dir;
    Said said;
    tollamere::core::StoreHealth health;
};

TEST_F(JournalFullDisk, HeldRecordsAreWrittenInOrderOnceTheDiskHasRoom) {
    auto j = open();
    EXPECT_EQ(j->add(rec(0), "ok"), gw::JournalWrite::written);
    disk->fill();
    std::vector<gw::JournalWrite> got;
    for (int i = 1; i <= 300; ++i) got.push_back(j->add(rec(i), "ok"));
    // The first line that did not fit may have gone out in part; every one is held, none lost.
    for (std::size_t i = 0; i < got.size(); ++i)
        if (got[i] != gw::JournalWrite::written) {
            for (std::size_t k = i; k < got.size(); ++k)
                ASSERT_EQ(got[k], gw::JournalWrite::held) << "record " << k + 1;
            break;
        }
    EXPECT_GT(j->held(), 250u);
    EXPECT_EQ(said.count("uplink journal: cannot write"), 1u) << said.all();
    EXPECT_NE(said.all().find("No space left on device"), std::string::npos) << said.all();
    // The status names the journal, why and how much waits, while it lasts.
    auto p = health.problem("journal");
    ASSERT_TRUE(p);
    EXPECT_NE(p->error.find("No space left on device"), std::string::npos) << p->error;
    // A reader still gets every record from memory.
    EXPECT_EQ(j->since(0, 1000).size(), 301u);

    disk->release();
    ASSERT_TRUE(soon([&] { return j->held() == 0; })) << said.all();
    std::vector<std::int64_t> want;
    for (int i = 1; i <= 301; ++i) want.push_back(i);
    EXPECT_EQ(on_file(dir), want);
    EXPECT_EQ(said.count("uplink journal: writing works again"), 1u) << said.all();
    EXPECT_EQ(said.count("uplink journal: cannot write"), 1u) << said.all();
    EXPECT_FALSE(health.problem("journal"));
    // Records after the spell go straight to the file again.
    EXPECT_EQ(j->add(rec(302), "ok"), gw::JournalWrite::written);
}

TEST_F(JournalFullDisk, TheHoldHasABoundAndCountsWhatItCouldNotKeep) {
    auto j = open(5);
    disk->fill();
    std::vector<gw::JournalWrite> got;
    for (int i = 1; i <= 8; ++i) got.push_back(j->add(rec(i), "ok"));
    std::vector<gw::JournalWrite> want(5, gw::JournalWrite::held);
    want.resize(8, gw::JournalWrite::dropped);
    EXPECT_EQ(got, want);
    EXPECT_EQ(said.count("as many as it keeps"), 1u) << said.all();
    disk->release();
    ASSERT_TRUE(soon([&] { return j->held() == 0; })) << said.all();
    EXPECT_EQ(on_file(dir), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(said.count("writing works again; 5 held records written, 3 records could not be "
                         "held and are missing from the files"),
              1u)
        << said.all();
}

// An orderly stop makes one last try; what the disk still refuses is counted in the log.
TEST_F(JournalFullDisk, AStopOnAFullDiskCountsWhatIsLost) {
    auto j = open();
    disk->fill();
    for (int i = 1; i <= 4; ++i) j->add(rec(i), "ok");
    j.reset();
    EXPECT_EQ(said.count("uplink journal: stopping with 4 records that could not be written"),
              1u)
        << said.all();
    disk->release();
    // The lost records left no line: a start numbers from what the files hold.
    auto again = open();
    EXPECT_EQ(again->add(rec(5), "ok"), gw::JournalWrite::written);
    EXPECT_EQ(on_file(dir), (std::vector<std::int64_t>{1}));
}

}  // namespace
}  // namespace tmtest
