// The register image builder: header, slot blocks of every kind, the update counter, the
// gateway's receiving bit, and the site builder over a real reading store.
#include <gtest/gtest.h>

#include "alarms/context.h"
#include "core/app_context.h"
#include "core/clock.h"
#include "modbus/image.h"
#include "modbus/regmap.h"
#include "registry/reading_store.h"

namespace {

namespace mb = tollamere::modbus;
namespace reg = tollamere::registry;
namespace alarms = tollamere::alarms;
using tollamere::core::Json;
using mb::NOVAL;

// Row ages are set relative to this fixed time, so the expected minutes and seconds below come out
// exact.
constexpr double NOW = 1'700'000'000.0;

// Turns a JSON object into ReadingValues. The "flags" key is taken apart into single flags and any
// other key goes in as a value. flags_here() is called before the loop, so an empty flag list
// still reaches the builder.
reg::ReadingValues vals(const Json& j) {
    reg::ReadingValues::Builder b;
    for (const auto& [k, v] : j.items()) {
        if (k == "flags") {
            b.flags_here();
            for (const auto& f : v)
                b.add_flag(f.get<std::string>());
        } else {
            b.set_json(k, v);
        }
    }
    return b.build();
}

// Builds the data of one slot as if its last reading came age_s seconds before NOW; a negative age
// puts the reading in the future. The values pass through vals(), so a case can give flags and
// numbers in one object.
mb::SlotData row(reg::SensorKind k, const Json& v, std::string_view st = "ok",
                 double age_s = 60, std::uint64_t accepted = 1) {
    mb::SlotData d;
    d.row.k = k;
    d.row.st = st;
    d.row.ls = NOW - age_s;
    d.row.v = vals(v);
    d.row.eval.kind = k;
    // Offline is a state of the row, not of the evaluation, so "off" leaves eval at "ok". A case
    // that needs an offline sensor still in alarm sets eval.st itself afterwards.
    d.row.eval.st = st == "off" ? "ok" : st;
    d.accepted = accepted;
    return d;
}

// Points at register 0 of a slot's block: slot 3 starts at 10 + 2 * 20 = 50. The pointer goes into
// the image, so it must not be used after the image is reassigned, and the image must reach that
// slot.
const std::int16_t* block(const mb::Image& img, int slot) {
    return img.data() + mb::slot_base(slot);
}

TEST(BuildRegs, EmptyMapIsTheHeaderAlone) {
    const auto img = mb::build_regs({}, 7, NOW, {}, {});
    // Register 2 repeats the beat 7, register 3 has just the running bit, and register 6 is NOVAL
    // because there is no reading to take an age from. The counts are a true 0.
    EXPECT_EQ(img, (mb::Image{1, 0, 7, 1, 0, 0, NOVAL, 0, 0, 0}));
    const auto all = mb::build_regs({}, 1, NOW, {}, {true, true, true});
    EXPECT_EQ(all[3], 1 | 2 | 4 | 16);  // bit 3 stays reserved
}

TEST(BuildRegs, SlotWithoutDataAndEmptySlotsBelowIt) {
    const auto img = mb::build_regs({{"A", 3}}, 1, NOW, {}, {});
    // The image ends with the highest slot in use: 10 header registers plus 3 blocks of 20.
    ASSERT_EQ(img.size(), 70u);
    // One sensor sits in slot 3 and the register reads 3, so it is not a count of sensors.
    EXPECT_EQ(img[1], 3);
    // Slots 1 and 2 belong to nobody and read 0 throughout, unlike slot 3, which is assigned and
    // marks its missing values with NOVAL.
    for (int r = 0; r < 40; ++r)
        EXPECT_EQ(img[10 + r], 0) << r;
    const std::int16_t* b = block(img, 3);
    // State 5 in register 2 means assigned but without data. The age is NOVAL while the update
    // count is a plain 0.
    EXPECT_EQ((std::vector<std::int16_t>(b, b + 5)), (std::vector<std::int16_t>{0, 0, 5, NOVAL, 0}));
    for (int r = 5; r < 20; ++r)
        EXPECT_EQ(b[r], NOVAL) << r;
}

TEST(BuildRegs, HeaderCountsAndAge) {
    std::unordered_map<std::string, mb::SlotData> rows;
    // The four rows differ in state and age. "unslotted" is both in alarm and the newest at 1 s,
    // so counting it by mistake would change registers 4 and 6.
    rows.emplace("hot", row(reg::SensorKind::temp, {{"temp_f", 99}}, "hi", 40000));
    rows.emplace("warm", row(reg::SensorKind::temp, {{"temp_f", 80}}, "warn", 120));
    rows.emplace("gone", row(reg::SensorKind::temp, {{"temp_f", 70}}, "off", 90000));
    rows.emplace("unslotted", row(reg::SensorKind::temp, {{"temp_f", 70}}, "hi", 1));
    const auto img = mb::build_regs({{"hot", 1}, {"warm", 2}, {"gone", 3}}, 1, NOW, rows, {});
    EXPECT_EQ(img[4], 1);    // in alarm
    EXPECT_EQ(img[5], 1);    // offline
    EXPECT_EQ(img[7], 1);    // warning
    EXPECT_EQ(img[6], 120);  // newest reading of a slotted sensor
    rows.erase("warm");
    // Only "hot" has a slot now. Its age of 40000 s does not fit a signed register and stops at
    // 32767.
    EXPECT_EQ(mb::build_regs({{"hot", 1}}, 1, NOW, rows, {})[6], 32767);
}

// Registers 0-7 of one sensor: (what, row, expected registers 0..7).
TEST(BuildRegs, CommonRegistersTable) {
    struct Case {
        const char* what;
        mb::SlotData d;
        std::vector<std::int16_t> want;
    };
    // Changes a copy of the row and returns it, so a case can set fields that row() has no
    // parameter for while staying inside the initializer list.
    auto with = [](mb::SlotData d, auto f) {
        f(d);
        return d;
    };
    // Register 3 is the age in minutes, with halves rounded to even: 90 s is 1.5 and gives 2, 150
    // s is 2.5 and also gives 2. 40 days are 57600 minutes and stop at 32767. The update count
    // wraps instead: 40000 - 32768 = 7232, and 32768 gives 0. Bit 256 is low battery, whose limit
    // depends on the kind: 2.95 V sets it for temp, 2.7 V does not for gas.
    const std::vector<Case> cases = {
        {"temp 2.95 V, 90 s old, rssi/snr",
         with(row(reg::SensorKind::temp, {{"battery_v", 2.95}}, "ok", 90),
              [](mb::SlotData& d) {
                  d.row.rs = -97;
                  // Sent in tenths: 7.35 becomes 73.5, which rounds to the even 74, while the -97
                  // above goes out unscaled.
                  d.row.sn = 7.35;
              }),
         {1 | 2 | 256, 1, 0, 2, 1, 2950, -97, 74}},
        {"temp 3.0 V, 150 s old", row(reg::SensorKind::temp, {{"battery_v", 3.0}}, "ok", 150),
         {1 | 2, 1, 0, 2, 1, 3000, NOVAL, NOVAL}},
        {"gas 2.7 V", row(reg::SensorKind::gas, {{"battery_v", 2.7}}), {1 | 2, 4, 0, 1, 1, 2700, NOVAL, NOVAL}},
        {"corr_q 2.59 V", row(reg::SensorKind::corr_q, {{"battery_v", 2.59}}),
         {1 | 2 | 256, 2, 0, 1, 1, 2590, NOVAL, NOVAL}},
        {"offline in high alarm",
         with(row(reg::SensorKind::temp, {{"flags", {"sensor_alarm"}}}, "off", 40 * 86400.0),
              [](mb::SlotData& d) { d.row.eval.st = "hi"; }),
         {1 | 4 | 32, 1, 4, 32767, 1, NOVAL, NOVAL, NOVAL}},
        {"heard, setpoints known, 40000 readings",
         with(row(reg::SensorKind::corr_node, Json::object(), "warn", 0, 40000),
              [](mb::SlotData& d) {
                  // "heard" gives bit 64 and known setpoints give bit 128. The case below has
                  // false and null there, and both bits stay clear.
                  d.row.gw = Json{{"heard", true}, {"setpoints", {1, 2}}};
              }),
         {1 | 2 | 16 | 64 | 128, 5, 1, 0, 7232, NOVAL, NOVAL, NOVAL}},
        {"32768 readings, setpoints null, low alarm",
         with(row(reg::SensorKind::corr_er, {{"flags", {"fault"}}}, "lo", -30, 32768),
              [](mb::SlotData& d) { d.row.gw = Json{{"heard", false}, {"setpoints", nullptr}}; }),
         {1 | 2 | 8 | 32, 3, 3, 0 /* -0.5 rounds to even */, 0, NOVAL, NOVAL, NOVAL}},
    };
    for (const auto& k : cases) {
        std::unordered_map<std::string, mb::SlotData> rows{{"s", k.d}};
        const auto img = mb::build_regs({{"s", 1}}, 1, NOW, rows, {});
        // Slot 1 begins at register 10, so 10 to 17 are its registers 0 to 7.
        EXPECT_EQ((std::vector<std::int16_t>(img.begin() + 10, img.begin() + 18)), k.want) << k.what;
    }
}

// Registers 8-19 by kind.
TEST(BuildRegs, KindRegistersTable) {
    struct Case {
        const char* what;
        mb::SlotData d;
        std::vector<std::int16_t> want;  // registers 8..19
    };
    auto with = [](mb::SlotData d, auto f) {
        f(d);
        return d;
    };
    // Scales and rounding differ by register. For the ER probe, 12.34 in tenths is 123, 99999
    // stops at 32767, and 80.25 becomes 802.5 and rounds to the even 802. A level of "Pending"
    // gives NOVAL and not 0, so a master can tell it from the lowest class.
    const std::vector<Case> cases = {
        {"temp, one limit pair",
         with(row(reg::SensorKind::temp, {{"temp_f", 72.44}, {"probe_f", "50"}, {"hum", 45.55}}),
              [](mb::SlotData& d) {
                  // A single pair fills registers 15 and 16 and leaves 17 and 18 at NOVAL. In the
                  // same case 72.44 F is 22.47 C, sent as 225, and the text "50" is read as a
                  // number.
                  d.row.eval.lo = 35;
                  d.row.eval.hi = 80.5;
              }),
         {724, 500, NOVAL, 225, 100, NOVAL, 456, 350, 805, NOVAL, NOVAL, NOVAL}},
        {"temp, limits per probe",
         with(row(reg::SensorKind::temp, {{"temp_f", -40}}),
              [](mb::SlotData& d) {
                  // With a pair for each probe, registers 15 to 18 hold low and high of the first,
                  // then of the second. The second has no low limit, so 17 is NOVAL and 18 is 40.
                  d.row.eval.plim = {{1, 2}, {std::nullopt, 4}};
              }),
         {-400, NOVAL, NOVAL, -400, NOVAL, NOVAL, NOVAL, 10, 20, NOVAL, 40, NOVAL}},
        {"crystal G3 copper, no silver, replace",
         with(row(reg::SensorKind::corr_q,
                  {{"cu_rate", 420.4}, {"cu_A", 9000}, {"days", 12}, {"temp_f", 70.06}, {"rh", 44.5},
                   {"life", 14}}),
              [](mb::SlotData& d) {
                  d.row.eval.main = reg::Value::integer(2);
                  // G3 is sent as 2 in register 17. Silver has no class here, so register 18 stays
                  // NOVAL.
                  d.row.eval.cu_cls = "G3";
                  d.row.eval.badges = {"REPLACE CRYSTAL"};
              }),
         {2, 420, NOVAL, 9000, NOVAL, 12, 701, 44, 14, 2, NOVAL, 1}},
        {"ER probe at High, fault",
         with(row(reg::SensorKind::corr_er,
                  {{"rate_nm", 12.34}, {"loss_nm", 99999}, {"life", 80.25}, {"flags", {"fault"}}}),
              [](mb::SlotData& d) { d.row.eval.lvl = "High"; }),
         {2, 123, 32767, 802, NOVAL, 1, 0, NOVAL, NOVAL, NOVAL, NOVAL, NOVAL}},
        {"ER probe level pending", with(row(reg::SensorKind::corr_er, Json::object()),
                                        [](mb::SlotData& d) { d.row.eval.lvl = "Pending"; }),
         {NOVAL, NOVAL, NOVAL, NOVAL, NOVAL, 0, 0, NOVAL, NOVAL, NOVAL, NOVAL, NOVAL}},
        {"node, ISA class not yet known",
         with(row(reg::SensorKind::corr_node, {{"metal_code", 1}, {"flags_raw", 3}}),
              [](mb::SlotData& d) { d.row.eval.mode = alarms::NodeMode::isa; }),
         {NOVAL, 1, NOVAL, NOVAL, NOVAL, NOVAL, NOVAL, NOVAL, NOVAL, 3, 0, 1}},
        {"node in ER mode at Severe, 90 % used",
         with(row(reg::SensorKind::corr_node, {{"metal_code", 4}, {"rate_nm", 5}, {"life_used", 90}}),
              [](mb::SlotData& d) {
                  d.row.eval.mode = alarms::NodeMode::er;
                  d.row.eval.main = reg::Value::real(5);  // the rate, not the level
                  // Severe is 3 in register 8, on the scale where High is 2. The rate of 5 travels
                  // separately in register 11 as 50.
                  d.row.eval.lvl = "Severe";
                  // This badge sets register 18 to 1. Register 19 holds the mode: 0 for no
                  // cartridge, 1 for ISA, 2 for ER.
                  d.row.eval.badges = {"REPLACE CARTRIDGE"};
              }),
         {3, 4, NOVAL, 50, NOVAL, 90, NOVAL, NOVAL, NOVAL, NOVAL, 1, 2}},
        {"node without cartridge", with(row(reg::SensorKind::corr_node, {{"metal_code", 0}}),
                                        [](mb::SlotData& d) { d.row.eval.mode = alarms::NodeMode::none; }),
         {NOVAL, 0, NOVAL, NOVAL, NOVAL, NOVAL, NOVAL, NOVAL, NOVAL, NOVAL, 0, 0}},
        {"gas levels 0, 2, 1",
         with(row(reg::SensorKind::gas,
                  {{"h2s", 1.25}, {"cl2", 0.505}, {"co", 35}, {"o2", 20.9}, {"flags", {"cal_due"}}}),
              [](mb::SlotData& d) {
                  // Register 8 takes the highest level of the gases. The 2 sits in the middle, so
                  // taking the first or the last would fail; with no gases at all the register is
                  // 0.
                  d.row.eval.gases.resize(3);
                  d.row.eval.gases[0].a = 0;
                  d.row.eval.gases[1].a = 2;
                  d.row.eval.gases[2].a = 1;
              }),
         {2, 12, 50, NOVAL, NOVAL, 35, 209, NOVAL, 0, 1, NOVAL, NOVAL}},
        {"gas, no gases", row(reg::SensorKind::gas, Json::object()),
         {0, NOVAL, NOVAL, NOVAL, NOVAL, NOVAL, NOVAL, NOVAL, 0, 0, NOVAL, NOVAL}},
    };
    for (const auto& k : cases) {
        std::unordered_map<std::string, mb::SlotData> rows{{"s", k.d}};
        const auto img = mb::build_regs({{"s", 2}}, 1, NOW, rows, {});
        // Two blocks are needed to reach slot 2. Stopping here on a shorter image keeps the
        // pointer below from reading past its end.
        ASSERT_EQ(img.size(), 50u);
        const std::int16_t* b = block(img, 2);
        EXPECT_EQ((std::vector<std::int16_t>(b + 8, b + 20)), k.want) << k.what;
    }
}

TEST(BuildRegs, GatewayReceivingTable) {
    // Without "ns" the conn text decides. With it, one recent gateway in the list is enough (500
    // and 3 give true), the limit of 90 s is exclusive, and an empty list gives false even while
    // conn says receiving.
    const std::vector<std::pair<const char*, bool>> cases = {
        {R"({})", false},
        {R"({"conn": "connected"})", true},
        {R"({"conn": "receiving"})", true},
        {R"({"conn": "listening"})", false},
        // The built-in network server: only a gateway heard less than 90 s ago counts, whatever
        // the source state says.
        {R"({"conn": "receiving", "ns": {"gateways": [{"ago": 89}]}})", true},
        {R"({"conn": "receiving", "ns": {"gateways": [{"ago": 90}]}})", false},
        {R"({"conn": "listening", "ns": {"gateways": [{"ago": 500}, {"ago": 3}]}})", true},
        {R"({"conn": "receiving", "ns": {"gateways": []}})", false},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(mb::gateway_receiving(Json::parse(text)), want) << text;
}

// The update counter follows the readings the store accepted: once a sensor's memory span is
// full, each new reading drops the oldest, so a count of held readings would stand still.
TEST(SiteBuilder, UpdateCounterMovesWithEveryReadingWhenTheSpanIsFull) {
    tollamere::core::AppContext ctx;
    ctx.settings.max_sensors = 10;
    tollamere::core::FakeClock clock(NOW);
    reg::ReadingStore store(
        ctx,
        [](const Json& f) {
            return reg::Normalized{reg::SensorKind::temp, vals(f)};
        },
        clock);
    alarms::AlarmContext actx(ctx.settings);
    mb::SlotMap slots;
    // A name that has a slot keeps it and a new one gets the next number. `slots` outlives the
    // call, so the second build finds the same assignment as the first.
    const mb::AssignFn assign = [&](const std::vector<std::string>& names) {
        for (const auto& n : names)
            if (!mb::slot_of(slots, n)) slots.emplace_back(n, static_cast<int>(slots.size()) + 1);
        return slots;
    };
    std::vector<std::string> gw = {"configured"};
    // The names come from `gw` by reference, so it must live as long as `build`. The last callback
    // supplies the number for register 4.
    const auto build = mb::site_builder({
        store.table(), actx, clock, ctx.status, [&] { return gw; }, [] { return true; },
        [](const reg::SensorEntry& e) { return e.accepted; }});

    // Three readings an hour apart fill more than a two-day span.
    for (int i = 0; i < 49; ++i) {
        store.record("T1", Json{{"temp_f", 70 + i % 3}}, {}, {}, std::nullopt, std::nullopt, false);
        // The clock moves after each record, so the readings stand at hours 0 to 48 and the extra
        // one further down arrives at hour 49.
        clock.advance(3600);
    }
    auto img = build(assign, 5);
    ASSERT_EQ(img.size(), 50u);  // the configured sensor took slot 1, T1 slot 2
    EXPECT_EQ(mb::slot_of(slots, "configured"), 1);
    EXPECT_EQ(img[3], 1 | 2);
    EXPECT_EQ(block(img, 1)[2], 5);  // configured, no data yet
    // Copied out as a number, because `img` is replaced by the second build.
    const std::int16_t before = block(img, 2)[4];
    std::size_t held;
    {
        // The table's lock is held while the entry is looked up and its history measured, and is
        // released before the store is used again.
        std::lock_guard lk(store.table().lock);
        held = store.table().find("T1")->hist.size();
    }
    store.record("T1", Json{{"temp_f", 75}}, {}, {}, std::nullopt, std::nullopt, false);
    {
        std::lock_guard lk(store.table().lock);
        EXPECT_EQ(store.table().find("T1")->hist.size(), held);  // the span is full
    }
    img = build(assign, 6);
    EXPECT_EQ(before, 49);
    // One more accepted reading moves the count from 49 to 50 although the history kept its
    // length. Register 8 shows that the new value, 75, arrived too.
    EXPECT_EQ(block(img, 2)[4], 50);
    EXPECT_EQ(block(img, 2)[8], 750);
    EXPECT_EQ(img[2], 6);
}

}  // namespace
