// The gateway service's web routes: GET "/api/gw", the gateway page's data (the configuration,
// its secret keys masked unless a caller with the edit right asks for them with reveal=1; the
// service's status; the sensor model catalogue). The composition root registers them with the
// one gateway service.
#pragma once

#include "core/json_text.h"
#include "gateway/gateway.h"
#include "web/web.h"

namespace tollamere::web {

// The model catalogue as the page reads it: model key to {"label", "len", "family", "probes",
// "port"}, in catalogue order; "probes" null for models without probes.
core::Json model_catalogue();

void add_gateway_routes(Web& web, gateway::Gateway& gw);

}  // namespace tollamere::web
