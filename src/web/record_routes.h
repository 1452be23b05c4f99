// The equipment-records list of the dashboard (GET "/api/records"): every sensor the site knows
// (metadata, live table, gateway configuration) with its public metadata, kind, gateway model
// and DevEUI, first and last report and battery. The PDF download of the same list
// ("/api/records.pdf") joins here with the report service. Registered by the composition root.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "alarms/context.h"
#include "history/history.h"
#include "registry/meta.h"
#include "registry/sensor_table.h"
#include "web/web.h"

namespace tollamere::web {

struct RecordRouteDeps {
    const registry::SensorTable& table;
    const registry::MetaStore& meta;
    const alarms::AlarmContext& alarm_ctx;  // the gateway's record of a sensor
    history::History& hist;
    // The "sensors" list of the gateway configuration; unset (no gateway service): none.
    std::function<core::Json()> gateway_sensors;
};

// The sensor names of the records: each of `names` once, ordered by
// its lower-case form (names equal in lower case by their own text).
std::vector<std::string> record_names(std::vector<std::string> names);

// The rows of the records list, one per sensor name, in the list's order; the sensor-records
// report prints the same rows.
core::Json record_rows(const RecordRouteDeps& d);

void add_record_routes(Web& web, RecordRouteDeps deps);

}  // namespace tollamere::web
