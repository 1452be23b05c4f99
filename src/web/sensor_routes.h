// One sensor in detail (GET "/api/sensor?n=NAME"): its statistics row with the detail keys
// (readings of the window, outages, intervals, exposure or class thresholds), as the dashboard's
// sensor view shows it; {} for a name the live table does not hold or that has no reading.
// Registered by the composition root with the live table and the alarm rules.
#pragma once

#include "alarms/context.h"
#include "registry/sensor_table.h"
#include "web/web.h"

namespace tollamere::web {

struct SensorRouteDeps {
    const registry::SensorTable& table;
    const alarms::AlarmContext& alarm_ctx;
};

void add_sensor_routes(Web& web, SensorRouteDeps deps);

}  // namespace tollamere::web
