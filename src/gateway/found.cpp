/*
 * Turns picked join requests into sensor records and stores them through the gateway's locked
 * configuration edit. Gateway::add_found gathers the running server's found list and the key
 * sheet, add_found_devices builds an enlarged copy of the document, and clean checks the result
 * before edit_config saves it and restarts the run. An exception at any step up to the save leaves
 * the stored configuration as it was.
 */
#include "gateway/found.h"

#include <set>
#include <string>

#include "core/error.h"
#include "core/utf8.h"
#include "gateway/clean.h"
#include "gateway/gateway.h"

namespace tollamere::gateway {

using core::Json;

namespace {

using core::json_member;

// Counts a null pointer, JSON null, false, numeric zero and an empty string, array or object as
// empty, so a lookup that found nothing can be passed straight in.
bool non_empty(const Json* v) {
    return v && !v->is_null() && !(v->is_boolean() && !v->get<bool>()) &&
           !(v->is_number() && v->get<double>() == 0) &&
           !((v->is_string() || v->is_array() || v->is_object()) && v->empty());
}

// A value that is not a string becomes its JSON text, so a name sent as the number 12 reads "12".
std::string text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    return core::dump_api(v);
}

// The first non-empty of the candidates, as text; "" when all are empty.
std::string first_of(std::initializer_list<const Json*> candidates) {
    for (const Json* v : candidates)
        if (non_empty(v)) return text(*v);
    return {};
}

}  // namespace

Json found_for(const Json& found_list, std::string_view dev_eui) {
    if (found_list.is_array())
        for (const auto& e : found_list) {
            const Json* d = json_member(e, "dev_eui");
            // An exact, case-sensitive comparison: the caller passes the DevEUI already cleaned,
            // and the list must hold the same form to match.
            if (d && d->is_string() && d->get_ref<const std::string&>() == dev_eui) return e;
        }
    return Json::object();
}

FoundAddition add_found_devices(const Json& doc, const Json& items, const Json& sheet,
                                const Json& found_list) {
    // Work goes on in this copy, so a throw halfway through the items drops the sensors appended
    // so far.
    FoundAddition r{doc, Json::array()};
    if (!r.doc.is_object()) r.doc = Json::object();
    // This reference points into r.doc; adding another key to r.doc while it is in use could
    // invalidate it.
    Json& sensors = r.doc["sensors"];
    if (!sensors.is_array()) sensors = Json::array();
    const Json* src = json_member(r.doc, "source");
    const bool pushed = src && *src == "lorawan";

    // Who already has which DevEUI: adding a device twice would give two entries one session.
    std::vector<std::pair<std::string, std::string>> configured;
    // Collected before anything is appended, so it covers only sensors already in the document;
    // repeats within the request are caught by `given`.
    for (const auto& s : sensors) {
        const Json* keys = json_member(s, "keys");
        const Json* eui = keys ? json_member(*keys, "dev_eui") : nullptr;
        const Json* name = json_member(s, "name");
        if (eui && non_empty(eui))
            configured.emplace_back(hex_cleanup(*eui), name ? text(*name) : std::string());
    }
    std::set<std::string> given;

    if (!items.is_null() && !items.is_array())
        throw core::ValidationError("The found devices must be sent as a list");
    // Null items act as an empty list and add nothing.
    for (const Json& item : items.is_array() ? items : Json::array()) {
        if (!item.is_object()) throw core::ValidationError("Each found device must be a record");
        const Json* ev = json_member(item, "dev_eui");
        const std::string dev_eui = ev ? hex_cleanup(*ev) : std::string();
        const Json* se = json_member(sheet, dev_eui);
        const Json entry = se && se->is_object() ? *se : Json::object();
        const std::string app_key =
            hex_cleanup(Json(first_of({json_member(item, "app_key"), json_member(entry, "app_key")})));
        if (app_key.empty())
            throw core::ValidationError(
                "DevEUI " + dev_eui +
                ": no AppKey. Import the supplier's key sheet, or type the AppKey from the "
                "sensor's label.");
        // An empty DevEUI skips both duplicate checks.
        if (!dev_eui.empty()) {
            for (const auto& [eui, name] : configured)
                if (eui == dev_eui)
                    throw core::ValidationError("DevEUI " + dev_eui +
                                                " is already set up as sensor '" + name + "'");
            if (!given.insert(dev_eui).second)
                throw core::ValidationError("DevEUI " + dev_eui +
                                            " is listed twice; add each device once");
        }
        const Json found = found_for(found_list, dev_eui);

        std::string name = first_of({json_member(item, "name"), json_member(entry, "name")});
        // A DevEUI ending in 3456 gives "Sensor 3456"; one of four characters or fewer is used
        // whole.
        if (name.empty())
            name = "Sensor " + (dev_eui.size() > 4 ? dev_eui.substr(dev_eui.size() - 4) : dev_eui);
        std::string model = first_of({json_member(item, "model"), json_member(entry, "model")});
        if (model.empty()) model = "d22lb";
        // The item's own app_eui is not consulted: the key sheet comes first, then the JoinEUI
        // heard on air.
        std::string app_eui = first_of({json_member(entry, "app_eui"), json_member(found, "join_eui")});
        for (char& c : app_eui)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');

        Json s = Json::object();
        s["name"] = core::trim(name);
        s["model"] = model;
        s["start"] = 0;
        s["counter"] = nullptr;
        s["dev_index"] = nullptr;
        s["enabled"] = pushed;
        s["sp"] = Json::array();
        s["use_sensor_limits"] = false;
        s["location"] = core::trim(first_of({json_member(item, "location"), json_member(entry, "location")}));
        s["activation"] = "otaa";
        s["keys"] = {{"dev_eui", dev_eui}, {"app_eui", app_eui}, {"app_key", app_key}};
        sensors.push_back(std::move(s));
        r.added.push_back(dev_eui);
    }
    return r;
}

}  // namespace tollamere::gateway

namespace tollamere::gateway {

Json Gateway::add_found(const Json& items) {
    Json added = Json::array();
    // The callback runs before edit_config returns, so capturing `added` by reference is sound.
    // The final `true` asks for a restart, which makes the network server start with the new
    // devices.
    edit_config(
        [&](const Json& doc) -> std::optional<Json> {
            Json found = Json::array();
            // With no server running the list stays empty, and a missing AppEUI then has no
            // fallback.
            if (auto server = ns()) {
                const Json st = server->status();
                if (auto f = st.find("found"); f != st.end()) found = *f;
            }
            FoundAddition a = add_found_devices(doc, items, keysheet(), found);
            Json cleaned = clean(a.doc, deps_.max_sensors);
            added = std::move(a.added);
            return cleaned;
        },
        true);
    return added;
}

}  // namespace tollamere::gateway
