// The Modbus service without the network: heartbeat, publishing, failing builds, slot
// assignment and its saving, and the dashboard's record.
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/clock.h"
#include "modbus/modbus.h"
#include "modbus/regmap.h"
#include "loopback.h"
#include "raw_client.h"
#include "test_util.h"

namespace {

namespace mb = tollamere::modbus;
using tollamere::core::Json;

struct Service {
    std::filesystem::path dir = tmtest::scratch_dir();
    tollamere::core::FakeClock clock{1'700'000'000.0};
    std::vector<std::string> names;
    bool fail = false;
    std::unique_ptr<mb::Modbus> mb;

    explicit Service(std::filesystem::path settings = {}) {
        mb::ModbusOptions opt;
        opt.settings_path = settings.empty() ? dir / "modbus.json" : settings;
        opt.clock = &clock;
        opt.host = "127.0.0.1";
        opt.refresh_thread = false;
        mb = std::make_unique<mb::Modbus>(opt, [this](const mb::AssignFn& assign, int beat) {
            if (fail) throw std::runtime_error("stats broke");
            const auto slots = assign(names);
            return mb::build_regs(slots, beat, clock.now(), {}, {});
        });
    }
};

TEST(ModbusService, HeartbeatAndPublishing) {
    Service s;
    EXPECT_EQ(*s.mb->regs(), mb::Image(10, 0));  // before the first pass
    EXPECT_EQ(s.mb->public_json()["regs"], Json(std::vector<int>(10, 0)));
    s.mb->refresh_once();
    EXPECT_EQ((*s.mb->regs())[2], 1);
    s.fail = true;
    s.mb->refresh_once();  // the old image stays; its heartbeat stands still
    EXPECT_EQ((*s.mb->regs())[2], 1);
    EXPECT_EQ(s.mb->error(), "register update failed: stats broke");
    s.fail = false;
    s.mb->refresh_once();
    EXPECT_EQ((*s.mb->regs())[2], 3);
    EXPECT_EQ(s.mb->error(), "register update failed: stats broke");  // until the next start
    s.mb->start();
    EXPECT_EQ(s.mb->error(), "");
    for (int i = 3; i < 32767; ++i)
        s.mb->refresh_once();
    EXPECT_EQ((*s.mb->regs())[2], 32767);
    s.mb->refresh_once();
    EXPECT_EQ((*s.mb->regs())[2], 0);
}

TEST(ModbusService, SlotAssignment) {
    Service s;
    mb::ModbusSettings c;
    c.slots = {{"x", 1}, {"y", 2}, {"z", 4}};
    s.mb->apply(c);
    EXPECT_EQ(s.mb->assign({"new1", "x", "new2", "new1"}),
              (mb::SlotMap{{"x", 1}, {"y", 2}, {"z", 4}, {"new1", 3}, {"new2", 5}}));
    // Saved: a new service reads the same map.
    EXPECT_EQ(mb::load_settings(s.dir / "modbus.json").slots, s.mb->cfg().slots);

    Service full;
    mb::ModbusSettings f;
    for (int i = 1; i <= 249; ++i)
        f.slots.emplace_back("s" + std::to_string(i), i);
    full.mb->apply(f);
    const auto slots = full.mb->assign({"last", "none", "s3"});
    EXPECT_EQ(slots.size(), 250u);
    EXPECT_EQ(mb::slot_of(slots, "last"), 250);
    EXPECT_EQ(mb::slot_of(slots, "none"), 0);
    EXPECT_EQ(mb::load_settings(full.dir / "modbus.json").slots.size(), 250u);
}

TEST(ModbusService, UnsavedSlotsAreRetriedUntilSavedAndTheFailureShows) {
    const auto dir = tmtest::scratch_dir();
    tmtest::write_file(dir / "blocker", "a file where the folder should be");
    Service s(dir / "blocker" / "modbus.json");
    s.names = {"a", "b"};
    s.mb->refresh_once();
    EXPECT_EQ(s.mb->cfg().slots, (mb::SlotMap{{"a", 1}, {"b", 2}}));  // in use all the same
    EXPECT_EQ((*s.mb->regs())[1], 2);
    EXPECT_NE(s.mb->error().find("slot assignments not saved (retrying)"), std::string::npos)
        << s.mb->error();
    s.mb->refresh_once();  // nothing new, still not saved: still shown
    EXPECT_NE(s.mb->error().find("not saved"), std::string::npos);
    std::filesystem::remove(dir / "blocker");
    std::filesystem::create_directory(dir / "blocker");
    s.mb->refresh_once();  // no new slot, but the pending ones are saved now
    EXPECT_EQ(s.mb->error(), "");
    EXPECT_EQ(mb::load_settings(dir / "blocker" / "modbus.json").slots,
              (mb::SlotMap{{"a", 1}, {"b", 2}}));
}

TEST(ModbusService, ApplyThatCannotSaveChangesNothing) {
    const auto dir = tmtest::scratch_dir();
    Service s(dir / "missing" / "modbus.json");
    mb::ModbusSettings c;
    c.enabled = true;
    c.port = tmtest::free_port();
    EXPECT_THROW(s.mb->apply(c), std::system_error);
    EXPECT_EQ(s.mb->cfg(), mb::ModbusSettings{});
    EXPECT_FALSE(s.mb->running());
}

TEST(ModbusService, AssignAndApplyFromTwoThreadsLoseNothing) {
    Service s;
    std::thread t([&] {
        for (int i = 0; i < 60; ++i)
            s.mb->assign({"n" + std::to_string(i)});
    });
    for (int i = 0; i < 20; ++i)
        s.mb->update(Json{{"unit_id", i}});  // a dashboard change without a slot map
    t.join();
    // Every slot given survived the changes, and the file holds what is in force.
    EXPECT_EQ(s.mb->cfg().slots.size(), 60u);
    EXPECT_EQ(s.mb->cfg().unit_id, 19);
    EXPECT_EQ(mb::load_settings(s.dir / "modbus.json"), s.mb->cfg());
}

TEST(ModbusService, DashboardRecord) {
    Service s;
    s.mb->refresh_once();
    auto st = s.mb->public_json();
    std::vector<std::string> keys;
    for (const auto& [k, v] : st.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"regs", "cfg", "running", "error", "clients",
                                              "requests", "errors", "beat", "layout", "block",
                                              "head"}));
    EXPECT_EQ(st["clients"], Json::array());
    EXPECT_EQ(st["beat"], 1);
    EXPECT_EQ(st["block"], 20);
    EXPECT_EQ(st["head"], 10);

    mb::ModbusSettings c;
    c.enabled = true;
    c.port = tmtest::free_port();
    c.unit_id = 4;
    s.mb->apply(c);
    ASSERT_TRUE(s.mb->running()) << s.mb->error();
    tmtest::RawModbus plc(s.mb->bound_port());
    plc.send_frame(1, 9, tmtest::read_pdu(3, 0, 1));  // another unit: no answer
    EXPECT_FALSE(plc.reply(200));
    st = s.mb->public_json();
    ASSERT_EQ(st["clients"].size(), 1u);
    EXPECT_EQ(st["clients"][0], Json::parse(R"({"ip": "127.0.0.1", "connected": true, "n": 0, "ago": null})"));
    plc.send_frame(2, 4, tmtest::read_pdu(3, 0, 1));
    ASSERT_TRUE(plc.reply());
    for (auto [dt, ago] : {std::pair{2.5, 2}, {1.0, 4}}) {  // 2.5 s -> 2, 3.5 s -> 4
        s.clock.advance(dt);
        EXPECT_EQ(s.mb->public_json()["clients"][0]["ago"], ago);
    }
    auto off = s.mb->cfg();
    off.enabled = false;
    s.mb->apply(off);
    st = s.mb->public_json();
    EXPECT_FALSE(st["running"].get<bool>());
    EXPECT_EQ(st["clients"].size(), 1u);  // still listed
}

}  // namespace
