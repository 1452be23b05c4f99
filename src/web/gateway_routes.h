// The gateway service's web routes. GET "/api/gw": the gateway page's data (the configuration,
// its secret keys masked unless a caller with the edit right asks for them with reveal=1; the
// service's status; the sensor model catalogue). GET "/api/vpn/status". And every POST under
// "/api/gw/" and "/api/vpn/", all of them for callers with the edit right only: the
// configuration ("/api/gw/config"), the connection test, forgetting a sensor's session, the
// key-sheet import, adding found devices, gateway names, start-byte suggestions ("/api/gw/find"),
// sensor downlink commands ("/api/gw/downlink") and the VPN switch. The composition root
// registers them with the one gateway service and the live sensor table (whose entries of
// sensors that leave the configuration are dropped).
#pragma once

#include "core/json_text.h"
#include "gateway/gateway.h"
#include "registry/sensor_table.h"
#include "web/web.h"

namespace tollamere::web {

// The refusal every POST under "/api/gw/" and "/api/vpn/" gives a caller without the edit right.
inline constexpr std::string_view GW_EDIT_REFUSAL =
    "View only. Unlock with the admin PIN (the \"View only – unlock\" button at the top), or "
    "change gateway settings on the Tollamere PC itself.";

// What VPN control answers on this system: the VPN helper belongs to a gateway box's own
// operating system and none exists here, so every command answers {"supported": false} with
// the sentence under "error".
core::Json vpnctl(std::string_view cmd, const core::Json& profile);

// The model catalogue as the page reads it: model key to {"label", "len", "family", "probes",
// "port"}, in catalogue order; "probes" null for models without probes.
core::Json model_catalogue();

// The body limits of the gateway routes whose bodies grow with the site's sensor count: the
// configuration (saved, "/api/gw/config", and tried, "/api/gw/test"), the supplier key sheet
// ("/api/gw/keysheet") and the found devices to add ("/api/gw/add_found"). Each is the widest
// body that `max_sensors` allows: one entry a sensor (a sensor, a key-sheet row, a found device)
// with every field at its longest and every character at its widest as the API writes JSON (a
// character beyond U+FFFF as two \u escapes, 12 bytes), what else the body holds at its widest,
// and a quarter more for another client's layout (indentation, line breaks). Never below
// BODY_LIMIT. The other gateway routes carry one sensor or one name and keep BODY_LIMIT.
struct GatewayBodyLimits {
    size_t config = BODY_LIMIT;
    size_t key_sheet = BODY_LIMIT;
    size_t found = BODY_LIMIT;
    core::Json to_json() const;  // {"config", "keysheet", "found"}: what the page checks
};
GatewayBodyLimits gateway_body_limits(size_t max_sensors);

// `live`: the reading store's table; none (tests of the configuration alone): no entry dropped.
void add_gateway_routes(Web& web, gateway::Gateway& gw, registry::SensorTable* live = nullptr);

}  // namespace tollamere::web
