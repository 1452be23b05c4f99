// The gateway component's set-up and the configuration lock: a service made over an empty data
// folder writes nothing there; every source key has a display name; the run's identifier has its
// form; and in-place edits racing with applies (each building on the configuration in force)
// lose nothing.
#include <set>
#include <thread>

#include "core/error.h"
#include "gateway/clean.h"
#include "gateway/journal.h"
#include "gateway/modules.h"
#include "gateway_fixture.h"

namespace tmtest {
namespace {

TEST_F(GatewayFixture, EmptyDataFolderStaysEmptyAndNamesAreFixed) {
    gw::GatewayDeps d;
    d.data_dir = dir;
    d.clock = &clock;
    d.refresh_s = 3600;
    {
        gw::Gateway service(std::move(d));
        EXPECT_EQ(service.config()->doc, gw::default_config());
        EXPECT_EQ(service.keysheet(), Json::object());
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir));

    const gw::GatewayFiles f = gw::gateway_files(dir);
    EXPECT_EQ(f.config, dir / "gateway.json");
    EXPECT_EQ(f.keysheet, dir / "keysheet.json");
    EXPECT_EQ(f.setpoints, dir / "gateway_setpoints.json");
    EXPECT_EQ(f.journal_dir, dir / "uplinks");
    for (auto k : gw::SOURCE_KEYS) {
        EXPECT_FALSE(gw::source_name(k).empty()) << k;
        // Every source key passes the check of the source (with what that source needs).
        Json c = {{"source", std::string(k)},
                  {"direct", {{"ip", "10.0.0.1"}, {"instance", 1}, {"size", 1}}},
                  {"plc", {{"ip", "10.0.0.2"}, {"tag", "T"}, {"count", 1}}}};
        EXPECT_NO_THROW(gw::clean(c)) << k;
    }
    EXPECT_EQ(gw::source_name("modem"), "");

    const std::string id = gw::boot_id();
    EXPECT_EQ(id.size(), 12u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(gw::boot_id(), id);
}

TEST_F(GatewayFixture, InPlaceEditsAndAppliesLoseNothing) {
    make(lorawan_cfg(Json::array()));
    g->start();
    constexpr int kEach = 25;
    // One thread names gateways in place, the other adds sensors by apply; each change starts
    // from the configuration in force, so neither may undo the other's.
    std::thread names([this] {
        for (int i = 0; i < kEach; ++i)
            g->edit_config(
                [i](const Json& cur) -> std::optional<Json> {
                    Json next = cur;
                    char eui[17];
                    std::snprintf(eui, sizeof eui, "%016X", i);
                    next["gw_names"][eui] = "gw " + std::to_string(i);
                    return next;
                },
                false);
    });
    std::thread sensors([this] {
        for (int i = 0; i < kEach; ++i)
            g->edit_config(
                [i](const Json& cur) -> std::optional<Json> {
                    Json next = cur;
                    next["sensors"].push_back(sensor("S" + std::to_string(i), "d22lb",
                                                     {{"enabled", false}}));
                    return gw::clean(next);
                },
                true);
    });
    names.join();
    sensors.join();
    const Json doc = g->config()->doc;
    EXPECT_EQ(doc["gw_names"].size(), static_cast<std::size_t>(kEach));
    EXPECT_EQ(doc["sensors"].size(), static_cast<std::size_t>(kEach));
    EXPECT_EQ(Json::parse(read_file(dir / "gateway.json")), doc);

    // A change that throws leaves the configuration in force and the file as they were.
    const std::string before = read_file(dir / "gateway.json");
    EXPECT_THROW(g->edit_config([](const Json&) -> std::optional<Json> {
                     throw tollamere::core::ValidationError("no");
                 },
                                true),
                 tollamere::core::ValidationError);
    EXPECT_EQ(read_file(dir / "gateway.json"), before);
    EXPECT_EQ(g->config()->doc, doc);
}

}  // namespace
}  // namespace tmtest
