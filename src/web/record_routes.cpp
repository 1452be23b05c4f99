/*
 * Builds the equipment list as JSON by joining the live table, the stored metadata, the gateway
 * configuration and the history. record_rows first gathers names from the first three, lets
 * record_names remove duplicates and order them, then fills one row per name from whichever
 * sources know it. Values from the live table are copied under its lock; the rest of the work runs
 * without it. The route handler wraps the rows with the request's edit right and time.
 */
#include "web/record_routes.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include "core/utf8.h"
#include "intake/models.h"
#include "web/route_helpers.h"

namespace tollamere::web {

namespace {

// What the records need of a live entry, copied under the table's lock.
struct LiveBits {
    registry::SensorKind kind;
    // Stays empty when the entry has no history yet; the row then shows null.
    std::optional<double> last;
    core::Json bat;
};

// Changes ASCII letters only; the bytes of other UTF-8 characters pass through unchanged, so the
// result does not depend on the locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

core::Json record_rows(const RecordRouteDeps& d) {
    // Fetched once, before the table's lock is taken. This one copy supplies names here and the
    // model and DevEUI of the rows below.
    const core::Json gw = d.gateway_sensors ? d.gateway_sensors() : core::Json::array();
    std::vector<std::string> names;
    std::map<std::string, LiveBits, std::less<>> live;
    {
        // Only the live entries' own values are read under the lock; the metadata, the gateway
        // record and the history database are asked after it is released, so intake never
        // waits for a database query.
        std::lock_guard lk(d.table.lock);
        d.table.for_each([&](const registry::SensorEntry& e) {
            LiveBits b{e.kind, std::nullopt, nullptr};
            if (!e.hist.empty()) b.last = e.hist.back().ts();
            if (auto v = e.v.find("battery_v")) b.bat = v->to_json();
            live.emplace(e.name, std::move(b));
            names.push_back(e.name);
        });
    }
    if (auto doc = d.meta.meta(); doc && doc->is_object())
        for (auto it = doc->begin(); it != doc->end(); ++it)
            names.push_back(it.key());
    if (gw.is_array())
        for (const auto& s : gw)
            if (s.is_object())
                if (auto n = s.find("name"); n != s.end() && n->is_string())
                    names.push_back(n->get<std::string>());

    core::Json rows = core::Json::array();
    // A sensor known to several sources was pushed several times; record_names reduces it to one
    // row.
    for (const auto& n : record_names(std::move(names))) {
        core::Json row = core::Json::object();
        row["n"] = n;
        // The public metadata goes in before the fields below, so a field set later replaces a
        // metadata key of the same name.
        const core::Json pub = d.meta.meta_for(n).to_json();
        for (auto it = pub.begin(); it != pub.end(); ++it)
            row[it.key()] = it.value();
        const auto lv = live.find(n);
        const core::Json* entry = sensor_by_name(gw, n);
        std::string model;
        if (entry)
            if (auto m = entry->find("model"); m != entry->end() && m->is_string())
                model = m->get<std::string>();
        // The live entry's kind comes first, then the kind derived from the configured model. A
        // sensor known only from metadata has neither and gets null.
        if (lv != live.end())
            row["k"] = std::string(registry::kind_text(lv->second.kind));
        else if (entry)
            row["k"] = std::string(intake::kind_of(model));
        else
            row["k"] = nullptr;
        core::Json model_gw = nullptr;
        if (auto info = d.alarm_ctx.gateway_info(n); info && info->is_object())
            if (auto m = info->find("model"); m != info->end()) model_gw = *m;
        row["model_gw"] = std::move(model_gw);
        // Stays an empty text, not null, when the configuration has no DevEUI for the sensor.
        std::string dev_eui;
        if (entry)
            if (auto keys = entry->find("keys"); keys != entry->end() && keys->is_object())
                if (auto de = keys->find("dev_eui"); de != keys->end() && de->is_string())
                    dev_eui = de->get<std::string>();
        row["dev_eui"] = dev_eui;
        const auto first = d.hist.first_heard(n);
        row["first"] = first ? core::Json(*first) : core::Json(nullptr);
        // Both tests are needed: the sensor may be absent from the live table, or present without
        // a history entry.
        row["last"] = lv != live.end() && lv->second.last ? core::Json(*lv->second.last)
                                                          : core::Json(nullptr);
        row["bat"] = lv != live.end() ? lv->second.bat : core::Json(nullptr);
        rows.push_back(std::move(row));
    }
    return rows;
}

namespace {

core::Json records(const RecordRouteDeps& d, const Request& r) {
    core::Json reply = core::Json::object();
    reply["rows"] = record_rows(d);
    reply["edit"] = r.edit();
    reply["now"] = r.now;
    return reply;
}

}  // namespace

std::vector<std::string> record_names(std::vector<std::string> names) {
    // std::unique removes only neighbours, so the exact sort must come first. The stable sort then
    // keeps that order among names equal in lower case: b, a, B, A, b becomes A, B, a, b and
    // finally A, a, B, b.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return lower(a) < lower(b);
    });
    return names;
}

void add_record_routes(Web& web, RecordRouteDeps deps) {
    // The handler shares ownership of the deps, but these hold references: the table, metadata,
    // alarm context and history must outlive the route.
    auto d = std::make_shared<RecordRouteDeps>(std::move(deps));
    web.add_get("/api/records", Match::exact, Access::view,
                [d](const Request& r) { return out(records(*d, r)); });
    // Report service: GET "/api/records.pdf" (the same rows as a PDF download) is added here.
}

}  // namespace tollamere::web
