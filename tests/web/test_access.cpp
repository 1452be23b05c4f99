#include <gtest/gtest.h>

#include <cstdio>

#include "core/clock.h"
#include "core/log.h"
#include "web/access.h"
#include "web/host_check.h"
#include "web/query.h"
#include "web/web.h"

namespace tw = tollamere::web;
using tollamere::core::FakeClock;

TEST(Access, LoopbackIsExactlyThreeAddresses) {
    for (const char* a : {"127.0.0.1", "::1", "::ffff:127.0.0.1"})
        EXPECT_TRUE(tw::is_loopback(a)) << a;
    for (const char* a : {"127.0.0.2", "10.0.0.5", "", "::ffff:127.0.0.2", "127.0.0.1 "})
        EXPECT_FALSE(tw::is_loopback(a)) << a;
}

TEST(Access, PinCompareIsExact) {
    EXPECT_TRUE(tw::pin_equal("4711", "4711"));
    EXPECT_FALSE(tw::pin_equal("Abc1", "abc1"));
    EXPECT_FALSE(tw::pin_equal("4711", "4711 "));
    EXPECT_FALSE(tw::pin_equal("4711", "471"));
}

TEST(PinGuard, NoPinConfiguredNeverGrantsAndRecordsNothing) {
    FakeClock clock;
    tw::PinGuard g("", clock);
    EXPECT_FALSE(g.check("10.0.0.5", "anything"));
    EXPECT_EQ(g.fails("10.0.0.5"), 0u);
}

TEST(PinGuard, EmptyHeaderIsNotAnAttempt) {
    FakeClock clock;
    tw::PinGuard g("Secret", clock);
    EXPECT_FALSE(g.check("10.0.0.5", ""));
    EXPECT_EQ(g.fails("10.0.0.5"), 0u);
}

TEST(PinGuard, RightPinWrongCaseAndLockOut) {
    FakeClock clock(1000);
    tw::PinGuard g("Secret", clock);
    EXPECT_TRUE(g.check("10.0.0.5", "Secret"));
    EXPECT_FALSE(g.check("10.0.0.5", "secret"));  // case counts, and the attempt is counted
    EXPECT_EQ(g.fails("10.0.0.5"), 1u);
    for (int i = 0; i < 4; ++i) {
        clock.advance(1);
        EXPECT_FALSE(g.check("10.0.0.5", "wrong"));
    }
    // A right PIN after five wrong ones is accepted and clears nothing.
    EXPECT_TRUE(g.check("10.0.0.5", "Secret"));
    EXPECT_EQ(g.fails("10.0.0.5"), 5u);
    for (int i = 0; i < 5; ++i) {
        clock.advance(1);
        EXPECT_FALSE(g.check("10.0.0.5", "wrong"));
    }
    EXPECT_EQ(g.fails("10.0.0.5"), 10u);
    // Locked out: the right PIN fails and nothing more is counted.
    EXPECT_FALSE(g.check("10.0.0.5", "Secret"));
    EXPECT_EQ(g.fails("10.0.0.5"), 10u);
    // Another address is unaffected.
    EXPECT_TRUE(g.check("10.0.0.6", "Secret"));
    // The first wrong attempt was at t=1000; exactly 600 s later it no longer counts.
    clock.set(1600);
    EXPECT_TRUE(g.check("10.0.0.5", "Secret"));
    EXPECT_EQ(g.fails("10.0.0.5"), 9u);
    // One more wrong PIN locks out again until the next oldest attempt ages out.
    EXPECT_FALSE(g.check("10.0.0.5", "wrong"));
    EXPECT_FALSE(g.check("10.0.0.5", "Secret"));
    clock.set(1601);
    EXPECT_TRUE(g.check("10.0.0.5", "Secret"));
}

TEST(PinGuard, SiteWideLockOutAcrossAddresses) {
    // Each address stays under its own limit of 10; together they reach the site's 30.
    FakeClock clock(1000);
    tw::PinGuard g("4711", clock);
    std::vector<std::string> lines;
    tollamere::core::set_log_sink([](std::string_view l, void* v) {
        static_cast<std::vector<std::string>*>(v)->emplace_back(l);
    }, &lines);
    for (int i = 0; i < 30; ++i) {
        clock.advance(1);
        EXPECT_FALSE(g.check("10.0.1." + std::to_string(i), "0000"));
    }
    EXPECT_EQ(g.site_fails(), 30u);
    // Now no other PC gets in, not even a fresh address with the right PIN, and nothing counts.
    EXPECT_FALSE(g.check("10.0.2.1", "4711"));
    EXPECT_FALSE(g.check("10.0.1.0", "4711"));
    EXPECT_EQ(g.site_fails(), 30u);
    EXPECT_EQ(g.fails("10.0.2.1"), 0u);
    tollamere::core::set_log_sink(nullptr, nullptr);
    ASSERT_EQ(lines.size(), 1u);  // one line when the lock-out starts
    EXPECT_NE(lines[0].find("30 wrong admin PINs"), std::string::npos);
    // The oldest failure (t=1001) ages out at t=1601: the right PIN works again.
    clock.set(1600.5);
    EXPECT_FALSE(g.check("10.0.2.1", "4711"));
    clock.set(1601);
    EXPECT_TRUE(g.check("10.0.2.1", "4711"));
    // Brute force over 1,000 addresses finds nothing once the site limit is reached.
    int granted = 0;
    for (int pin = 0; pin < 10'000; ++pin) {
        char text[8];
        std::snprintf(text, sizeof text, "%04d", pin);
        granted += g.check("10.1." + std::to_string(pin / 10 % 250) + "." + std::to_string(pin / 2500),
                           text);
    }
    EXPECT_EQ(granted, 0);
}

// While an address is locked out the guard says until when, for its own wrong PINs and for
// those of all other PCs together; this PC and an address under the limits are never locked out.
TEST(PinGuard, LockedUntilSaysWhenThePinIsComparedAgain) {
    FakeClock clock(1000);
    tw::PinGuard g("4711", clock);
    for (int i = 0; i < 9; ++i, clock.advance(10)) g.check("10.0.0.5", "0000");
    EXPECT_EQ(g.locked_until("10.0.0.5"), std::nullopt);
    g.check("10.0.0.5", "0000");  // the tenth, at t=1090
    clock.advance(5);
    EXPECT_FALSE(g.check("10.0.0.5", "4711"));
    // The first attempt (t=1000) ages out at 1600; the right PIN typed meanwhile changes nothing.
    EXPECT_EQ(g.locked_until("10.0.0.5"), 1600.0);
    EXPECT_EQ(g.locked_until("10.0.0.6"), std::nullopt);
    EXPECT_EQ(g.locked_until("127.0.0.1"), std::nullopt);
    clock.set(1600);
    EXPECT_EQ(g.locked_until("10.0.0.5"), std::nullopt);
    EXPECT_TRUE(g.check("10.0.0.5", "4711"));
    // The site's limit: 30 wrong PINs from other addresses lock out an address with none.
    for (int i = 0; i < 21; ++i) g.check("10.0.1." + std::to_string(i), "0000");
    EXPECT_EQ(g.site_fails(), 30u);
    EXPECT_EQ(g.locked_until("10.0.2.1"), 1610.0);  // the oldest of the 30 is the one at 1010
}

TEST(HostCheck, HostHeaders) {
    const tw::HostIdentity id{{"gwbox", "gwbox.local"}, {"192.168.1.20", "fe80::1"}};
    struct Case {
        const char* host;
        bool ok;
    } cases[] = {
        {"", true},  // no Host: no browser sent it
        {"localhost:8080", true},
        {"LOCALHOST:8080", true},
        {"localhost", true},
        {"localhost.:8080", true},
        {"127.0.0.1:8080", true},
        {"[::1]:8080", true},
        {"gwbox:8080", true},
        {"GWBox.local:8080", true},
        {"192.168.1.20:8080", true},
        {"[fe80::1]:8080", true},
        {"evil.example:8080", false},
        {"127.0.0.2:8080", false},
        {"localhost.evil.example", false},
        {"localhost:80x", false},
        {"[::1", false},
        {"local host", false},
        {"::1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tw::host_allowed(c.host, id), c.ok) << c.host;
}

TEST(HostCheck, Origins) {
    const tw::HostIdentity id{{"gwbox"}, {"192.168.1.20"}};
    struct Case {
        const char* origin;
        const char* host;
        bool ok;
    } cases[] = {
        {"", "127.0.0.1:8080", true},
        {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
        {"http://LOCALHOST:8080", "localhost:8080", true},
        {"http://gwbox:8080", "gwbox:8080", true},
        {"http://evil.example", "127.0.0.1:8080", false},
        {"http://localhost:9999", "localhost:8080", false},  // another local server's page
        {"https://localhost:8080", "localhost:8080", false},
        {"null", "localhost:8080", false},
        {"http://localhost:8080", "", true},
        {"http://evil.example:8080", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tw::origin_allowed(c.origin, c.host, id), c.ok) << c.origin << " / " << c.host;
}

TEST(Query, PathAndParameters) {
    EXPECT_EQ(tw::path_of("/api/summary?x=1#f"), "/api/summary");
    EXPECT_EQ(tw::path_of("/a%20b/"), "/a%20b/");
    const auto q = tw::parse_query("/api/series?n=A&win=&n=B+C&x&n=%C3%A9%2F&bad=%zz");
    const tw::Params want = {{"n", "A"}, {"n", "B C"}, {"n", "\xC3\xA9/"}, {"bad", "%zz"}};
    EXPECT_EQ(q, want);
}

TEST(Frame, ContentLengthReading) {
    struct Case {
        const char* text;
        std::optional<unsigned long long> want;
    } cases[] = {
        {"", 0},
        {"  ", 0},
        {"12", 12},
        {" 12 ", 12},
        {"+7", 7},
        {"-1", 0},
        {"1_000", 1000},
        {"abc", std::nullopt},
        {"1.5", std::nullopt},
        {"1__0", std::nullopt},
        {"_1", std::nullopt},
        {"99999999999999999999999", ~0ULL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tw::content_length(c.text), c.want) << '"' << c.text << '"';
    EXPECT_EQ(tw::body_limit("/api/plans"), 4'000'000u);
    EXPECT_EQ(tw::body_limit("/api/plans/"), 262'144u);
    EXPECT_EQ(tw::body_limit("/api/meta"), 262'144u);
}
