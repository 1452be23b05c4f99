// Notification dispatch: wording, channel choice by severity floors, the sender thread's three
// attempts with injected waits, the delivery records and the channel test.
#include <gtest/gtest.h>

#include <mutex>

#include "alerts/dispatch.h"
#include "core/clock.h"
#include "core/log.h"

namespace tollamere::alerts {
namespace {

using core::Json;

// Replaces the outside effects of a dispatcher (pop-ups, alert log, waiting, time) with recorders.
// The callbacks hold a pointer to the fixture, so it must stay where it was built and not be
// copied or moved.
struct Fixture {
    core::FakeClock clock{1700000000.0};
    SettingsPtr cfg;
    std::vector<std::string> popups;
    bool popup_shown = true;
    std::vector<double> waits;
    std::vector<std::pair<long long, Json>> logged;
    // Declared last and so destroyed first, while the clock, the settings and the lists used by
    // its callbacks still exist.
    std::unique_ptr<Dispatcher> d;

    explicit Fixture(Json over, std::string url = "http://pc.test:8080/",
                     std::string popup_unavailable = "") {
        set(std::move(over));
        DispatchOptions o;
        // The settings are fetched through a call and not handed over once, so set() can change
        // them under a running dispatcher.
        o.settings = [this] { return cfg; };
        o.channel.clock = &clock;
        o.channel.url = std::move(url);
        o.channel.popup_unavailable = std::move(popup_unavailable);
        o.channel.desktop_note = [this](const std::string& t, const std::string&, bool) {
            popups.push_back(t);
            return popup_shown;
        };
        o.db_sent = [this](long long id, const DeliveryRecord& r) {
            logged.emplace_back(id, r.to_json());
        };
        // Moves the fake clock on instead of sleeping, so the retries take no real time and still
        // show in the time of the record.
        o.wait = [this](double s) {
            waits.push_back(s);
            clock.advance(s);
            return true;
        };
        o.sendlog_max = 3;
        d = std::make_unique<Dispatcher>(std::move(o));
    }
    void set(Json over) {
        cfg = std::make_shared<const AlertSettings>(
            settings_from_json(merge(default_settings_json(), over)));
    }
};

AlertRecord alert(std::string sev, std::optional<std::string> detail = "d") {
    AlertRecord s;
    s.id = 7;
    s.sensor = "S1";
    s.sev = std::move(sev);
    s.title = "S1 high";
    s.detail = std::move(detail);
    // 89.5 minutes before the fixture's clock, which reads 16:13:20 local time, so the start
    // prints as 14:43:50.
    s.since = 1700000000.0 - 89.5 * 60;
    return s;
}

// An alert has to reach the global floor and then the floor of each channel. A warning passes the
// pop-up, e-mail and webhook but not ntfy, whose floor is alarm, which makes 3. With the global
// floor at info, an info alert still stops at the e-mail channel's own default floor, which leaves
// 2.
TEST(Dispatch, ChannelsFollowTheFloors) {
    Json all_on = {{"notify",
                    {{"email", {{"on", true}}},
                     {"ntfy", {{"on", true}, {"min_sev", "alarm"}}},
                     {"webhook", {{"on", true}, {"min_sev", "info"}}}}}};
    struct Case {
        const char* name;
        Json extra;
        std::string sev;
        size_t queued;
    } cases[] = {
        {"info under the default floor", Json::object(), "info", 0},
        {"info with global floor info: pop-up and webhook",
         {{"notify", {{"min_sev", "info"}}}},
         "info",
         2},
        {"warning: pop-up, e-mail, webhook", Json::object(), "warning", 3},
        {"alarm: every channel", Json::object(), "alarm", 4},
        {"warning under global floor alarm", {{"notify", {{"min_sev", "alarm"}}}}, "warning", 0},
        {"unknown severity counts as info", Json::object(), "critical", 0},
        {"unknown floor counts as warning", {{"notify", {{"min_sev", "bogus"}}}}, "warning", 3},
        {"channel switched off", {{"notify", {{"windows", {{"on", false}}}}}}, "alarm", 3},
    };
    for (const auto& c : cases) {
        Fixture f(merge(all_on, c.extra));
        // The sender is never started here. queue() returns the number of channels chosen, so the
        // choice is tested without a delivery.
        EXPECT_EQ(f.d->queue("raise", alert(c.sev)), c.queued) << c.name;
    }
}

TEST(Dispatch, SubjectAndBody) {
    Fixture f(Json{{"notify", {{"site", "Plant 7"}}}});
    // An alert without detail leaves the place of the detail empty, hence the run of blank lines
    // in the expected body.
    auto [subj, body] = f.d->text("repeat", alert("alarm", std::nullopt));
    EXPECT_EQ(subj, "[Tollamere ALARM (still active)] S1 high");
    EXPECT_EQ(body,
              "ALARM (still active): S1 high\n\n\n\nSite: Plant 7\nStarted: 2023-11-14 "
              "14:43:50\n\nOpen Tollamere: http://pc.test:8080/\n\nTollamere - Kettleby "
              "Diraderuro LLC");
    // 89.5 and 90.5 minutes both report 90 (halves to even).
    std::tie(subj, body) = f.d->text("clear", alert("warning"));
    EXPECT_EQ(subj, "[Tollamere BACK TO NORMAL] S1 high");
    EXPECT_NE(body.find("Cleared: 2023-11-14 16:13:20  (lasted 90 min)\n"), std::string::npos);
    // Brings the duration to 90.5 minutes. Rounding halves upward would give 91 here, so together
    // the two checks fix the rounding.
    f.clock.advance(60);
    EXPECT_NE(f.d->text("clear", alert("warning")).second.find("(lasted 90 min)"),
              std::string::npos);

    // Without an address the line with the link is left out, and without a site name the host name
    // takes its place.
    Fixture no_url(Json::object(), "");
    auto b = no_url.d->text("raise", alert("info")).second;
    EXPECT_EQ(b.find("Open Tollamere"), std::string::npos);
    EXPECT_NE(b.find("\nSite: " + host_name() + "\n"), std::string::npos);
    EXPECT_TRUE(b.ends_with("\n\nTollamere - Kettleby Diraderuro LLC"));
}

// The log sink is a plain function that cannot capture a local list, so it finds the list here.
// The pointer is set before the sink is installed, and the sink is removed before the list goes
// out of scope.
std::vector<std::string>* g_lines = nullptr;
void capture(std::string_view line, void*) {
    g_lines->emplace_back(line);
}

TEST(Dispatch, FailingChannelIsTriedThreeTimesThenRecorded) {
    std::vector<std::string> lines;
    g_lines = &lines;
    core::set_log_sink(capture, nullptr);
    // A webhook address that can never work fails at once, without a network.
    Fixture f(Json{
        {"notify",
         {{"webhook", {{"on", true}, {"url", "ftp://x.test/"}}}, {"windows", {{"on", false}}}}}});
    f.d->start();
    ASSERT_EQ(f.d->queue("raise", alert("alarm")), 1u);
    // Waits until the webhook has used up its attempts, so the changes to popup_shown and the
    // settings below affect the second alert only.
    f.d->wait_idle();
    f.popup_shown = false;
    f.set({{"notify", {{"windows", {{"on", true}}}}}});
    ASSERT_EQ(f.d->queue("clear", alert("alarm")), 1u);
    f.d->wait_idle();
    f.d->stop();
    core::set_log_sink(nullptr, nullptr);

    // The waits add up to 60 s on the fake clock, which is why the record below carries 1700000060
    // and not the starting time.
    EXPECT_EQ(f.waits, (std::vector<double>{10, 20, 30}));  // the pop-up is not retried
    auto log = f.d->sendlog();
    ASSERT_EQ(log->size(), 2u);
    const std::string err =
        "ValidationError: The address ftp://x.test/ must start with http:// or https://";
    EXPECT_EQ((*log)[0].to_json(true), Json({{"t", 1700000060},
                                             {"ch", "webhook"},
                                             {"what", "raise"},
                                             {"ok", false},
                                             {"err", err},
                                             {"title", "S1 high"}}));
    EXPECT_EQ((*log)[1].err, "PopupError: pop-up not shown");
    ASSERT_EQ(f.logged.size(), 2u);
    EXPECT_EQ(f.logged[0].first, 7);
    // The title is written only when to_json is asked for it. The copy for the alert log goes in
    // under the alert's id, 7 here, and does without.
    EXPECT_FALSE(f.logged[0].second.contains("title"));
    // One line for each failed delivery, not one for each attempt.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "notification by webhook failed: " + err,
                         "notification by desktop pop-up failed: PopupError: pop-up not shown"}));
}

TEST(Dispatch, SendlogKeepsTheNewestAndTestsRecordNothing) {
    Fixture f(Json::object());
    f.d->start();
    // Five deliveries into a list that holds three: t0 and t1 drop out, and the rest stay with the
    // oldest first.
    for (int i = 0; i < 5; ++i) {
        AlertRecord s = alert("alarm");
        s.title = "t" + std::to_string(i);
        s.id.reset();  // no log row: the alert log is left alone
        f.d->queue("raise", s);
    }
    f.d->wait_idle();
    auto log = f.d->sendlog();
    ASSERT_EQ(log->size(), 3u);
    EXPECT_EQ((*log)[0].title, "t2");
    EXPECT_EQ((*log)[2].title, "t4");
    EXPECT_TRUE((*log)[2].ok);
    EXPECT_TRUE(f.logged.empty());

    // A channel that is switched off is still tested; the test leaves no trace.
    Json r = f.d->test("email");
    EXPECT_EQ(r["ok"], false);
    EXPECT_TRUE(r["error"].get<std::string>().ends_with(
        "Fill in the mail server and at least one 'send to' address"));
    EXPECT_EQ(f.d->test("windows"), Json({{"ok", true}}));
    EXPECT_EQ(f.popups.back(), "TEST");
    // The list still has its three entries after one failed and one successful test.
    EXPECT_EQ(f.d->sendlog()->size(), 3u);
    f.d->stop();
}

// On a PC without a desktop session the pop-up channel is never tried for an alert (no failed
// delivery, no log line per alert); its test answers with the cause.
TEST(Dispatch, PopupChannelThatCannotWorkIsNotTried) {
    std::vector<std::string> lines;
    g_lines = &lines;
    core::set_log_sink(capture, nullptr);
    // A reason given here marks the pop-up channel as unusable. The setting for it stays on, so it
    // is this reason that keeps the channel out of the count below.
    Fixture f(Json::object(), "http://pc.test:8080/", "no desktop session (no session bus)");
    f.d->start();
    EXPECT_EQ(f.d->queue("raise", alert("alarm")), 0u);  // the pop-up was the only channel on
    f.d->wait_idle();
    f.d->stop();
    core::set_log_sink(nullptr, nullptr);
    EXPECT_TRUE(f.popups.empty());
    EXPECT_TRUE(f.d->sendlog()->empty());
    EXPECT_TRUE(lines.empty());
    // Answered after stop(), so a channel test does not depend on the sender thread.
    EXPECT_EQ(f.d->test("windows"),
              Json({{"ok", false},
                    {"error", "PopupError: desktop pop-ups are not available on this PC: no "
                              "desktop session (no session bus)"}}));
    // The test reported the cause without calling the pop-up function.
    EXPECT_TRUE(f.popups.empty());
}

}  // namespace
}  // namespace tollamere::alerts
