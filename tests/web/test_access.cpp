#include <gtest/gtest.h>

#include "core/clock.h"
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
