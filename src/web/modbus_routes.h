// The Modbus page's routes: its status with the slot list (GET "/api/modbus"), the register map
// download (GET "/api/modbus/map.csv") and the settings change (POST "/api/modbus/config"). The
// composition root registers them with the Modbus service and the sources of sensor kinds.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modbus/modbus.h"
#include "registry/sensor_table.h"
#include "web/web.h"

namespace tollamere::web {

inline constexpr std::string_view MODBUS_EDIT_REFUSAL =
    "View only. Unlock with the admin PIN (the \"View only – unlock\" button at the top), or "
    "change Modbus settings on the Tollamere PC itself.";

struct ModbusRouteDeps {
    modbus::Modbus& mb;
    const registry::SensorTable& table;
    // The gateway configuration's sensors as (name, kind text of its model), in configuration
    // order; empty until the gateway service exists. A live sensor's kind wins.
    std::function<std::vector<std::pair<std::string, std::string>>()> gw_kinds = {};
    // This PC's IPv4 addresses, as "/api/app" lists them; unset: none.
    std::function<std::vector<std::string>()> local_ips = {};
};

void add_modbus_routes(Web& web, ModbusRouteDeps deps);

}  // namespace tollamere::web
