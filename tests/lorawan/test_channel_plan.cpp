// The US915/AU915 channel plan: uplink channel numbers, RX1 answers and CFList masks, as tables.
#include <gtest/gtest.h>

#include <optional>

#include "lorawan/channel_plan.h"
#include "oracle.h"

namespace lw = tollamere::lorawan;

// The 125 kHz channels lie 0.2 MHz apart and the 500 kHz ones, numbered from 64, 1.6 MHz apart:
// 905.3 is (905.3 - 902.3) / 0.2 = 15, and 914.2 is 64 + (914.2 - 903.0) / 1.6 = 71. A frequency
// too far from both kinds gives an empty result.
TEST(ChannelPlan, UplinkChannels) {
    struct Case {
        const char* region;
        double freq;
        std::optional<int> ch;
    };
    const Case cases[] = {
        {"US915", 902.3, 0},  {"US915", 902.5, 1},  {"US915", 905.3, 15}, {"US915", 914.9, 63},
        {"US915", 903.0, 64}, {"US915", 904.6, 65}, {"US915", 914.2, 71},
        // 60 kHz off channel 0 is no 125 kHz channel: the nearest 500 kHz one takes it.
        {"US915", 902.36, 64}, {"US915", 902.33, 0},
        {"US915", 915.0, std::nullopt}, {"US915", 902.0, std::nullopt},
        {"US915", 868.1, std::nullopt}, {"US915", 923.3, std::nullopt},
        {"AU915", 915.2, 0},  {"AU915", 927.8, 63}, {"AU915", 915.9, 64}, {"AU915", 927.1, 71},
        {"AU915", 928.0, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lw::up_channel(c.region, c.freq), c.ch) << c.region << " " << c.freq;
    // An unknown region throws, while an unknown frequency in a known region is only an empty
    // result.
    EXPECT_THROW(lw::up_channel("EU868", 868.1), std::out_of_range);
}

TEST(ChannelPlan, Rx1) {
    struct Case {
        const char* region;
        double freq;
        const char* datr;
        double down;
        const char* down_datr;
    };
    // The downlink frequency follows 923.3 + 0.6 * (uplink channel mod 8): 905.3 is channel 15, so
    // 923.3 + 0.6 * 7 = 927.5.
    const Case cases[] = {
        {"US915", 905.3, "SF10BW125", 927.5, "SF10BW500"},
        {"US915", 903.0, "SF8BW500", 923.3, "SF7BW500"},
        {"AU915", 915.2, "sf7bw125", 923.3, "SF7BW500"},
        {"US915", 902.5, "SF12BW125", 923.9, "SF12BW500"},
        // A data rate without a readable spreading factor falls back to SF7.
        {"US915", 902.3, "SFxBW125", 923.3, "SF7BW500"},
    };
    for (const auto& c : cases) {
        const auto r = lw::rx1(c.region, c.freq, c.datr);
        ASSERT_TRUE(r) << c.freq;
        EXPECT_DOUBLE_EQ(r->freq_mhz, c.down);
        EXPECT_EQ(r->datr, c.down_datr);
    }
    EXPECT_FALSE(lw::rx1("US915", 868.1, "SF7BW125"));
}

TEST(ChannelPlan, CfListMasks) {
    // Bit n, counted from the low bit of the first byte, stands for channel n. Sub-band 2 has FF
    // in byte 1 for channels 8 to 15 and 02 in byte 8 for channel 65; 0 turns on all 72.
    const struct {
        int sub_band;
        const char* hex;
    } cases[] = {
        {2, "00FF000000000000020000000000 0001"},
        {1, "FF000000000000000100000000000001"},
        {8, "000000000000 00FF8000000000000001"},
        {0, "FFFFFFFFFFFFFFFFFF00000000000001"},
    };
    for (const auto& c : cases) {
        const auto m = lw::cflist_mask(c.sub_band);
        EXPECT_EQ(tmtest::to_hex(m), tmtest::to_hex(tmtest::hex(c.hex))) << c.sub_band;
    }
}
