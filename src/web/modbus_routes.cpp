#include "web/modbus_routes.h"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "core/error.h"
#include "core/log.h"
#include "modbus/regmap.h"
#include "web/status_routes.h"

namespace tollamere::web {

using core::Json;

namespace {

// Sensor name -> kind text: every live sensor, then configured sensors not live.
std::map<std::string, std::string> kinds_of(const ModbusRouteDeps& d) {
    std::map<std::string, std::string> kinds;
    {
        std::lock_guard lk(d.table.lock);
        d.table.for_each([&](const registry::SensorEntry& e) {
            kinds.emplace(e.name, std::string(registry::kind_text(e.kind)));
        });
    }
    if (d.gw_kinds)
        for (auto& [name, kind] : d.gw_kinds())
            kinds.emplace(name, kind);
    return kinds;
}

}  // namespace

void add_modbus_routes(Web& web, ModbusRouteDeps deps) {
    web.add_get("/api/modbus", Match::exact, Access::view, [deps](const Request& r) {
        Json out = deps.mb.public_json();
        const auto kinds = kinds_of(deps);
        auto slots = deps.mb.cfg().slots;
        std::stable_sort(slots.begin(), slots.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
        Json list = Json::array();
        for (const auto& [name, slot] : slots) {
            auto k = kinds.find(name);
            list.push_back(Json{{"name", name},
                                {"slot", slot},
                                {"kind", k == kinds.end() ? Json(nullptr) : Json(k->second)},
                                {"base", modbus::slot_base(slot)}});
        }
        out["sensors"] = std::move(list);
        // The known sensors that have no slot (all 250 given): the page names them and lets
        // the user choose which sensors hold a slot. Bounded by the live table and the gateway
        // configuration, in name order.
        std::set<std::string_view> held;
        for (const auto& [name, slot] : slots) held.insert(name);
        Json unslotted = Json::array();
        for (const auto& [name, kind] : kinds)
            if (!held.count(name)) unslotted.push_back(name);
        out["unslotted"] = std::move(unslotted);
        out["local"] = r.edit();
        // The same list of this PC's addresses as the program information shows.
        out["ips"] = deps.local_ips ? deps.local_ips() : std::vector<std::string>{};
        return Reply::bytes(dump_api_lenient(out), "application/json");
    });

    // The file is made whole before anything is sent: a failure is an error reply, never a
    // download cut short behind a 200.
    web.add_get("/api/modbus/map.csv", Match::exact, Access::view, [deps](const Request&) {
        try {
            const auto kinds = kinds_of(deps);
            const std::string csv = modbus::map_csv(
                deps.mb.cfg().slots, [&](const std::string& name) -> std::optional<registry::SensorKind> {
                    auto k = kinds.find(name);
                    if (k == kinds.end()) return std::nullopt;
                    return registry::kind_from_text(k->second);
                });
            Reply rep = Reply::bytes("\xEF\xBB\xBF" + csv, "text/csv; charset=utf-8", "");
            rep.headers.emplace_back("Content-Disposition",
                                     "attachment; filename=\"Tollamere_Modbus_Map.csv\"");
            return rep;
        } catch (const std::exception& e) {
            core::logf("modbus map download: {}", e.what());
            Reply rep = Reply::error(std::string("The register map could not be made: ") + e.what());
            rep.status = 500;
            return rep;
        }
    });

    web.add_post(
        "/api/modbus/config", Match::exact, Access::edit, std::string(MODBUS_EDIT_REFUSAL),
        [deps](const Request& r) {
            // Without settings there is nothing to apply: taking an empty record would switch
            // the server off and reset its port, unit id and allow list under a running PLC.
            const Json* cfg = nullptr;
            if (r.body.is_object())
                if (auto it = r.body.find("cfg"); it != r.body.end() && it->is_object())
                    cfg = &*it;
            if (!cfg) return Reply::error("Send the Modbus settings as an object under \"cfg\".");
            try {
                deps.mb.update(*cfg);
            } catch (const core::ValidationError& e) {
                return Reply::error(e.what());
            } catch (const std::exception& e) {
                return Reply::error(std::string("Could not save the Modbus settings: ") +
                                    e.what());
            }
            Json ok = Json::object();
            ok["ok"] = true;
            ok["running"] = deps.mb.running();
            ok["error"] = deps.mb.error();
            return Reply::json(ok);
        });
}

}  // namespace tollamere::web
