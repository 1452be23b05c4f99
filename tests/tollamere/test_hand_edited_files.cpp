// The built program started on files written by hand: a gateway configuration the dashboard
// would refuse, and damaged stored files. The program always starts, says why in the status and
// its log, and keeps what it could not use. Each start has its own data and configuration folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "program_process.h"
#include "raw_http.h"
#include "test_util.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class HandEdited : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = tmtest::scratch_dir();
        config_ = data_.string() + "-config";
        fs::remove_all(config_);
        port_ = tmtest::free_port();
        tmtest::write_file(data_ / "settings.ini",
                           "[app]\nweb_port = " + std::to_string(port_) + "\nkeep_pc_awake = no\n");
    }

    // Starts the program and waits until it serves; false (with the log) when it never does.
    // `held_to_modes`: the program is held to the files' modes as any user is (as root, it
    // runs without the rights to pass over them), so a file of mode 000 cannot be read.
    bool start_serving(bool held_to_modes = false) {
        std::vector<std::string> args = {"--no-browser"};
        std::string program = TM_TOLLAMERE_BIN;
        if (held_to_modes && ::geteuid() == 0) {
            args.insert(args.begin(), {"--bounding-set", "-dac_override,-dac_read_search", program});
            program = "/usr/bin/setpriv";
        }
        started_.emplace_back(
            program, tmtest::ProgramRun{.data = data_,
                                        .args = std::move(args),
                                        .env = {"XDG_CONFIG_HOME=" + config_.string()}});
        return tmtest::eventually(
            [&] { return tmtest::raw_request(port_, "GET", "/api/prefs").status == 200; },
            tmtest::WAIT_LIMIT);
    }
    nlohmann::json summary() {
        const auto r = tmtest::raw_request(port_, "GET", "/api/summary");
        return r.status == 200 ? nlohmann::json::parse(r.body) : nlohmann::json();
    }

    // The gateway status once gateway.json has been read (the web server answers before).
    nlohmann::json gateway_status() {
        nlohmann::json st;
        tmtest::eventually(
            [&] {
                const auto r = tmtest::raw_request(port_, "GET", "/api/gw");
                st = r.status == 200 ? nlohmann::json::parse(r.body)["status"] : nlohmann::json();
                return st.is_object() && st.value("reading_config", true) == false;
            },
            tmtest::WAIT_LIMIT);
        return st;
    }

    // Starts on `file` as gateway.json; the gateway status once the file was read (null when
    // the program never served).
    nlohmann::json status_on(const std::string& file) {
        tmtest::write_file(data_ / "gateway.json", file);
        if (!start_serving()) return nullptr;
        return gateway_status();
    }

    std::string log() const { return tmtest::read_file(data_ / "logs" / "tollamere.log"); }

    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    fs::path data_, config_;  // the data folder; XDG_CONFIG_HOME
    int port_ = 0;
    std::deque<tmtest::ProgramProcess> started_;
};

TEST_F(HandEdited, GatewayConfigurationTheCheckRefusesStartsTheServiceOffAndSaysWhy) {
    struct Case {
        const char* file;      // gateway.json as typed
        const char* sentence;  // part of the status's sentence; "" for a file that is used
    };
    const Case cases[] = {
        {R"({"enabled": true, "source": "lorawan", "lorawan": {"region": "us915"}})",
         "frequency plan"},
        {R"({"enabled": true, "source": "lorawan", "lorawan": {"region": "EU868"}})",
         "frequency plan"},
        {R"({"enabled": true, "source": "lorawan", "lorawan": {"udp_port": 1e300}})", "UDP port"},
        {R"({"enabled": true, "source": "lorawan", "lorawan": {"udp_port": -5}})", "UDP port"},
        {R"({"enabled": true, "source": "lorawan", "lorawan": {"tx_power": 1e300}})",
         "downlink power"},
        {R"({"enabled": true, "source": "lorawan", "lorawan": {"sub_band": 99}})", "Sub-band"},
        {R"({"enabled": true, "source": "lorawan", "sensors": [{"name": "T1", "model": "nope"}]})",
         "model"},
        {R"({"enabled": true, "source": "telnet"})", "how Tollamere reaches the gateway"},
        // A switched-off file that passes the check is used as it is, without a word.
        {R"({"enabled": false, "source": "lorawan", "lorawan": {"region": "AU915"}})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        SetUp();
        const auto st = status_on(c.file);
        ASSERT_TRUE(st.is_object()) << log();
        EXPECT_EQ(st["conn"], "off");
        const std::string error = st["error"].get<std::string>();
        const std::string l = log();
        if (*c.sentence) {
            EXPECT_NE(error.find("gateway.json"), std::string::npos) << error;
            EXPECT_NE(error.find(c.sentence), std::string::npos) << error;
            EXPECT_EQ(count(l, "gateway.json was not used"), 1u) << l;
        } else {
            EXPECT_EQ(error, "");
            EXPECT_EQ(count(l, "gateway.json was not used"), 0u) << l;
        }
        // The file is kept as typed, nothing set aside.
        EXPECT_EQ(tmtest::read_file(data_ / "gateway.json"), c.file);
        started_.back().signal(SIGTERM);
        EXPECT_EQ(started_.back().exit_code(), 0);
    }
}

// A gateway.json the program cannot use at all (damaged, not a record, far too large) or that
// lists more sensors than the site holds: the service stays off and the gateway status says why,
// and where a set-aside file went. A file too large is not even read.
TEST_F(HandEdited, GatewayFileThatCannotBeUsedIsNamedInTheStatus) {
    std::string six_sensors = R"({"enabled": true, "source": "simulate", "sensors": [)";
    for (int i = 1; i <= 6; ++i)
        six_sensors += std::string(i > 1 ? ", " : "") + R"({"name": "T)" + std::to_string(i) +
                       R"(", "model": "d22lb", "start": )" + std::to_string(11 * i) + "}";
    six_sensors += "]}";
    // Valid JSON, 17 MB: a file of that size holds no configuration of a real site.
    const std::string huge = R"({"enabled": true, "source": "simulate", "pad": ")" +
                             std::string(17u << 20, 'x') + "\"}";
    struct Case {
        const char* what;
        std::string file;
        bool set_aside;
        std::vector<std::string> sentence;  // parts of the status's sentence
    };
    const Case cases[] = {
        {"trailing comma", R"({"enabled": true, "source": "lorawan",})", true, {"at byte"}},
        {"top-level list", R"([{"enabled": true, "source": "lorawan"}])", true, {"not an object"}},
        {"more sensors than the site holds", six_sensors, false, {"6 sensors", "at most 5", "max_sensors"}},
        {"too large", huge, true, {"17.0 MB", "16 MB", "not read"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        tmtest::write_file(data_ / "settings.ini", "[app]\nweb_port = " + std::to_string(port_) +
                                                       "\nkeep_pc_awake = no\nmax_sensors = 5\n");
        const auto st = status_on(c.file);
        ASSERT_TRUE(st.is_object()) << log();
        EXPECT_EQ(st["conn"], "off");
        const std::string error = st["error"].get<std::string>();
        EXPECT_NE(error.find("gateway.json"), std::string::npos) << error;
        for (const auto& part : c.sentence) EXPECT_NE(error.find(part), std::string::npos) << error;
        EXPECT_EQ(count(log(), "gateway.json was not used"), 1u) << log();
        fs::path aside;
        for (const auto& e : fs::directory_iterator(data_))
            if (e.path().filename().string().starts_with("gateway.json.bad-")) aside = e.path();
        if (c.set_aside) {
            ASSERT_FALSE(aside.empty());
            EXPECT_NE(error.find(aside.filename().string()), std::string::npos) << error;
            EXPECT_TRUE(tmtest::read_file(aside) == c.file);  // kept byte for byte
            EXPECT_FALSE(fs::exists(data_ / "gateway.json"));
        } else {
            EXPECT_TRUE(aside.empty());
            EXPECT_TRUE(tmtest::read_file(data_ / "gateway.json") == c.file);
        }
        started_.back().signal(SIGTERM);
        EXPECT_EQ(started_.back().exit_code(), 0);
    }
}

// Settings a site wrote by hand: a [DEFAULT] note whose value holds a comma beside [limits] (it
// once stopped the start as a limit that is not a number), and a broker of its own given by
// host, port and tls without user and password lines (the shipped examples stay, so MQTT does
// not start): the program starts, and its log and the dashboard's data-source status name the
// lines to set.
TEST_F(HandEdited, DefaultNotesAndABrokerWithoutUserLines) {
    const int broker = tmtest::free_port();  // nothing listens; nothing may try to connect
    tmtest::write_file(data_ / "settings.ini",
                       "[DEFAULT]\nstore = Building 4, cold store\n\n[app]\nweb_port = " +
                           std::to_string(port_) + "\nkeep_pc_awake = no\n\n[mqtt]\nhost = "
                           "127.0.0.1\nport = " + std::to_string(broker) + "\ntls = no\n\n"
                           "[limits]\nFreezer* = -10, 10\n");
    ASSERT_TRUE(start_serving()) << tmtest::read_file(data_ / "console.txt") << log();
    const auto r = tmtest::raw_request(port_, "GET", "/api/summary");
    ASSERT_EQ(r.status, 200);
    const std::string source = nlohmann::json::parse(r.body)["status"]["mqtt"];
    EXPECT_TRUE(source.starts_with("network server not set up")) << source;
    const std::string all = log();
    const size_t at = all.find("MQTT not started");
    ASSERT_NE(at, std::string::npos) << all;
    const std::string said = all.substr(at, all.find('\n', at) - at);  // the log's MQTT line
    for (const std::string& text : {source, said})
        for (const char* part : {"user =", "password =", "[mqtt]", "settings.ini",
                                 "empty for a broker without user names"})
            EXPECT_NE(text.find(part), std::string::npos) << part << " in: " << text;
    started_.back().signal(SIGTERM);
    EXPECT_EQ(started_.back().exit_code(), 0);
}

// A site that reads only a gateway and never wrote an [mqtt] section: the log says the section
// is missing, not that its user and password are still the shipped example.
TEST_F(HandEdited, NoMqttSectionIsSaidAsSuch) {
    tmtest::write_file(data_ / "settings.ini", "[app]\nweb_port = " + std::to_string(port_) +
                                                   "\nkeep_pc_awake = no\n");
    ASSERT_TRUE(start_serving()) << log();
    ASSERT_TRUE(tmtest::eventually(
        [&] { return log().find("MQTT not started") != std::string::npos; }, tmtest::WAIT_LIMIT))
        << log();
    const std::string all = log();
    const size_t at = all.find("MQTT not started");
    const std::string said = all.substr(at, all.find('\n', at) - at);
    EXPECT_NE(said.find("settings.ini has no [mqtt] section"), std::string::npos) << said;
    EXPECT_EQ(said.find("shipped example"), std::string::npos) << said;
    started_.back().signal(SIGTERM);
    EXPECT_EQ(started_.back().exit_code(), 0);
}

TEST_F(HandEdited, DamagedStoredFilesAreSetAsideWithOneLineEach) {
    // The built-in network server runs, so its signal history is read too (the port is free).
    const int udp = tmtest::free_port();
    tmtest::write_file(data_ / "gateway.json",
                       R"({"enabled": true, "source": "lorawan", "lorawan": {"udp_port": )" +
                           std::to_string(udp) + "}}");
    const std::pair<const char*, const char*> damaged[] = {
        {"keysheet.json", R"({"70B3D57ED0001234": {"app_key": "00112233)"},
        {"weather.json", "[\"not\", \"a place\"]"},
        {"gateway_signal.json", "\xFF\xFE{}"},
    };
    for (const auto& [name, text] : damaged) tmtest::write_file(data_ / name, text);
    ASSERT_TRUE(start_serving()) << log();
    for (const auto& entry : damaged) {
        const auto& name = entry.first;
        SCOPED_TRACE(name);
        // The key sheet is read by the gateway service's background refresh, soon after start.
        fs::path aside;
        EXPECT_TRUE(tmtest::eventually(
            [&] {
                for (const auto& e : fs::directory_iterator(data_))
                    if (e.path().filename().string().starts_with(std::string(name) + ".bad-"))
                        aside = e.path();
                return !aside.empty();
            },
            tmtest::WAIT_LIMIT))
            << log();
        if (aside.empty()) continue;
        EXPECT_EQ(tmtest::read_file(aside), entry.second);  // kept byte for byte
        EXPECT_EQ(count(log(), (data_ / name).string() + " is unusable"), 1u) << log();
    }
    EXPECT_EQ(gateway_status()["conn"], "listening");
    started_.back().signal(SIGTERM);
    EXPECT_EQ(started_.back().exit_code(), 0);
    // Nothing wrote over the set-aside copies on the way out.
    for (const auto& [name, text] : damaged) {
        std::size_t copies = 0;
        for (const auto& e : fs::directory_iterator(data_))
            if (e.path().filename().string().starts_with(std::string(name) + ".bad-")) ++copies;
        EXPECT_EQ(copies, 1u) << name;
    }
}

// A settings.ini the program cannot read: it runs on the defaults, and the status says so (a
// start note, and a data-source line that names the file's access, not user and password).
TEST_F(HandEdited, AnUnreadableSettingsFileIsSaidInTheStatus) {
    // Unread, the file's port is not known: the program serves on the default port.
    port_ = 8080;
    if (!tmtest::port_is_free(port_)) GTEST_SKIP() << "port 8080 is in use here";
    tmtest::write_file(data_ / "settings.ini",
                       "[app]\nkeep_pc_awake = no\n[mqtt]\nhost = 127.0.0.1\nuser = site\n"
                       "password = set\n");
    ASSERT_EQ(::chmod((data_ / "settings.ini").c_str(), 0), 0);
    ASSERT_TRUE(start_serving(true)) << log();
    const auto s = summary();
    ASSERT_TRUE(s.is_object());
    const std::string source = s["status"]["mqtt"];
    EXPECT_NE(source.find("settings.ini could not be read (Permission denied)"), std::string::npos)
        << source;
    EXPECT_EQ(source.find("set user ="), std::string::npos) << source;
    std::size_t notes = 0;
    for (const auto& n : s["status"]["start_notes"])
        if (n.get<std::string>().find("settings.ini could not be read (Permission denied)") !=
            std::string::npos)
            ++notes;
    EXPECT_EQ(notes, 1u) << s["status"].dump();
    started_.back().signal(SIGTERM);
    EXPECT_EQ(started_.back().exit_code(), 0);
}

// Files the program cannot read are said as what they are: a key id that cannot be read is no
// key id naming no folder, a gateway.json that cannot be read was not set aside and saving the
// settings does not end it; an unreadable session file is one start note however often it is
// read; a view-preferences save that fails is named in the status.
TEST_F(HandEdited, FilesThatCannotBeReadAreSaidAsSuch) {
    tmtest::write_file(data_ / "key_id.txt", "0123456789abcdef0123456789abcdef\n");
    tmtest::write_file(data_ / "gateway.json", R"({"enabled": true, "source": "simulate"})");
    for (const char* f : {"key_id.txt", "gateway.json"})
        ASSERT_EQ(::chmod((data_ / f).c_str(), 0), 0);
    fs::create_directory(data_ / "view_prefs.json.tmp");  // a save cannot write its copy
    ASSERT_TRUE(start_serving(true)) << log();
    const auto st = gateway_status();
    ASSERT_TRUE(st.is_object());
    const std::string error = st.value("error", "");
    EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
    EXPECT_EQ(error.find("set aside"), std::string::npos) << error;
    const std::string all = log();
    EXPECT_NE(all.find((data_ / "key_id.txt").string() + " cannot be read (Permission denied)"),
              std::string::npos)
        << all;
    EXPECT_EQ(all.find("names no key folder"), std::string::npos) << all;
    EXPECT_EQ(all.find("until the settings are saved"), std::string::npos) << all;
    EXPECT_NE(all.find("until Tollamere is started again with the file readable"), std::string::npos)
        << all;
    const auto r = tmtest::raw_request(port_, "POST", "/api/prefs",
                                       {{"X-TM", "1"}, {"Content-Type", "application/json"}},
                                       R"({"tmA": "1"})");
    EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false).value("ok", true), false) << r.body;
    bool named = false;
    const auto after = summary();
    for (const auto& p : after["status"]["stores"]) named |= p.value("store", "") == "view_prefs.json";
    EXPECT_TRUE(named) << after["status"].dump();
    started_.back().signal(SIGTERM);
    EXPECT_EQ(started_.back().exit_code(), 0);

    // The network server's session file unreadable, the service started twice.
    SetUp();
    const int udp = tmtest::free_port();
    tmtest::write_file(data_ / "gateway.json",
                       R"({"enabled": true, "source": "lorawan", "lorawan": {"udp_port": )" +
                           std::to_string(udp) + "}}");
    tmtest::write_file(data_ / "lorawan_sessions.json", "{}\n");
    ASSERT_EQ(::chmod((data_ / "lorawan_sessions.json").c_str(), 0), 0);
    ASSERT_TRUE(start_serving(true)) << log();
    EXPECT_EQ(gateway_status()["conn"], "listening") << log();
    std::size_t notes = 0;
    const auto seen = summary();
    for (const auto& n : seen["status"]["start_notes"])
        if (n.get<std::string>().find("lorawan_sessions.json") != std::string::npos) ++notes;
    EXPECT_EQ(notes, 1u) << seen["status"].dump();
    started_.back().signal(SIGTERM);
    EXPECT_EQ(started_.back().exit_code(), 0);
}

// The keys that seal secrets at rest, kept in the data folder by earlier releases, move once to
// this data folder's own folder in the per-user configuration folder (named by the id the data
// folder records), byte for byte, so everything sealed still opens.
TEST_F(HandEdited, SecretKeysMoveOutOfTheDataFolderOnce) {
    const std::string lorawan_key(32, 'L'), alerts_key(32, 'A');
    tmtest::write_file(data_ / "lorawan_secret.key", lorawan_key);
    tmtest::write_file(data_ / "alerts_secret.key", alerts_key);
    ASSERT_TRUE(start_serving()) << log();
    std::string id = tmtest::read_file(data_ / "key_id.txt");
    ASSERT_EQ(id.size(), 33u) << id;
    id.pop_back();
    const fs::path keys = config_ / "tollamere" / "keys" / id;
    EXPECT_EQ(tmtest::read_file(keys / "lorawan_secret.key"), lorawan_key);
    EXPECT_EQ(tmtest::read_file(keys / "alerts_secret.key"), alerts_key);
    EXPECT_FALSE(fs::exists(data_ / "lorawan_secret.key"));
    EXPECT_FALSE(fs::exists(data_ / "alerts_secret.key"));
    EXPECT_EQ(count(log(), "key file moved from"), 2u) << log();
    started_.back().signal(SIGTERM);
    EXPECT_EQ(started_.back().exit_code(), 0);
    // The next start finds them in place and says nothing.
    ASSERT_TRUE(start_serving()) << log();
    EXPECT_EQ(count(log(), "key file moved from"), 2u) << log();
    EXPECT_EQ(count(log(), "keys are kept under the id"), 1u) << log();
    EXPECT_EQ(tmtest::read_file(keys / "lorawan_secret.key"), lorawan_key);
    started_.back().signal(SIGTERM);
    EXPECT_EQ(started_.back().exit_code(), 0);
}

}  // namespace
