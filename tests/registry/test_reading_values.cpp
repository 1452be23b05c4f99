// ReadingValues: the shared, immutable values block of a reading.
#include "registry/reading_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "core/json_text.h"

namespace reg = tollamere::registry;
using reg::ReadingValues;
using reg::Value;
using reg::ValueType;

namespace {

// Builds values blocks and checks them from the outside: a Builder takes the settings in order,
// build hands out the block, and the tests read it back by index, by name, as flags and as JSON
// text. Order and number kind matter throughout, because the JSON text has to come out the same.
// Blocks do not change once built, so with_flag returns another block, and copies may be read from
// several threads at once. The last test leaves blocks aside and checks the table of names and
// ids.
ReadingValues gas_block(double h2s, double battery) {
    ReadingValues::Builder b;
    b.set_real("h2s", h2s).set_real("battery_v", battery).flags_here();
    return b.build();
}

}  // namespace

TEST(ReadingValues, KeepsOrderTypesAndFlagsPlace) {
    ReadingValues::Builder b;
    // The first add_flag fixes the place of the flags between battery_v and metal. The later
    // "dual" joins that same list although metal was set in between.
    b.set_real("temp_f", 72.0)
        .set_int("hum", 45)
        .set_null("battery_v")
        .add_flag("sensor_alarm")
        .set_text("metal", "Copper 35 \u00B5m")
        .add_flag("dual");
    ReadingValues v = b.build();

    // Four values: the null battery_v counts, the two flags do not.
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v.key(0), "temp_f");
    EXPECT_EQ(v.value(0).type(), ValueType::real);
    EXPECT_EQ(v.value(1).type(), ValueType::integer);
    EXPECT_EQ(v.value(1).as_int(), 45);
    ASSERT_TRUE(v.find("battery_v"));
    EXPECT_TRUE(v.find("battery_v")->is_null());
    EXPECT_FALSE(v.find("probe_f"));
    EXPECT_FALSE(v.find("never_interned_anywhere"));
    // number widens the integer 45 to 45.0, but gives nothing for a text, even one with digits in
    // it such as "Copper 35".
    EXPECT_EQ(v.number("hum"), 45.0);
    EXPECT_EQ(v.number("metal"), std::nullopt);
    EXPECT_EQ(v.find("metal")->as_text(), "Copper 35 \u00B5m");
    EXPECT_EQ(v.flag_list(), (std::vector<std::string>{"sensor_alarm", "dual"}));
    EXPECT_TRUE(v.has_flag("dual"));
    EXPECT_FALSE(v.has_flag("stored"));

    // The flags key stands where it was first placed; integers stay integers.
    EXPECT_EQ(tollamere::core::dump_api(v.to_json()),
              R"({"temp_f": 72.0, "hum": 45, "battery_v": null, "flags": ["sensor_alarm", )"
              R"("dual"], "metal": "Copper 35 \u00b5m"})");
}

TEST(ReadingValues, EmptyAndFlagsOnly) {
    ReadingValues none;
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(none.has_flags());
    EXPECT_EQ(none.to_json(), tollamere::core::Json::object());

    ReadingValues::Builder b;
    b.flags_here();
    ReadingValues f = b.build();
    // flags_here alone makes the block non-empty. has_flags tells that the flags have a place,
    // flag_count how many there are, so a block can have flags and a count of 0, and "flags": []
    // is still written.
    EXPECT_FALSE(f.empty());
    EXPECT_TRUE(f.has_flags());
    EXPECT_EQ(f.flag_count(), 0u);
    EXPECT_EQ(tollamere::core::dump_api(f.to_json()), R"({"flags": []})");
}

TEST(ReadingValues, SettingAKeyTwiceReplacesInPlace) {
    ReadingValues::Builder b;
    // The third call changes both number and type of temp_f, yet the key keeps index 0 and hum
    // stays behind it.
    b.set_real("temp_f", 1.0).set_real("hum", 2.0).set_int("temp_f", 3);
    ReadingValues v = b.build();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v.key(0), "temp_f");
    EXPECT_EQ(v.value(0).type(), ValueType::integer);
}

TEST(ReadingValues, SetJsonTakesScalarsAndRefusesContainers) {
    using tollamere::core::Json;
    struct Case {
        Json in;
        bool ok;
        ValueType type;
    };
    // A bool becomes an integer. The largest unsigned 64-bit number does not fit a signed one, so
    // it becomes a real instead of wrapping round to -1. For refused input the type column is not
    // looked at.
    const Case cases[] = {
        {Json(nullptr), true, ValueType::null},
        {Json(true), true, ValueType::integer},
        {Json(-87), true, ValueType::integer},
        {Json(std::numeric_limits<std::uint64_t>::max()), true, ValueType::real},
        {Json(3.05), true, ValueType::real},
        {Json("x"), true, ValueType::text},
        {Json::array({1}), false, ValueType::null},
        {Json::object({{"a", 1}}), false, ValueType::null},
    };
    for (const auto& c : cases) {
        // A new builder for each case, so that an empty block after a refusal shows that set_json
        // left nothing behind.
        ReadingValues::Builder b;
        EXPECT_EQ(b.set_json("hum", c.in), c.ok) << c.in.dump();
        ReadingValues v = b.build();
        if (c.ok) {
            ASSERT_TRUE(v.find("hum")) << c.in.dump();
            EXPECT_EQ(v.find("hum")->type(), c.type) << c.in.dump();
        } else {
            EXPECT_TRUE(v.empty()) << c.in.dump();
        }
    }
}

TEST(ReadingValues, WithFlagMakesANewBlockAndLeavesTheOldOne) {
    ReadingValues::Builder b;
    b.set_real("temp_f", 70.0);
    ReadingValues plain = b.build();
    // The old block has no place for flags, so the new one puts them at the end.
    ReadingValues stored = plain.with_flag("stored");
    EXPECT_FALSE(plain.has_flags());
    EXPECT_EQ(stored.flag_list(), std::vector<std::string>{"stored"});
    EXPECT_EQ(tollamere::core::dump_api(stored.to_json()),
              R"({"temp_f": 70.0, "flags": ["stored"]})");

    ReadingValues::Builder b2;
    b2.set_real("h2s", 0.0).add_flag("battery_low").set_null("battery_v");
    // Here the flags already have a place, so "stored" joins them there, ahead of battery_v.
    ReadingValues twice = b2.build().with_flag("stored");
    EXPECT_EQ(tollamere::core::dump_api(twice.to_json()),
              R"({"h2s": 0.0, "flags": ["battery_low", "stored"], "battery_v": null})");
}

TEST(ReadingValues, EqualsComparesContentAndNumberKind) {
    auto a = gas_block(0.0, 3.6);
    auto b = gas_block(0.0, 3.6);
    // same_block asks whether both handles share one block, equals whether the contents match; two
    // separate builds differ in the first only.
    EXPECT_FALSE(a.same_block(b));
    EXPECT_TRUE(a.equals(b));
    EXPECT_FALSE(a.equals(gas_block(0.1, 3.6)));
    EXPECT_FALSE(a.equals(gas_block(-0.0, 3.6)));  // "-0.0" and "0.0" are different log text
    EXPECT_FALSE(a.equals(a.with_flag("stored")));

    ReadingValues::Builder i, r;
    i.set_int("co", 0);
    r.set_real("co", 0.0);
    EXPECT_FALSE(i.build().equals(r.build()));  // 0 and 0.0 are logged differently

    ReadingValues::Builder t1, t2;
    t1.set_text("metal", "Zinc");
    t2.set_text("metal", "Zinc");
    EXPECT_TRUE(t1.build().equals(t2.build()));
    EXPECT_TRUE(ReadingValues().equals(ReadingValues()));
}

TEST(ReadingValues, CopiesShareOneBlockAcrossThreads) {
    auto v = gas_block(1.5, 3.3);
    std::vector<std::thread> threads;
    // Each thread captures its own copy of v, then makes and drops 10000 more, so handles to one
    // block come and go in four threads at once.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([v] {
            for (int i = 0; i < 10000; ++i) {
                ReadingValues c = v;
                ASSERT_TRUE(c.same_block(v));
                ASSERT_EQ(c.number("h2s"), 1.5);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_GT(v.block_bytes(), 0u);
}

TEST(ReadingValues, NamesInternedOnFirstUseAreStable) {
    auto id = reg::intern_name("some_vendor_key");
    EXPECT_EQ(reg::intern_name("some_vendor_key"), id);
    EXPECT_EQ(reg::find_name("some_vendor_key"), id);
    EXPECT_EQ(reg::name_of(id), "some_vendor_key");
    EXPECT_EQ(reg::name_of(reg::intern_name("temp_f")), "temp_f");

    // Many threads interning the same new names agree on their ids.
    std::vector<std::thread> threads;
    // One list per thread, all made beforehand: the threads append to different elements and the
    // outer vector never grows, so no lock is needed.
    std::vector<std::vector<reg::NameId>> seen(4);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                seen[t].push_back(reg::intern_name("k" + std::to_string(i)));
        });
    for (auto& t : threads)
        t.join();
    // Each thread interns k0 to k199 in the same order, so position i holds the id of "k" + i in
    // every list.
    for (int t = 1; t < 4; ++t)
        EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(reg::name_of(seen[0][7]), "k7");
}
