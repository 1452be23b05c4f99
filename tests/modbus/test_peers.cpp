// The server against two more real clients: Debian's pymodbus (the Python library most test
// rigs and integrators script with) and mbpoll (the command-line master).
#include <nlohmann/json.hpp>

#include <regex>
#include <sstream>

#include "modbus_fixture.h"

namespace {

using tmtest::image_value;
using tmtest::ModbusServer;

std::string script() {
    return std::string(TM_SOURCE_DIR) + "/tests/modbus/pymodbus_client.py";
}

// The script reports its findings as JSON on its output, so anything else printed there makes
// parse() throw and fails the test.
TEST(ModbusPeers, PymodbusReadsEveryBlockAndGetsTheRefusals) {
    ModbusServer s;
    s.start();
    const auto out = nlohmann::json::parse(tmtest::run_capture(
        tmtest::python3() + " " + script() + " " + std::to_string(s.port) + " reads"));
    EXPECT_EQ(out["bad"], nlohmann::json::array());
    // [isError, function code, exception code]
    EXPECT_EQ(out["write"], nlohmann::json::parse("[true, 134, 1]"));
    // An error reply carries the request's function code plus 128: 6 gives 134, 16 gives 144 and 3
    // gives 131. Exception 1 is an illegal function, 2 an illegal address.
    EXPECT_EQ(out["write_many"], nlohmann::json::parse("[true, 144, 1]"));
    EXPECT_EQ(out["past"], nlohmann::json::parse("[true, 131, 2]"));
}

TEST(ModbusPeers, PymodbusFromAnAddressNotAllowedIsNotAnswered) {
    ModbusServer s;
    s.start(120, 0, "127.0.0.1");
    const auto out = nlohmann::json::parse(tmtest::run_capture(
        tmtest::python3() + " " + script() + " " + std::to_string(s.port) + " refused"));
    EXPECT_EQ(out["answered"], false);
    // The turned-away client counts as an error and not as a request.
    EXPECT_EQ(s.mb->errors(), 1);
    EXPECT_EQ(s.mb->requests(), 0);
}

// mbpoll prints one "[reference]: value" line per register.
std::map<int, long> mbpoll(const std::string& args) {
    // With -1 mbpoll reads once and exits, and with -0 references start at 0, so the map's keys
    // are image addresses.
    const std::string text = tmtest::run_capture("mbpoll -m tcp -1 -0 -o 2 " + args + " 2>&1");
    std::map<int, long> regs;
    std::regex line(R"(\[(\d+)\]:\s+(-?\d+))");
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
        regs[std::stoi((*it)[1])] = std::stol((*it)[2]);
    return regs;
}

TEST(ModbusPeers, MbpollReadsHeaderSlotsAndTheLastRegisterWithBothCodes) {
    ModbusServer s;
    s.start(120, 7);
    const std::string to = " -a 7 -p " + std::to_string(s.port) + " 127.0.0.1";
    // Type 4 reads holding registers and type 3 input registers. The last start is chosen so that
    // 4885 + 124 = 5009, the final register.
    for (const char* type : {"4", "3"}) {
        for (int start : {0, 10, 2490, 4885}) {
            const auto regs = mbpoll(std::string("-t ") + type + " -r " + std::to_string(start) +
                                     " -c 125" + to);
            // Without this check, a failed read would give an empty map and the loop below would
            // pass.
            ASSERT_EQ(regs.size(), 125u) << type << " at " << start;
            for (const auto& [a, v] : regs)
                EXPECT_EQ(static_cast<std::int16_t>(v), image_value(a)) << a;
        }
    }
}

}  // namespace
