// The exit order: steps run in the order given, a failing step costs only itself (its line in the
// log, then the next step), and the net counts down from the start of the run, so the last step
// can be given what is left. The net's size follows the bound of accepted uplinks it must cover,
// and past it the exit holds only while what is left to write still falls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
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

// Past the net the exit holds while its work falls, however slowly, and no longer once it stalls.
TEST(ExitOrder, HoldsPastTheNetWhileTheWorkFallsAndNotWhenItStalls) {
    struct Case {
        const char* what;
        std::size_t stall_at;  // the count stops falling here (0: falls to the end)
        bool want;
    };
    const Case cases[] = {{"falls to nothing over several windows", 0, true},
                          {"stalls half way", 50, false}};
    for (const auto& c : cases) {
        std::atomic<std::size_t> left{100};
        std::atomic<bool> quit{false};
        // 100 steps of 20 ms: two seconds in all, twice the window.
        std::thread worker([&] {
            while (!quit && left > c.stall_at) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                --left;
            }
        });
        EXPECT_EQ(app::wait_while_work_falls([&] { return left.load(); }, 1.0), c.want) << c.what;
        EXPECT_EQ(left.load(), c.stall_at) << c.what;
        quit = true;
        worker.join();
    }
}
