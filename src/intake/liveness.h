// Data-source liveness: when the source through which readings currently arrive was last heard,
// and how the no-gateway alert names it when it goes missing. One source is watched at a time:
// demo mode, else the gateway service (enabled, with sensors), else the MQTT client. The alert
// loop asks every pass and hands the answer to the alert engine.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/app_context.h"
#include "core/clock.h"
#include "core/json_text.h"
#include "core/settings.h"
#include "intake/mqtt.h"

namespace tollamere::intake {

struct SourceHeard {
    std::optional<double> last_heard;        // Unix seconds; absent: never heard / not connected
    std::optional<std::string> description;  // absent: the source cannot go missing
};

// Absent when no source needs watching.
using GatewayLiveness = std::optional<SourceHeard>;

// What liveness needs of the gateway service: its configuration switches; for the built-in
// network server the time a gateway was last heard (Unix seconds, 0: none yet; absent: the
// service cannot tell without its snapshot); and, taken only when needed, its public snapshot
// (keys "ns" {"gateways": [{"ago": s}, ...]}, "source_name", "error", "last_read").
struct GatewayState {
    bool enabled = false;
    bool has_sensors = false;
    std::string source;  // "direct", "plc", "lorawan", "simulate", ...
    std::function<core::Json()> snapshot;
    std::function<std::optional<double>()> last_heard;
};
// nullopt while the program has no gateway service.
using GatewayStateFn = std::function<std::optional<GatewayState>()>;
// The MQTT client's connection state; an empty function means no client runs.
using MqttStateFn = std::function<MqttState()>;

class Liveness {
public:
    Liveness(const core::Status& status, const core::Settings& settings, const core::Clock& clock,
             MqttStateFn mqtt_state, GatewayStateFn gateway);

    // Throws what the gateway snapshot throws or a std::runtime_error for a snapshot of the wrong
    // shape (a gateway entry without "ago"); the alert loop logs it and asks again next pass.
    GatewayLiveness gw_state() const;

private:
    const core::Status& status_;
    const core::Settings& settings_;
    const core::Clock& clock_;
    MqttStateFn mqtt_state_;
    GatewayStateFn gateway_;
};

}  // namespace tollamere::intake
