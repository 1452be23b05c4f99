/*
 * Answers the dashboard's alert requests by calling the alert engine and turning what it returns
 * into JSON. The two reads put their answers together from the engine, the live table, the
 * settings and the history; the writes first bring loosely typed request values into the engine's
 * types. Saving settings and testing a channel run inside one wrapper that turns exceptions into
 * an error reply, while an acknowledgement lets them leave its handler. The handlers keep
 * references to the engine, the table and the context, so those must outlive the registered
 * routes.
 */
#include "web/alert_routes.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>

#include "alerts/channels.h"
#include "core/error.h"
#include "core/utf8.h"
#include "registry/present.h"
#include "web/route_helpers.h"

namespace tollamere::web {

namespace fs = std::filesystem;

namespace {

using core::json_member;

// Throws rather than returning a reply, so it can stand first in a handler and end it before a
// member is read.
void need_object(const core::Json& body) {
    if (!body.is_object()) throw core::ValidationError("The request body must be a JSON object.");
}

// The ids of an acknowledgement: "all", or a list whose items are whole numbers, numbers with a
// fraction (cut towards zero) or texts holding one. Every id is read before anything is marked.
alerts::AckIds ack_ids(const core::Json* ids) {
    // Comes before the list check, which refuses other non-empty texts: "all" marks everything,
    // but "All" is an error.
    if (ids && ids->is_string() && *ids == "all") return alerts::AckIds::every();
    std::vector<std::int64_t> out;
    // A missing, null, empty or zero "ids" selects no alert. It must not fall through to every(),
    // or a request without ids would acknowledge everything.
    if (!ids || !core::json_truthy(*ids)) return alerts::AckIds::of({});
    if (!ids->is_array())
        throw core::ValidationError("\"ids\" must be \"all\" or a list of alert ids.");
    for (const auto& id : *ids) {
        // 12.9 becomes 12 and -3.7 becomes -3.
        const double v = std::trunc(request_number(id, "An alert id"));
        // Converting a double outside the 64-bit range is undefined, so the size is checked before
        // the cast. 9.0e15 also lies below 2^53, up to which a double holds every whole number
        // exactly.
        if (std::fabs(v) > 9.0e15) throw core::ValidationError("An alert id is out of range.");
        out.push_back(static_cast<std::int64_t>(v));
    }
    return alerts::AckIds::of(std::move(out));
}

// A key without an entry in NAMES is shown as itself, so a new kind of reading still gets a label.
std::string display_name(std::string_view key) {
    for (const auto& [k, name] : registry::NAMES)
        if (k == key) return name;
    return std::string(key);
}

core::Json alerts_read(const AlertRouteDeps& d, const Request& r) {
    const double t1 = query_number(r, "t1").value_or(r.now);
    // The default start counts back from t1, not from now: a request with only t1 gets the 30 days
    // (2,592,000 s) that end there.
    const double t0 = query_number(r, "t0").value_or(t1 - ALERT_LOG_SPAN_S);
    const std::string sensor = r.param("sensor").value_or("");
    const std::string sev = r.param("sev").value_or("");

    core::Json active = core::Json::array();
    for (const auto& a : d.alerts.active())
        active.push_back(a.to_json());
    core::Json log = core::Json::array();
    for (const auto& row : d.alerts.log(t0, t1, sensor, sev))
        log.push_back(row.to_json());
    core::Json sent = core::Json::array();
    // Without a send log the reply still carries "sendlog", as an empty list.
    if (auto all = d.alerts.sendlog()) {
        // Keeps the tail of the log: with 50 entries from is 30 and entries 30 to 49 are sent. The
        // sizes are unsigned, so the comparison must come before the subtraction, which would wrap
        // on a short log.
        const std::size_t from = all->size() > SENDLOG_SHOWN ? all->size() - SENDLOG_SHOWN : 0;
        for (std::size_t i = from; i < all->size(); ++i)
            sent.push_back((*all)[i].to_json(true));
    }
    core::Json reply = core::Json::object();
    reply["now"] = r.now;
    reply["active"] = std::move(active);
    reply["log"] = std::move(log);
    reply["sendlog"] = std::move(sent);
    reply["edit"] = r.edit();
    return reply;
}

// Gathers the choices the page can offer, the sensor kinds and reading keys, from what the live
// table holds now. The sets drop duplicates and give a sorted order that does not depend on the
// table's.
core::Json settings_page(const AlertRouteDeps& d, const Request& r) {
    std::set<std::string> kinds, keys;
    {
        // Held just while the names are copied out as strings; the slower work of building the
        // reply runs without blocking the table's other users.
        std::lock_guard lk(d.table.lock);
        d.table.for_each([&](const registry::SensorEntry& e) {
            kinds.insert(std::string(registry::kind_text(e.kind)));
            for (std::size_t i = 0; i < e.v.size(); ++i)
                if (e.v.value(i).is_number() && e.v.key(i) != "dual")
                    keys.insert(std::string(e.v.key(i)));
        });
    }
    const bool f = d.ctx.settings.show_fahrenheit;
    core::Json jkeys = core::Json::array();
    auto add_key = [&](const std::string& k) {
        jkeys.push_back(core::Json::array({k, display_name(k), registry::unit_of(k, f)}));
    };
    for (const auto& k : keys)
        add_key(k);
    // Added by hand after the sorted keys, so it is on offer even when the table is empty.
    add_key("rssi");

    const bool edit = r.edit();
    // Held to the end, so the default folder and the list of unopened secrets come from the same
    // settings.
    const auto cfg = d.alerts.cfg();
    core::Json reply = core::Json::object();
    reply["cfg"] = d.alerts.public_cfg(edit);
    reply["edit"] = edit;
    reply["kinds"] = core::Json(std::vector<std::string>(kinds.begin(), kinds.end()));
    reply["keys"] = std::move(jkeys);
    reply["folder"] =
        d.reports_folder ? d.reports_folder() : default_reports_folder(*cfg, d.ctx.data);
    reply["f"] = f;
    reply["host"] = alerts::host_name();
    reply["hist"] = d.hist.span().to_json();
    // Channels that cannot work on this PC, with the reason (the page shows it by the channel);
    // only when there is one.
    if (!d.alerts.popup_unavailable().empty())
        reply["unavailable"] = {{"windows", d.alerts.popup_unavailable()}};
    // Stored secrets this PC cannot open (sealed with another key): kept in the file as they
    // are, and empty here until the key is put back or a new one is typed. Only when there are.
    if (!cfg->undecryptable.empty()) {
        // Only the place of each secret is sent, as "notify.", the pair's first part, a dot and
        // its second part; the stored text stays out of the reply.
        core::Json names = core::Json::array();
        for (const auto& [at, stored] : cfg->undecryptable)
            names.push_back("notify." + at.first + "." + at.second);
        reply["unopened"] = std::move(names);
    }
    return reply;
}

// The engine's failures (a settings file that cannot be written, a value it cannot read) become
// the answer's sentence; nothing has been sent yet.
template <typename F>
Reply guarded(F&& f) {
    try {
        // The reply of f passes through unchanged. A body check that throws inside f is caught
        // here as well.
        return f();
    } catch (const std::exception& e) {
        return Reply::error(e.what());
    }
}

}  // namespace

std::string default_reports_folder(const alerts::AlertSettings& cfg, const fs::path& data) {
    if (!cfg.reports.folder.empty()) return cfg.reports.folder;
    // An unset and an empty HOME are treated alike, since an empty one would give a relative path.
    if (const char* home = std::getenv("HOME"); home && *home) {
        std::error_code ec;
        const fs::path docs = fs::path(home) / "Documents";
        // With an error_code the test does not throw: a Documents folder that cannot be examined
        // counts as absent. Nothing is created here.
        if (fs::is_directory(docs, ec)) return (docs / "Tollamere Reports").string();
    }
    return (data / "Tollamere Reports").string();
}

std::string ack_who(const core::Json& who, const std::string& client, bool local, bool edit) {
    if (!core::json_truthy(who)) return local ? "this PC" : client;
    // The cut comes before the address is added, so a long name cannot push the address out of the
    // record.
    const std::string name = core::utf8_cut(value_text(who), ACK_WHO_MAX);
    if (edit) return name;
    return name + " (" + client + ")";
}

void add_alert_routes(Web& web, AlertRouteDeps deps) {
    // The handlers outlive this call, so they share one copy of the dependencies through the
    // pointer.
    auto d = std::make_shared<AlertRouteDeps>(std::move(deps));
    const std::string refusal(ALERTS_EDIT_REFUSAL);

    web.add_get("/api/alerts", Match::exact, Access::view,
                [d](const Request& r) { return out(alerts_read(*d, r)); });
    web.add_get("/api/alerts/config", Match::exact, Access::view,
                [d](const Request& r) { return out(settings_page(*d, r)); });

    web.add_post("/api/alerts/ack", Match::exact, Access::view, refusal, [d](const Request& r) {
        need_object(r.body);
        const alerts::AckIds ids = ack_ids(json_member(r.body, "ids"));
        const core::Json* who = json_member(r.body, "who");
        const core::Json* note = json_member(r.body, "note");
        // A missing "who" is passed as null, which ack_who treats as no name given.
        const std::string by = ack_who(who ? *who : core::Json(), r.client, r.local, r.edit());
        const std::string text = note && core::json_truthy(*note) ? value_text(*note) : "";
        const int n = d->alerts.ack(ids, by, text);
        return out({{"ok", true}, {"n", n}});
    });

    web.add_post("/api/alerts/config", Match::exact, Access::edit, refusal,
                 [d](const Request& r) {
                     return guarded([&] {
                         d->alerts.update_cfg(r.body);
                         // The route requires the edit right, so the editor's form of the settings
                         // can be returned without asking again.
                         return out({{"ok", true}, {"cfg", d->alerts.public_cfg(true)}});
                     });
                 });

    web.add_post("/api/alerts/test", Match::exact, Access::edit, refusal,
                 [d](const Request& r) {
                     return guarded([&] {
                         need_object(r.body);
                         // Settings sent along are stored first, so the test uses what was just
                         // typed, and they stay stored whatever the test reports. If storing
                         // throws, no test is run.
                         if (const auto* cfg = json_member(r.body, "cfg"); cfg && core::json_truthy(*cfg))
                             d->alerts.update_cfg(*cfg);
                         const core::Json* ch = json_member(r.body, "ch");
                         return out(d->alerts.test(ch ? value_text(*ch) : std::string()));
                     });
                 });

    // Report service: POST "/api/reports/run" (edit, same refusal) is added here.

    // Any other alert path: the edit right first, then "unknown".
    web.add_post("/api/alerts/", Match::prefix, Access::edit, refusal,
                 [](const Request&) { return out({{"ok", false}, {"error", "unknown"}}); });
}

}  // namespace tollamere::web
