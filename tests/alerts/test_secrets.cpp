// Secrets at rest: AES-256-GCM round trip, the 0600 key file, clear text protected at the next
// save, and a value from another PC that counts as empty but is kept until replaced.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "alerts/alert_settings.h"
#include "alerts/secrets.h"
#include "core/json_text.h"
#include "core/log.h"
#include "test_util.h"

namespace tollamere::alerts {
namespace {

using core::Json;

TEST(SecretBox, RoundTripAndKeyFile) {
    auto dir = tmtest::scratch_dir();
    SecretBox box(dir / "user" / "alerts_secret.key");
    EXPECT_EQ(box.reveal("enc1:AAAA"), std::nullopt);  // no key yet: nothing opens
    std::string a = box.protect("p\xC3\xA4ss w0rd");
    std::string b = box.protect("p\xC3\xA4ss w0rd");
    EXPECT_TRUE(a.starts_with("enc1:"));
    EXPECT_NE(a, b);  // a fresh nonce every time
    EXPECT_EQ(a.find("w0rd"), std::string::npos);
    EXPECT_EQ(box.reveal(a), "p\xC3\xA4ss w0rd");
    EXPECT_EQ(box.reveal("plain"), "plain");

    struct stat st {};
    ASSERT_EQ(stat((dir / "user" / "alerts_secret.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(st.st_size, 32);

    // Another box over the same file opens it; a box with another key does not.
    EXPECT_EQ(SecretBox(dir / "user" / "alerts_secret.key").reveal(a), "p\xC3\xA4ss w0rd");
    SecretBox other(dir / "other.key");
    other.protect("x");
    EXPECT_EQ(other.reveal(a), std::nullopt);
    std::string tampered = a;
    tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
    EXPECT_EQ(box.reveal(tampered), std::nullopt);
    EXPECT_EQ(box.reveal("enc1:!!!!"), std::nullopt);
}

TEST(SecretBox, ClearTextIsProtectedAtTheNextSave) {
    auto dir = tmtest::scratch_dir();
    SecretBox box(dir / "alerts_secret.key");
    auto path = dir / "alerts.json";
    tmtest::write_file(path, R"({"notify": {"email": {"password": "hunter2"},
                                            "ntfy": {"token": "tk_123"}}})");
    AlertSettings s = load_settings(path, box);
    EXPECT_EQ(s.notify.email.password, "hunter2");
    save_settings(path, s, 0, box);
    std::string text = tmtest::read_file(path);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("tk_123"), std::string::npos);
    Json saved = core::parse_json(text);
    EXPECT_TRUE(saved["notify"]["email"]["password"].get<std::string>().starts_with("enc1:"));
    EXPECT_EQ(saved["notify"]["email"]["user"], "");  // empty values stay as they are
    AlertSettings again = load_settings(path, box);
    EXPECT_EQ(again.notify.email.password, "hunter2");
    EXPECT_EQ(again.notify.ntfy.token, "tk_123");
}

std::vector<std::string>* g_lines = nullptr;
void capture(std::string_view line, void*) {
    g_lines->emplace_back(line);
}

TEST(SecretBox, UndecryptableCountsAsEmptyAndIsKeptUntilReplaced) {
    auto dir = tmtest::scratch_dir();
    SecretBox theirs(dir / "theirs.key");
    const std::string foreign = theirs.protect("their password");
    auto path = dir / "alerts.json";
    tmtest::write_file(path, Json{{"notify", {{"email", {{"password", foreign}}}}}}.dump());

    SecretBox mine(dir / "mine.key");
    std::vector<std::string> lines;
    g_lines = &lines;
    core::set_log_sink(capture, nullptr);
    AlertSettings s = load_settings(path, mine);
    core::set_log_sink(nullptr, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("notify.email.password cannot be decrypted"), std::string::npos);
    EXPECT_EQ(lines[0].find(foreign), std::string::npos);
    EXPECT_EQ(s.notify.email.password, "");
    EXPECT_EQ(public_cfg(s)["notify"]["email"]["password"], "");

    // Saves, and updates that post the form back, keep the stored text.
    AlertSettings u = update_cfg(s, public_cfg(s), 0);
    save_settings(path, u, 0, mine);
    EXPECT_EQ(core::parse_json(tmtest::read_file(path))["notify"]["email"]["password"], foreign);
    EXPECT_EQ(theirs.reveal(foreign), "their password");

    // A newly entered password replaces it.
    AlertSettings n = update_cfg(u, {{"notify", {{"email", {{"password", "mine"}}}}}}, 0);
    save_settings(path, n, 0, mine);
    EXPECT_EQ(load_settings(path, mine).notify.email.password, "mine");
}

}  // namespace
}  // namespace tollamere::alerts
