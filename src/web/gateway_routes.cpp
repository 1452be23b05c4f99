#include "web/gateway_routes.h"

#include <string>

#include "intake/models.h"
#include "web/status_routes.h"

namespace tollamere::web {

using core::Json;

Json model_catalogue() {
    Json out = Json::object();
    for (const auto& m : intake::MODELS) {
        Json e = Json::object();
        e["label"] = std::string(m.label);
        e["len"] = m.len;
        e["family"] = std::string(m.family);
        if (m.probes.empty()) {
            e["probes"] = nullptr;
        } else {
            Json p = Json::array();
            for (auto n : m.probes) p.push_back(std::string(n));
            e["probes"] = std::move(p);
        }
        e["port"] = m.port;
        out[std::string(m.key)] = std::move(e);
    }
    return out;
}

void add_gateway_routes(Web& web, gateway::Gateway& gw) {
    web.add_get("/api/gw", Match::exact, Access::view, [&gw](const Request& r) {
        // The keys travel in the clear only to a caller who may edit them and asks for them.
        const bool edit = r.edit();
        const bool reveal = edit && r.param("reveal") == std::optional<std::string>("1");
        const gateway::ConfigPtr cfg = gw.config();
        Json j = Json::object();
        j["cfg"] = reveal ? cfg->doc : gateway::masked(cfg->doc);
        j["status"] = gw.public_status();
        j["local"] = edit;
        j["models"] = model_catalogue();
        return Reply::bytes(dump_api_lenient(j), "application/json");
    });
}

}  // namespace tollamere::web
