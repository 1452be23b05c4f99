// The box health report from kernel files of our own making (as a Raspberry Pi, as a machine
// without them) and from this machine's real ones.
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <filesystem>

#include "core/json_text.h"
#include "gateway/box_health.h"
#include "gateway/journal.h"
#include "test_util.h"

namespace tmtest {
namespace {

namespace gw = tollamere::gateway;
namespace fs = std::filesystem;
using tollamere::core::Json;

// Each case gets its own folder of made-up kernel files, so a file left out of one case can't be
// supplied by another. A null text leaves the file missing, while "" writes an empty one, and the
// report has to cope with both.
TEST(BoxHealth, FromKernelFiles) {
    const fs::path dir = scratch_dir();
    struct Case {
        const char* what;
        const char* uptime;   // nullptr: the file is missing
        const char* thermal;
        const char* meminfo;
        const char* loadavg;
        Json want_uptime, want_temp, want_free, want_total, want_load;
    };
    // In the first case 48312 thousandths of a degree become 48.3, and 1048575 kB / 1024 = 1023.99
    // is cut to 1023, not rounded up to 1024. Free memory comes from MemAvailable, as the MemFree
    // line of 1 kB would give 0. A MemTotal line alone still gives a free figure, 0.
    const Case cases[] = {
        {"a Raspberry Pi", "3600.25 7000.5\n", "48312\n",
         "MemTotal:        1572864 kB\nMemFree: 1 kB\nMemAvailable:   1048575 kB\n", "0.42 0.30 0.2 1/200 999",
         3600.25, 48.3, 1023, 1536, 0.42},
        {"no files (as on a PC)", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
         nullptr, nullptr},
        {"negative and empty", "", "-5000", "MemTotal: 2048 kB\n", "", nullptr, nullptr, 0, 2, nullptr},
        {"lines that are not numbers", "up", "", "Bogus: x kB\nMemTotal:\nMemAvailable: 4096 kB\n",
         "n/a", nullptr, nullptr, 4, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path d = dir / c.what;
        fs::create_directories(d);
        // The data folder is the scratch folder, which exists, so both disk keys appear in every
        // case. Their values depend on the machine and are not compared here.
        gw::BoxSources src{d / "uptime", d / "meminfo", d / "loadavg", d / "temp", dir};
        auto put = [&](const fs::path& p, const char* text) {
            if (text) write_file(p, text);
        };
        put(src.uptime, c.uptime);
        put(src.thermal, c.thermal);
        put(src.meminfo, c.meminfo);
        put(src.loadavg, c.loadavg);
        const Json r = gw::box_health(src, 1767225600.5, "0123456789ab");
        std::vector<std::string> keys;
        for (const auto& [k, v] : r.items()) keys.push_back(k);
        std::vector<std::string> want = {"host", "platform", "boot_id", "time_utc", "uptime_s",
                                         "cpu_temp_c", "disk_free_mb", "disk_total_mb"};
        // A missing meminfo removes both memory keys, whereas a missing uptime, thermal or loadavg
        // file keeps its key with a null value. The list is compared as a vector, so the order of
        // the keys counts too.
        if (c.meminfo) want.insert(want.end(), {"mem_free_mb", "mem_total_mb"});
        want.push_back("load");
        EXPECT_EQ(keys, want);
        EXPECT_EQ(r["boot_id"], "0123456789ab");
        EXPECT_EQ(r["time_utc"], 1767225600.5);
        EXPECT_EQ(r["uptime_s"], c.want_uptime);
        EXPECT_EQ(r["cpu_temp_c"], c.want_temp);
        EXPECT_EQ(r["load"], c.want_load);
        if (c.meminfo) {
            EXPECT_EQ(r["mem_free_mb"], c.want_free);
            EXPECT_EQ(r["mem_total_mb"], c.want_total);
        }
    }
}

TEST(BoxHealth, ThisMachine) {
    const fs::path dir = scratch_dir();
    gw::BoxSources src;
    src.data_dir = dir;
    const Json r = gw::box_health(src, 1.0, gw::boot_id());
    struct statvfs st {};
    ASSERT_EQ(::statvfs(dir.c_str(), &st), 0);
    // Block counts are in units of f_frsize. The cast comes before the multiplication so that the
    // product is computed in 64 bits. Only the total is compared, since free space can change
    // between the two calls.
    EXPECT_EQ(r["disk_total_mb"], static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize / 1048576);
    EXPECT_FALSE(r["host"].get<std::string>().empty());
    EXPECT_TRUE(r["uptime_s"].is_number());
    EXPECT_TRUE(r["mem_total_mb"].get<std::uint64_t>() > 0);
    // The boot id: 12 lower-case hex digits, the same for every report of this run.
    const std::string id = gw::boot_id();
    EXPECT_EQ(id.size(), 12u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(gw::boot_id(), id);
    // A data folder that does not exist leaves both disk keys out.
    src.data_dir = dir / "missing";
    const Json m = gw::box_health(src, 1.0, id);
    EXPECT_FALSE(m.contains("disk_free_mb"));
    EXPECT_FALSE(m.contains("disk_total_mb"));
}

}  // namespace
}  // namespace tmtest
