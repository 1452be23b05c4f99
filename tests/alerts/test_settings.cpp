// The alert settings file: defaults, damaged files, merge, the checked update with custom-rule
// cleaning and masked secrets, the saved text and the public form.
#include <gtest/gtest.h>

#include "alerts/alert_settings.h"
#include "alerts/secrets.h"
#include "core/error.h"
#include "core/json_text.h"
#include "test_util.h"

namespace tollamere::alerts {
namespace {

using core::Json;

// Drives the alert settings through load_settings, settings_from_json, update_cfg, save_settings
// and public_cfg, with Files supplying the folder, the settings path and the key box for the tests
// that touch disk. AlertSettings carries the same data twice, as typed fields and as the JSON
// record doc, and the two may differ in form, so the tests look at both. The usual path is load,
// then update_cfg, which hands back a new AlertSettings and leaves its input usable for the next
// check, then save and a look at the file text. The last argument of update_cfg is a time, which
// shows up in the ids made for custom rules; most tests pass 0.
struct Files {
    // Members are initialised in the order they are declared, so dir has to stay first: path and
    // box are both built from it.
    std::filesystem::path dir = tmtest::scratch_dir();
    std::filesystem::path path = dir / "alerts.json";
    SecretBox box{dir / "user" / "alerts_secret.key"};
    AlertSettings load() { return load_settings(path, box); }
};

TEST(SettingsFile, MissingOrDamagedFilesGiveTheDefaults) {
    Files f;
    AlertSettings s = f.load();
    EXPECT_EQ(s.doc, default_settings_json());
    // No secret is set in the defaults, so nothing is masked, and _gw_last is not among them, so
    // the public form equals the whole record.
    EXPECT_EQ(public_cfg(s), default_settings_json());
    save_settings(f.path, s, 0, f.box);
    Json saved = core::parse_json(tmtest::read_file(f.path));
    EXPECT_EQ(saved.back(), 0.0);
    // Holds only while Json keeps insertion order: a sorted object would put the underscore name
    // ahead of the lower-case ones. The save appends _gw_last when the record has none.
    EXPECT_EQ(std::prev(saved.end()).key(), "_gw_last");

    // The first text fails to parse; the other three are valid JSON but not an object, and must be
    // treated as damaged just the same.
    for (const char* bad : {"{not json", "[1, 2]", "42", "\"text\""}) {
        tmtest::write_file(f.path, bad);
        EXPECT_EQ(f.load().doc, default_settings_json()) << bad;
        // Set aside, so the next save cannot erase what the user had.
        EXPECT_FALSE(std::filesystem::exists(f.path)) << bad;
        // The four rounds share one folder, so files set aside in earlier rounds may still be
        // there; the count can exceed one.
        size_t aside = 0;
        for (const auto& e : std::filesystem::directory_iterator(f.dir))
            aside += e.path().filename().string().starts_with("alerts.json.bad");
        EXPECT_GE(aside, 1u);
    }
}

TEST(SettingsFile, PartialFileMergesAndUnknownMembersSurvive) {
    Files f;
    tmtest::write_file(f.path, R"({"notify": {"email": {"on": true}, "pager": {"x": 1}},
        "_gw_last": 1700000000.5, "extra": [1],
        "rules": {"gateway": {"after_min": 0}, "offline": {"on": "yes"}}})");
    AlertSettings s = f.load();
    EXPECT_TRUE(s.notify.email.on);
    // The port is text in the typed field but stays a number in doc, as the next check shows; it
    // comes from the defaults, because the file sets only "on" for email.
    EXPECT_EQ(s.notify.email.port, "587");
    EXPECT_EQ(s.doc["notify"]["email"]["port"], 587);
    EXPECT_EQ(s.doc["notify"]["pager"], Json({{"x", 1}}));
    EXPECT_EQ(s.gw_last, 1700000000.5);
    EXPECT_EQ(s.rules.gateway.after_min, 15);  // empty counts as 15
    EXPECT_TRUE(s.rules.offline.on);           // a text is not read as a switch
    EXPECT_FALSE(public_cfg(s).contains("_gw_last"));

    // The posted _gw_last of 5 must not reach the file: save_settings writes the time it is given,
    // 1700000099.0, as checked below.
    AlertSettings u =
        update_cfg(s, {{"rules", {{"battery", {{"volts", 3.1}}}}}, {"_gw_last", 5}}, 0);
    EXPECT_EQ(u.rules.battery.volts, 3.1);
    EXPECT_EQ(u.doc["rules"]["battery"]["sev"], "warning");
    EXPECT_EQ(u.doc["extra"], Json({1}));
    save_settings(f.path, u, 1700000099.0, f.box);
    Json saved = core::parse_json(tmtest::read_file(f.path));
    EXPECT_EQ(saved["_gw_last"], 1700000099.0);  // from the engine, in its old place
    // The loaded file had _gw_last before "extra". Overwriting the value in place keeps "extra"
    // last; removing and appending it would not.
    EXPECT_EQ(std::prev(saved.end()).key(), "extra");
}

TEST(SettingsFile, HandEditedThresholdsAsNumericTextWorkLikeNumbers) {
    // A bad threshold must not stop alerting: numeric text is read, anything else is the default.
    struct Case {
        Json rssi, volts;
        double want_rssi, want_volts;
    } cases[] = {
        {"-110", " 3.2 ", -110, 3.2},
        {-105, 3.0, -105, 3.0},
        {"weak", Json::array(), -115, 2.9},
        {"1e999", "nan", -115, 2.9},
    };
    // Loading is lenient where update_cfg is strict: "weak" or a list gives the default here,
    // while a posted "low" is refused. "1e999" is too large for a double and "nan" is no usable
    // threshold, so they too end at -115 and 2.9 instead of an infinite or never-matching limit.
    for (const auto& c : cases) {
        Json doc = {
            {"rules", {{"weak_signal", {{"rssi", c.rssi}}}, {"battery", {{"volts", c.volts}}}}}};
        AlertSettings s = settings_from_json(doc);
        EXPECT_EQ(s.rules.weak_signal.rssi, c.want_rssi) << c.rssi.dump();
        EXPECT_EQ(s.rules.battery.volts, c.want_volts) << c.volts.dump();
    }
}

TEST(SettingsFile, SavedTextIsIndentedAsciiAndReadsBack) {
    Files f;
    AlertSettings s =
        update_cfg(f.load(), {{"notify", {{"site", "K\xC3\xBChlhaus \xF0\x9F\x8F\xAD"}}}}, 0);
    save_settings(f.path, s, 0, f.box);
    std::string text = tmtest::read_file(f.path);
    EXPECT_TRUE(text.starts_with("{\n \"rules\": {\n  \"offline\": {\n   \"on\": true,"));
    EXPECT_NE(text.find("\"site\": \"K\\u00fchlhaus \\ud83c\\udfed\""), std::string::npos);
    EXPECT_FALSE(text.ends_with("\n"));
    EXPECT_EQ(f.load().notify.site, "K\xC3\xBChlhaus \xF0\x9F\x8F\xAD");
}

TEST(SettingsUpdate, WrongTypesAreRefusedAndChangeNothing) {
    Files f;
    AlertSettings s = f.load();
    const Json bodies[] = {
        Json::array(),
        {{"rules", "off"}},
        {{"rules", {{"battery", {{"volts", "low"}}}}}},
        {{"rules", {{"offline", {{"on", "false"}}}}}},
        {{"notify", {{"email", 5}}}},
        {{"notify", {{"site", 12}}}},
        {{"reports", {{"keep_days", "30"}}}},
        {{"custom", "none"}},
        {{"custom", {1}}},
        {{"custom", {{{"key", "t"}, {"lo", "cold"}}}}},
        {{"custom", {{{"key", "t"}, {"delay_min", "soon"}}}}},
        {{"custom", {{{"key", "t"}, {"sev", {"alarm"}}}}}},
    };
    // The bad custom rules all carry a key, since a rule without one is dropped by the cleaning.
    // The line is drawn by type: a "sev" given as a list is refused, while an unknown text such as
    // "critical" is turned into "alarm" in CustomRulesAreCleaned.
    for (const auto& b : bodies) {
        EXPECT_THROW(update_cfg(s, b, 0), core::ValidationError) << b.dump();
    }
    // Two forms that look like wrong types but are accepted: the port as text, and null for a
    // number.
    EXPECT_NO_THROW(update_cfg(s, {{"notify", {{"email", {{"port", "465"}}}}}}, 0));
    EXPECT_NO_THROW(update_cfg(s, {{"rules", {{"offline", {{"after_min", nullptr}}}}}}, 0));
}

TEST(SettingsUpdate, EmptyNumberBoxMeansTheDefault) {
    Files f;
    // Every value is first moved off its default. Otherwise an update that ignored the empty boxes
    // would give the same result as one that resets them.
    AlertSettings s = update_cfg(
        f.load(),
        {{"rules",
          {{"gateway", {{"after_min", 30}}}, {"battery", {{"volts", 3.3}}}, {"deadband_f", 1}}},
         {"notify", {{"repeat_min", 10}}},
         {"reports", {{"keep_days", 90}}}},
        0);
    AlertSettings u = update_cfg(
        s,
        {{"rules",
          {{"gateway", {{"after_min", ""}}}, {"battery", {{"volts", " "}}}, {"deadband_f", ""}}},
         {"notify", {{"repeat_min", ""}}},
         {"reports", {{"keep_days", ""}}}},
        0);
    EXPECT_EQ(u.rules.gateway.after_min, 15);
    EXPECT_EQ(u.rules.battery.volts, 2.9);
    EXPECT_EQ(u.rules.deadband_f, 0.5);
    EXPECT_EQ(u.notify.repeat_min, 0);
    EXPECT_FALSE(u.reports.keep_days);
    // The file holds the defaults themselves, not the empty texts.
    EXPECT_EQ(u.doc["rules"]["gateway"]["after_min"], 15);
    EXPECT_EQ(u.doc["rules"]["battery"]["volts"], 2.9);
    EXPECT_TRUE(u.doc["reports"]["keep_days"].is_null());
}

TEST(SettingsUpdate, CustomRulesAreCleaned) {
    Files f;
    AlertSettings s = f.load();
    Json body = {{"custom",
                  {{{"name", "no key"}},
                   {{"key", "temp_f"}, {"hi", "80"}},
                   {{"id", 5},
                    {"name", std::string(100, 'n')},
                    {"match", std::string(90, 'm')},
                    {"kind", std::string(50, 'k')},
                    {"key", std::string(45, 'y')},
                    {"lo", 0},
                    {"hi", ""},
                    {"sev", "critical"},
                    {"delay_min", " 2.5 "},
                    {"on", nullptr}},
                   {{"key", "rssi"}, {"sev", "info"}, {"lo", " -1e2 "}, {"delay_min", false}}}}};
    AlertSettings u = update_cfg(s, body, 1700000000.9);
    // Four rules are posted and the one without a key is dropped. A missing "on" counts as true,
    // but the null in the second kept rule counts as false; the limit "80" becomes the number
    // 80.0, and an empty or missing limit means none.
    ASSERT_EQ(u.custom.size(), 3u);
    EXPECT_EQ(u.doc["custom"][0], Json({{"id", "c17000000001"},
                                        {"name", ""},
                                        {"match", "*"},
                                        {"kind", "any"},
                                        {"key", "temp_f"},
                                        {"lo", nullptr},
                                        {"hi", 80.0},
                                        {"sev", "alarm"},
                                        {"delay_min", 0.0},
                                        {"on", true}}));
    const CustomRule& r = u.custom[1];
    EXPECT_EQ(r.id, "5");
    EXPECT_EQ(r.name.size(), 60u);
    EXPECT_EQ(r.match.size(), 80u);
    // The kind keeps its full 50 characters, while name, match and key are cut to 60, 80 and 40.
    EXPECT_EQ(r.kind.size(), 50u);
    EXPECT_EQ(r.key.size(), 40u);
    EXPECT_EQ(r.lo, 0.0);
    EXPECT_EQ(r.hi, std::nullopt);
    EXPECT_EQ(r.sev, "alarm");
    EXPECT_EQ(r.delay_min, 2.5);
    EXPECT_FALSE(r.on);
    // A made-up id is "c", the time cut to whole seconds and a number: 1700000000.9 gives
    // c1700000000 followed by 1 for the first kept rule and 3 here. The rule between them brings
    // its own id, 5, yet still uses up its number, so ids made in one update stay distinct.
    EXPECT_EQ(u.custom[2].id, "c17000000003");
    EXPECT_EQ(u.custom[2].sev, "info");
    EXPECT_EQ(u.custom[2].lo, -100.0);

    // Leaving "custom" out keeps the stored rules; null or an empty list removes them all.
    EXPECT_EQ(update_cfg(u, {{"rules", Json::object()}}, 0).custom.size(), 3u);
    EXPECT_TRUE(update_cfg(u, {{"custom", nullptr}}, 0).custom.empty());
    EXPECT_TRUE(update_cfg(u, {{"custom", Json::array()}}, 0).custom.empty());
}

TEST(SettingsUpdate, MaskedSecretsAndThePublicForm) {
    Files f;
    AlertSettings s = update_cfg(
        f.load(),
        {{"notify",
          {{"email", {{"password", "hunter2"}}},
           {"ntfy", {{"topic", "site-7-secret"}, {"token", ""}}},
           {"webhook", {{"url", "https://user:pw@hooks.example.com:8443/T0/B1/xyz?k=1"}}}}}},
        0);
    const std::string mask(SECRET_MASK);
    Json pub = public_cfg(s);
    EXPECT_EQ(pub["notify"]["email"]["password"], mask);
    EXPECT_EQ(pub["notify"]["ntfy"]["token"], "");  // unset stays visibly unset
    EXPECT_EQ(pub["notify"]["ntfy"]["topic"], "site-7-secret");
    Json view = public_cfg(s, false);
    // With false as second argument the address is cut down to scheme and host. User, password,
    // port, path and query all go, since each can carry a credential, and the topic is masked as
    // well.
    EXPECT_EQ(view["notify"]["webhook"]["url"], "https://hooks.example.com/" + mask);
    EXPECT_EQ(view["notify"]["ntfy"]["topic"], mask);
    EXPECT_EQ(s.doc["notify"]["email"]["password"], "hunter2");  // the record is untouched

    // A viewer's copy posted back changes nothing that was masked in it.
    AlertSettings back = update_cfg(s, view, 0);
    EXPECT_EQ(back.notify.webhook.url, "https://user:pw@hooks.example.com:8443/T0/B1/xyz?k=1");
    EXPECT_EQ(back.notify.ntfy.topic, "site-7-secret");
    EXPECT_EQ(back.notify.email.password, "hunter2");
    EXPECT_EQ(back.doc, s.doc);
    // A new address or topic typed over the masked one is taken.
    AlertSettings typed = update_cfg(
        s,
        {{"notify",
          {{"webhook", {{"url", "https://other.example/x"}}}, {"ntfy", {{"topic", "t2"}}}}}},
        0);
    EXPECT_EQ(typed.notify.webhook.url, "https://other.example/x");
    EXPECT_EQ(typed.notify.ntfy.topic, "t2");
    // An address with no host to show is masked whole.
    AlertSettings odd = update_cfg(s, {{"notify", {{"webhook", {{"url", "not a url"}}}}}}, 0);
    EXPECT_EQ(public_cfg(odd, false)["notify"]["webhook"]["url"], mask);
    // The bare mask posted back stands for the stored address, even one that has no host.
    EXPECT_EQ(update_cfg(odd, public_cfg(odd, false), 0).notify.webhook.url, "not a url");

    // The dashboard posts its form back: the mask keeps, "" clears, text replaces.
    EXPECT_EQ(update_cfg(s, pub, 0).notify.email.password, "hunter2");
    EXPECT_EQ(update_cfg(s, {{"notify", {{"email", {{"password", ""}}}}}}, 0).notify.email.password,
              "");
    EXPECT_EQ(
        update_cfg(s, {{"notify", {{"email", {{"password", "new"}}}}}}, 0).notify.email.password,
        "new");
    // The mask means "keep what is stored". With no token stored the result stays empty, and the
    // mask text itself must not be saved as a token.
    EXPECT_EQ(update_cfg(s, {{"notify", {{"ntfy", {{"token", mask}}}}}}, 0).notify.ntfy.token, "");
}

}  // namespace
}  // namespace tollamere::alerts
