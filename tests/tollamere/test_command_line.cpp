/*
 * Runs argument lists through the parser and checks its result by way of the functions that use
 * it, for the dashboard address and the demo sensor count, and by its flags directly.
 */
#include <gtest/gtest.h>

#include <limits>

#include "tollamere/command_line.h"

namespace ta = tollamere::app;

// The argument after --open is taken verbatim, even another option or an empty string, so an empty
// one still adds "/#" while a missing one adds nothing.
TEST(CommandLine, OpenFragment) {
    struct Case {
        std::vector<std::string> args;
        std::string url;
    } cases[] = {
        {{}, "http://localhost:8080"},
        {{"--open"}, "http://localhost:8080"},  // last argument: nothing follows
        {{"--open", "sensor/T-1"}, "http://localhost:8080/#sensor/T-1"},
        {{"--open", "--demo"}, "http://localhost:8080/#--demo"},
        {{"--open", "a", "--open", "b"}, "http://localhost:8080/#a"},  // the first counts
        {{"--open", ""}, "http://localhost:8080/#"},
        {{"--OPEN", "x"}, "http://localhost:8080"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ta::dashboard_url(8080, ta::parse_command_line(c.args)), c.url);
    // "--open --demo" also starts demo mode.
    EXPECT_TRUE(ta::parse_command_line({"--open", "--demo"}).demo);
}

// Only plain digits count: a sign, letters or empty text fall back to 60. Values above the maximum
// are capped, so 5000 gives 1000, as does a number too long for long long.
TEST(CommandLine, DemoCount) {
    struct Case {
        std::vector<std::string> args;
        bool demo;
        long long sensors;  // with max_sensors 1000
    } cases[] = {
        {{}, false, 60},
        {{"--demo"}, true, 60},
        {{"--demo", "abc"}, true, 60},
        {{"--demo", "-5"}, true, 60},
        {{"--demo", "+5"}, true, 60},
        {{"--demo", "12"}, true, 12},
        {{"--demo", "0"}, true, 0},
        {{"--demo", "007"}, true, 7},
        {{"--demo", "5000"}, true, 1000},
        {{"--demo", "99999999999999999999999999"}, true, 1000},
        {{"--demo", "5", "--demo", "9"}, true, 5},
        {{"--demo", ""}, true, 60},
    };
    for (const auto& c : cases) {
        const auto cl = ta::parse_command_line(c.args);
        EXPECT_EQ(cl.demo, c.demo);
        // Cases without a second argument must not index args[1].
        EXPECT_EQ(ta::demo_sensors(cl, 1000), c.sensors) << (c.args.size() > 1 ? c.args[1] : "");
    }
}

TEST(CommandLine, Flags) {
    const auto cl = ta::parse_command_line({"x", "--no-browser", "--log", "--no-browser=1"});
    EXPECT_TRUE(cl.no_browser);
    EXPECT_TRUE(cl.log);
    EXPECT_FALSE(cl.demo);
    // Flags match whole and case-sensitively, so neither spelling sets anything.
    const auto none = ta::parse_command_line({"--No-Browser", "--log=yes"});
    EXPECT_FALSE(none.no_browser);
    EXPECT_FALSE(none.log);
}
