#include "intake/mqtt.h"

#include <mqtt/async_client.h>

#include <random>
#include <shared_mutex>

#include "core/log.h"
#include "core/tcp_probe.h"
#include "core/utf8.h"
#include "intake/uplink.h"
#include "registry/reading_store.h"

namespace tollamere::intake {
namespace {

// The shipped placeholders of [mqtt]: the default user name, and the beginning of the default
// password (an API key "NNSXS." + the key never contains "-" or starts with "YOUR").
const core::Settings& shipped_settings() {
    static const core::Settings s;
    return s;
}

bool placeholder_pass(std::string_view pass) {
    const std::string_view shipped = shipped_settings().mqtt_pass;
    const auto cut = shipped.find("YOUR");
    const std::string_view shipped_start =
        cut == std::string_view::npos ? shipped : shipped.substr(0, cut + 4);
    return pass.starts_with(shipped_start) || pass.starts_with("NNSXS.YOUR");
}

std::string server_uri(const core::Settings& s) {
    std::string host = s.mqtt_host;
    if (host.find(':') != std::string::npos && !host.starts_with('['))
        host = "[" + host + "]";  // an IPv6 literal
    return (s.mqtt_tls ? "ssl://" : "tcp://") + host + ":" + std::to_string(s.mqtt_port);
}

// Brokers may refuse an empty client id, and two clients with one id push each other off: a
// random id per process.
std::string client_id() {
    std::random_device rd;
    std::uniform_int_distribution<std::uint32_t> d;
    return fmt::format("tollamere-{:08x}{:08x}", d(rd), d(rd));
}

// Paho reports a broker that took the TCP connection but failed the handshake with the same code
// and text as one that nobody answers for ("TCP/TLS connect failure"), so a `tls` setting that
// does not match the broker looked like a dead broker. These name what happened instead.
constexpr std::string_view TLS_ON_PLAIN_BROKER =
    "the broker answered, but the TLS handshake failed: is `tls` right in settings.ini?";
constexpr std::string_view PLAIN_ON_TLS_BROKER =
    "the broker answered, but closed the connection without an MQTT answer: is `tls` right in "
    "settings.ini?";
constexpr auto PROBE_LIMIT = std::chrono::seconds(3);

}  // namespace

bool mqtt_configured(const core::Settings& s) {
    if (s.mqtt_user == shipped_settings().mqtt_user) return false;
    return !placeholder_pass(s.mqtt_pass);
}

std::string refused_text(int rc) {
    static constexpr std::string_view names[] = {"",
                                                 "Unsupported protocol version",
                                                 "Client identifier not valid",
                                                 "Server unavailable",
                                                 "Bad user name or password",
                                                 "Not authorized"};
    if (rc >= 1 && rc <= 5) return "refused (" + std::string(names[rc]) + ")";
    return "refused (" + std::to_string(rc) + ")";
}

// Reports the outcome of each connection attempt; every attempt is ours (no automatic reconnect
// inside Paho, which would never tell a refusal).
struct MqttClient::ConnectListener : mqtt::iaction_listener {
    explicit ConnectListener(MqttClient& c) : client(c) {}
    void on_success(const mqtt::token&) override {}
    void on_failure(const mqtt::token& tok) override {
        std::shared_lock cb(client.cb_mu_);
        if (client.stopping_.load()) return;
        client.attempt_failed(tok.get_return_code());
    }
    MqttClient& client;
};

struct MqttClient::SubscribeListener : mqtt::iaction_listener {
    explicit SubscribeListener(MqttClient& c) : client(c) {}
    void on_success(const mqtt::token&) override {
        std::shared_lock cb(client.cb_mu_);
        if (client.stopping_.load()) return;
        client.subscriptions_.fetch_add(1);
        if (client.opts_.on_subscribed) client.opts_.on_subscribed();
    }
    void on_failure(const mqtt::token& tok) override {
        std::shared_lock cb(client.cb_mu_);
        if (client.stopping_.load()) return;
        core::logf("MQTT subscribe to {} failed ({})", client.settings_.mqtt_topic,
                   tok.get_return_code());
    }
    MqttClient& client;
};

MqttClient::MqttClient(const core::Settings& settings, core::Status& status, RecordFn record,
                       MqttOptions opts)
    : settings_(settings), status_(status), record_(std::move(record)), opts_(std::move(opts)) {
    // An empty filter is refused by brokers, which then drop the client every few seconds while
    // it looks connected ("topic = #" in the file reads as an empty value and a comment).
    if (core::trim(settings_.mqtt_topic).empty()) {
        settings_.mqtt_topic = shipped_settings().mqtt_topic;
        core::logf("MQTT topic is empty in settings.ini; using the default topic {}",
                   settings_.mqtt_topic);
    }
}

MqttClient::~MqttClient() {
    stop();
}

void MqttClient::set_state(MqttState s, std::string text) {
    state_.store(s);
    {
        std::lock_guard lk(mu_);
        state_text_ = text;
        last_cause_.clear();
        status_.set_mqtt(std::move(text));
    }
    if (opts_.on_state) opts_.on_state(s);
}

void MqttClient::start() {
    set_state(MqttState::connecting, "connecting");

    // Paho keeps an in-memory trace that nothing here reads; at its default level it formats a
    // protocol line for every packet (about a fifth of the receive thread's time per message).
    // Errors are still traced. Process-wide, and this is the process's only client.
    MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_ERROR);

    cli_ = std::make_unique<mqtt::async_client>(server_uri(settings_), client_id(),
                                                static_cast<mqtt::iclient_persistence*>(nullptr));
    conn_opts_ = std::make_unique<mqtt::connect_options>();
    conn_opts_->set_mqtt_version(MQTTVERSION_3_1_1);
    conn_opts_->set_clean_session(true);
    conn_opts_->set_keep_alive_interval(60);
    // No automatic reconnect: the retry thread makes every attempt, so each refusal is seen.
    // An empty user name sends no credentials at all, even with a password set.
    if (!settings_.mqtt_user.empty()) {
        conn_opts_->set_user_name(settings_.mqtt_user);
        conn_opts_->set_password(settings_.mqtt_pass);
    }
    if (settings_.mqtt_tls) {
        // Empty trust store: Paho loads the system's default roots. verify: host-name check.
        // (No OpenSSL error handler: Paho C++ 1.2 hands the C library a pointer to a copy of
        // these options that is gone by the time the handshake fails.)
        mqtt::ssl_options ssl;
        ssl.set_enable_server_cert_auth(true);
        ssl.set_verify(true);
        if (!opts_.ca_file.empty()) ssl.set_trust_store(opts_.ca_file);
        conn_opts_->set_ssl(std::move(ssl));
    }

    cli_->set_connected_handler([this](const std::string&) {
        std::shared_lock cb(cb_mu_);
        if (!stopping_.load()) on_connect();
    });
    cli_->set_connection_lost_handler([this](const std::string&) {
        std::shared_lock cb(cb_mu_);
        if (!stopping_.load()) on_disconnect();
    });
    cli_->set_message_callback([this](mqtt::const_message_ptr m) {
        std::shared_lock cb(cb_mu_);
        if (stopping_.load()) return;
        const auto& p = m->get_payload_ref();
        on_message(std::string_view(p.data(), p.size()));
    });

    listener_ = std::make_unique<ConnectListener>(*this);
    sub_listener_ = std::make_unique<SubscribeListener>(*this);
    retry_ = std::jthread([this](std::stop_token st) { retry_loop(st); });
    connect_attempt();
}

void MqttClient::connect_attempt() {
    try {
        cli_->connect(*conn_opts_, nullptr, *listener_);
    } catch (const mqtt::exception& e) {
        attempt_failed(e.get_return_code());
    }
}

void MqttClient::attempt_failed(int rc) {
    if (stopping_.load()) return;
    // A positive code is the broker's CONNACK answer; negative ones mean no answer to CONNECT
    // (host not found, port closed, a failed TLS handshake), which the retry thread looks into:
    // it may connect, and this is the library's thread.
    if (rc > 0 && rc < 128) on_refused(rc);
    {
        std::lock_guard lk(mu_);
        if (!(rc > 0 && rc < 128)) no_answer_ = NoAnswer{rc};
        retry_due_ = true;
    }
    cv_.notify_all();
}

void MqttClient::explain(const NoAnswer& failure, std::stop_token st) {
    // Paho gives a failed handshake the same code as a port nobody listens on; a connection of
    // our own tells them apart. A broker that takes it spoke, but not as `tls` expects (or, with
    // TLS on, its certificate was not trusted: the same handshake failure).
    std::string cause;
    if (core::tcp_accepts(settings_.mqtt_host, settings_.mqtt_port, PROBE_LIMIT, st))
        cause = settings_.mqtt_tls ? TLS_ON_PLAIN_BROKER : PLAIN_ON_TLS_BROKER;
    if (st.stop_requested()) return;
    // A broker nobody answers for leaves the text of the last state ("connecting" at first).
    const std::string key = cause.empty() ? "no answer " + std::to_string(failure.rc) : cause;
    bool tell;
    {
        std::lock_guard lk(mu_);
        tell = key != last_cause_;  // one line per cause, not one per retry
        last_cause_ = key;
        status_.set_mqtt(cause.empty() ? state_text_ : "not connected: " + cause);
    }
    if (!tell) return;
    if (cause.empty())
        core::logf("MQTT no answer from {}:{} ({}); retrying", settings_.mqtt_host,
                   settings_.mqtt_port, mqtt::exception::error_str(failure.rc));
    else
        core::logf("MQTT {}:{}: {}; retrying", settings_.mqtt_host, settings_.mqtt_port, cause);
}

void MqttClient::retry_loop(std::stop_token st) {
    auto delay = opts_.retry_min;
    for (;;) {
        std::unique_lock lk(mu_);
        if (!cv_.wait(lk, st, [&] { return retry_due_ || connected_; })) return;
        if (connected_) {
            // Up: the back-off starts over for the next loss.
            delay = opts_.retry_min;
            if (!cv_.wait(lk, st, [&] { return retry_due_ && !connected_; })) return;
        }
        retry_due_ = false;
        if (auto failure = std::exchange(no_answer_, std::nullopt)) {
            lk.unlock();
            explain(*failure, st);
            lk.lock();
        }
        // A connection that comes up during the wait needs no attempt.
        if (cv_.wait_for(lk, st, delay, [&] { return connected_; })) continue;
        if (st.stop_requested()) return;
        lk.unlock();
        delay = std::min(delay * 2, opts_.retry_max);
        connect_attempt();
    }
}

void MqttClient::on_connect() {
    {
        std::lock_guard lk(mu_);
        connected_ = true;
        retry_due_ = false;
    }
    cv_.notify_all();
    set_state(MqttState::connected, "connected");
    core::log_line("MQTT connected");
    // Every accepted connection renews the subscription (clean sessions forget it).
    if (cli_) {
        try {
            cli_->subscribe(settings_.mqtt_topic, 0, nullptr, *sub_listener_);
        } catch (const std::exception& e) {
            core::logf("MQTT subscribe failed: {}", e.what());
        }
    }
}

void MqttClient::on_refused(int connack_rc) {
    std::string text = refused_text(connack_rc);
    core::logf("MQTT {}", text);
    set_state(MqttState::refused, std::move(text));
}

void MqttClient::on_disconnect() {
    {
        std::lock_guard lk(mu_);
        connected_ = false;
        retry_due_ = true;
    }
    cv_.notify_all();
    set_state(MqttState::disconnected, "disconnected - retrying");
}

void MqttClient::note_problem(const std::string& name, const Uplink::Problem& p) {
    // Once an hour per sensor and field: a sensor whose formatter always sends the same
    // nonsense must not fill the log. Bounded: a flood of invented names cannot grow it.
    const double now =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    std::string key = name + '\n' + p.field;
    auto it = problems_said_.find(key);
    if (it != problems_said_.end() && now - it->second < PROBLEM_LOG_EVERY_S) return;
    if (it == problems_said_.end() && problems_said_.size() >= PROBLEMS_REMEMBERED)
        problems_said_.clear();
    problems_said_[std::move(key)] = now;
    core::logf("MQTT uplink of {}: {}", registry::clean_name(name), p.text);
}

void MqttClient::on_message(std::string_view payload) {
    status_.msgs.fetch_add(1);
    try {
        const Uplink u = parse_uplink_text(payload);
        // A few are named; a message made of nonsense costs one more line, not one a field.
        for (std::size_t i = 0; i < u.problems.size() && i < PROBLEMS_NAMED; ++i)
            note_problem(u.name, u.problems[i]);
        if (u.problems.size() > PROBLEMS_NAMED)
            core::logf("MQTT uplink of {}: {} more values not taken", registry::clean_name(u.name),
                       u.problems.size() - PROBLEMS_NAMED);
        record_(u.name, u.fields, u.rssi, u.snr, u.fcnt, std::nullopt, true, false);
    } catch (const std::exception& e) {
        core::logf("skip message: {}", e.what());
    }
}

void MqttClient::stop() {
    if (stopping_.exchange(true)) return;
    if (retry_.joinable()) {
        retry_.request_stop();
        retry_.join();
    }
    if (!cli_) return;
    // Paho calls back without holding its own lock, so a callback may still be running: wait for
    // it. Callbacks that start from now on see stopping_ and return at once.
    { std::unique_lock drain(cb_mu_); }
    try {
        cli_->disable_callbacks();  // refused while a connection attempt is under way
    } catch (const std::exception&) {
    }
    try {
        // Ends a standing connection and Paho's reconnect loop alike.
        cli_->disconnect(std::chrono::milliseconds(0))->wait_for(std::chrono::seconds(5));
    } catch (const std::exception&) {
        // Not connected: nothing to end.
    }
    cli_.reset();
}

std::unique_ptr<MqttClient> start_mqtt(const core::Settings& settings, core::Status& status,
                                       RecordFn record, MqttOptions opts) {
    if (!settings.file_error.empty()) {
        // Its user and password may well be set: what to mend is the file's access.
        status.set_mqtt(fmt::format(
            "network server not read: settings.ini could not be read ({}); Tollamere runs on the "
            "default settings until it can read the file and is started again",
            settings.file_error));
        core::logf("MQTT not started: settings.ini could not be read ({})", settings.file_error);
        return nullptr;
    }
    if (!mqtt_configured(settings)) {
        status.set_mqtt(std::string(MQTT_NOT_SET_UP));
        status.mqtt_used = false;
        // No section: nothing was left as shipped, there is simply no network server to read.
        if (!settings.mqtt_section) {
            core::logf(
                "MQTT not started: settings.ini has no [mqtt] section. To read a network server, "
                "add one with host =, user = and password = (both empty for a broker without user "
                "names) and start Tollamere again. A site that reads only a gateway needs none.");
            return nullptr;
        }
        const bool user_left = settings.mqtt_user == shipped_settings().mqtt_user;
        const bool pass_left = placeholder_pass(settings.mqtt_pass);
        core::logf(
            "MQTT not started: the {} under [mqtt] in settings.ini {} still the shipped example; "
            "set user = and password = (both empty for a broker without user names) and start "
            "Tollamere again. A site that reads only a gateway can leave them.",
            user_left && pass_left ? "user and password"
            : user_left            ? "user"
                                   : "password",
            user_left && pass_left ? "are" : "is");
        return nullptr;
    }
    if (!settings.mqtt_tls && !settings.mqtt_user.empty())
        core::logf(
            "MQTT warning: tls is off, so the user name and password go to {} unencrypted; "
            "set tls = true in settings.ini",
            settings.mqtt_host);
    auto c = std::make_unique<MqttClient>(settings, status, std::move(record), std::move(opts));
    c->start();
    return c;
}

}  // namespace tollamere::intake
