// Our MIC and FRMPayload cipher against frames built by the npm package lora-packet (installed in
// tests/peers by scripts/deps.sh), for random keys, DevAddr, full counters and both directions;
// live when node and the package are there (required under CI=true), and always against a few
// of its frames kept in lora_packet_vectors.jsonl.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "lorawan/frame_crypto.h"
#include "oracle.h"
#include "test_util.h"

namespace lw = tollamere::lorawan;
using tmtest::hex;
using tmtest::to_hex;

namespace {

const std::filesystem::path kPeers = std::filesystem::path(TM_SOURCE_DIR) / "tests" / "peers";

bool have_node() {
    return std::system("command -v node >/dev/null 2>&1") == 0;
}

// Under CI a missing oracle is a broken set-up, not a reason to skip: the check must run.
bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci && std::string_view(ci) == "true";
}

struct Mix {
    int frames = 0, uplinks = 0, port0 = 0, wide_counter = 0;
};

// One frame of the oracle's output: our MIC and FRMPayload cipher must give its bytes.
void check_frame(const std::string& line, Mix& mix) {
    SCOPED_TRACE(line);
    const auto c = nlohmann::json::parse(line);
    const bool up = c.at("up").get<bool>();
    const auto devaddr = c.at("devaddr").get<std::uint64_t>();
    const auto fcnt = c.at("fcnt").get<std::uint64_t>();
    const int fport = c.at("fport").get<int>();
    // Keys arrive as text, the way the gateway configuration keeps them.
    const auto nwk = lw::hexkey(c.at("nwkskey").get<std::string>());
    const auto app = lw::hexkey(c.at("appskey").get<std::string>());
    ASSERT_TRUE(nwk && app);
    const auto phy = hex(c.at("phy").get<std::string>());
    const auto plain = hex(c.at("plain").get<std::string>());
    const auto enc = hex(c.at("frmpayload").get<std::string>());
    ASSERT_GE(phy.size(), 12u);

    const lw::ByteView frame(phy.data(), phy.size() - 4);
    const lw::Mic mic = lw::mic_data(*nwk, devaddr, fcnt, up, frame);
    EXPECT_EQ(to_hex(mic), c.at("mic").get<std::string>());
    EXPECT_TRUE(lw::mic_equal(mic, lw::ByteView(phy).last(4)));

    const auto& key = fport == 0 ? *nwk : *app;
    EXPECT_EQ(to_hex(lw::crypt_payload(key, devaddr, fcnt, up, plain)), to_hex(enc));
    EXPECT_EQ(to_hex(lw::crypt_payload(key, devaddr, fcnt, up, enc)), to_hex(plain));

    ++mix.frames;
    mix.uplinks += up;
    mix.port0 += fport == 0;
    mix.wide_counter += fcnt > 0xFFFF;
}

Mix check_lines(const std::string& text) {
    Mix mix;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty()) check_frame(line, mix);
    return mix;
}

// The oracle's mix: both directions, FPort 0 and full counters beyond the header's 16 bits.
void expect_mix(const Mix& mix, int frames) {
    EXPECT_EQ(mix.frames, frames);
    EXPECT_GT(mix.uplinks, 0);
    EXPECT_LT(mix.uplinks, mix.frames);
    EXPECT_GT(mix.port0, 0);
    EXPECT_GT(mix.wide_counter, 0);
}

TEST(LoraPacketOracle, MicAndPayloadCipherMatchLoraPacket) {
    std::string missing;
    if (!have_node())
        missing = "node is not installed (scripts/deps.sh installs nodejs)";
    else if (!std::filesystem::exists(kPeers / "node_modules" / "lora-packet" / "package.json"))
        missing =
            "npm package lora-packet is missing: run `npm install` in tests/peers "
            "(scripts/deps.sh does)";
    if (!missing.empty()) {
        if (in_ci()) FAIL() << missing;
        GTEST_SKIP() << missing;
    }
    const std::string out =
        tmtest::run_capture("node '" + (kPeers / "lora_packet_oracle.js").string() + "' 400");
    expect_mix(check_lines(out), 400);
}

// Frames lora-packet built once, kept in the tree: the check runs even where node is missing.
TEST(LoraPacketOracle, FixedVectorsFromLoraPacket) {
    const auto path =
        std::filesystem::path(TM_SOURCE_DIR) / "tests" / "lorawan" / "lora_packet_vectors.jsonl";
    expect_mix(check_lines(tmtest::read_file(path)), 12);
}

}  // namespace
