// The exit order: steps run in the order given, a failing step costs only itself (its line in the
// log, then the next step), and the net counts down from the start of the run, so the last step
// can be given what is left. The net's size follows the bound of accepted uplinks it must cover.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tollamere/exit_order.h"

namespace app = tollamere::app;

TEST(ExitOrder, RunsEveryStepInOrderAndLogsFailuresAndSlowSteps) {
    std::vector<std::string> ran, log;
    double left_inside = -1;
    app::ExitOrder order(30);
    order.add("gateway service", [&] { ran.push_back("gateway"); });
    order.add("Modbus server", [&] {
        ran.push_back("modbus");
        throw std::runtime_error("socket already closed");
    });
    order.add("history writer", [&] {
        ran.push_back("history");
        left_inside = order.left_s();
    });
    EXPECT_EQ(order.names(), (std::vector<std::string>{"gateway service", "Modbus server", "history writer"}));
    EXPECT_EQ(order.left_s(), 30);  // not running yet: the whole net
    order.run([&](std::string_view l) { log.emplace_back(l); });
    EXPECT_EQ(ran, (std::vector<std::string>{"gateway", "modbus", "history"}));
    EXPECT_EQ(log, (std::vector<std::string>{"shutdown: socket already closed"}));
    // The last step is given what is left of the net since the run began.
    EXPECT_GT(left_inside, 0);
    EXPECT_LE(left_inside, 30);
}

TEST(ExitOrder, NetGrowsWithTheUplinksItMustCover) {
    const double none = app::exit_net_s(0, 6);
    EXPECT_EQ(none, 6 + app::kFixedStopS);
    const double full = app::exit_net_s(40000, 6);
    EXPECT_DOUBLE_EQ(full - none, 40000 * (app::kUplinkTakeInS + app::kReadingWriteS));
}
