#include "web/journal_routes.h"

#include <algorithm>
#include <charconv>

#include "core/app_context.h"
#include "core/error.h"
#include "core/utf8.h"
#include "web/status_routes.h"

namespace tollamere::web {

using core::Json;

namespace {

// A journal line as a browser can read it: the bare words NaN and Infinity, which Python's
// readers take, become null (a value that only looks like one inside a text is left alone,
// since the line is then parsed and written again whole).
std::string browser_safe(const std::string& line) {
    if (line.find("NaN") == std::string::npos && line.find("Infinity") == std::string::npos)
        return line;
    try {
        return core::dump_api(core::parse_json(line), core::NonFinite::null);
    } catch (const std::exception&) {
        return "null";
    }
}

}  // namespace

std::optional<std::int64_t> query_whole(const Request& r, std::string_view name) {
    const auto v = r.param(name);
    if (!v) return std::nullopt;
    std::string t = core::trim(*v);
    std::string_view s = t;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int64_t out = 0;
    auto [p, err] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (s.empty() || err != std::errc() || p != s.data() + s.size())
        throw core::ValidationError("\"" + std::string(name) +
                                    "\" must be a whole number, such as the highest \"seq\" "
                                    "you already have.");
    return out;
}

void add_journal_routes(Web& web, JournalRouteDeps d) {
    auto deps = std::make_shared<JournalRouteDeps>(std::move(d));
    web.add_get("/api/gw/uplinks", Match::exact, Access::edit, [deps](const Request& r) {
        std::int64_t since = 0, limit = 0;
        try {
            since = query_whole(r, "since").value_or(0);
            limit = std::clamp<std::int64_t>(
                query_whole(r, "limit").value_or(gateway::JOURNAL_DEFAULT_LIMIT), 0,
                UPLINKS_MAX_LIMIT);
        } catch (const core::ValidationError& e) {
            // A logger with a bad number gets a sentence it can show, not a broken request.
            return Reply::error(e.what());
        }
        // The numbering first: a record added meanwhile is then in the list or after "seq",
        // never lost between the two.
        const Json info = deps->journal.info().to_json();
        const std::vector<std::string> lines = deps->journal.since(since, limit);
        std::string body = "{\"info\": " + core::dump_api(info) + ", \"uplinks\": [";
        std::size_t total = body.size() + 2;
        for (const auto& l : lines) total += l.size() + 2;
        body.reserve(total);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i) body += ", ";
            body += browser_safe(lines[i]);
        }
        body += "]}";
        return Reply::bytes(std::move(body), "application/json");
    });
    web.add_get("/api/gw/box", Match::exact, Access::edit, [deps](const Request& r) {
        Json j = gateway::box_health(deps->box, r.now, gateway::boot_id());
        j["app"] = std::string(core::APP_NAME);
        j["ver"] = std::string(core::VERSION);
        j["journal"] = deps->journal.info().to_json();
        const gateway::ConfigPtr cfg = deps->gateway_config ? deps->gateway_config() : nullptr;
        const Json* doc = cfg ? &cfg->doc : nullptr;
        auto member = [&](const char* k) {
            if (!doc || !doc->is_object()) return Json(nullptr);
            auto it = doc->find(k);
            return it == doc->end() ? Json(nullptr) : *it;
        };
        j["source"] = member("source");
        j["enabled"] = member("enabled");
        Json ns = nullptr;
        if (deps->gateway_status) {
            const Json st = deps->gateway_status();
            if (auto it = st.find("ns"); st.is_object() && it != st.end()) ns = *it;
        }
        j["ns"] = std::move(ns);
        const Json sensors = member("sensors");
        j["sensors"] = sensors.is_array() ? sensors.size() : 0;
        return Reply::bytes(dump_api_lenient(j), "application/json");
    });
}

}  // namespace tollamere::web
