#include "web/sensor_routes.h"

#include <optional>

#include "alarms/stats.h"

namespace tollamere::web {

void add_sensor_routes(Web& web, SensorRouteDeps deps) {
    web.add_get("/api/sensor", Match::exact, Access::view, [d = deps](const Request& r) {
        const std::string name = r.param("n").value_or("");
        std::optional<alarms::StatsRow> row;
        {
            std::lock_guard lk(d.table.lock);
            const registry::SensorEntry* e = d.table.find(name);
            if (e && !e->hist.empty()) row = alarms::stats(*e, r.now, d.alarm_ctx, true);
        }
        // The row holds its own copies, so its text is made with the table unlocked.
        return Reply::json(row ? row->to_json() : core::Json::object());
    });
}

}  // namespace tollamere::web
