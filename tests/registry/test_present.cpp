// Value presentation: units, display names, the shown number and the finished text.
#include "registry/present.h"

#include <gtest/gtest.h>

#include <cmath>

namespace reg = tollamere::registry;

// The last digit is rounded on the exact binary value, so 0.125 becomes 0.12 while 1.35 goes up to
// 1.4. A missing value gives a lone dash without a unit.
TEST(Present, FmtTable) {
    struct Case {
        const char* key;
        std::optional<double> v;
        bool show_f;
        const char* text;
    };
    // With show_f false only the temperature keys are converted: 72.5 gives (72.5 - 32) * 5 / 9 =
    // 22.5. An unknown key still gets one decimal, with no unit and no trailing space.
    const Case cases[] = {
        {"temp_f", 72.5, true, "72.5 \u00B0F"},
        {"temp_f", 72.5, false, "22.5 \u00B0C"},
        {"battery_v", 3, true, "3.00 V"},
        {"cl2", 0.5, true, "0.50 ppm"},
        {"clo2", 0.125, true, "0.12 ppm"},  // exact tie, to even
        {"h2s", 1.25, true, "1.2 ppm"},     // exact tie, to even
        {"h2s", 1.35, true, "1.4 ppm"},     // 1.35 is a little above the tie in binary
        {"hum", 0.05, true, "0.1 % RH"},    // 0.05 is a little above the tie in binary
        {"hum", 2.675, true, "2.7 % RH"},
        {"rssi", -97, true, "-97.0 dBm"},
        {"lel", 12, true, "12.0 %LEL"},
        {"cu_rate", 3, true, "3.0 \u00C5/30 d"},
        {"unknown_key", 5, true, "5.0"},
        {"o2", 1e20, true, "100000000000000000000.0 %vol"},  // never in exponent form
        {"h2s", std::nullopt, true, "\u2013"},
        {"temp_f", std::nullopt, false, "\u2013"},
        {"cart_f", 32, false, "0.0 \u00B0C"},
        {"probe_f", -40, false, "-40.0 \u00B0C"},
    };
    // The -1 only stands in for a missing value in the failure message; fmt gets the empty
    // optional itself.
    for (const auto& c : cases)
        EXPECT_EQ(reg::fmt(c.key, c.v, c.show_f), c.text) << c.key << " " << c.v.value_or(-1);
}

TEST(Present, DispAndUnits) {
    EXPECT_EQ(reg::disp("hum", 40.0, false), 40.0);
    EXPECT_EQ(reg::disp("probe3_f", 32.0, false), 0.0);
    EXPECT_EQ(reg::disp("temp_f", 50.0, true), 50.0);
    EXPECT_EQ(reg::disp("temp_f", std::nullopt, false), std::nullopt);
    // 68 * 5 / 9 has no exact binary form, so this check allows a few units in the last place
    // where the others compare exactly.
    EXPECT_DOUBLE_EQ(*reg::disp("temp_f", 100.0, false), 37.77777777777778);

    EXPECT_EQ(reg::unit_of("no_such_key", true), "");
    EXPECT_EQ(reg::unit_of("cart_f", true), "\u00B0F");
    EXPECT_EQ(reg::unit_of("cart_f", false), "\u00B0C");
    EXPECT_EQ(reg::unit_of("o2", true), "%vol");
    EXPECT_EQ(reg::unit_of("a30", true), "\u00C5/30 d");
}

TEST(Present, KeyNames) {
    const std::vector<std::string> probes = {"Air", "Duct"};
    // The list is positional: temp_f takes the first name and probe_f the second. probe3_f lies
    // past the end of these two, so it falls back to its built-in name.
    EXPECT_EQ(reg::key_name("probe_f", probes), "Duct");
    EXPECT_EQ(reg::key_name("temp_f", probes), "Air");
    EXPECT_EQ(reg::key_name("probe3_f", probes), "Probe 3");
    // An empty name in the list is returned as it is and does not bring back "Temperature".
    EXPECT_EQ(reg::key_name("temp_f", {"", "x"}), "");
    EXPECT_EQ(reg::key_name("hum", probes), "Humidity");
    EXPECT_EQ(reg::key_name("temp_f"), "Temperature");
    EXPECT_EQ(reg::key_name("whatever"), "whatever");
    EXPECT_EQ(reg::key_name("clo2"), "ClO2");
    EXPECT_EQ(reg::key_name("nh3"), "NH3");
}

TEST(Present, TablesHoldTheFixedRowsThenTheGases) {
    // The size must hold before the index below is used: the fixed rows fill 0 to 18, so the first
    // gas sits at 19.
    ASSERT_EQ(reg::NAMES.size(), 19u + 7u);
    EXPECT_EQ(reg::NAMES.front().first, "temp_f");
    EXPECT_EQ(reg::NAMES[19], (std::pair<std::string, std::string>{"h2s", "H2S"}));
    EXPECT_EQ(reg::NAMES.back(), (std::pair<std::string, std::string>{"clo2", "ClO2"}));
    ASSERT_EQ(reg::UNITS.size(), 15u + 7u);  // temperature keys have no unit row
    EXPECT_EQ(reg::UNITS.front(), (std::pair<std::string, std::string>{"hum", "% RH"}));
    // A temperature unit depends on show_f, so a fixed row for such a key could not be right for
    // both settings.
    for (const auto& [k, u] : reg::UNITS)
        EXPECT_FALSE(reg::is_temp_key(k)) << k;
}
