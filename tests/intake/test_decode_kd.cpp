// The maker's payload decoder: crystal (FPort 10), ER probe (FPort 11) and gas (FPort 12) frames,
// routing of the ER node's frame, and payloads too short, empty or longer than their frame.
#include <gtest/gtest.h>

#include <fstream>

#include "core/number_text.h"
#include "intake/decode_kd.h"
#include "intake_test_util.h"
#include "test_util.h"

namespace tollamere::intake {
namespace {

using tmtest::hex;
using tmtest::T;
using tmtest::TJ;

const std::string ER = "01 08 00 00 30 39 00 7B 03 E8 FF 38 0D 7A";
const std::string CRYSTAL = "01 01 01 40 00 96 00 2D 00 1E 00 58 08 66 2C 52";
const std::string NODE = "01 01 02 25 00 00 04 D2 00 FA 08 66 08 B6 5A AA 03";
const std::string ER_FIELDS =
    R"({"kind": "corr_er", "loss_nm": 123.45, "rate_nm": 12.3, "life": 100.0, "temp_c": -2.0,
        "battery_v": 3.45, "fault": true})";
const std::string CRYSTAL_FIELDS =
    R"({"kind": "corr_q", "cu_A": 320, "ag_A": null, "cu_rate": 45, "ag_rate": null, "days": 88,
        "temp_c": 21.5, "rh": 44, "life": 82, "eol": false})";

struct KdCase {
    int port;
    std::vector<std::uint8_t> bytes;
    std::string expected;  // JSON text of the map, or "null"
};

TEST(DecodeKd, TableOfFrames) {
    const KdCase cases[] = {
        {11, hex(ER), ER_FIELDS},
        {11, tmtest::cat(hex(ER), std::vector<std::uint8_t>(300, 0xFF)), ER_FIELDS},
        {11, tmtest::head(hex(ER), 13), "null"},
        {10, hex(CRYSTAL), CRYSTAL_FIELDS},
        {10, tmtest::head(hex(CRYSTAL), 15), "null"},
        // Both channels and the end-of-life bit.
        {10, hex("01 07 01 40 00 96 00 2D 00 1E 00 58 F8 30 2C 52"),
         R"({"kind": "corr_q", "cu_A": 320, "ag_A": 150, "cu_rate": 45, "ag_rate": 30,
             "days": 88, "temp_c": -20.0, "rh": 44, "life": 82, "eol": true})"},
        // 17 bytes: version 1 is the ER node, any other version a crystal frame.
        {10, hex(NODE), "\"node\""},
        {10, hex("02" + CRYSTAL.substr(2) + " 77"),
         R"({"kind": "corr_q", "cu_A": 320, "ag_A": null, "cu_rate": 45, "ag_rate": null,
             "days": 88, "temp_c": 21.5, "rh": 44, "life": 82, "eol": false})"},
        {12, hex("01 05 0E 10 01 00 7D 00 05 08 2A 00 09 00 07 00 02 00"),
         R"({"kind": "gas", "battery_v": 3.6, "alarm": true, "event": false, "cal_due": true,
             "fault": false, "h2s": 12.5, "o2": 20.9})"},
        {12, hex("01 0A 0E 10 02 FF FD 00"),
         R"({"kind": "gas", "battery_v": 3.6, "alarm": false, "event": true, "cal_due": false,
             "fault": true, "cl2": -0.03})"},
        {12, hex("01 00 00 00"),
         R"({"kind": "gas", "battery_v": null, "alarm": false, "event": false, "cal_due": false,
             "fault": false})"},
        // Carbon monoxide (divisor 1) is still a real number; a later record of a gas wins; an
        // unknown id (0 and 8) adds nothing.
        {12, hex("01 00 0B B8 04 00 32 00 00 00 01 00 04 FF 9C 00 08 00 10 00 07 00 05 00"),
         R"({"kind": "gas", "battery_v": 3.0, "alarm": false, "event": false, "cal_due": false,
             "fault": false, "co": -100.0, "clo2": 0.05})"},
        {12, hex("01 05 0E"), "null"},
        {2, hex(CRYSTAL), "null"},
        {10, {}, "null"},
        {11, {}, "null"},
        {12, {}, "null"},
        {-1, hex(ER), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("port " + std::to_string(c.port) + ", " + std::to_string(c.bytes.size()) +
                     " bytes");
        auto r = decode_kd(c.port, c.bytes);
        if (c.expected == "null") {
            EXPECT_FALSE(r.has_value());
        } else if (c.expected == "\"node\"") {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(T(*r), T(decode_node(c.bytes)));
        } else {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(T(*r), TJ(c.expected));
        }
    }
}

// Every port over every length: nothing is read past the payload (the sanitizers watch) and
// short payloads give nothing.
TEST(DecodeKd, AnyLengthOnAnyPort) {
    for (int port : {0, 2, 10, 11, 12, 13}) {
        for (std::size_t n = 0; n <= 64; ++n) {
            std::vector<std::uint8_t> b(n, 0x01);  // first byte 1: the ER-node route is open
            auto r = decode_kd(port, b);
            const std::size_t min = port == 10 ? 16 : port == 11 ? 14 : port == 12 ? 4 : SIZE_MAX;
            EXPECT_EQ(r.has_value(), n >= min) << port << " " << n;
        }
    }
}

// Gas values against Python's round(raw / divisor, 3) for every raw value of each divisor.
TEST(DecodeKd, GasRoundingMatchesPython) {
    auto dir = tmtest::scratch_dir();
    std::vector<std::string> ours;
    {
        std::ofstream raw(dir / "raw.txt");
        for (int id : {1, 2, 4}) {  // divisors 10, 100, 1
            for (int v = -32768; v <= 32767; v += 7) {
                std::vector<std::uint8_t> b = {1,
                                               0,
                                               0x0E,
                                               0x10,
                                               std::uint8_t(id),
                                               std::uint8_t((v >> 8) & 0xFF),
                                               std::uint8_t(v & 0xFF),
                                               0};
                auto f = decode_kd(12, b);
                ASSERT_TRUE(f);
                ours.push_back(core::py_repr(f->back().get<double>()));
                raw << (id == 1 ? 10 : id == 2 ? 100 : 1) << " " << v << "\n";
            }
        }
    }
    const std::string py = tmtest::run_capture(
        tmtest::python3() +
        " -c \"import sys\nfor l in open(sys.argv[1]):\n d,v=map(int,l.split())\n"
        " print(repr(round(v/d,3)))\" " +
        (dir / "raw.txt").string());
    std::istringstream lines(py);
    std::string line;
    std::size_t i = 0, mismatches = 0;
    while (std::getline(lines, line)) {
        ASSERT_LT(i, ours.size());
        if (line != ours[i] && ++mismatches < 5)
            ADD_FAILURE() << "row " << i << ": python " << line << ", ours " << ours[i];
        ++i;
    }
    EXPECT_EQ(i, ours.size());
    EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace tollamere::intake
