// The pop-up, ntfy and webhook channels; the HTTP ones against a local Python receiver that
// records the raw header bytes and body of every request.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "alerts/alert_settings.h"
#include "alerts/channels.h"
#include "core/json_text.h"
#include "peer_process.h"
#include "test_util.h"

namespace tollamere::alerts {
namespace {

using core::Json;

// An argument written as {} arrives as JSON null. It is turned into an empty object so that
// merging it leaves the default settings as they are.
AlertSettings with_notify(Json notify) {
    if (notify.is_null()) notify = Json::object();
    return settings_from_json(merge(default_settings_json(), {{"notify", std::move(notify)}}));
}

AlertRecord alarm() {
    AlertRecord s;
    s.id = 12;
    s.sensor = "Cold room";
    s.sev = "alarm";
    s.title = "Cold room high";
    // The literal is split because a hex escape takes in as many hex digits as follow: without the
    // break, the F would become part of \xB0.
    s.detail =
        "41.2 \xC2\xB0"
        "F above 40.0";
    s.val = 41.2;
    // A quarter second has an exact binary form, so the webhook text can be compared digit for
    // digit.
    s.since = 1700000000.25;
    return s;
}

TEST(NtfyAddress, JoinsServerAndTopicWithOneSlash) {
    // Slashes at the end of the server and on both sides of the topic are stripped before the two
    // are joined.
    EXPECT_EQ(ntfy_address("https://push.site.test//", "/alerts/"),
              "https://push.site.test/alerts");
    // An empty server falls back to the public ntfy.sh, and the space in the topic is kept as it
    // is.
    EXPECT_EQ(ntfy_address("", "plant 7"), "https://ntfy.sh/plant 7");
    // The scheme is matched without regard to case. Other schemes, or an address with none, are
    // refused.
    EXPECT_TRUE(http_url("HTTPS://x.test/a"));
    EXPECT_FALSE(http_url("file:///etc/passwd"));
    EXPECT_FALSE(http_url("smtp://x.test"));
    EXPECT_FALSE(http_url("x.test/hook"));
}

TEST(WebhookBody, ExactTextWithAsciiEscapes) {
    AlertRecord s = alarm();
    s.title = "K\xC3\xBChlraum \xF0\x9F\x94\xA5";
    EXPECT_EQ(webhook_body("raise", s, "[Tollamere ALARM] t", "b\nc"),
              "{\"app\": \"Tollamere\", \"event\": \"raise\", \"severity\": \"alarm\", "
              "\"sensor\": \"Cold room\", \"title\": \"K\\u00fchlraum \\ud83d\\udd25\", "
              "\"detail\": \"41.2 \\u00b0F above 40.0\", \"value\": 41.2, "
              "\"since\": 1700000000.25, \"text\": \"[Tollamere ALARM] t\\nb\\nc\"}");
    AlertRecord t;
    t.sensor = "*";
    t.sev = "alarm";
    t.title = "Test notification from Tollamere";
    t.since = 5;
    // Unset detail and value are written as null instead of being left out, and a whole-number
    // time keeps its decimal point: 5 gives 5.0.
    EXPECT_EQ(webhook_body("test", t, "s", "b"),
              "{\"app\": \"Tollamere\", \"event\": \"test\", \"severity\": \"alarm\", "
              "\"sensor\": \"*\", \"title\": \"Test notification from Tollamere\", "
              "\"detail\": null, \"value\": null, \"since\": 5.0, \"text\": \"s\\nb\"}");
}

TEST(Popup, NotShownIsAFailureThatIsNotRetried) {
    struct Call {
        std::string title, text;
        bool alarm;
    };
    std::vector<Call> calls;
    bool shown = true;
    ChannelContext ctx;
    // The callback stands in for the desktop and reads shown by reference, so changing that
    // variable later makes the same callback report failure.
    ctx.desktop_note = [&](const std::string& t, const std::string& x, bool a) {
        calls.push_back({t, x, a});
        return shown;
    };
    AlertSettings cfg = with_notify({});
    AlertRecord s = alarm();
    send_notification("windows", "repeat", s, "[Tollamere ALARM (still active)] Cold room high", "",
                      cfg, ctx);
    // Clearing the detail checks the text built without one: the first line and its newline
    // remain, with nothing after them.
    s.detail.reset();
    send_notification("windows", "clear", s, "[Tollamere BACK TO NORMAL] Cold room high", "", cfg,
                      ctx);
    ASSERT_EQ(calls.size(), 2u);
    // The pop-up title is the bracketed part of the subject without the program name; what follows
    // the bracket opens the text.
    EXPECT_EQ(calls[0].title, "ALARM (still active)");
    EXPECT_EQ(calls[0].text,
              "Cold room high\n41.2 \xC2\xB0"
              "F above 40.0");
    EXPECT_TRUE(calls[0].alarm);
    EXPECT_EQ(calls[1].title, "BACK TO NORMAL");
    EXPECT_EQ(calls[1].text, "Cold room high\n");
    // The record's severity is still "alarm" here, so the flag must follow the event: a return to
    // normal is not shown as an alarm.
    EXPECT_FALSE(calls[1].alarm);

    shown = false;
    // A callback that returns false and a missing callback must end in the same error, one that
    // asks for no retry.
    for (bool have_fn : {true, false}) {
        if (!have_fn) ctx.desktop_note = nullptr;
        try {
            send_notification("windows", "raise", s, "[Tollamere ALARM] x", "", cfg, ctx);
            ADD_FAILURE() << "a pop-up that was not shown counted as delivered";
        } catch (const DeliveryError& e) {
            EXPECT_EQ(e.text(), "PopupError: pop-up not shown");
            EXPECT_FALSE(e.retry());
        }
    }
}

TEST(Channels, OwnChecksFailBeforeAnyTraffic) {
    ChannelContext ctx;
    // No server runs in this test, so each case must be turned down by the channel's own checks.
    // The ntfy case with an smtp server shows that the address is joined first and checked
    // afterwards, since the message includes the topic.
    struct Case {
        const char* ch;
        Json notify;
        std::string text;
    } cases[] = {
        {"ntfy", {{"ntfy", {{"topic", ""}}}}, "ValidationError: Enter an ntfy topic name"},
        {"webhook", {{"webhook", {{"url", ""}}}}, "ValidationError: Enter the webhook address"},
        {"webhook",
         {{"webhook", {{"url", "file:///etc/passwd"}}}},
         "ValidationError: The address file:///etc/passwd must start with http:// or https://"},
        {"ntfy",
         {{"ntfy", {{"server", "smtp://mail.test"}, {"topic", "t"}}}},
         "ValidationError: The address smtp://mail.test/t must start with http:// or https://"},
        {"screen", {}, "ValidationError: unknown channel screen"},
        {"pager", {}, "ValidationError: There are no notification settings for pager"},
    };
    for (const auto& c : cases) {
        try {
            send_notification(c.ch, "raise", alarm(), "s", "b", with_notify(c.notify), ctx);
            ADD_FAILURE() << c.ch << " sent";
        } catch (const DeliveryError& e) {
            EXPECT_EQ(e.text(), c.text);
        }
    }
}

// Runs a local receiver for each test, which appends one JSON line per request to req.jsonl. The
// tests send, then read that file back, so they check what really went over the wire.
class HttpPeer : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tmtest::scratch_dir();
        // The constructor returns only after the helper printed its READY line or ended its
        // output. The single word after READY is the port, which base_ needs.
        peer_ = std::make_unique<tmtest::PeerProcess>(std::vector<std::string>{
            tmtest::python3(), std::string(TM_SOURCE_DIR) + "/tests/alerts/http_peer.py",
            (dir_ / "req.jsonl").string()});
        ASSERT_EQ(peer_->ready().size(), 1u);
        base_ = "http://127.0.0.1:" + peer_->ready()[0];
    }
    std::vector<Json> received() {
        std::vector<Json> out;
        std::ifstream f(dir_ / "req.jsonl");
        for (std::string line; std::getline(f, line);)
            out.push_back(core::parse_json(line));
        return out;
    }
    // Header names are kept case-sensitive, and if a name came twice the later value would replace
    // the earlier one.
    static std::map<std::string, std::string> headers(const Json& req) {
        std::map<std::string, std::string> h;
        for (const auto& kv : req["headers"])
            h[kv[0]] = kv[1];
        return h;
    }
    // The receiver stores the body as hex, so bytes that are not plain text survive the JSON file.
    // Each pair of digits becomes one byte: "e2" gives 0xE2.
    static std::string body(const Json& req) {
        std::string hex = req["body_hex"], out;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        return out;
    }

    std::filesystem::path dir_;
    std::unique_ptr<tmtest::PeerProcess> peer_;
    std::string base_;
};

// The event goes before the severity: a clear of an alarm gets priority 3 and a check mark, while
// a raise or repeat follows the severity, with 5 for alarm, 4 for warning and 3 for info.
TEST_F(HttpPeer, NtfyHeadersFollowEventAndSeverity) {
    struct Case {
        const char* what;
        const char* sev;
        const char* prio;
        const char* tag;
    } cases[] = {
        {"clear", "alarm", "3", "white_check_mark"},
        {"raise", "alarm", "5", "rotating_light"},
        {"repeat", "warning", "4", "warning"},
        {"raise", "info", "3", "information_source"},
    };
    ChannelContext ctx;
    ctx.url = "http://pc.site.test:8080/";
    AlertSettings cfg =
        with_notify({{"ntfy", {{"server", base_ + "//"}, {"topic", "/site-7/"}, {"token", "tk"}}}});
    // The line break would end the Title header and begin another. CR and LF each have to turn
    // into a space, which is why the expected title has two spaces before X-Evil and no header of
    // that name arrives.
    const std::string subj = "[Tollamere ALARM] K\xC3\xBChlraum\r\nX-Evil: 1";
    for (const auto& c : cases) {
        AlertRecord s = alarm();
        s.sev = c.sev;
        send_notification("ntfy", c.what, s, subj, "body \xE2\x82\xAC", cfg, ctx);
    }
    // With no page address and no token set, the Click and Authorization headers must be absent,
    // not empty.
    ctx.url.clear();
    send_notification("ntfy", "raise", alarm(), "s", "b",
                      with_notify({{"ntfy", {{"server", base_}, {"topic", "t"}}}}), ctx);
    auto got = received();
    // Four requests from the table and the one without address and token, in the order they were
    // sent, so got[i] can be matched with cases[i].
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 0; i < 4; ++i) {
        auto h = headers(got[i]);
        EXPECT_EQ(got[i]["path"], "/site-7");
        EXPECT_EQ(h["Title"], "[Tollamere ALARM] K\xC3\xBChlraum  X-Evil: 1");
        EXPECT_EQ(h.count("X-Evil"), 0u);
        EXPECT_EQ(h["Priority"], cases[i].prio);
        EXPECT_EQ(h["Tags"], cases[i].tag);
        EXPECT_EQ(h["Click"], "http://pc.site.test:8080/");
        EXPECT_EQ(h["Authorization"], "Bearer tk");
        EXPECT_EQ(body(got[i]), "body \xE2\x82\xAC");
    }
    auto h = headers(got[4]);
    EXPECT_EQ(h.count("Click"), 0u);
    EXPECT_EQ(h.count("Authorization"), 0u);
}

TEST_F(HttpPeer, WebhookPostsTheJsonBodyByteForByte) {
    ChannelContext ctx;
    AlertRecord s = alarm();
    send_notification("webhook", "raise", s, "subj", "body",
                      with_notify({{"webhook", {{"url", base_ + "/hook?x=1"}}}}), ctx);
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    // The query string must reach the server along with the path.
    EXPECT_EQ(got[0]["path"], "/hook?x=1");
    EXPECT_EQ(headers(got[0])["Content-Type"], "application/json");
    EXPECT_EQ(body(got[0]), webhook_body("raise", s, "subj", "body"));
}

TEST_F(HttpPeer, TransportFailuresCarryTheirKind) {
    ChannelContext ctx;
    try {
        send_notification("webhook", "raise", alarm(), "s", "b",
                          with_notify({{"webhook", {{"url", base_ + "/fail"}}}}), ctx);
        ADD_FAILURE();
    } catch (const DeliveryError& e) {
        // An answer with an error status is reported under a different kind than a failed
        // connection, which is tested below.
        EXPECT_EQ(e.text(), "HTTPError: HTTP Error 500");
    }
    // The reset runs the helper's destructor, which signals the process and waits for it to end,
    // so the port is closed before the next send.
    peer_.reset();  // nothing listens any more
    try {
        send_notification("webhook", "raise", alarm(), "s", "b",
                          with_notify({{"webhook", {{"url", base_ + "/hook"}}}}), ctx);
        ADD_FAILURE();
    } catch (const DeliveryError& e) {
        EXPECT_EQ(e.kind(), "URLError");
        // Unlike the pop-up that was not shown, a refused connection may pass, so this error asks
        // for another try.
        EXPECT_TRUE(e.retry());
    }
}

}  // namespace
}  // namespace tollamere::alerts
