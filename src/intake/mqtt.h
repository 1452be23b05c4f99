// The network-server MQTT client: subscribes to the uplink topic of The Things Network v3 or
// ChirpStack v4, turns every message into a reading with parse_uplink and hands it to the reading
// store through a record function. Keeps its connection state as a value (for the data-source
// liveness) beside the display text in core::Status (for the dashboard). A broker that takes the
// connection but fails the handshake (a `tls` setting that does not match the broker, or a
// certificate not trusted) is not shown as a dead one: the text becomes "not connected: " + what
// happened, logged once per cause. Created by the start-up.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "core/app_context.h"
#include "core/json_text.h"
#include "core/settings.h"
#include "intake/uplink.h"
#include "registry/reading_values.h"

namespace mqtt {
class async_client;
class connect_options;
}  // namespace mqtt

namespace tollamere::intake {

// The reading store's record, as the client calls it: (name, fields, rssi, snr, fcnt, ts, log,
// backfill) -> stored.
using RecordFn = std::function<bool(
    std::string_view name, const core::Json& fields, registry::Value rssi, registry::Value snr,
    std::optional<std::int64_t> fcnt, std::optional<double> ts, bool log, bool backfill)>;

enum class MqttState {
    not_set_up,    // placeholder credentials: no client was created
    connecting,    // no broker has accepted yet (the first attempt, or its retries)
    connected,     // the broker accepted; the subscription was sent
    refused,       // the broker answered the connection request with a failure
    disconnected,  // the connection was lost; reconnecting
    error,         // the client could not be started
};

// False while the user name or password are still the shipped placeholders. An empty user name
// or password counts as configured (an anonymous broker).
bool mqtt_configured(const core::Settings& s);

// The status text (and so the dashboard's data-source line) while the credentials are still the
// placeholders. It names what to set, since a broker without user names needs the two lines
// present and empty: leaving them out keeps the placeholders.
inline constexpr std::string_view MQTT_NOT_SET_UP =
    "network server not set up: set user = and password = under [mqtt] in settings.ini (both "
    "empty for a broker without user names)";

// "refused (" + reason + ")" for a CONNACK return code of MQTT 3.1.1 (the reason-code names of
// MQTT 5; the number for a code that has none).
std::string refused_text(int connack_rc);

struct MqttOptions {
    // A CA bundle to trust instead of the system roots. Only tests set it (a broker with a
    // certificate from a test CA); the program always uses the system roots.
    std::string ca_file;
    // First and last reconnect delays, doubling in between.
    std::chrono::seconds retry_min{2};
    std::chrono::seconds retry_max{60};
    // Called on the client's thread after each state change, and after the broker granted a
    // subscription. Tests wait on these instead of sleeping.
    std::function<void(MqttState)> on_state;
    std::function<void()> on_subscribed;
};

class MqttClient {
public:
    MqttClient(const core::Settings& settings, core::Status& status, RecordFn record,
               MqttOptions opts = {});
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Sets "connecting", creates the client and starts the first connection attempt; returns at
    // once. Throws (mqtt::exception, std::exception) when the client cannot be created.
    void start();
    // Disconnects and ends the client's threads. Safe to call twice or without start().
    void stop();

    MqttState state() const { return state_.load(); }
    // Subscriptions the broker has granted since start (one per accepted connection).
    int subscriptions() const { return subscriptions_.load(); }

    // The three callbacks, public so tests can drive them without a broker. All run on the
    // library's callback thread, one at a time.
    void on_connect();                // the broker accepted
    void on_refused(int connack_rc);  // the broker answered with a failure code
    void on_disconnect();             // the connection was lost
    void on_message(std::string_view payload);

private:
    struct ConnectListener;
    struct SubscribeListener;

    // A connection attempt that ended without the broker's answer to CONNECT.
    struct NoAnswer {
        int rc = 0;  // Paho's failure code
    };

    void set_state(MqttState s, std::string text);
    // Says in the log what a message held that could not be taken (on the callback thread).
    void note_problem(const std::string& name, const Uplink::Problem& p);
    void connect_attempt();
    void attempt_failed(int rc);
    // Runs on the retry thread: tells a broker that took the connection but failed the
    // handshake (a `tls` that does not match the broker, an untrusted certificate) from one
    // that nobody answers for, and shows it in the status and the log.
    void explain(const NoAnswer& failure, std::stop_token st);
    void retry_loop(std::stop_token st);

    core::Settings settings_;
    core::Status& status_;
    RecordFn record_;
    MqttOptions opts_;
    std::atomic<MqttState> state_{MqttState::connecting};

    std::unique_ptr<mqtt::async_client> cli_;
    std::unique_ptr<mqtt::connect_options> conn_opts_;
    std::unique_ptr<ConnectListener> listener_;
    std::unique_ptr<SubscribeListener> sub_listener_;
    std::atomic<int> subscriptions_{0};

    // Every reconnect is made by this thread with a doubling back-off (Paho's own reconnect
    // would never report a broker that refuses the login after the first connection).
    std::mutex mu_;
    std::condition_variable_any cv_;
    bool retry_due_ = false;  // an attempt failed or the connection was lost; guarded by mu_
    bool connected_ = false;  // guarded by mu_
    std::optional<NoAnswer> no_answer_;  // the last attempt's, not yet explained; guarded by mu_
    std::string last_cause_;  // the cause last logged, one line per cause; guarded by mu_
    std::string state_text_;  // the status text of the last state change; guarded by mu_
    std::jthread retry_;
    std::atomic<bool> stopping_{false};
    std::shared_mutex cb_mu_;  // held shared by every library callback while it runs

    // When each sensor's field problem was last said (steady seconds); only the callback thread
    // touches it. At most PROBLEMS_REMEMBERED entries.
    static constexpr double PROBLEM_LOG_EVERY_S = 3600.0;
    static constexpr std::size_t PROBLEMS_REMEMBERED = 1000;
    static constexpr std::size_t PROBLEMS_NAMED = 3;  // per message
    std::unordered_map<std::string, double> problems_said_;
};

// Creates and starts the client. Returns nullptr, with status MQTT_NOT_SET_UP and one log line
// naming the lines to set, when the credentials are still the placeholders. Prints one warning line when TLS is off while a
// user name is set (the password would cross the network in clear). Throws what start() throws;
// the caller sets "error: " + the message.
std::unique_ptr<MqttClient> start_mqtt(const core::Settings& settings, core::Status& status,
                                       RecordFn record, MqttOptions opts = {});

}  // namespace tollamere::intake
