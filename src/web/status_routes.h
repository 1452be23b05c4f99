// The dashboard's status reads: the site summary ("/api/summary": statistics rows of every
// sensor with readings, the process status, the site settings the page needs, the active
// alerts), the floor plans ("/api/plans") and the live chart's value series ("/api/series").
// The composition root registers them with the services they read.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "alarms/context.h"
#include "alerts/alerts.h"
#include "core/app_context.h"
#include "history/history.h"
#include "history/live_series.h"
#include "registry/meta.h"
#include "registry/reading_store.h"
#include "web/web.h"

namespace tollamere::web {

// What the status routes read. Every referenced service must outlive the web server.
struct StatusRouteDeps {
    const core::AppContext& ctx;  // settings and process status
    registry::ReadingStore& store;
    const alarms::AlarmContext& alarm_ctx;
    alerts::Alerts& alerts;
    history::History& hist;
    history::LiveSeries& series;
    const registry::MetaStore& meta;
    // The gateway service's status snapshot ("cfg.gw"); unset: null.
    std::function<core::Json()> gw_status = {};
};

// The chart window asked for by "win": default a day, cut towards zero to whole seconds, kept
// between an hour and 40 days. Throws core::ValidationError for text that is not a finite
// decimal number.
long long series_window(const std::optional<std::string>& win);

// The API's compact JSON text; a value without a JSON form (a text that is not UTF-8, binary
// data) is written as its text form (invalid pieces as U+FFFD) instead of failing the reply.
std::string dump_api_lenient(const core::Json& v);

void add_status_routes(Web& web, StatusRouteDeps deps);

}  // namespace tollamere::web
