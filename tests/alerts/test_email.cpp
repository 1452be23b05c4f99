// The e-mail message and the e-mail channel, against Python's e-mail parser and a real local
// SMTP server (aiosmtpd) with STARTTLS, implicit TLS and AUTH, certificates made at test time.
#include <gtest/gtest.h>

#include <fstream>

#include "alerts/alert_settings.h"
#include "alerts/channels.h"
#include "alerts/email.h"
#include "core/clock.h"
#include "core/json_text.h"
#include "peer_process.h"
#include "test_util.h"

namespace tollamere::alerts {
namespace {

using core::Json;

TEST(Recipients, SplitKeepsOrderAndRepeats) {
    struct Case {
        const char* to;
        std::vector<std::string> want;
    } cases[] = {
        {"a@x.test; b@x.test,c@x.test , ,", {"a@x.test", "b@x.test", "c@x.test"}},
        {" ;, ; ", {}},
        {"a@x.test;a@x.test", {"a@x.test", "a@x.test"}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split_recipients(c.to), c.want) << c.to;
    // With angle brackets only the address between them is taken; without them the whole text is,
    // trimmed.
    EXPECT_EQ(envelope_address(" Site <ops@x.test> "), "ops@x.test");
    EXPECT_EQ(envelope_address(" ops@x.test "), "ops@x.test");
}

TEST(MessageText, DateCarriesTheLocalOffset) {
    // TZ is America/Chicago for every test.
    EXPECT_EQ(rfc5322_date(1700000000.7), "Tue, 14 Nov 2023 16:13:20 -0600");
    // The July time checks daylight saving: 09:46:40 UTC becomes 04:46:40 at -0500, where the
    // November case above uses -0600. An offset fixed for the whole year would fail one of the
    // two.
    EXPECT_EQ(rfc5322_date(1720000000), "Wed, 03 Jul 2024 04:46:40 -0500");
    // The first number is the time in hundredths of a second, cut off and not rounded up:
    // 1700000000.123 becomes 170000000012.
    EXPECT_EQ(message_id(1700000000.123, 42, 7, "pc.site.test"),
              "<170000000012.42.7.tollamere@pc.site.test>");
}

// Python's own e-mail parser reads the message back: decoded headers and body.
Json parse_with_python(const std::string& msg) {
    auto dir = tmtest::scratch_dir();
    tmtest::write_file(dir / "m.eml", msg);
    // The script prints the headers as a list of pairs, which keeps their order and any repeats
    // that a JSON object would lose. The default policy decodes encoded headers, and CRLF in the
    // body is turned into LF so that callers can compare it with the text they put in.
    tmtest::write_file(
        dir / "p.py",
        "import email, email.policy, json, sys\n"
        "m = email.message_from_bytes(open(sys.argv[1],'rb').read(), "
        "policy=email.policy.default)\n"
        "print(json.dumps({'headers': [[k, str(v)] for k, v in m.items()],"
        " 'body': m.get_content().replace('\\r\\n', '\\n'), 'defects': len(m.defects)}))\n");
    return core::parse_json(tmtest::run_capture(tmtest::python3() + " '" + (dir / "p.py").string() +
                                                "' '" + (dir / "m.eml").string() + "'"));
}

TEST(MessageText, PythonReadsHeadersAndBodyBack) {
    EmailMessage m;
    // The subject mixes two-, three- and four-byte UTF-8 characters and is too long for a single
    // encoded word, which may have at most 75 characters. Reading it back unchanged shows that
    // nothing is lost or cut where the header is split.
    m.subject = "[Tollamere ALARM] K\xC3\xBChlraum 3 \xE2\x80\x94 " + std::string(60, 'x') +
                " \xF0\x9F\x94\xA5";
    m.from = "Leitstelle M\xC3\xBCller <ops@site.test>";
    m.to = {"a@site.test", "B <b@site.test>"};
    m.body = "ALARM: K\xC3\xBChlraum\n\nline\n\nTollamere - Kettleby Diraderuro LLC";
    m.high_priority = true;
    std::string text = build_message(m, "Tue, 14 Nov 2023 16:13:20 -0600", "<1.2.3.tollamere@h>");
    for (size_t p = text.find('\n'); p != std::string::npos; p = text.find('\n', p + 1))
        ASSERT_EQ(text[p - 1], '\r') << "bare LF at " << p;

    Json got = parse_with_python(text);
    EXPECT_EQ(got["defects"], 0);
    std::vector<std::pair<std::string, std::string>> want = {
        {"Subject", m.subject},
        {"From", "Leitstelle M\xC3\xBCller <ops@site.test>"},
        {"To", "a@site.test, B <b@site.test>"},
        {"Date", "Tue, 14 Nov 2023 16:13:20 -0600"},
        {"Message-ID", "<1.2.3.tollamere@h>"},
        {"X-Priority", "1"},
        {"Importance", "High"},
        {"MIME-Version", "1.0"},
    };
    // `want` is compared as the leading headers, in order; further ones may follow and are not
    // checked. The assertion also keeps the indexing below within the list.
    ASSERT_GE(got["headers"].size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got["headers"][i][0], want[i].first);
        EXPECT_EQ(got["headers"][i][1], want[i].second);
    }
    // The built message ends its body with a newline that `m.body` itself does not have.
    EXPECT_EQ(got["body"], m.body + "\n");

    m.high_priority = false;
    // CR and LF are each replaced by a space, hence the two spaces expected after "evil". Were
    // they kept, the rest of the subject would start a header of its own and add a recipient.
    m.subject = "evil\r\nBcc: victim@x.test";
    m.body = "plain ascii";
    got = parse_with_python(build_message(m, "d", "<i@h>"));
    EXPECT_EQ(got["headers"][0][1], "evil  Bcc: victim@x.test");
    for (const auto& h : got["headers"]) {
        EXPECT_NE(h[0], "Bcc");
        EXPECT_NE(h[0], "X-Priority");
    }
    EXPECT_EQ(got["body"], "plain ascii\n");
}

// One SMTP server for the suite: STARTTLS+AUTH, implicit TLS+AUTH and a plain listener.
class SmtpPeer : public ::testing::Test {
protected:
    // The certificates must exist before the peer starts, because their paths are among its
    // arguments. Process and directory are shared by the tests of the suite, so they live in
    // static members.
    static void SetUpTestSuite() {
        dir_ = new std::filesystem::path(tmtest::scratch_dir());
        tmtest::make_test_certs(*dir_);
        peer_ = new tmtest::PeerProcess(
            {tmtest::python3(), std::string(TM_SOURCE_DIR) + "/tests/alerts/smtp_peer.py",
             (*dir_ / "mail.jsonl").string(), (*dir_ / "server.pem").string(),
             (*dir_ / "server.key").string()});
    }
    static void TearDownTestSuite() {
        delete peer_;
        delete dir_;
    }
    void SetUp() override {
        // Three ports are needed because `port()` indexes the list without a check of its own.
        ASSERT_EQ(peer_->ready().size(), 3u);
        // The server outlives the single test, so its mail file is removed to keep earlier
        // messages out of `received()`. A missing file reads as no messages.
        std::filesystem::remove(*dir_ / "mail.jsonl");
        ctx_.extra_ca_file = (*dir_ / "ca.pem").string();
        ctx_.clock = &clock_;
        ctx_.fqdn = [] { return std::string("pc.site.test"); };
    }
    // 0 is the STARTTLS listener, 1 the implicit TLS one, 2 the plain one.
    const std::string& port(int i) { return peer_->ready()[i]; }

    // Layers the settings: defaults first, then a working STARTTLS account, then the keys in `e`.
    // A test therefore names only what it changes. The recipients mix both separators, and the
    // password holds a non-ASCII letter and a space.
    AlertSettings email(Json e) {
        Json base = {{"host", "127.0.0.1"},
                     {"port", port(0)},
                     {"security", "starttls"},
                     {"user", "alerts@site.test"},
                     {"password", "p\u00e4ss w0rd"},
                     {"from", ""},
                     {"to", "ops@site.test; refuse@site.test, boss@site.test"}};
        return settings_from_json(
            merge(default_settings_json(), {{"notify", {{"email", merge(base, e)}}}}));
    }
    void send(const AlertSettings& cfg, const std::string& what = "raise",
              const std::string& sev = "alarm") {
        AlertRecord s;
        s.sensor = "Freezer 2";
        s.sev = sev;
        // The literal is split before the F because a hex escape takes in every hex digit that
        // follows; joined, `\xB0F` would be one escape out of range.
        s.title =
            "Freezer 2 high: -5.0 \xC2\xB0"
            "F";
        s.since = clock_.now();
        send_notification("email", what, s, "[Tollamere ALARM] " + s.title,
                          "ALARM: x\n\nTollamere - Kettleby Diraderuro LLC", cfg, ctx_);
    }
    std::vector<Json> received() {
        std::vector<Json> out;
        std::ifstream f(*dir_ / "mail.jsonl");
        for (std::string line; std::getline(f, line);)
            out.push_back(core::parse_json(line));
        return out;
    }

    static std::filesystem::path* dir_;
    static tmtest::PeerProcess* peer_;
    core::FakeClock clock_{1700000000.0};
    ChannelContext ctx_;
};
std::filesystem::path* SmtpPeer::dir_ = nullptr;
tmtest::PeerProcess* SmtpPeer::peer_ = nullptr;

TEST_F(SmtpPeer, StartTlsWithLoginDeliversTheMessage) {
    ASSERT_NO_THROW(send(email({})));
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["listener"], "starttls");
    EXPECT_EQ(got[0]["tls"], true);
    EXPECT_EQ(got[0]["login"], "alerts@site.test");
    EXPECT_EQ(got[0]["mail_from"], "alerts@site.test");  // `from` empty: the user
    // The refused recipient is dropped; the others get the message.
    EXPECT_EQ(got[0]["rcpt_tos"], Json({"ops@site.test", "boss@site.test"}));
    Json parsed = parse_with_python(got[0]["data"].get<std::string>());
    // Header order does not matter here, so a map allows lookup by name; a repeated header would
    // keep its last value.
    std::map<std::string, std::string> h;
    for (const auto& kv : parsed["headers"])
        h[kv[0]] = kv[1];
    EXPECT_EQ(h["Subject"],
              "[Tollamere ALARM] Freezer 2 high: -5.0 \xC2\xB0"
              "F");
    EXPECT_EQ(h["From"], "alerts@site.test");
    // The header still names the refused recipient; only the envelope list above leaves it out.
    EXPECT_EQ(h["To"], "ops@site.test, refuse@site.test, boss@site.test");
    EXPECT_EQ(h["Date"], "Tue, 14 Nov 2023 16:13:20 -0600");
    // Only the time and the host name are fixed by the fixture, so the numbers between them are
    // left unchecked.
    EXPECT_TRUE(h["Message-ID"].starts_with("<170000000000."));
    EXPECT_TRUE(h["Message-ID"].ends_with(".tollamere@pc.site.test>"));
    EXPECT_EQ(h["X-Priority"], "1");
    EXPECT_EQ(parsed["body"], "ALARM: x\n\nTollamere - Kettleby Diraderuro LLC\n");
}

TEST_F(SmtpPeer, ImplicitTlsAcceptsSecurityInAnyCase) {
    // Spaces around the security value are ignored as well as its case. The port is given as a
    // number here, while the base settings hold it as text, and both must work. The display name
    // in `from` must not reach the envelope sender.
    ASSERT_NO_THROW(send(email({{"port", std::stoi(port(1))},
                                {"security", "  SSL "},
                                {"from", "Alerts <noreply@site.test>"}}),
                         "clear"));
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["listener"], "ssl");
    EXPECT_EQ(got[0]["mail_from"], "noreply@site.test");
    // A clear never carries the priority headers.
    EXPECT_EQ(got[0]["data"].get<std::string>().find("X-Priority"), std::string::npos);
}

TEST_F(SmtpPeer, FailuresAreReportedNotDelivered) {
    // Each row changes the working base settings in one respect or two. ValidationError stands for
    // settings refused with an explanation, SMTPError for a session that fails, ValueError for a
    // port such as "25a", which must not be read as 25. Refused recipients are an error only when
    // none is left; the STARTTLS test delivers despite one refusal.
    struct Case {
        const char* name;
        Json email;
        bool trusted;
        std::string kind;
        std::string message_part;
    } cases[] = {
        {"login without encryption is never sent",
         {{"security", "none"}, {"port", port(2)}},
         true,
         "ValidationError",
         "choose SSL or STARTTLS"},
        {"wrong password", {{"password", "nope"}}, true, "SMTPError", ""},
        {"server certificate not trusted", {}, false, "SMTPError", ""},
        {"no STARTTLS offered", {{"port", port(2)}, {"user", ""}}, true, "SMTPError", ""},
        {"every recipient refused",
         {{"to", "refuse1@x.test;refuse2@x.test"}},
         true,
         "SMTPError",
         ""},
        {"no server",
         {{"host", " "}},
         true,
         "ValidationError",
         "Fill in the mail server and at least one 'send to' address"},
        {"no recipient",
         {{"to", " ; , "}},
         true,
         "ValidationError",
         "Fill in the mail server and at least one 'send to' address"},
        {"port not a number", {{"port", "25a"}}, true, "ValueError", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each row, since `SetUp` runs once for the whole table and an untrusted row
        // would otherwise affect those after it.
        ctx_.extra_ca_file =
            c.trusted ? (*dir_ / "ca.pem").string() : (*dir_ / "nothing.pem").string();
        try {
            send(email(c.email));
            ADD_FAILURE() << "delivered";
        } catch (const DeliveryError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
        }
        // The mail file is not emptied between rows, so one stray delivery also fails the rows
        // that follow.
        EXPECT_TRUE(received().empty());
    }
}

TEST_F(SmtpPeer, PlainSessionWithoutLoginStillWorks) {
    // No user, no encryption: allowed (a relay inside the site's network).
    ASSERT_NO_THROW(send(
        email({{"port", port(2)}, {"security", "none"}, {"user", ""}, {"from", "tm@site.test"}}),
        "raise", "warning"));
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["tls"], false);
    // The priority headers need an alarm as well as a raise; this raise is only a warning.
    EXPECT_EQ(got[0]["data"].get<std::string>().find("Importance"), std::string::npos);
}

}  // namespace
}  // namespace tollamere::alerts
