#include "web/gateway_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>

#include "core/error.h"
#include "core/utf8.h"
#include "gateway/clean.h"
#include "intake/downlink.h"
#include "intake/models.h"
#include "lorawan/net_server.h"
#include "web/route_helpers.h"
#include "web/status_routes.h"

namespace tollamere::web {

using core::Json;
using core::ValidationError;

namespace {

constexpr std::string_view BULLET = "\xE2\x80\xA2";  // what the masked copy hides keys behind
constexpr std::string_view NO_VPN =
    "This Tollamere has no VPN helper - make a new gateway SD card with Tollamere 3.5.3 or later";

using core::json_member;

// null, false, 0, "", [] and {}.
bool empty_value(const Json* v) { return !v || !core::json_truthy(*v); }

std::string text_member(const Json& body, std::string_view key) {
    const Json* v = json_member(body, key);
    return v ? value_text(*v) : std::string();
}

// A whole number as a request gives it: a JSON number cut toward zero, or a text of one.
std::int64_t request_whole(const Json& v, std::string_view what) {
    const double d = request_number(v, what);
    if (v.is_string()) {
        const std::string t = core::trim(v.get_ref<const std::string&>());
        std::string_view s = t;
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
        if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos)
            throw ValidationError(fmt::format("{} must be a whole number", what));
    }
    if (std::fabs(d) > 1e15) throw ValidationError(fmt::format("{} is too large", what));
    return static_cast<std::int64_t>(std::trunc(d));
}

// The posted configuration with every key that comes back masked replaced by the stored key of
// the same sensor (found under "orig", the name before the user's edit, else under "name"); a
// masked key of a sensor with none stored becomes "". Keys typed in full stay as typed.
Json restore_masked(const Json& body, const Json& stored_doc) {
    const Json* cv = json_member(body, "cfg");
    Json cand = empty_value(cv) ? Json::object() : *cv;
    if (!cand.is_object()) throw ValidationError("The gateway configuration (cfg) must be a record");
    Json* sensors = cand.contains("sensors") ? &cand["sensors"] : nullptr;
    if (!sensors || empty_value(sensors)) return cand;
    if (!sensors->is_array()) throw ValidationError("The sensor list must be a list");
    // The stored sensors by name (the first of a name, should two share one), made once: a
    // search of the whole list for each posted sensor would cost a full site a million
    // comparisons a save.
    const Json* stored = json_member(stored_doc, "sensors");
    std::unordered_map<std::string_view, const Json*> stored_by_name;
    if (stored && stored->is_array())
        for (const auto& s : *stored)
            if (const Json* n = json_member(s, "name"); n && n->is_string())
                stored_by_name.emplace(n->get_ref<const std::string&>(), &s);
    static const Json no_keys = Json::object();
    auto stored_keys = [&](const std::string& name) -> const Json& {
        if (name.empty()) return no_keys;
        const auto it = stored_by_name.find(name);
        if (it == stored_by_name.end()) return no_keys;
        const Json* k = json_member(*it->second, "keys");
        return k && k->is_object() ? *k : no_keys;
    };
    for (auto& e : *sensors) {
        if (!e.is_object()) throw ValidationError("Each sensor must be a record");
        Json* keys = e.contains("keys") ? &e["keys"] : nullptr;
        if (!keys || empty_value(keys)) continue;
        if (!keys->is_object()) throw ValidationError("A sensor's keys must be a record");
        const std::string orig = text_member(e, "orig");
        const Json& prev = stored_keys(orig.empty() ? text_member(e, "name") : orig);
        for (auto& [k, v] : keys->items()) {
            if (value_text(v).find(BULLET) == std::string::npos) continue;
            const Json* p = json_member(prev, k);
            v = p ? *p : Json("");
        }
    }
    return cand;
}

// A short fingerprint of a stored configuration (FNV-1a over its JSON text, 16 hex digits). The
// page reads it with the configuration and sends it back with a save, so a setup that someone
// else changed in between is not overwritten unseen. Made from the document itself, it stays the
// same across restarts while the file does.
std::string config_stamp(const Json& doc) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const unsigned char c : doc.dump()) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return fmt::format("{:016x}", h);
}

constexpr std::string_view CHANGED_ELSEWHERE =
    "The gateway setup was changed elsewhere after this page read it, so nothing was saved. "
    "Reload it to see the change, or keep your edit and save again to replace it.";

std::set<std::string> sensor_names(const Json& doc) {
    std::set<std::string> out;
    if (const Json* ss = json_member(doc, "sensors"); ss && ss->is_array())
        for (const auto& s : *ss)
            if (const Json* n = json_member(s, "name"); n && n->is_string()) out.insert(n->get<std::string>());
    return out;
}

Reply config_route(const Request& r, gateway::Gateway& gw, registry::SensorTable* live) {
    // An empty request must not validate an empty configuration: that would drop every
    // configured sensor and key and restart the source.
    const Json* cv = json_member(r.body, "cfg");
    if (!cv || !cv->is_object() || cv->empty())
        throw ValidationError(
            "The request holds no gateway configuration (cfg); nothing was changed");
    // The stamp of the setup the page showed (absent from older pages and scripts: no check).
    const Json* sv = json_member(r.body, "stamp");
    const std::string seen = empty_value(sv) ? std::string() : value_text(*sv);
    std::string stale;  // the stamp in force when it is not the one the page saw
    std::set<std::string> gone;
    gw.edit_config(
        [&](const Json& cur) -> std::optional<Json> {
            if (!seen.empty()) {
                if (std::string now = config_stamp(cur); now != seen) {
                    stale = std::move(now);
                    return std::nullopt;
                }
            }
            Json cleaned = gateway::clean(restore_masked(r.body, cur), gw.max_sensors());
            const auto keep = sensor_names(cleaned);
            for (const auto& n : sensor_names(cur))
                if (!keep.count(n)) gone.insert(n);
            return cleaned;
        },
        true);
    // Sensors that left the configuration leave the live table; a renamed one starts afresh
    // under its new name with its next reading. Done once the new configuration stands, so a
    // failed save loses no live data.
    if (live && !gone.empty()) {
        std::lock_guard lk(live->lock);
        for (const auto& n : gone) live->remove(n);
    }
    if (!stale.empty())
        return out({{"ok", false}, {"error", std::string(CHANGED_ELSEWHERE)}, {"changed", true},
                    {"stamp", stale}});
    return out({{"ok", true}});
}

Reply test_route(const Request& r, gateway::Gateway& gw) {
    const Json cleaned =
        gateway::clean(restore_masked(r.body, gw.config()->doc), gw.max_sensors());
    const Json result = cleaned["source"] == "lorawan" ? gw.test_ns(cleaned) : gw.test(cleaned);
    return out({{"ok", true}, {"result", result}});
}

Reply gwname_route(const Request& r, gateway::Gateway& gw) {
    // The EUI is cleaned before it goes in, so a name posted for "a8-40-41-..." replaces (or,
    // when empty, removes) the one stored under "A84041...".
    const std::string eui = gateway::hex_cleanup(Json(text_member(r.body, "eui")));
    const std::string name = text_member(r.body, "name");
    gw.edit_config(
        [&](const Json& cur) -> std::optional<Json> {
            Json copy = cur;
            if (!copy["gw_names"].is_object()) copy["gw_names"] = Json::object();
            copy["gw_names"][eui] = name;
            const Json cleaned = gateway::clean(copy, gw.max_sensors());
            Json next = cur;
            next["gw_names"] = cleaned["gw_names"];
            return next;
        },
        false);
    return out({{"ok", true}});
}

Reply vpn_route(const Request& r) {
    const std::string cmd = r.path.ends_with("apply") ? "apply" : "off";
    const Json* p = json_member(r.body, "profile");
    const Json answer = vpnctl(cmd, empty_value(p) ? Json::object() : *p);
    const Json* ok = json_member(answer, "ok");
    const Json* sup = json_member(answer, "supported");
    if ((ok && ok->is_boolean() && !ok->get<bool>()) ||
        (sup && sup->is_boolean() && !sup->get<bool>())) {
        const Json* e = json_member(answer, "error");
        throw ValidationError(e && e->is_string() && !e->empty() ? e->get<std::string>()
                                                                 : std::string(NO_VPN));
    }
    Json reply = {{"ok", true}};
    for (const auto& [k, v] : answer.items()) reply[k] = v;
    return out(reply);
}

bool takes_commands(const std::string& model) {
    return model == "vm_gj4" || intake::is_dragino(model);
}

Reply downlink_route(const Request& r, gateway::Gateway& gw) {
    const Json& body = r.body;
    const Json* nv = json_member(body, "name");
    const std::string name = nv && nv->is_string() ? nv->get<std::string>() : std::string();
    const std::string cmd = text_member(body, "cmd");
    Json reply = {{"ok", true}};
    gw.edit_config(
        [&](const Json& cur) -> std::optional<Json> {
            static const Json no_sensors = Json::array();
            const Json* listed = json_member(cur, "sensors");
            const Json& sensors = listed ? *listed : no_sensors;
            const Json* entry = sensor_by_name(sensors, name);
            const std::string model = entry ? text_member(*entry, "model") : std::string();
            if (!entry || !takes_commands(model))
                throw ValidationError("This sensor model can't be sent commands from Tollamere");
            if (text_member(cur, "source") != "lorawan" || !gw.ns_running())
                throw ValidationError(
                    "Commands go out through Tollamere's built-in network server; with another "
                    "network server, send them from there");
            const Json* keys = json_member(*entry, "keys");
            const std::string dev_eui = keys ? text_member(*keys, "dev_eui") : std::string();
            const std::size_t index = static_cast<std::size_t>(entry - &sensors[0]);
            Json next = cur;
            Json& e = next["sensors"][index];

            if (model == "vm_gj4") {
                const Json* minutes = json_member(body, "minutes");
                const auto payload = intake::node_downlink(cmd, minutes ? *minutes : Json());
                reply["queued"] = gw.queue_downlink(dev_eui, 11, payload);
                reply["bytes"] = lorawan::hex_pairs(payload);
                return std::nullopt;  // nothing to remember
            }
            if (cmd == "backup" || cmd == "backup_off" || cmd == "recover") {
                if (model == "lht65n")
                    throw ValidationError("Reading backup is set up for the D20/D22/D23-LB so far");
                if (cmd == "backup") {
                    gw.queue_downlink(dev_eui, 2, {0x34, 0x01});
                    reply["queued"] = gw.queue_downlink(dev_eui, 2, {0x30});
                    e["backup_req"] = r.now;
                } else if (cmd == "backup_off") {
                    reply["queued"] = gw.queue_downlink(dev_eui, 2, {0x34, 0x00});
                    e.erase("backup_req");
                } else {
                    const Json* hv = json_member(body, "hours");
                    std::int64_t hours = empty_value(hv) ? 24 : request_whole(*hv, "Hours");
                    hours = std::clamp<std::int64_t>(hours, 1, 240);
                    const auto end = static_cast<std::uint32_t>(std::floor(r.now));
                    const auto start = static_cast<std::uint32_t>(end - hours * 3600);
                    lorawan::Bytes p = {0x31};
                    for (std::uint32_t t : {start, end})
                        for (int sh = 24; sh >= 0; sh -= 8) p.push_back((t >> sh) & 0xFF);
                    p.push_back(0x05);
                    reply["queued"] = gw.queue_downlink(dev_eui, 2, p);
                    return std::nullopt;  // asked for once; nothing to remember
                }
                return next;
            }
            if (cmd != "tdc") throw ValidationError("unknown command");
            const Json* sv = json_member(body, "seconds");
            const Json seconds = sv ? *sv : Json();
            const auto payload = intake::dragino_tdc(seconds);
            reply["queued"] = gw.queue_downlink(dev_eui, 2, payload);
            reply["bytes"] = lorawan::hex_pairs(payload);
            e["interval_s"] = request_whole(seconds, "Seconds");
            e["interval_set"] = r.now;
            return next;
        },
        false);
    return out(reply);
}

std::string kind_of(const std::exception& e) {
    if (dynamic_cast<const core::JsonError*>(&e)) return "JSON error";
    if (dynamic_cast<const std::system_error*>(&e)) return "File error";
    return "Error";
}

Reply gw_post(const Request& r, gateway::Gateway& gw, registry::SensorTable* live) {
    try {
        if (!r.body.is_object()) throw ValidationError("The request body must be a JSON object");
        const std::string& p = r.path;
        // A candidate configuration of the wrong shape is refused on every path, before any
        // route runs (the configuration and test routes prepare it again for real).
        if (p != "/api/gw/config") restore_masked(r.body, Json::object());
        if (p == "/api/gw/config") return config_route(r, gw, live);
        if (p == "/api/gw/test") return test_route(r, gw);
        if (p == "/api/gw/forget") return out({{"ok", gw.forget(text_member(r.body, "name"))}});
        if (p == "/api/gw/keysheet") {
            Json reply = {{"ok", true}};
            const Json summary = gw.import_keys(text_member(r.body, "csv"));
            for (const auto& [k, v] : summary.items()) reply[k] = v;
            return out(reply);
        }
        if (p == "/api/gw/add_found") {
            const Json* items = json_member(r.body, "items");
            return out({{"ok", true},
                        {"added", gw.add_found(empty_value(items) ? Json::array() : *items)}});
        }
        if (p == "/api/gw/gwname") return gwname_route(r, gw);
        if (p == "/api/vpn/apply" || p == "/api/vpn/off") return vpn_route(r);
        if (p == "/api/gw/downlink") return downlink_route(r, gw);
        if (p == "/api/gw/find") {
            const Json* m = json_member(r.body, "model");
            const std::string model = empty_value(m) ? "d22lb" : value_text(*m);
            // A model key the catalogue lacks is the page's fault, not a sentence for the user:
            // it is answered in the generic error form.
            if (!intake::find_model(model))
                throw std::invalid_argument("unknown model \"" + model + "\"");
            return out({{"ok", true}, {"found", gw.find(model)}});
        }
        return Reply::not_found();
    } catch (const ValidationError& e) {
        return Reply::error(e.what());
    } catch (const std::exception& e) {
        return Reply::error(kind_of(e) + ": " + e.what());
    }
}

// ---- body limits ----

// A text of `chars` characters beyond U+FFFF: the widest text of that length in the API's JSON.
Json widest_text(size_t chars) {
    std::string t;
    for (size_t i = 0; i < chars; ++i) t += "\xF0\x9D\x92\xAF";  // U+1D4AF
    return t;
}

// A number typed into a form field, as wide as the checks take one.
Json typed_number() { return "-" + std::string(15, '9'); }

// The API's JSON text of `v`, with room for another client's layout.
size_t laid_out(const Json& v) {
    const size_t n = core::dump_api(v).size();
    return n + n / 4;
}

size_t times(size_t entry, size_t count) {
    return count > std::numeric_limits<size_t>::max() / std::max<size_t>(entry, 1)
               ? std::numeric_limits<size_t>::max()
               : entry * count;
}

size_t plus(size_t a, size_t b) {
    return a > std::numeric_limits<size_t>::max() - b ? std::numeric_limits<size_t>::max() : a + b;
}

std::string_view longest_model() {
    std::string_view key;
    for (const auto& m : intake::MODELS)
        if (m.key.size() > key.size()) key = m.key;
    return key;
}

// A sensor entry of the configuration as the page posts it back: what GET "/api/gw" gave (keys
// masked: every character but the last four a bullet) with the name before the edit in "orig".
Json widest_sensor() {
    size_t probes = 0;
    for (const auto& m : intake::MODELS) probes = std::max(probes, m.probes.size());
    Json sp = Json::array();
    for (size_t i = 0; i < probes; ++i) sp.push_back({{"min", -55}, {"max", 125}});
    Json keys = Json::object();
    for (const auto& f : gateway::KEYLEN) {
        std::string k;
        for (int i = 0; i < f.len - 4; ++i) k += BULLET;
        keys[std::string(f.key)] = k + "0000";
    }
    const double stamp = 4102444800.123456;  // a time in 2100, to the microsecond
    return {{"name", widest_text(gateway::SENSOR_NAME_MAX)},
            {"model", std::string(longest_model())},
            {"start", typed_number()},
            {"counter", typed_number()},
            {"dev_index", typed_number()},
            {"enabled", false},
            {"sp", sp},
            {"use_sensor_limits", false},
            {"location", widest_text(gateway::SENSOR_LOCATION_MAX)},
            {"keys", keys},
            {"activation", "otaa"},
            {"interval_s", 86400},
            {"interval_set", stamp},
            {"backup_req", stamp},
            {"orig", widest_text(gateway::SENSOR_NAME_MAX)}};
}

// The configuration without its sensors: every section at its widest, and a display name for
// as many gateways as the network server keeps.
Json widest_rest() {
    Json names = Json::object();
    for (size_t i = 0; i < lorawan::kMaxGateways; ++i)
        names[fmt::format("{:016X}", i)] = widest_text(gateway::GATEWAY_NAME_MAX);
    const Json ip = "255.255.255.255";
    return {{"cfg",
             {{"enabled", false},
              {"source", "simulate"},
              {"poll_s", typed_number()},
              {"direct", {{"ip", ip}, {"instance", typed_number()}, {"size", typed_number()}}},
              {"plc",
               {{"ip", ip},
                {"slot", typed_number()},
                {"tag", widest_text(gateway::SENSOR_NAME_MAX)},
                {"count", typed_number()},
                {"element", "DINT"}}},
              {"lorawan",
               {{"region", "US915"},
                {"sub_band", typed_number()},
                {"udp_port", typed_number()},
                {"cflist", false},
                {"tx_power", typed_number()}}},
              {"diag_pos", typed_number()},
              {"gw_names", names},
              {"sensors", Json::array()}}}};
}

// A row of a supplier's key sheet: the six columns the import reads, each at its longest
// (identifiers typed in pairs with separators; the model, name and location texts as long as
// a sensor's name or location may be), quoted, every character at its widest, inside the
// body's JSON text. A sheet of plain text has room there for a dozen columns more.
Json widest_key_row() {
    const std::string hex16 = "70-B3-D5-7E-D0-00-12-34";
    const std::string hex32 = "00-01-02-03-04-05-06-07-08-09-0A-0B-0C-0D-0E-0F";
    auto quoted = [](size_t chars) { return "\"" + widest_text(chars).get<std::string>() + "\""; };
    return hex16 + "," + hex16 + "," + hex32 + "," + quoted(gateway::SENSOR_NAME_MAX) + "," +
           quoted(gateway::SENSOR_NAME_MAX) + "," + quoted(gateway::SENSOR_LOCATION_MAX) + "\r\n";
}

// A found device ticked for adding: its DevEUI, model, a name and an AppKey typed in pairs.
Json widest_found() {
    return {{"dev_eui", "70B3D57ED0001234"},
            {"model", std::string(longest_model())},
            {"name", widest_text(gateway::SENSOR_NAME_MAX)},
            {"app_key", "00-01-02-03-04-05-06-07-08-09-0A-0B-0C-0D-0E-0F"}};
}

}  // namespace

Json GatewayBodyLimits::to_json() const {
    return {{"config", config}, {"keysheet", key_sheet}, {"found", found}};
}

GatewayBodyLimits gateway_body_limits(size_t max_sensors) {
    // Each entry's share: the entry and the ", " that joins it to the next.
    auto share = [](const Json& entry) { return laid_out(entry) + 2; };
    GatewayBodyLimits l;
    const size_t config = plus(laid_out(widest_rest()), times(share(widest_sensor()), max_sensors));
    // The heading row is one more row.
    const size_t rows = plus(max_sensors, 1);
    const size_t sheet = plus(laid_out(Json{{"csv", ""}}), times(laid_out(widest_key_row()), rows));
    const size_t found =
        plus(laid_out(Json{{"items", Json::array()}}), times(share(widest_found()), max_sensors));
    l.config = std::max(BODY_LIMIT, config);
    l.key_sheet = std::max(BODY_LIMIT, sheet);
    l.found = std::max(BODY_LIMIT, found);
    return l;
}

Json vpnctl(std::string_view, const Json&) {
    // No VPN helper runs on this PC; the routes turn this answer into their fixed sentence.
    return {{"supported", false}};
}

Json model_catalogue() {
    Json out = Json::object();
    for (const auto& m : intake::MODELS) {
        Json e = Json::object();
        e["label"] = std::string(m.label);
        e["len"] = m.len;
        e["family"] = std::string(m.family);
        if (m.probes.empty()) {
            e["probes"] = nullptr;
        } else {
            Json p = Json::array();
            for (auto n : m.probes) p.push_back(std::string(n));
            e["probes"] = std::move(p);
        }
        e["port"] = m.port;
        out[std::string(m.key)] = std::move(e);
    }
    return out;
}

void add_gateway_routes(Web& web, gateway::Gateway& gw, registry::SensorTable* live) {
    const GatewayBodyLimits limits = gateway_body_limits(gw.max_sensors());
    web.add_get("/api/gw", Match::exact, Access::view, [&gw, limits](const Request& r) {
        // The keys travel in the clear only to a caller who may edit them and asks for them.
        const bool edit = r.edit();
        const bool reveal = edit && r.param("reveal") == std::optional<std::string>("1");
        const gateway::ConfigPtr cfg = gw.config();
        Json j = Json::object();
        j["cfg"] = reveal ? cfg->doc : gateway::masked(cfg->doc);
        j["stamp"] = config_stamp(cfg->doc);
        j["status"] = gw.public_status();
        j["local"] = edit;
        j["models"] = model_catalogue();
        j["body_limits"] = limits.to_json();
        return Reply::bytes(dump_api_lenient(j), "application/json");
    });
    web.add_get("/api/vpn/status", Match::exact, Access::edit,
                [](const Request&) { return out(vpnctl("status", Json::object())); });
    // The routes whose bodies grow with the site read up to their own limits; the handler is
    // the same.
    const std::pair<const char*, size_t> grown[] = {{"/api/gw/config", limits.config},
                                                     {"/api/gw/test", limits.config},
                                                     {"/api/gw/keysheet", limits.key_sheet},
                                                     {"/api/gw/add_found", limits.found}};
    for (const auto& [path, limit] : grown)
        web.add_post(path, Match::exact, Access::edit, std::string(GW_EDIT_REFUSAL),
                     [&gw, live](const Request& r) { return gw_post(r, gw, live); }, limit);
    // The frame refuses callers without the edit right with the gateway sentence for every path
    // under both prefixes, known or not; an editor gets 404 for a path no route takes.
    for (const char* prefix : {"/api/gw/", "/api/vpn/"})
        web.add_post(prefix, Match::prefix, Access::edit, std::string(GW_EDIT_REFUSAL),
                     [&gw, live](const Request& r) { return gw_post(r, gw, live); });
}

}  // namespace tollamere::web
