// The MQTT client against a real mosquitto broker (TLS with a CA made here, a password file):
// first connection retried until a broker answers, refused logins, both servers' messages turned
// into readings, bad messages skipped, and a broker restart survived. Plus the parts that need no
// broker (configuration check, refusal texts, the message handler).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "intake/mqtt.h"
#include "intake/normalize.h"
#include "loopback.h"
#include "plain_broker.h"
#include "program_process.h"
#include "test_util.h"

extern char** environ;

namespace {

using tmtest::free_port;
using tmtest::port_open;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tollamere::core::Json;
using tollamere::core::Settings;
using tollamere::core::Status;
using tollamere::intake::MqttClient;
using tollamere::intake::MqttOptions;
using tollamere::intake::MqttState;
using tollamere::registry::Value;

constexpr auto DEADLINE = tmtest::WAIT_LIMIT;

// Everything the client reports, with waits on it.
struct Events {
    struct Rec {
        std::string name;
        Json fields;
        Value rssi, snr;
        std::optional<std::int64_t> fcnt;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Rec> records;
    std::vector<std::string> lines;
    std::vector<MqttState> states;
    int subscribed = 0;

    template <typename P>
    bool wait(P pred) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, DEADLINE, pred);
    }
    void note(auto f) {
        {
            std::lock_guard lk(mu);
            f();
        }
        cv.notify_all();
    }
    tollamere::intake::RecordFn record_fn() {
        return [this](std::string_view name, const Json& fields, Value rssi, Value snr,
                      std::optional<std::int64_t> fcnt, std::optional<double> ts, bool log,
                      bool backfill) {
            EXPECT_FALSE(ts);
            EXPECT_TRUE(log);
            EXPECT_FALSE(backfill);
            note([&] { records.push_back({std::string(name), fields, rssi, snr, fcnt}); });
            return true;
        };
    }
    MqttOptions options(const std::string& ca = "") {
        MqttOptions o;
        o.ca_file = ca;
        o.retry_min = 1s;
        o.retry_max = 4s;
        o.on_state = [this](MqttState s) { note([&] { states.push_back(s); }); };
        o.on_subscribed = [this] { note([&] { ++subscribed; }); };
        return o;
    }
    bool wait_state(MqttState s) {
        return wait([&] { return !states.empty() && states.back() == s; });
    }
    size_t record_count() {
        std::lock_guard lk(mu);
        return records.size();
    }
    bool has_line(std::string_view start) {
        std::lock_guard lk(mu);
        for (const auto& l : lines)
            if (l.starts_with(start)) return true;
        return false;
    }
};

// Captures the log for the life of a test.
class LogCapture {
public:
    explicit LogCapture(Events& ev) {
        tollamere::core::set_log_sink(
            [](std::string_view line, void* ctx) {
                auto* e = static_cast<Events*>(ctx);
                e->note([&] { e->lines.emplace_back(line); });
            },
            &ev);
    }
    ~LogCapture() { tollamere::core::set_log_sink(nullptr, nullptr); }
};

// A mosquitto with TLS (server certificate from a CA made for the test) and a password file.
class Broker {
public:
    // `san`: the names the server certificate is good for.
    explicit Broker(const fs::path& dir, const std::string& san = "IP:127.0.0.1")
        : dir_(dir), port_(free_port()) {
        auto sh = [&](const std::string& cmd) {
            tmtest::run_capture("cd '" + dir_.string() + "' && " + cmd + " 2>/dev/null");
        };
        sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 "
           "-subj /CN=tollamere-test-ca");
        sh("openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
           "-subj /CN=127.0.0.1");
        tmtest::write_file(dir_ / "san.ext", "subjectAltName=" + san + "\n");
        sh("openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
           "-out server.crt -days 2 -extfile san.ext");
        sh("mosquitto_passwd -c -b pw sensor-app s3cret");
        tmtest::write_file(dir_ / "mosquitto.conf",
                           // Run as the test's own user: mosquitto started as root would
                           // otherwise drop to a user that cannot read the key.
                           "user " + std::string(getpwuid(geteuid())->pw_name) +
                               "\n"
                               "per_listener_settings false\n"
                               "allow_anonymous false\n"
                               "password_file " +
                               (dir_ / "pw").string() +
                               "\n"
                               "persistence false\n"
                               "listener " +
                               std::to_string(port_) +
                               " 127.0.0.1\n"
                               "cafile " +
                               (dir_ / "ca.crt").string() +
                               "\n"
                               "certfile " +
                               (dir_ / "server.crt").string() +
                               "\n"
                               "keyfile " +
                               (dir_ / "server.key").string() + "\n");
    }
    ~Broker() { stop(); }

    void start() {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        std::string log = (dir_ / "mosquitto.log").string();
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::string conf = (dir_ / "mosquitto.conf").string();
        const char* argv[] = {"mosquitto", "-c", conf.c_str(), nullptr};
        ASSERT_EQ(posix_spawnp(&pid_, "mosquitto", &fa, nullptr, const_cast<char**>(argv), environ),
                  0);
        posix_spawn_file_actions_destroy(&fa);
        // Ready when the port accepts (mosquitto opens it once configured).
        auto until = std::chrono::steady_clock::now() + DEADLINE;
        while (!port_open(port_)) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << tmtest::read_file(log);
            ASSERT_EQ(waitpid(pid_, nullptr, WNOHANG), 0) << tmtest::read_file(log);
            std::this_thread::sleep_for(20ms);
        }
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    void publish(const std::string& topic, const std::string& body) {
        tmtest::write_file(dir_ / "body.json", body);
        tmtest::run_capture("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port_) +
                            " --cafile '" + (dir_ / "ca.crt").string() +
                            "' -u sensor-app -P s3cret -q 1 -t '" + topic + "' -f '" +
                            (dir_ / "body.json").string() + "'");
    }

    // Replaces the one login the broker knows (takes effect at its next start).
    void set_password(const std::string& pass) {
        tmtest::run_capture("cd '" + dir_.string() + "' && mosquitto_passwd -c -b pw sensor-app '" +
                            pass + "' 2>/dev/null");
    }

    Settings settings(std::string pass = "s3cret") const {
        Settings s;
        s.mqtt_host = "127.0.0.1";
        s.mqtt_port = port_;
        s.mqtt_tls = true;
        s.mqtt_user = "sensor-app";
        s.mqtt_pass = std::move(pass);
        s.mqtt_topic = "test/+/up";
        return s;
    }
    std::string ca() const { return (dir_ / "ca.crt").string(); }

private:
    fs::path dir_;
    int port_;
    pid_t pid_ = -1;
};

constexpr const char* TTN_UP = R"({"end_device_ids": {"device_id": "er-probe-1"},
  "uplink_message": {"f_port": 11, "f_cnt": 77, "frm_payload": "AQAAAATSADgDFQhmDhA=",
    "rx_metadata": [{"rssi": -101, "snr": 2.5}, {"rssi": -88, "snr": 6.0}]}})";
constexpr const char* CS_UP = R"({"deviceInfo": {"deviceName": "lht-3"}, "fPort": 2, "fCnt": 5,
  "data": "C7gJKQIcAQ==", "rxInfo": [{"rssi": -70, "snr": 10}]})";

class BrokerTest : public ::testing::Test {
protected:
    fs::path dir = tmtest::scratch_dir();
    Broker broker{dir};
    Events ev;
    LogCapture cap{ev};
    Status status;
};

TEST_F(BrokerTest, ConnectsOverTlsAndTurnsBothLayoutsIntoReadings) {
    // The client starts before any broker listens: the first attempt fails and is retried by us,
    // the text staying "connecting".
    auto c = tollamere::intake::start_mqtt(broker.settings(), status, ev.record_fn(),
                                           ev.options(broker.ca()));
    ASSERT_TRUE(c);
    EXPECT_EQ(status.mqtt(), "connecting");
    broker.start();
    ASSERT_TRUE(ev.wait([&] { return ev.subscribed == 1; })) << status.mqtt();
    EXPECT_EQ(status.mqtt(), "connected");
    EXPECT_EQ(c->state(), MqttState::connected);
    EXPECT_TRUE(ev.has_line("MQTT connected"));

    broker.publish("test/ttn/up", TTN_UP);
    broker.publish("test/cs/up", "{not json");
    broker.publish("test/cs/up", R"({"uplink_message": null})");
    broker.publish("test/cs/up", CS_UP);
    ASSERT_TRUE(ev.wait([&] { return ev.records.size() == 2; }));
    EXPECT_EQ(status.msgs.load(), 4);

    std::lock_guard lk(ev.mu);
    const auto& ttn = ev.records[0];
    EXPECT_EQ(ttn.name, "er-probe-1");
    EXPECT_EQ(ttn.fields["kind"], "corr_er");
    EXPECT_EQ(ttn.rssi.as_int(), -88);
    EXPECT_EQ(ttn.snr.as_real(), 6.0);
    EXPECT_EQ(ttn.fcnt, 77);
    const auto& cs = ev.records[1];
    EXPECT_EQ(cs.name, "lht-3");
    EXPECT_EQ(cs.fields, Json::parse(R"({"BatV": 3.0, "TempC_SHT": 23.45, "Hum_SHT": 54.0})"));
    EXPECT_EQ(cs.rssi.as_int(), -70);
    EXPECT_EQ(cs.fcnt, 5);
    int skipped = 0;
    for (const auto& l : ev.lines)
        skipped += l.starts_with("skip message: ");
    EXPECT_EQ(skipped, 2);
}

TEST_F(BrokerTest, ReconnectsAndResubscribesAfterABrokerRestart) {
    broker.start();
    MqttClient c(broker.settings(), status, ev.record_fn(), ev.options(broker.ca()));
    c.start();
    ASSERT_TRUE(ev.wait([&] { return ev.subscribed == 1; })) << status.mqtt();

    broker.stop();
    ASSERT_TRUE(ev.wait_state(MqttState::disconnected));
    EXPECT_EQ(status.mqtt(), "disconnected - retrying");
    broker.start();
    ASSERT_TRUE(ev.wait([&] { return ev.subscribed == 2; })) << status.mqtt();
    EXPECT_EQ(status.mqtt(), "connected");

    broker.publish("test/cs/up", CS_UP);
    ASSERT_TRUE(ev.wait([&] { return ev.records.size() == 1; }));
    c.stop();
}

// An uplink with one value no sensor can send, through the broker: the value is left out and
// said once in the log with the sensor's name, and the uplink's valid values make the reading. A
// frame counter that is not a whole number is said too; the reading is stored without one.
TEST_F(BrokerTest, ImpossibleValuesAreLeftOutAndSaidOnce) {
    broker.start();
    MqttClient c(broker.settings(), status, ev.record_fn(), ev.options(broker.ca()));
    c.start();
    ASSERT_TRUE(ev.wait([&] { return ev.subscribed == 1; })) << status.mqtt();
    auto ttn = [](const std::string& device, const std::string& temp, const std::string& fcnt) {
        return R"({"end_device_ids": {"device_id": ")" + device +
               R"("}, "uplink_message": {"f_port": 2, "f_cnt": )" + fcnt +
               R"(, "decoded_payload": {"TempC_SHT": )" + temp +
               R"(, "Hum_SHT": 45.0, "BatV": 3.05}, "rx_metadata": [{"rssi": -80, "snr": 7}]}})";
    };
    broker.publish("test/ttn/up", ttn("lht-big", "1e308", "7"));
    broker.publish("test/ttn/up", ttn("lht-nan", "NaN", "8"));
    broker.publish("test/ttn/up", ttn("lht-nan", "NaN", "9"));
    broker.publish("test/ttn/up", ttn("lht-count", "21.5", R"("7")"));
    ASSERT_TRUE(ev.wait([&] { return ev.records.size() == 4; }));
    c.stop();

    std::lock_guard lk(ev.mu);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(ev.records[i].name);
        const auto n = tollamere::intake::normalize(ev.records[i].fields);
        ASSERT_TRUE(n.kind);
        EXPECT_FALSE(n.values.number("temp_f"));
        EXPECT_EQ(n.values.number("hum"), 45.0);
        EXPECT_EQ(n.values.number("battery_v"), 3.05);
    }
    EXPECT_EQ(ev.records[0].fcnt, 7);
    EXPECT_EQ(ev.records[3].fcnt, std::nullopt);
    EXPECT_EQ(tollamere::intake::normalize(ev.records[3].fields).values.number("temp_f"), 70.7);
    std::vector<std::string> said;
    for (const auto& l : ev.lines)
        if (l.starts_with("MQTT uplink of ")) said.push_back(l);
    EXPECT_EQ(said,
              (std::vector<std::string>{
                  "MQTT uplink of lht-big: TempC_SHT 1e+308 is not a possible value; left out",
                  "MQTT uplink of lht-nan: TempC_SHT NaN is not a possible value; left out",
                  R"(MQTT uplink of lht-count: f_cnt "7" is not a whole number; stored )"
                  "without a frame count"}));
}

TEST_F(BrokerTest, RefusedLoginShowsTheReasonAndKeepsTrying) {
    broker.start();
    MqttClient c(broker.settings("wrong"), status, ev.record_fn(), ev.options(broker.ca()));
    c.start();
    ASSERT_TRUE(ev.wait_state(MqttState::refused)) << status.mqtt();
    EXPECT_EQ(status.mqtt(), "refused (Not authorized)");
    EXPECT_TRUE(ev.has_line("MQTT refused (Not authorized)"));
    // Retried with the back-off: a second refusal comes without anything else happening.
    ASSERT_TRUE(ev.wait(
        [&] { return std::count(ev.states.begin(), ev.states.end(), MqttState::refused) >= 2; }));
    c.stop();
}

// A key revoked while the client runs: after the broker comes back, every reconnect attempt
// shows the refusal, not "disconnected - retrying" as for a network outage.
TEST_F(BrokerTest, LoginRefusedAfterTheFirstConnectionIsReportedOnEveryAttempt) {
    broker.start();
    MqttClient c(broker.settings(), status, ev.record_fn(), ev.options(broker.ca()));
    c.start();
    ASSERT_TRUE(ev.wait([&] { return ev.subscribed == 1; })) << status.mqtt();

    broker.stop();
    broker.set_password("rotated");
    ASSERT_TRUE(ev.wait_state(MqttState::disconnected));
    broker.start();
    ASSERT_TRUE(ev.wait_state(MqttState::refused)) << status.mqtt();
    EXPECT_EQ(status.mqtt(), "refused (Not authorized)");
    ASSERT_TRUE(ev.wait(
        [&] { return std::count(ev.states.begin(), ev.states.end(), MqttState::refused) >= 2; }));
    EXPECT_EQ(status.mqtt(), "refused (Not authorized)");

    // The key is valid again: the next attempt gets in and subscribes.
    broker.stop();
    broker.set_password("s3cret");
    broker.start();
    ASSERT_TRUE(ev.wait([&] { return ev.subscribed == 2; })) << status.mqtt();
    EXPECT_EQ(status.mqtt(), "connected");
    c.stop();
}

// Lines of the log that start with `start`.
int lines_starting(Events& ev, std::string_view start) {
    return static_cast<int>(
        std::count_if(ev.lines.begin(), ev.lines.end(),
                      [&](const std::string& l) { return l.starts_with(start); }));
}

TEST(BrokerTls, UntrustedOrWrongCertificateIsNamed) {
    // The system roots do not know the test CA; a trusted certificate for another host name fails
    // the host check. Either way the broker answered: the failed handshake is shown, not
    // "connecting".
    struct Case {
        const char* san;
        bool trust_ca;
    };
    for (const Case c : {Case{"IP:127.0.0.1", false}, Case{"DNS:elsewhere.example", true}}) {
        Events ev;
        LogCapture cap(ev);
        Status status;
        Broker broker(tmtest::scratch_dir(), c.san);
        broker.start();
        MqttClient client(broker.settings(), status, ev.record_fn(),
                          ev.options(c.trust_ca ? broker.ca() : ""));
        client.start();
        ASSERT_TRUE(ev.wait([&] { return lines_starting(ev, "MQTT 127.0.0.1:") > 0; })) << c.san;
        EXPECT_EQ(status.mqtt(),
                  "not connected: the broker answered, but the TLS handshake failed: is `tls` "
                  "right in settings.ini?")
            << c.san;
        EXPECT_EQ(client.state(), MqttState::connecting);
        client.stop();
    }
}

// A `tls` setting that does not match the broker reads as such, not as a dead broker (Paho gives
// both the same failure code); a port nobody listens on still reads "connecting".
TEST(BrokerTls, MismatchedTlsIsNamedAndNobodyListeningIsNot) {
    const fs::path dir = tmtest::scratch_dir();
    fs::create_directories(dir / "tls");
    tmtest::PlainBroker plain(dir / "plain");
    plain.start();
    Broker tls(dir / "tls");
    tls.start();
    Settings to_plain = tls.settings();
    to_plain.mqtt_port = plain.port();
    to_plain.mqtt_user = "";  // the plain broker is anonymous
    Settings plain_to_tls = tls.settings();
    plain_to_tls.mqtt_tls = false;
    Settings to_nobody = tls.settings();
    to_nobody.mqtt_port = free_port();
    auto at = [](const Settings& s) { return "127.0.0.1:" + std::to_string(s.mqtt_port); };
    const std::string handshake =
        "the broker answered, but the TLS handshake failed: is `tls` right in settings.ini?";
    const std::string no_mqtt =
        "the broker answered, but closed the connection without an MQTT answer: is `tls` right "
        "in settings.ini?";
    const struct {
        Settings s;
        std::string text, line;
    } cases[] = {
        {to_plain, "not connected: " + handshake,
         "MQTT " + at(to_plain) + ": " + handshake + "; retrying"},
        {plain_to_tls, "not connected: " + no_mqtt,
         "MQTT " + at(plain_to_tls) + ": " + no_mqtt + "; retrying"},
        {to_nobody, "connecting", "MQTT no answer from " + at(to_nobody) + " (Failure); retrying"},
    };
    for (const auto& c : cases) {
        Events ev;
        LogCapture cap(ev);
        Status status;
        MqttClient client(c.s, status, ev.record_fn(), ev.options(tls.ca()));
        client.start();
        ASSERT_TRUE(ev.wait([&] { return lines_starting(ev, "MQTT ") > 0; })) << c.line;
        EXPECT_EQ(status.mqtt(), c.text);
        EXPECT_EQ(client.state(), MqttState::connecting);
        // Still the one line after further attempts: one line a cause, not one a retry.
        if (c.s.mqtt_port == plain.port()) {
            ASSERT_TRUE(tmtest::eventually(
                [&] {
                    const std::string log = tmtest::read_file(dir / "plain" / "mosquitto.log");
                    size_t n = 0;
                    for (size_t at = 0; (at = log.find("protocol error", at)) != std::string::npos;
                         ++at)
                        ++n;
                    return n >= 3;
                },
                DEADLINE));
            EXPECT_EQ(status.mqtt(), c.text);
        }
        client.stop();
        std::lock_guard lk(ev.mu);
        EXPECT_EQ(lines_starting(ev, "MQTT "), 1) << c.line;
        EXPECT_EQ(lines_starting(ev, c.line), 1) << c.line;
    }
}

TEST(MqttConfig, PlaceholdersMeanNotSetUp) {
    struct Case {
        const char* user;
        const char* pass;
        bool configured;
    };
    const Settings shipped;
    const Case cases[] = {
        {shipped.mqtt_user.c_str(), shipped.mqtt_pass.c_str(), false},
        {shipped.mqtt_user.c_str(), "NNSXS.REALKEY", false},
        {"app@ttn", shipped.mqtt_pass.c_str(), false},
        {"app@ttn", "NNSXS.YOUR-KEY", false},
        {"app@ttn", "NNSXS.ABCDEF", true},
        {"", "", true},
        {"app@ttn", "", true},
    };
    for (const auto& c : cases) {
        Settings s;
        s.mqtt_user = c.user;
        s.mqtt_pass = c.pass;
        EXPECT_EQ(tollamere::intake::mqtt_configured(s), c.configured) << c.user << " " << c.pass;
    }

    // Not started, and said where it is seen: the status (the dashboard's data-source line) and
    // one log line name the two lines to set, also for the broker without user names.
    struct Left {
        const char* user;
        const char* pass;
        const char* named;  // what the log line says is left
    };
    const Left left[] = {
        {shipped.mqtt_user.c_str(), shipped.mqtt_pass.c_str(), "the user and password under"},
        {shipped.mqtt_user.c_str(), "NNSXS.REALKEY", "the user under"},
        {"app@ttn", shipped.mqtt_pass.c_str(), "the password under"},
    };
    for (const auto& c : left) {
        Events ev;
        LogCapture cap(ev);
        Status status;
        Settings s;
        s.mqtt_host = "127.0.0.1";
        s.mqtt_tls = false;
        s.mqtt_user = c.user;
        s.mqtt_pass = c.pass;
        EXPECT_EQ(tollamere::intake::start_mqtt(s, status, ev.record_fn()), nullptr);
        const std::string text = status.mqtt();
        EXPECT_TRUE(text.starts_with("network server not set up")) << text;
        std::lock_guard lk(ev.mu);
        ASSERT_EQ(ev.lines.size(), 1u) << c.named;
        for (const std::string& said : {text, ev.lines[0]})
            for (const char* part : {"user =", "password =", "[mqtt]", "settings.ini",
                                     "empty for a broker without user names"})
                EXPECT_NE(said.find(part), std::string::npos) << part << " in: " << said;
        EXPECT_NE(ev.lines[0].find(c.named), std::string::npos) << ev.lines[0];
    }
}

TEST(MqttConfig, RefusalTexts) {
    using tollamere::intake::refused_text;
    EXPECT_EQ(refused_text(1), "refused (Unsupported protocol version)");
    EXPECT_EQ(refused_text(2), "refused (Client identifier not valid)");
    EXPECT_EQ(refused_text(3), "refused (Server unavailable)");
    EXPECT_EQ(refused_text(4), "refused (Bad user name or password)");
    EXPECT_EQ(refused_text(5), "refused (Not authorized)");
    EXPECT_EQ(refused_text(7), "refused (7)");
}

TEST(MqttConfig, ClearTextCredentialsWarnOnceAtStart) {
    Events ev;
    LogCapture cap(ev);
    Status status;
    Settings s;
    s.mqtt_host = "127.0.0.1";
    s.mqtt_port = free_port();  // nothing listens: the client keeps "connecting"
    s.mqtt_tls = false;
    s.mqtt_user = "app";
    s.mqtt_pass = "s3cr3t-pass";
    auto c = tollamere::intake::start_mqtt(s, status, ev.record_fn(), ev.options());
    ASSERT_TRUE(c);
    c->stop();
    int warnings = 0;
    for (const auto& l : ev.lines)
        warnings += l.starts_with("MQTT warning:");
    EXPECT_EQ(warnings, 1);
    for (const auto& l : ev.lines)
        EXPECT_EQ(l.find("s3cr3t-pass"), std::string::npos) << l;

    ev.lines.clear();
    s.mqtt_user = "";  // anonymous: nothing to protect
    c = tollamere::intake::start_mqtt(s, status, ev.record_fn(), ev.options());
    c->stop();
    EXPECT_FALSE(ev.has_line("MQTT warning:"));
}

// "topic = #" reads as an empty value (the rest is a comment): the default topic is used, with
// one line, instead of an invalid filter the broker drops the client for.
TEST_F(BrokerTest, EmptyTopicMeansTheDefaultTopic) {
    broker.start();
    Settings s = broker.settings();
    s.mqtt_topic = " ";
    MqttClient c(s, status, ev.record_fn(), ev.options(broker.ca()));
    EXPECT_TRUE(ev.has_line("MQTT topic is empty in settings.ini; using the default topic " +
                            Settings{}.mqtt_topic));
    c.start();
    ASSERT_TRUE(ev.wait([&] { return ev.subscribed == 1; })) << status.mqtt();
    broker.publish("v3/app/devices/lht-3/up", CS_UP);
    ASSERT_TRUE(ev.wait([&] { return ev.records.size() == 1; }));
    EXPECT_EQ(c.state(), MqttState::connected);
    c.stop();
}

TEST(MqttMessage, EveryMessageCountsAndBadOnesAreSkipped) {
    Events ev;
    LogCapture cap(ev);
    Status status;
    MqttClient c(Settings{}, status, ev.record_fn());
    c.on_message("\xff\xfe");
    c.on_message("[1]");
    c.on_message(R"({"deviceInfo": {"deviceName": null}, "object": {"kind": "temp"}})");
    EXPECT_EQ(status.msgs.load(), 3);
    ASSERT_EQ(ev.record_count(), 1u);
    EXPECT_EQ(ev.records[0].name, "unknown");
    ASSERT_EQ(ev.lines.size(), 2u);
    EXPECT_TRUE(ev.lines[0].starts_with("skip message: "));

    // A failure of the reading store skips the message the same way.
    MqttClient failing(Settings{}, status,
                       [](auto&&...) -> bool { throw std::invalid_argument("bad value"); });
    failing.on_message(R"({"object": {"kind": "temp"}})");
    EXPECT_EQ(ev.lines.back(), "skip message: bad value");
}

// A message made of nonsense values costs a few lines, not one a field; the same sensor's same
// field is said again only after an hour.
TEST(MqttMessage, ImpossibleValuesCostAFewLines) {
    Events ev;
    LogCapture cap(ev);
    Status status;
    MqttClient c(Settings{}, status, ev.record_fn());
    std::string fields = R"({"kind": "gas")";
    for (const char* k : {"h2s", "cl2", "nh3", "co", "o2", "lel"})
        fields += std::string(", \"") + k + "\": NaN";
    const std::string msg = R"({"deviceInfo": {"deviceName": "gas-1"}, "object": )" + fields + "}}";
    c.on_message(msg);
    c.on_message(msg);
    ASSERT_EQ(ev.record_count(), 2u);
    std::lock_guard lk(ev.mu);
    EXPECT_EQ(ev.lines, (std::vector<std::string>{
                            "MQTT uplink of gas-1: h2s NaN is not a possible value; left out",
                            "MQTT uplink of gas-1: cl2 NaN is not a possible value; left out",
                            "MQTT uplink of gas-1: nh3 NaN is not a possible value; left out",
                            "MQTT uplink of gas-1: 3 more values not taken",
                            "MQTT uplink of gas-1: 3 more values not taken"}));
}

}  // namespace
