// The simulated gateway: image size, due times, counters, heard bits, the payload bytes of
// every model read back through the real decoders and plausibility rules.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/clock.h"
#include "gateway/simulator.h"
#include "intake/decode_kd.h"
#include "intake/decode_lht65.h"
#include "intake/plausible.h"

namespace {

namespace gw = tollamere::gateway;
namespace in = tollamere::intake;
using tollamere::core::FakeClock;
using tollamere::core::Json;

// Later keys win: anything in extra is copied over the base object, so a test can add a field or
// replace one. The default extra is a JSON null, which the is_object check leaves out.
Json sensor(const std::string& name, const std::string& model, int start, Json extra = {}) {
    Json s = {{"name", name}, {"model", model}, {"start", start}};
    if (extra.is_object())
        for (auto& [k, v] : extra.items()) s[k] = v;
    return s;
}

// The image reaches past the furthest thing in it, with a floor of 72 bytes. An 11-byte d22lb at
// 100 ends at 111 and the expected size is 119, so 8 bytes follow the payload; that outweighs the
// field at diag 10. With diag 200 the field decides: 200 + 16 = 216.
TEST(Simulator, ImageSizeFollowsSensorsAndDiagnosticField) {
    struct Case {
        const char* name;
        Json doc;
        std::size_t want;
    } cases[] = {
        {"nothing configured", Json::object(), 72},
        {"d22lb at 100, diag 10", {{"diag_pos", 10}, {"sensors", {sensor("a", "d22lb", 100)}}}, 119},
        {"pa_q at 0", {{"sensors", {sensor("q", "pa_q", 0)}}}, 72},
        {"pa_q at 0, diag 200", {{"diag_pos", 200}, {"sensors", {sensor("q", "pa_q", 0)}}}, 216},
        {"disabled sensors count",
         {{"sensors", {sensor("a", "vm_gj4", 490, {{"enabled", false}})}}},
         515},
    };
    FakeClock clock;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gw::Simulated sim(c.doc, &clock);
        EXPECT_EQ(sim.size(), c.want);
        const auto data = sim.read();  // nothing is due before 0.5 s
        EXPECT_EQ(data.size(), c.want);
        EXPECT_TRUE(std::all_of(data.begin(), data.end(), [](auto b) { return b == 0; }));
    }
    // An unknown model is refused in the constructor, so a bad configuration fails before any
    // read.
    EXPECT_THROW(gw::Simulated({{"sensors", {sensor("x", "nope", 0)}}}, &clock), std::runtime_error);
}

TEST(Simulator, SameConfigurationStartsAlike) {
    FakeClock clock;
    const Json doc = {{"sensors", {sensor("a", "pa_q", 0), sensor("b", "d22lb", 20)}}};
    // Neither simulator is given a SimRandom, so the starting state must come out the same from
    // the configuration alone.
    gw::Simulated one(doc, &clock), two(doc, &clock);
    for (const char* n : {"a", "b"}) {
        SCOPED_TRACE(n);
        const auto *x = one.state(n), *y = two.state(n);
        ASSERT_TRUE(x && y);
        EXPECT_EQ(x->phase, y->phase);
        EXPECT_EQ(x->loss, y->loss);
        EXPECT_EQ(x->days, y->days);
        EXPECT_EQ(x->cu, y->cu);
        EXPECT_EQ(x->ag, y->ag);
        EXPECT_EQ(one.next_due(n), two.next_due(n));
        // The clock has not moved since construction, so this difference is the delay before the
        // first uplink.
        const double due = *one.next_due(n) - clock.now();
        EXPECT_GE(due, 0.5);
        EXPECT_LE(due, 4.0);
        EXPECT_GE(x->days, 20);
        EXPECT_LE(x->days, 120);
    }
}

TEST(Simulator, UplinkTimingCounterAndHeardBit) {
    FakeClock clock;
    // A fixed seed makes the run repeatable. The simulator takes the address of the generator, as
    // it does of the clock, so both are declared before it and outlive it.
    gw::SimRandom rnd(1);
    const Json doc = {{"diag_pos", 20},
                      {"sensors",
                       {sensor("a", "d22lb", 30, {{"counter", 0}, {"dev_index", 9}}),
                        sensor("b", "d22lb", 50, {{"dev_index", 0}})}}};
    gw::Simulated sim(doc, &clock, &rnd);
    const double t0 = clock.now();
    std::vector<double> uplinks;
    std::uint16_t last_counter = 0;
    for (int i = 0; i < 200; ++i) {  // reads every 2 s for 400 s
        clock.advance(2);
        const auto d = sim.read();
        const auto c = static_cast<std::uint16_t>(d[0] << 8 | d[1]);
        // Uplinks are seen only through the counter of sensor a. An uplink shows at the first read
        // after it falls due, so recorded times can be up to 2 s late, and the bounds below allow
        // for that step.
        if (c != last_counter) {
            EXPECT_EQ(c, last_counter + 1);
            uplinks.push_back(clock.now());
            last_counter = c;
            // Rows count from 1: (9 - 1) / 8 = 1 selects byte 20 + 1, and (9 - 1) % 8 = 0 selects
            // bit 0. The bit must be set in the same read that moves the counter.
            EXPECT_EQ(d[21] & 1, 1);  // row 9: bit 0 of the byte after diag_pos
        }
        EXPECT_EQ(d[20], 0);  // row 0 sets nothing
    }
    // The bounds guarantee this: a first uplink by 6 s and gaps of at most 92 s put the fourth at
    // 282 s or sooner, well inside the 400 s.
    ASSERT_GE(uplinks.size(), 4u);
    EXPECT_LE(uplinks[0] - t0, 6.0);
    for (std::size_t i = 1; i < uplinks.size(); ++i) {
        EXPECT_GE(uplinks[i] - uplinks[i - 1], 30.0);
        EXPECT_LE(uplinks[i] - uplinks[i - 1], 92.0);
    }
}

TEST(Simulator, CounterWrapsAfter65535Uplinks) {
    FakeClock clock;
    gw::SimRandom rnd(3);
    gw::Simulated sim({{"sensors", {sensor("a", "fumarel", 10, {{"counter", 0}})}}}, &clock, &rnd);
    std::vector<std::uint8_t> d;
    for (int i = 1; i <= 65536; ++i) {
        // A step of 91 s must make the sensor due at every read, and each read must count one
        // uplink however much time has passed. The counter therefore equals i until it wraps to 0
        // at 65536.
        clock.advance(91);
        d = sim.read();
        if (i == 1) {
            EXPECT_EQ(d[0], 0x00);
            EXPECT_EQ(d[1], 0x01);
        }
        if (i == 65535) {
            EXPECT_EQ(d[0], 0xFF);
            EXPECT_EQ(d[1], 0xFF);
        }
    }
    EXPECT_EQ(d[0], 0);
    EXPECT_EQ(d[1], 0);
}

TEST(Simulator, CounterOutsideTheImageIsNotWritten) {
    FakeClock clock;
    // A counter takes two bytes, so one at 71 would need bytes 71 and 72 while the image ends at
    // 71. Neither half may be written. The negative position covers the other end.
    gw::Simulated sim({{"sensors", {sensor("a", "d22lb", 0, {{"counter", 71}}),
                                    sensor("b", "d22lb", 20, {{"counter", -2}})}}},
                      &clock);
    // First uplinks fall due within 4 s, so after 5 s both sensors have sent.
    clock.advance(5);
    const auto d = sim.read();
    ASSERT_EQ(d.size(), 72u);
    EXPECT_EQ(d[71], 0);
    EXPECT_EQ(sim.state("a")->fc, 1);  // the uplink still counts
}

// Words are tenths of a degree in 16-bit two's complement: -12.04 gives -120.4, rounds to -120 and
// becomes 0xFF88. The ties 12.5 and -12.5 go to 12 and -12, not away from zero. Values too large
// for the word stop at 0x7FFF.
TEST(Simulator, ProbeTemperatureWords) {
    struct Case {
        double c;
        std::uint16_t want;
    } cases[] = {{21.37, 0x00D6}, {-12.04, 0xFF88}, {1.25, 12}, {-1.25, 0xFFF4},
                 {0.0, 0},        {125.0, 1250},    {1e9, 0x7FFF}};
    for (const auto& c : cases) EXPECT_EQ(gw::probe_temp_word(c.c), c.want) << c.c;
}

// Goes through split_plan so that payload gets a sensor parsed as in a real configuration. The
// caller owns the state, and payload changes it, so successive calls with one st act as successive
// uplinks. The time is passed in directly, so the fake clock need not advance.
std::vector<std::uint8_t> payload_of(gw::Simulated& sim, const Json& s, gw::SimSensorState& st,
                                     double t) {
    const auto plan = gw::split_plan({{"sensors", {s}}});
    return sim.payload(plan.sensors.at(0), st, t);
}

TEST(Simulator, DraginoFirstSendsItsAlarmSettingsThenReadings) {
    FakeClock clock;
    gw::SimRandom rnd(5);
    gw::Simulated sim(Json::object(), &clock, &rnd);
    struct Case {
        const char* name;
        const char* model;
        std::uint8_t lo, hi;
        double base;
    } cases[] = {
        {"Freezer 2", "d22lb", 0xE7, 0xFB, -12.0},
        {"Cooler near freezer", "d23lb", 0xE7, 0xFB, -12.0},
        {"Walk-in COOLER", "d20lb", 0xF6, 0x1E, 3.5},
        {"Lab", "d22lb", 0xF6, 0x1E, 22.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new state per case is what makes the first payload the settings reply; a reused one
        // would go straight to readings.
        gw::SimSensorState st;
        const Json s = sensor(c.name, c.model, 0);
        const auto reply = payload_of(sim, s, st, 1.7e9);
        EXPECT_EQ(reply, (std::vector<std::uint8_t>{0x0C, 0xE4, 0x00, 0x00, c.lo, c.hi, 0x7C, 0xF6,
                                                     0x23, 0x00, 0x00}));
        const auto sp = in::decode(c.model, reply, in::decode_kd, in::decode_lht65_raw);
        EXPECT_EQ(sp.tag, in::DecodeResult::Tag::setpoints);
        for (int i = 0; i < 50; ++i) {
            const auto b = payload_of(sim, s, st, 1.7e9 + i * 60);
            ASSERT_EQ(b.size(), 11u);
            const auto r = in::decode(c.model, b, in::decode_kd, in::decode_lht65_raw);
            ASSERT_EQ(r.tag, in::DecodeResult::Tag::reading) << r.reason;
            EXPECT_EQ(in::plausible(r.value), "");
            // Two degrees around each base stays between the limits of its profile, for example
            // -14 to -10 within -25 to -5, which is why the alarm flag below must stay clear.
            EXPECT_NEAR(r.value["temp_c"].get<double>(), c.base, 2.0);
            EXPECT_FALSE(r.value["sensor_alarm"].get<bool>());
            const double bat = r.value["battery_v"].get<double>();
            EXPECT_GE(bat, 3.296);
            EXPECT_LE(bat, 3.300);
            // The last two bytes carry a third probe, which d23lb fills; the other models here
            // send 0x7FFF in its place.
            const auto probe3 = b[9] << 8 | b[10];
            if (std::string(c.model) == "d23lb")
                EXPECT_NE(probe3, 0x7FFF);
            else
                EXPECT_EQ(probe3, 0x7FFF);
        }
    }
}

TEST(Simulator, EveryModelsPayloadDecodesAsAPlausibleReading) {
    FakeClock clock;
    gw::SimRandom rnd(11);
    gw::Simulated sim(Json::object(), &clock, &rnd);
    // Walking the decoder's own table means a model added there is tested here without further
    // changes.
    for (const auto& m : in::MODELS) {
        SCOPED_TRACE(std::string(m.key));
        gw::SimSensorState st;
        st.phase = 1.0;
        st.loss = 200;
        st.days = st.days_seed = 60;
        st.cu = 300;
        st.ag = 200;
        // Skips the settings reply, which would decode as setpoints and fail the reading check on
        // the first pass.
        st.sp_sent = true;
        const Json s = sensor("Node " + std::string(m.key), std::string(m.key), 0);
        // 300 steps of 600 s cover about two days, so slow daily swings are checked at their
        // extremes too.
        for (int i = 0; i < 300; ++i) {
            const auto b = payload_of(sim, s, st, 1.7e9 + i * 600.0);
            ASSERT_EQ(b.size(), static_cast<std::size_t>(m.len));
            const auto r = in::decode(m.key, b, in::decode_kd, in::decode_lht65_raw);
            ASSERT_EQ(r.tag, in::DecodeResult::Tag::reading) << r.reason;
            ASSERT_EQ(in::plausible(r.value), "") << r.value.dump();
        }
    }
}

// Works out the expected class separately from the simulator. Upper limits are exclusive, and the
// first depends on the code: 250 is class 2 for code 3 but class 1 for code 6, and exactly 1000 is
// class 3. Codes 4 and 5 have no class and give 0.
int vm_class(std::int64_t a30, int code) {
    if (code == 4 || code == 5) return 0;
    const int limit = code == 3 || code == 7 ? 200 : 300;
    return a30 < limit ? 1 : a30 < 1000 ? 2 : a30 < 2000 ? 3 : 4;
}

TEST(Simulator, CorrosionNodeCartridgeClassAndBootFlag) {
    FakeClock clock;
    gw::SimRandom rnd(13);
    gw::Simulated sim(Json::object(), &clock, &rnd);
    struct Case {
        const char* name;
        int code;
    } cases[] = {{"Silver crystal 1", 3}, {"Copper crystal 2", 6}, {"ZINC strip", 4},
                 {"steel", 5},            {"Server room", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gw::SimSensorState st;
        const Json s = sensor(c.name, "vm_gj4", 0);
        for (int i = 0; i < 100; ++i) {
            const auto b = payload_of(sim, s, st, 1.7e9 + i * 900.0);
            EXPECT_EQ(b[1], c.code);
            // The class is checked against the value sent in the same payload, so the test holds
            // whatever the generator produced. The cast restores the sign of the 16-bit field.
            const std::int64_t a30 = static_cast<std::int16_t>(b[8] << 8 | b[9]);
            EXPECT_EQ(b[2], vm_class(a30, c.code)) << a30;
            EXPECT_EQ(b[16] & 0x80, i == 0 ? 0x80 : 0);  // boot flag on the first uplink only
            EXPECT_EQ(b[16] & 0x07, 0x07);
        }
    }
    // However much metal is lost, the used life stops at 100 %.
    gw::SimSensorState worn;
    worn.lost = 1e7;
    EXPECT_EQ(payload_of(sim, sensor("x", "vm_gj4", 0), worn, 1.7e9)[3], 100);
}

TEST(Simulator, CrystalDaysStayWithinThePlausibleRange) {
    FakeClock clock;
    gw::SimRandom rnd(17);
    gw::Simulated sim(Json::object(), &clock, &rnd);
    gw::SimSensorState st;
    // Each payload adds a day before encoding, whatever the time step, so 3647 itself is never
    // sent. After 3649 the count restarts from days_seed instead of reaching 3650.
    st.days = 3647;
    st.days_seed = 50;
    st.cu = 300;
    st.ag = 200;
    const Json s = sensor("q", "pa_q", 0);
    std::vector<int> days;
    for (int i = 0; i < 4; ++i) {
        const auto b = payload_of(sim, s, st, 1.7e9 + i * 60.0);
        days.push_back(b[10] << 8 | b[11]);
        const auto r = in::decode("pa_q", b, in::decode_kd, in::decode_lht65_raw);
        EXPECT_EQ(in::plausible(r.value), "");
    }
    EXPECT_EQ(days, (std::vector<int>{3648, 3649, 50, 51}));
}

TEST(Simulator, GasValuesAreNeverNegative) {
    FakeClock clock;
    gw::SimRandom rnd(19);
    gw::Simulated sim(Json::object(), &clock, &rnd);
    gw::SimSensorState st;
    const Json s = sensor("g", "fumarel3", 0);
    // sin(t / 600) = -1 puts the mean at 0.4 ppm, two noise deviations above zero.
    const double trough = 600 * (3 * M_PI / 2 + 2 * M_PI * 450000);
    // Time stands still at the lowest mean, so only the noise varies. If it is normally
    // distributed, about 11 of 500 draws would fall below zero without a lower bound.
    for (int i = 0; i < 500; ++i) {
        const auto b = payload_of(sim, s, st, trough);
        // Without the signed cast a negative reading would look like a large positive one and
        // pass.
        EXPECT_GE(static_cast<std::int16_t>(b[5] << 8 | b[6]), 0);
        EXPECT_GE(static_cast<std::int16_t>(b[13] << 8 | b[14]), 0);
    }
}

TEST(Simulator, IdentityIsANewMapEachTime) {
    FakeClock clock;
    gw::Simulated sim(Json::object(), &clock);
    Json a = sim.identify();
    const Json b = sim.identify();
    EXPECT_EQ(a, b);
    EXPECT_EQ(a["product_name"], "HD67F25-B2-915MHz (simulated)");
    EXPECT_EQ(a["vendor"], "ADFweb S.r.l. (simulated)");
    EXPECT_EQ(a["ip_address"], "simulated");
    // Changing the returned copy must not reach the simulator; b was taken beforehand and serves
    // as the reference.
    a["vendor"] = "changed";
    EXPECT_EQ(sim.identify(), b);
}

}  // namespace
