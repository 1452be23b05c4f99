/*
 * Works out afresh on each call when the current source of readings was last heard and what to
 * call it once it is silent. The sources are tried in a fixed order and the first that applies
 * returns, so the later ones are not asked. The object holds references to the status, settings
 * and clock, which must therefore outlive it; the two callbacks are its own copies and may be
 * empty.
 */
#include "intake/liveness.h"

#include <stdexcept>

namespace tollamere::intake {
namespace {

using core::Json;

// A non-object, a missing key and a JSON null all give nullptr, so callers need one test. The
// result points into obj, which must stay alive while it is used.
const Json* member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
}

std::string text_of(const Json* v) {
    return v && v->is_string() ? v->get<std::string>() : "";
}

double number_of(const Json& v, std::string_view what) {
    if (!v.is_number()) throw std::runtime_error(std::string(what) + " is not a number");
    return v.get<double>();
}

}  // namespace

Liveness::Liveness(const core::Status& status, const core::Settings& settings,
                   const core::Clock& clock, MqttStateFn mqtt_state, GatewayStateFn gateway)
    : status_(status),
      settings_(settings),
      clock_(clock),
      mqtt_state_(std::move(mqtt_state)),
      gateway_(std::move(gateway)) {}

GatewayLiveness Liveness::gw_state() const {
    const double now = clock_.now();
    if (status_.demo.load()) return SourceHeard{now, std::nullopt};

    // An empty gateway_ is tested first because calling an empty std::function throws. A gateway
    // that is disabled or has no sensors falls through to the MQTT check.
    if (auto gw = gateway_ ? gateway_() : std::nullopt; gw && gw->enabled && gw->has_sensors) {
        if (gw->source == "simulate") return SourceHeard{now, std::nullopt};
        static constexpr const char* kNoLoraGateway = "no LoRaWAN gateway is forwarding readings";
        // The network server keeps the time itself: no status snapshot is built for it.
        if (gw->source == "lorawan" && gw->last_heard)
            if (const std::optional<double> t = gw->last_heard())
                return SourceHeard{*t > 0 ? t : std::nullopt, kNoLoraGateway};
        const Json st = gw->snapshot ? gw->snapshot() : Json::object();
        if (gw->source == "lorawan") {
            std::optional<double> last;
            if (const Json* ns = member(st, "ns"))
                if (const Json* list = member(*ns, "gateways"); list && list->is_array())
                    for (const auto& g : *list) {
                        const Json* ago = member(g, "ago");
                        if (!ago) throw std::runtime_error("gateway entry without ago");
                        // Each "ago" counts back from now, and the most recent gateway wins: with
                        // now at 1000, agos of 30 and 5 give 970 and 995, so last is 995. An empty
                        // list leaves last absent.
                        double t = now - number_of(*ago, "gateway ago");
                        if (!last || t > *last) last = t;
                    }
            return SourceHeard{last, kNoLoraGateway};
        }
        // A source named "plc" with the error "timeout" reads "plc not responding (timeout)".
        std::string name = text_of(member(st, "source_name"));
        if (name.empty()) name = "gateway";
        std::string desc = name + " not responding";
        if (std::string err = text_of(member(st, "error")); !err.empty()) desc += " (" + err + ")";
        std::optional<double> last_read;
        if (const Json* lr = member(st, "last_read")) last_read = number_of(*lr, "last_read");
        return SourceHeard{last_read, std::move(desc)};
    }

    if (!mqtt_configured(settings_)) return std::nullopt;
    // Heard means the broker connection stands, whether or not messages arrive. The state value
    // decides; the text only names it ("disconnected - retrying" contains "connected").
    const bool heard = mqtt_state_ && mqtt_state_() == MqttState::connected;
    return SourceHeard{heard ? std::optional<double>(now) : std::nullopt,
                       "network server " + status_.mqtt()};
}

}  // namespace tollamere::intake
