// Our MIC and FRMPayload cipher against frames built by the npm package lora-packet (installed in
// tests/peers by scripts/deps.sh), for random keys, DevAddr, full counters and both directions.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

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

TEST(LoraPacketOracle, MicAndPayloadCipherMatchLoraPacket) {
    if (!have_node()) GTEST_SKIP() << "node is not installed (scripts/deps.sh installs nodejs)";
    if (!std::filesystem::exists(kPeers / "node_modules" / "lora-packet" / "package.json"))
        GTEST_SKIP() << "npm package lora-packet is missing: run `npm install` in tests/peers "
                        "(scripts/deps.sh does)";

    const std::string out =
        tmtest::run_capture("node '" + (kPeers / "lora_packet_oracle.js").string() + "' 400");
    std::istringstream lines(out);
    std::string line;
    int frames = 0, uplinks = 0, port0 = 0, wide_counter = 0;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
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
        SCOPED_TRACE(line);

        const lw::ByteView frame(phy.data(), phy.size() - 4);
        const lw::Mic mic = lw::mic_data(*nwk, devaddr, fcnt, up, frame);
        EXPECT_EQ(to_hex(mic), c.at("mic").get<std::string>());
        EXPECT_TRUE(lw::mic_equal(mic, lw::ByteView(phy).last(4)));

        const auto& key = fport == 0 ? *nwk : *app;
        EXPECT_EQ(to_hex(lw::crypt_payload(key, devaddr, fcnt, up, plain)), to_hex(enc));
        EXPECT_EQ(to_hex(lw::crypt_payload(key, devaddr, fcnt, up, enc)), to_hex(plain));

        ++frames;
        uplinks += up;
        port0 += fport == 0;
        wide_counter += fcnt > 0xFFFF;
    }
    // The oracle's mix: both directions, FPort 0 and full counters beyond the header's 16 bits.
    EXPECT_EQ(frames, 400);
    EXPECT_GT(uplinks, 0);
    EXPECT_LT(uplinks, frames);
    EXPECT_GT(port0, 0);
    EXPECT_GT(wide_counter, 0);
}

}  // namespace
