// The uplink journal's and the gateway box's web routes, both for callers with the edit right:
// GET "/api/gw/uplinks" ("since", "limit"): the journal's numbering and the records after
// "since", oldest first, so a data logger on another PC collects every uplink without gaps; GET
// "/api/gw/box": the box health report with the program, the journal's numbering and the
// gateway source. The composition root registers them with the one journal and gateway service.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json_text.h"
#include "gateway/box_health.h"
#include "gateway/config.h"
#include "gateway/journal.h"
#include "web/web.h"

namespace tollamere::web {

inline constexpr std::int64_t UPLINKS_MAX_LIMIT = 5000;

struct JournalRouteDeps {
    gateway::Journal& journal;
    std::function<core::Json()> gateway_status;         // GW.public_status()
    std::function<gateway::ConfigPtr()> gateway_config;  // GW.config()
    gateway::BoxSources box;
};

// A query value read as a whole number (blanks around it and a sign allowed); nullopt when
// absent. Throws core::ValidationError naming the parameter for anything else.
std::optional<std::int64_t> query_whole(const Request& r, std::string_view name);

void add_journal_routes(Web& web, JournalRouteDeps deps);

}  // namespace tollamere::web
