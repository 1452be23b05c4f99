// The byte splitter on its own: sensors' bytes cut from one input image by the decoders'
// layouts, new-uplink detection by counter or bytes, the first-sight rule, notes, the heard bit.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "gateway/split.h"
#include "intake/decode_kd.h"
#include "intake/decode_lht65.h"

namespace {

namespace gw = tollamere::gateway;
namespace in = tollamere::intake;
using tollamere::core::Json;
using Kind = gw::SplitOutcome::Kind;

std::vector<std::uint8_t> bytes(std::string hex) {
    std::erase(hex, ' ');
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

void put(std::vector<std::uint8_t>& img, std::size_t at, const std::string& hex) {
    const auto b = bytes(hex);
    std::copy(b.begin(), b.end(), img.begin() + static_cast<std::ptrdiff_t>(at));
}

gw::Splitter splitter(const Json& doc) {
    return gw::Splitter(gw::split_plan(doc), in::decode_kd, in::decode_lht65_raw);
}

const gw::SplitOutcome* outcome(const gw::SplitPass& p, const std::string& name) {
    for (const auto& o : p.sensors)
        if (o.sensor->name == name) return &o;
    return nullptr;
}

// One payload of every catalogue model, laid out as its decoder reads it, with one decoded
// value that shows the bytes were cut at the right place.
struct Layout {
    const char* model;
    const char* hex;
    const char* pointer;
    double want;
};
const Layout LAYOUTS[] = {
    {"d22lb", "0ce4 00d6 000000 ff88 7fff", "/probes_c/1", -12.0},
    {"d23lb", "0ce4 00d6 000000 ff88 ff9c", "/probes_c/2", -10.0},
    {"d20lb", "0b54 00c8 000000 0000 7fff", "/temp_c", 20.0},
    {"lht65n", "cbea 0866 01b8 01 7fff 0000", "/TempC_SHT", 21.5},
    {"vm_gj4", "01 01 01 05 00000fa0 00c8 08ca 0898 58 b4 07", "/a30", 200},
    {"pa_q", "01 03 00c8 012c 012c 00f0 003c 08ca 2c 52", "/days", 60},
    {"pa_er", "01 00 00009c40 00dc 032f 0960 0dde", "/rate_nm", 22.0},
    {"fumarel", "01 00 0dac 01 000c 00", "/h2s", 1.2},
    {"fumarel3", "01 00 0dac 01 000c 00 05 082a 00 06 0028 00", "/o2", 20.9},
};

TEST(Split, EveryModelIsCutAtItsStartFromAFullImage) {
    // All nine models side by side in a 496-byte image, with unrelated bytes between them, so a
    // start or length off by one decodes a different value or none.
    std::vector<std::uint8_t> img(496, 0x5a);
    Json sensors = Json::array();
    std::size_t at = 3;
    for (const auto& l : LAYOUTS) {
        put(img, at, l.hex);
        sensors.push_back({{"name", l.model}, {"model", l.model}, {"start", at}});
        at += bytes(l.hex).size() + 7;
    }
    auto sp = splitter({{"sensors", sensors}});
    const auto pass = sp.cut(img);
    ASSERT_FALSE(pass.error);
    ASSERT_EQ(pass.sensors.size(), std::size(LAYOUTS));
    for (const auto& l : LAYOUTS) {
        SCOPED_TRACE(l.model);
        const auto* o = outcome(pass, l.model);
        ASSERT_NE(o, nullptr);
        std::string want_hex(l.hex);
        std::erase(want_hex, ' ');
        EXPECT_EQ(o->raw, want_hex);
        EXPECT_TRUE(o->taken);
        ASSERT_EQ(o->kind, Kind::reading) << o->note;
        EXPECT_NEAR(o->value.at(Json::json_pointer(l.pointer)).get<double>(), l.want, 1e-9);
        // No counter: data already held at first sight carries the note.
        EXPECT_EQ(o->note, gw::HELD_NOTE);
        EXPECT_FALSE(o->fcnt);
    }
}

TEST(Split, ChunkEndingAtTheLastByteFitsOneFurtherDoesNot) {
    std::vector<std::uint8_t> img(100, 0);
    put(img, 89, LAYOUTS[0].hex);
    auto sp = splitter({{"sensors",
                         {{{"name", "a"}, {"model", "d22lb"}, {"start", 89}},
                          {{"name", "b"}, {"model", "d22lb"}, {"start", 90}},
                          {{"name", "c"}, {"model", "d22lb"}, {"start", -1}},
                          {{"name", "d"}, {"model", "d22lb"}}}}});
    const auto pass = sp.cut(img);
    const auto *a = outcome(pass, "a"), *b = outcome(pass, "b"), *c = outcome(pass, "c");
    ASSERT_TRUE(a && b && c);
    EXPECT_TRUE(a->fits);
    EXPECT_EQ(a->kind, Kind::reading);
    EXPECT_FALSE(b->fits);
    EXPECT_FALSE(b->taken);
    EXPECT_EQ(b->raw, "");
    EXPECT_EQ(b->note, "start byte 90 + 11 bytes is past the end of the gateway data (100 bytes)");
    EXPECT_FALSE(c->fits);
    EXPECT_EQ(c->note, "start byte -1 is before the start of the gateway data");
    EXPECT_FALSE(outcome(pass, "d")->fits);
    EXPECT_EQ(outcome(pass, "d")->note, "no start byte is set for this sensor");

    // Once the data is long enough, the sensor is met as first seen (nothing was taken before).
    std::vector<std::uint8_t> longer(101, 0);
    put(longer, 90, LAYOUTS[0].hex);
    const auto again = sp.cut(longer);
    EXPECT_TRUE(outcome(again, "b")->taken);
    EXPECT_EQ(outcome(again, "b")->note, gw::HELD_NOTE);
}

// Passes over one sensor (d22lb at 10) with an optional counter; each row gives the data of
// the next pass (counter value written at 0 when the image has room) and what must happen.
struct Pass {
    std::uint16_t counter;
    const char* payload;  // at start 10
    bool taken;
    std::optional<std::int64_t> fcnt;
    const char* note;
};
struct CounterCase {
    const char* name;
    Json counter;       // the configured position, null: none
    std::size_t size;   // image size
    std::vector<Pass> passes;
};

const char* P1 = "0ce4 00d6 000000 ff88 7fff";
const char* P2 = "0ce4 00e0 000000 ff88 7fff";

TEST(Split, NewUplinksByCounterOrBytes) {
    const std::string held(gw::HELD_NOTE);
    const CounterCase cases[] = {
        {"counter decides, bytes do not",
         0,
         32,
         {{5, P1, true, 5, ""},
          {5, P2, false, 5, ""},     // bytes changed, counter did not: nothing new
          {4, P2, true, 4, ""},      // a decrease counts
          {4, P2, false, 4, ""},
          {5, P2, true, 5, ""}}},    // the counter alone changed: a new reading
        {"no counter: bytes decide, first sight is held data",
         nullptr,
         32,
         {{0, P1, true, std::nullopt, held.c_str()},
          {9, P1, false, std::nullopt, ""},
          {9, P2, true, std::nullopt, ""},
          {9, P1, true, std::nullopt, ""}}},
        {"counter beyond the data falls back to bytes without a note",
         31,
         32,
         {{1, P1, true, std::nullopt, held.c_str()}, {2, P1, false, std::nullopt, ""}}},
        {"negative counter position is taken as beyond the data",
         -2,
         32,
         {{1, P1, true, std::nullopt, held.c_str()},
          {2, P1, false, std::nullopt, ""},
          {3, P2, true, std::nullopt, ""}}},
        {"huge counter position is beyond the data",
         Json(9.0e18),
         32,
         {{1, P1, true, std::nullopt, held.c_str()}}},
        {"counter ending at the last byte is read",
         30,
         32,
         {{7, P1, true, 0x0007, ""}, {7, P2, false, 7, ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json s = {{"name", "t"}, {"model", "d22lb"}, {"start", 10}};
        if (!c.counter.is_null()) s["counter"] = c.counter;
        auto sp = splitter({{"sensors", {s}}});
        for (std::size_t i = 0; i < c.passes.size(); ++i) {
            SCOPED_TRACE(i);
            const Pass& p = c.passes[i];
            std::vector<std::uint8_t> img(c.size, 0);
            put(img, 10, p.payload);
            const std::int64_t at = c.counter.is_number_integer() ? c.counter.get<std::int64_t>() : 0;
            if (at >= 0 && static_cast<std::size_t>(at) + 2 <= c.size) {
                img[static_cast<std::size_t>(at)] = static_cast<std::uint8_t>(p.counter >> 8);
                img[static_cast<std::size_t>(at) + 1] = static_cast<std::uint8_t>(p.counter);
            }
            const auto pass = sp.cut(img);
            ASSERT_EQ(pass.sensors.size(), 1u);
            const auto& o = pass.sensors[0];
            EXPECT_EQ(o.taken, p.taken);
            EXPECT_EQ(o.fcnt, p.fcnt);
            if (p.taken) {
                EXPECT_EQ(o.note, p.note);
                EXPECT_EQ(o.kind, Kind::reading);
            }
        }
    }
}

TEST(Split, RejectedBytesAreNotTriedAgainAndNotesSayWhy) {
    std::vector<std::uint8_t> img(64, 0);
    // Battery 3.3 V, probe 1 at 200.0 °C: decodes, but no real probe reads that.
    put(img, 20, "0ce4 07d0 000000 ff88 7fff");
    auto sp = splitter({{"sensors",
                         {{{"name", "zero"}, {"model", "d22lb"}, {"start", 0}},
                          {{"name", "hot"}, {"model", "d22lb"}, {"start", 20}}}}});
    auto pass = sp.cut(img);
    EXPECT_EQ(outcome(pass, "zero")->note, "all bytes are 0 - no uplink from this sensor yet");
    EXPECT_EQ(outcome(pass, "zero")->kind, Kind::none);
    EXPECT_EQ(outcome(pass, "hot")->note,
              "temperature outside -55 to 125 \u00b0C - check the start byte (20) and the model");
    EXPECT_EQ(outcome(pass, "hot")->kind, Kind::none);
    pass = sp.cut(img);
    EXPECT_FALSE(outcome(pass, "zero")->taken);
    EXPECT_FALSE(outcome(pass, "hot")->taken);
}

TEST(Split, AlarmSettingsReplyIsSetpointsNotAReading) {
    std::vector<std::uint8_t> img(64, 0);
    put(img, 0, "0ce4 0000 f61e 7c f623 0000");
    auto sp = splitter({{"sensors", {{{"name", "f"}, {"model", "d22lb"}, {"start", 0}}}}});
    const auto pass = sp.cut(img);
    const auto& o = pass.sensors.at(0);
    EXPECT_EQ(o.kind, Kind::setpoints);
    EXPECT_EQ(o.value, Json::parse(R"([{"min":-10,"max":30},{"min":-10,"max":35}])"));
    EXPECT_EQ(o.note, "");
}

TEST(Split, DisabledSensorsAreSkippedAndAnUnknownModelEndsThePass) {
    std::vector<std::uint8_t> img(64, 0);
    put(img, 0, P1);
    auto sp = splitter({{"sensors",
                         {{{"name", "off"}, {"model", "d22lb"}, {"start", 0}, {"enabled", false}},
                          {{"name", "a"}, {"model", "d22lb"}, {"start", 0}},
                          {{"name", "bad"}, {"model", "nope"}, {"start", 0}},
                          {{"name", "after"}, {"model", "d22lb"}, {"start", 0}}}}});
    const auto pass = sp.cut(img);
    ASSERT_TRUE(pass.error);
    ASSERT_EQ(pass.sensors.size(), 1u);
    EXPECT_EQ(pass.sensors[0].sensor->name, "a");
    EXPECT_THROW(std::rethrow_exception(pass.error), std::runtime_error);
}

TEST(Split, HeardBit) {
    std::vector<std::uint8_t> img(102, 0);
    img[100] = 0x01;  // row 1
    img[101] = 0x02;  // row 10
    struct Case {
        std::optional<std::int64_t> diag_pos, row;
        std::optional<bool> want;
    } cases[] = {
        {100, 10, true},  {100, 1, true},        {100, 2, false},        {100, 9, false},
        {100, 0, std::nullopt},  {100, std::nullopt, std::nullopt},     {std::nullopt, 1, std::nullopt},
        {100, 17, std::nullopt},  // byte 102: beyond the data
        {-1, 1, std::nullopt},    {101, 2, true},
        // Hand-edited extremes: no overflow on the way to "no bit".
        {INT64_MAX, 9, std::nullopt}, {INT64_MAX - 1, INT64_MAX, std::nullopt},
        {100, INT64_MAX, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.diag_pos.value_or(-99) << "/" << c.row.value_or(-99));
        EXPECT_EQ(gw::heard(img, c.diag_pos, c.row), c.want);
    }
    // The pass reports it for fitting and non-fitting sensors alike.
    auto sp = splitter({{"diag_pos", 100},
                        {"sensors",
                         {{{"name", "far"}, {"model", "d22lb"}, {"start", 200}, {"dev_index", 10}}}}});
    EXPECT_EQ(sp.cut(img).sensors.at(0).heard, std::optional<bool>(true));
}

TEST(Split, ForgetMakesEverySensorFirstSeenAgain) {
    std::vector<std::uint8_t> img(64, 0);
    put(img, 0, P1);
    auto sp = splitter({{"sensors", {{{"name", "a"}, {"model", "d22lb"}, {"start", 0}}}}});
    EXPECT_TRUE(sp.cut(img).sensors[0].taken);
    EXPECT_FALSE(sp.cut(img).sensors[0].taken);
    sp.forget();
    const auto pass = sp.cut(img);
    EXPECT_TRUE(pass.sensors[0].taken);
    EXPECT_EQ(pass.sensors[0].note, gw::HELD_NOTE);
}

// Every field of two passes' outcomes, for a pass kept from read to read against a fresh one.
void expect_same(const gw::SplitPass& kept, const gw::SplitPass& fresh) {
    EXPECT_EQ(static_cast<bool>(kept.error), static_cast<bool>(fresh.error));
    ASSERT_EQ(kept.sensors.size(), fresh.sensors.size());
    for (std::size_t i = 0; i < kept.sensors.size(); ++i) {
        SCOPED_TRACE(fresh.sensors[i].sensor->name);
        const auto& k = kept.sensors[i];
        const auto& f = fresh.sensors[i];
        EXPECT_EQ(k.sensor->name, f.sensor->name);
        EXPECT_EQ(k.heard, f.heard);
        EXPECT_EQ(k.fits, f.fits);
        EXPECT_EQ(k.raw, f.raw);
        EXPECT_EQ(k.taken, f.taken);
        EXPECT_EQ(k.note, f.note);
        EXPECT_EQ(k.kind, f.kind);
        EXPECT_EQ(k.value.dump(), f.value.dump());
        EXPECT_EQ(k.fcnt, f.fcnt);
        EXPECT_EQ(k.alarm, f.alarm);
    }
}

TEST(Split, APassKeptFromReadToReadCarriesNothingOver) {
    // Each sensor moves through reading, nothing new, setpoints, a rejected frame and bytes
    // beyond the data; a kept pass must show exactly what a fresh pass shows, with no value,
    // note or counter left from the read before.
    const Json doc = {{"diag_pos", 60},
                      {"sensors",
                       {{{"name", "a"}, {"model", "d22lb"}, {"start", 0}, {"dev_index", 1}},
                        {{"name", "b"}, {"model", "d22lb"}, {"start", 11}, {"counter", 58}},
                        {{"name", "gas"}, {"model", "fumarel"}, {"start", 22}},
                        {{"name", "node"}, {"model", "vm_gj4"}, {"start", 30}}}}};
    const char* SETPOINTS = "0ce4 0000 f61e 7c f623 0000";
    const char* HOT = "0ce4 07d0 000000 ff88 7fff";
    const char* NODE = "01 01 01 05 00000fa0 00c8 08ca 0898 58 b4 07";
    struct Read {
        const char *a, *b, *gas, *node;
        std::uint16_t counter;
        std::size_t size;
    } reads[] = {
        {P1, P1, "01 00 0dac 01 000c 00", NODE, 1, 64},
        {P1, P2, "01 00 0dac 01 000c 00", NODE, 1, 64},  // nothing new anywhere
        {SETPOINTS, P2, "01 00 0dac 01 000d 00", NODE, 2, 64},
        {HOT, SETPOINTS, "01 00 0dac 01 000d 00", NODE, 3, 64},
        {P2, HOT, "01 00 0dac 01 000c 00", NODE, 3, 40},  // the node and the counter are cut off
        {P1, P1, "01 00 0dac 01 000c 00", NODE, 4, 64},
    };
    auto kept_sp = splitter(doc);
    auto fresh_sp = splitter(doc);
    gw::SplitPass kept;
    for (std::size_t i = 0; i < std::size(reads); ++i) {
        SCOPED_TRACE(i);
        const Read& r = reads[i];
        std::vector<std::uint8_t> img(64, 0);
        put(img, 0, r.a);
        put(img, 11, r.b);
        put(img, 22, r.gas);
        put(img, 30, r.node);
        img[58] = static_cast<std::uint8_t>(r.counter >> 8);
        img[59] = static_cast<std::uint8_t>(r.counter);
        img[60] = 0x01;
        img.resize(r.size);
        kept_sp.cut(img, kept);
        expect_same(kept, fresh_sp.cut(img));
    }
    // A pass kept across a settings change (a new splitter with fewer sensors, one of them of
    // an unknown model) loses the slots it no longer needs.
    auto smaller = splitter({{"sensors",
                              {{{"name", "a"}, {"model", "d22lb"}, {"start", 0}},
                               {{"name", "x"}, {"model", "nope"}, {"start", 0}}}}});
    std::vector<std::uint8_t> img(64, 0);
    put(img, 0, P2);
    smaller.cut(img, kept);
    ASSERT_TRUE(kept.error);
    ASSERT_EQ(kept.sensors.size(), 1u);
    EXPECT_EQ(kept.sensors[0].sensor->name, "a");
    EXPECT_EQ(kept.sensors[0].kind, Kind::reading);
    EXPECT_EQ(kept.sensors[0].note, gw::HELD_NOTE);
}

TEST(Split, OddPositionsAndDataNeverReachOutsideTheData) {
    // Hand-edited files may hold any value; every pass over any data must stay inside it (the
    // sanitizers watch) and report a cut chunk only where one fits.
    const Json odd[] = {-1, 0, 1, 485, 495, 496, 1499, 1500, Json(-1e300), Json(1e300),
                        Json(9.2e18), "12", nullptr, true, Json::array()};
    std::mt19937 rnd(5);
    auto pick = [&] { return odd[rnd() % std::size(odd)]; };
    gw::SplitPass kept;
    for (int round = 0; round < 400; ++round) {
        Json sensors = Json::array();
        for (int i = 0; i < 4; ++i)
            sensors.push_back({{"name", "s" + std::to_string(i)},
                               {"model", std::string(in::MODELS[rnd() % in::MODELS.size()].key)},
                               {"start", pick()},
                               {"counter", pick()},
                               {"dev_index", pick()}});
        const Json doc = {{"diag_pos", pick()}, {"sensors", sensors}};
        auto sp = splitter(doc);
        auto kept_sp = splitter(doc);  // the same passes into one pass kept across every round
        for (int pass = 0; pass < 3; ++pass) {
            std::vector<std::uint8_t> img(rnd() % 600);
            for (auto& b : img) b = static_cast<std::uint8_t>(rnd());
            const auto out = sp.cut(img);
            kept_sp.cut(img, kept);
            expect_same(kept, out);
            EXPECT_FALSE(out.error);
            for (const auto& o : out.sensors) {
                const auto len = static_cast<std::size_t>(o.sensor->info->len);
                EXPECT_EQ(o.raw.size(), o.fits ? 2 * len : 0u);
                if (o.fits) {
                    EXPECT_LE(static_cast<std::size_t>(o.sensor->start) + len, img.size());
                }
            }
        }
    }
}

}  // namespace
