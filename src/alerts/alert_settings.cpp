/*
 * Reads the alert settings from a JSON file, hands them out as typed values, takes edits from the
 * dashboard and writes them back. An AlertSettings holds the settings twice: doc, the full JSON,
 * and the fields settings_from_json derives from it, so a change is made on a copy of doc and
 * parsed again. merge lays new values over older ones, which lets members the program does not
 * know survive. Secrets are clear text in doc, sealed on disk and masked in public_cfg.
 * undecryptable carries the sealed ones that could not be opened and must be copied into each new
 * AlertSettings.
 */
#include "alerts/alert_settings.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cmath>
#include <functional>
#include <initializer_list>

#include "alerts/secrets.h"
#include "core/error.h"
#include "core/log.h"
#include "core/number_text.h"
#include "core/state_file.h"
#include "core/utf8.h"

namespace tollamere::alerts {

using core::Json;
using core::ValidationError;

int sev_level(std::string_view name, int unknown) {
    for (const auto& [n, rank] : SEV)
        if (n == name) return rank;
    return unknown;
}

// -1 stands for not found, so this works as long as no rank in SEV is negative.
bool is_sev(std::string_view name) {
    return sev_level(name, -1) >= 0;
}

bool is_empty(const Json& v) {
    return !core::json_truthy(v);
}

// The base that load_settings merges the file onto and the pattern check_types judges a post by: a
// member missing here passes unchecked, apart from those it treats by path. settings_from_json has
// fallbacks of its own, so a changed default needs a look at both.
Json default_settings_json() {
    auto sw = [](const char* sev) { return Json{{"on", true}, {"sev", sev}}; };
    Json rules = Json::object();
    rules["offline"] = {{"on", true}, {"sev", "alarm"}, {"after_min", 0}};
    rules["gateway"] = {{"on", true}, {"sev", "alarm"}, {"after_min", 15}};
    rules["limits"] = sw("alarm");
    rules["humidity"] = sw("alarm");
    rules["gas"] = {{"on", true}};
    rules["exposure"] = sw("alarm");
    rules["corrosion"] = {{"on", true}};
    rules["weak_signal"] = {{"on", true}, {"sev", "warning"}, {"rssi", -115}};
    rules["packet_loss"] = {{"on", true}, {"sev", "warning"}, {"pct", 90}};
    rules["battery"] = {{"on", true}, {"sev", "warning"}, {"volts", 2.9}};
    rules["fault"] = sw("warning");
    rules["calibration"] = {
        {"on", true}, {"sev", "warning"}, {"overdue_sev", "alarm"}, {"days_before", 7}};
    rules["delay_min"] = 0;
    rules["deadband_f"] = 0.5;

    Json notify = Json::object();
    notify["min_sev"] = "warning";
    notify["repeat_min"] = 0;
    notify["on_clear"] = true;
    notify["site"] = "";
    notify["screen"] = {{"on", true}, {"sound", true}};
    notify["windows"] = {{"on", true}};
    notify["email"] = {{"on", false},         {"host", DEFAULT_SMTP_HOST},
                       {"port", 587},         {"security", "starttls"},
                       {"user", ""},          {"password", ""},
                       {"from", ""},          {"to", ""},
                       {"min_sev", "warning"}};
    notify["ntfy"] = {{"on", false},
                      {"server", DEFAULT_NTFY_SERVER},
                      {"topic", ""},
                      {"token", ""},
                      {"min_sev", "warning"}};
    notify["webhook"] = {{"on", false}, {"url", ""}, {"min_sev", "warning"}};

    Json reports = {{"daily", false}, {"weekly", false},  {"monthly", false},
                    {"folder", ""},   {"format", "xlsx"}, {"last", Json::object()}};

    Json d = Json::object();
    d["rules"] = std::move(rules);
    d["custom"] = Json::array();
    d["notify"] = std::move(notify);
    d["reports"] = std::move(reports);
    return d;
}

// Groups are merged member by member, while lists and plain values are replaced whole. With
// {"rules":{"battery":{"volts":3.0}}} on top, battery keeps on and sev and gets volts 3.0. Neither
// argument is changed.
Json merge(const Json& base, const Json& over) {
    Json out = base;
    if (is_empty(over)) return out;
    if (!over.is_object()) throw ValidationError("The alert settings must be a JSON object.");
    for (const auto& [k, v] : over.items()) {
        auto it = out.find(k);
        // Both sides must be groups; otherwise the upper value wins, even a number over a whole
        // group. at then finds nothing below it and the getters give their defaults.
        if (it != out.end() && v.is_object() && it->is_object())
            *it = merge(*it, v);
        else
            out[k] = v;
    }
    return out;
}

namespace {

// Follows the keys down and gives nullptr as soon as one is missing or its parent is no group. The
// pointer leads into doc, so it is good only while doc is unchanged.
const Json* at(const Json& doc, std::initializer_list<std::string_view> path) {
    const Json* cur = &doc;
    for (auto key : path) {
        if (!cur->is_object()) return nullptr;
        auto it = cur->find(std::string(key));
        if (it == cur->end()) return nullptr;
        cur = &*it;
    }
    return cur;
}

bool get_bool(const Json& doc, std::initializer_list<std::string_view> path, bool def) {
    const Json* v = at(doc, path);
    if (!v) return def;
    if (v->is_string()) return def;  // a text here is a hand-edited file; "false" must not mean on
    // Null is not treated as absent: it is empty, so the switch is off even where def is true.
    return !is_empty(*v);
}

// A threshold in a hand-edited file may be numeric text ("-110"): it works like the number.
// Anything else that is not a number counts as the default, so one bad value never stops the
// alert cycle.
double get_num(const Json& doc, std::initializer_list<std::string_view> path, double def) {
    const Json* v = at(doc, path);
    if (!v) return def;
    double d = def;
    if (v->is_boolean())
        d = v->get<bool>() ? 1.0 : 0.0;
    else if (v->is_number())
        d = v->get<double>();
    else if (v->is_string())
        d = core::parse_number(v->get_ref<const std::string&>()).value_or(def);
    else
        return def;
    return std::isfinite(d) ? d : def;
}

std::string get_text(const Json& doc, std::initializer_list<std::string_view> path,
                     std::string_view def) {
    const Json* v = at(doc, path);
    if (!v) return std::string(def);
    if (v->is_string()) return v->get<std::string>();
    // Null reads as an empty text; a number, list or group gives def.
    if (v->is_null()) return "";
    return std::string(def);
}

// The text form of a non-text value given where text is expected.
std::string as_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_null()) return "None";
    return core::dump_api(v);
}

// A custom limit: none for absent, null or "", else a finite number; throws when unreadable.
std::optional<double> num(const Json* v, const std::string& what) {
    if (!v || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty()))
        return std::nullopt;
    std::optional<double> d;
    if (v->is_boolean())
        d = v->get<bool>() ? 1.0 : 0.0;
    else if (v->is_number())
        d = v->get<double>();
    else if (v->is_string())
        d = core::parse_number(v->get_ref<const std::string&>());
    // d is still empty here for unreadable text, a list or a group. The message takes what as its
    // subject: "Custom rule 1: the low limit must be a number."
    if (!d || !std::isfinite(*d)) throw ValidationError(fmt::format("{} must be a number.", what));
    return d;
}

std::string port_text(const Json* v) {
    if (!v || is_empty(*v)) return "";
    if (v->is_number_integer() || v->is_number_unsigned())
        return std::to_string(v->get<long long>());
    if (v->is_number_float()) {
        double d = v->get<double>();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e9)
            return d == 0 ? "" : std::to_string(static_cast<long long>(d));
        return core::py_repr(d);
    }
    if (v->is_string()) {
        std::string t = core::trim(v->get_ref<const std::string&>());
        return t == "0" ? "" : t;
    }
    return as_text(*v);
}

CustomRule rule_from_file(const Json& r) {
    // Rules in the file are used as they stand; the update is what cleans them.
    CustomRule c;
    // An empty value counts as missing, so a rule with match "" applies as "*".
    auto text = [&](const char* k, const char* def) {
        auto it = r.find(k);
        return it == r.end() || is_empty(*it) ? std::string(def) : as_text(*it);
    };
    c.id = text("id", "");
    c.name = text("name", "");
    c.match = text("match", "*");
    c.kind = text("kind", "any");
    c.key = text("key", "");
    // A limit that cannot be read is dropped instead of stopping the load: lo "abc" with hi 80
    // leaves a rule with only the high limit.
    auto lim = [&](const char* k) -> std::optional<double> {
        auto it = r.find(k);
        try {
            return num(it == r.end() ? nullptr : &*it, k);
        } catch (const ValidationError&) {
            return std::nullopt;
        }
    };
    c.lo = lim("lo");
    c.hi = lim("hi");
    auto sev = r.find("sev");
    c.sev = sev != r.end() && sev->is_string() && is_sev(sev->get<std::string>())
                ? sev->get<std::string>()
                : "alarm";
    auto dm = r.find("delay_min");
    // Numeric text is not read here, unlike in get_num: "5" gives no delay.
    c.delay_min = dm != r.end() && dm->is_number() ? dm->get<double>() : 0.0;
    auto on = r.find("on");
    c.on = on == r.end() || !is_empty(*on);
    return c;
}

// Visits the SECRET members of each group directly under notify. Sealing, masking and restoring
// find the secrets through it, so one stored elsewhere would be written in clear. fn may overwrite
// v but must not add or remove members, since the loop is running over them.
void for_each_secret(
    Json& doc,
    const std::function<void(const std::string& entry, const std::string& key, Json& v)>& fn) {
    auto n = doc.find("notify");
    if (n == doc.end() || !n->is_object()) return;
    for (auto& [entry, ch] : n->items()) {
        if (!ch.is_object()) continue;
        for (auto key : SECRET) {
            auto it = ch.find(std::string(key));
            if (it != ch.end()) fn(entry, std::string(key), *it);
        }
    }
}

bool is_blank_text(const Json& v) {
    return v.is_string() && core::trim(v.get_ref<const std::string&>()).empty();
}

// What a posted value must be, judged by the default it replaces. An empty box of the
// dashboard's form posts "" for a number: that means the setting's default, which is stored in
// its place (for keep_days, which has none, no value).
void check_types(Json& posted, const Json& def, const std::string& path) {
    for (auto& [k, v] : posted.items()) {
        std::string p = path + "." + k;
        auto d = def.find(k);
        // Comes before the lookup in def, where keep_days has no entry and would pass unchecked.
        if (p == "reports.keep_days") {
            if (is_blank_text(v)) {
                v = nullptr;
            } else if (!v.is_null() && !v.is_number()) {
                throw ValidationError(fmt::format("The alert setting {} must be a number.", p));
            }
            continue;
        }
        // The default of last is an empty group, so its members have to be checked by path as
        // well.
        if (path == "reports.last") {
            if (!v.is_string() && !v.is_null())
                throw ValidationError(fmt::format("The alert setting {} must be text.", p));
            continue;
        }
        if (d == def.end()) continue;  // a member this program does not know is kept as given
        if (d->is_object()) {
            if (!v.is_object())
                throw ValidationError(
                    fmt::format("The alert setting {} must be a group of settings.", p));
            check_types(v, *d, p);
        } else if (d->is_boolean()) {
            // Text is refused because get_bool ignores it: a posted "false" would leave the switch
            // at its default.
            if (!v.is_boolean() && !v.is_null() && !v.is_number())
                throw ValidationError(
                    fmt::format("The alert setting {} must be true or false.", p));
        } else if (p == "notify.email.port") {
            // The port is exempt from the number rule below, which would refuse "587"; port_text
            // accepts both forms.
            if (!v.is_number() && !v.is_string() && !v.is_null())
                throw ValidationError(fmt::format("The alert setting {} must be a number.", p));
        } else if (d->is_number()) {
            // For rules.weak_signal.rssi a blank is stored as -115. Text such as "-110" is refused
            // here, though get_num would read it from the file.
            if (is_blank_text(v))
                v = *d;
            else if (!v.is_number() && !v.is_null())
                throw ValidationError(fmt::format("The alert setting {} must be a number.", p));
        } else if (d->is_string()) {
            if (!v.is_string() && !v.is_null())
                throw ValidationError(fmt::format("The alert setting {} must be text.", p));
        }
    }
}

// The strict counterpart of rule_from_file for posted rules: an unreadable limit or delay throws.
// i counts from 0, the messages from 1.
CustomRule clean_rule(const Json& r, size_t i, double now) {
    std::string where = fmt::format("Custom rule {}", i + 1);
    if (!r.is_object()) throw ValidationError(where + " must be a group of settings.");
    auto field = [&](const char* k) -> const Json* {
        auto it = r.find(k);
        return it == r.end() ? nullptr : &*it;
    };
    auto text_or = [&](const char* k, const char* def) {
        const Json* v = field(k);
        return !v || is_empty(*v) ? std::string(def) : as_text(*v);
    };
    CustomRule c;
    c.id = text_or("id", "");
    // Whole seconds plus the position, so new rules of one post get different ids: now 1000.7 and
    // i 2 give "c10002".
    if (c.id.empty()) c.id = fmt::format("c{}{}", static_cast<long long>(std::floor(now)), i);
    c.name = core::utf8_cut(text_or("name", ""), 60);
    c.match = core::utf8_cut(text_or("match", "*"), 80);
    c.kind = text_or("kind", "any");
    // Dereferenced unchecked, because update_cfg drops rules without a key before they get here.
    c.key = core::utf8_cut(as_text(*field("key")), 40);
    c.lo = num(field("lo"), where + ": the low limit");
    c.hi = num(field("hi"), where + ": the high limit");
    if (const Json* s = field("sev")) {
        // A list or group is refused, but an unknown word such as "high" becomes "alarm".
        if (s->is_array() || s->is_object())
            throw ValidationError(where + ": the severity must be info, warning or alarm.");
        c.sev = s->is_string() && is_sev(s->get<std::string>()) ? s->get<std::string>() : "alarm";
    }
    const Json* dm = field("delay_min");
    // Null and "" have to be caught first: num gives no value for them, and there would be nothing
    // to dereference.
    c.delay_min = !dm || is_empty(*dm) ? 0.0 : *num(dm, where + ": the delay");
    const Json* on = field("on");
    c.on = !on || !is_empty(*on);
    return c;
}

}  // namespace

// Writes the names rule_from_file reads: a posted rule goes through clean_rule, to_json and
// rule_from_file before it takes effect. A new field is needed in all three, or it is lost on the
// way. A limit of null reads back as none.
Json CustomRule::to_json() const {
    Json j = Json::object();
    j["id"] = id;
    j["name"] = name;
    j["match"] = match;
    j["kind"] = kind;
    j["key"] = key;
    j["lo"] = lo ? Json(*lo) : Json(nullptr);
    j["hi"] = hi ? Json(*hi) : Json(nullptr);
    j["sev"] = sev;
    j["delay_min"] = delay_min;
    j["on"] = on;
    return j;
}

// Bad values fall back one by one to their defaults, so one wrong setting does not cost the
// others. The result starts with an empty undecryptable, which the caller fills.
AlertSettings settings_from_json(Json doc, double gw_last) {
    AlertSettings s;
    auto& r = s.rules;
    const Json& d = doc;
    r.offline = {get_bool(d, {"rules", "offline", "on"}, true),
                 get_text(d, {"rules", "offline", "sev"}, "alarm"),
                 get_num(d, {"rules", "offline", "after_min"}, 0)};
    r.gateway = {get_bool(d, {"rules", "gateway", "on"}, true),
                 get_text(d, {"rules", "gateway", "sev"}, "alarm"),
                 get_num(d, {"rules", "gateway", "after_min"}, 15)};
    // Zero gives the default here, while offline keeps a 0 as it is.
    if (r.gateway.after_min == 0) r.gateway.after_min = 15;
    auto sw = [&](const char* name, const char* sev) {
        return RuleSwitch{get_bool(d, {"rules", name, "on"}, true),
                          get_text(d, {"rules", name, "sev"}, sev)};
    };
    r.limits = sw("limits", "alarm");
    r.humidity = sw("humidity", "alarm");
    r.gas_on = get_bool(d, {"rules", "gas", "on"}, true);
    r.exposure = sw("exposure", "alarm");
    r.corrosion_on = get_bool(d, {"rules", "corrosion", "on"}, true);
    r.weak_signal = {get_bool(d, {"rules", "weak_signal", "on"}, true),
                     get_text(d, {"rules", "weak_signal", "sev"}, "warning"),
                     get_num(d, {"rules", "weak_signal", "rssi"}, -115)};
    r.packet_loss = {get_bool(d, {"rules", "packet_loss", "on"}, true),
                     get_text(d, {"rules", "packet_loss", "sev"}, "warning"),
                     get_num(d, {"rules", "packet_loss", "pct"}, 90)};
    r.battery = {get_bool(d, {"rules", "battery", "on"}, true),
                 get_text(d, {"rules", "battery", "sev"}, "warning"),
                 get_num(d, {"rules", "battery", "volts"}, 2.9)};
    r.fault = sw("fault", "warning");
    r.calibration = {get_bool(d, {"rules", "calibration", "on"}, true),
                     get_text(d, {"rules", "calibration", "sev"}, "warning"),
                     get_text(d, {"rules", "calibration", "overdue_sev"}, "alarm"),
                     get_num(d, {"rules", "calibration", "days_before"}, 7)};
    if (r.calibration.days_before == 0) r.calibration.days_before = 7;
    r.delay_min = get_num(d, {"rules", "delay_min"}, 0);
    r.deadband_f = get_num(d, {"rules", "deadband_f"}, 0.5);

    if (const Json* c = at(d, {"custom"}); c && c->is_array())
        for (const auto& e : *c)
            if (e.is_object()) s.custom.push_back(rule_from_file(e));

    auto& n = s.notify;
    n.min_sev = get_text(d, {"notify", "min_sev"}, "warning");
    n.repeat_min = get_num(d, {"notify", "repeat_min"}, 0);
    n.on_clear = get_bool(d, {"notify", "on_clear"}, true);
    n.site = get_text(d, {"notify", "site"}, "");
    n.screen_on = get_bool(d, {"notify", "screen", "on"}, true);
    n.screen_sound = get_bool(d, {"notify", "screen", "sound"}, true);
    // A channel entry that is missing or not a group counts as switched off.
    auto ch_on = [&](const char* ch) {
        const Json* e = at(d, {"notify", ch});
        return e && e->is_object() && get_bool(d, {"notify", ch, "on"}, false);
    };
    auto floor = [&](const char* ch) { return get_text(d, {"notify", ch, "min_sev"}, "warning"); };
    n.windows_on = ch_on("windows");
    auto& e = n.email;
    e.on = ch_on("email");
    e.min_sev = floor("email");
    e.host = get_text(d, {"notify", "email", "host"}, "");
    e.port = port_text(at(d, {"notify", "email", "port"}));
    e.security = get_text(d, {"notify", "email", "security"}, "starttls");
    e.user = get_text(d, {"notify", "email", "user"}, "");
    e.password = get_text(d, {"notify", "email", "password"}, "");
    e.from = get_text(d, {"notify", "email", "from"}, "");
    e.to = get_text(d, {"notify", "email", "to"}, "");
    auto& p = n.ntfy;
    p.on = ch_on("ntfy");
    p.min_sev = floor("ntfy");
    p.server = get_text(d, {"notify", "ntfy", "server"}, DEFAULT_NTFY_SERVER);
    // A cleared server goes back to the default; get_text alone does so only when the member is
    // missing or of another type.
    if (p.server.empty()) p.server = std::string(DEFAULT_NTFY_SERVER);
    p.topic = get_text(d, {"notify", "ntfy", "topic"}, "");
    p.token = get_text(d, {"notify", "ntfy", "token"}, "");
    auto& w = n.webhook;
    w.on = ch_on("webhook");
    w.min_sev = floor("webhook");
    w.url = get_text(d, {"notify", "webhook", "url"}, "");

    auto& rp = s.reports;
    rp.daily = get_bool(d, {"reports", "daily"}, false);
    rp.weekly = get_bool(d, {"reports", "weekly"}, false);
    rp.monthly = get_bool(d, {"reports", "monthly"}, false);
    rp.folder = get_text(d, {"reports", "folder"}, "");
    rp.format = get_text(d, {"reports", "format"}, "xlsx");
    if (const Json* l = at(d, {"reports", "last"}); l && l->is_object())
        for (const auto& [k, v] : l->items())
            if (v.is_string()) rp.last[k] = v.get<std::string>();
    if (const Json* k = at(d, {"reports", "keep_days"}); k && k->is_number())
        rp.keep_days = k->get<double>();

    s.gw_last = gw_last;
    if (const Json* g = at(d, {"_gw_last"}); g && g->is_number()) s.gw_last = g->get<double>();
    // Moved last, because d refers to doc until here.
    s.doc = std::move(doc);
    return s;
}

AlertSettings load_settings(const std::filesystem::path& path, const SecretBox& box) {
    Json parsed = core::jload(path, Json::object(), core::JsonKind::object);
    std::map<std::pair<std::string, std::string>, std::string> lost;
    for_each_secret(parsed, [&](const std::string& entry, const std::string& key, Json& v) {
        // Text that is_protected does not recognise is taken as clear text and used as it is; the
        // next save_settings seals it.
        if (!v.is_string() || !SecretBox::is_protected(v.get_ref<const std::string&>())) return;
        if (auto clear = box.reveal(v.get_ref<const std::string&>())) {
            v = *clear;
        } else {
            core::logf(
                "{}: notify.{}.{} cannot be decrypted with {} (sealed with another key: put back "
                "the key folder this data folder was used with); it is kept as it is and counts "
                "as empty until then, or until it is entered again",
                path.filename().string(), entry, key, box.key_file().string());
            // The sealed text is set aside under entry and key and the setting reads as empty, so
            // the sealed form is not taken for the password. save_settings writes it back
            // unchanged.
            lost[{entry, key}] = v.get<std::string>();
            v = "";
        }
    });
    AlertSettings s = settings_from_json(merge(default_settings_json(), parsed));
    s.undecryptable = std::move(lost);
    return s;
}

void save_settings(const std::filesystem::path& path, const AlertSettings& cfg, double gw_last,
                   const SecretBox& box) {
    Json stored = cfg.doc;
    for_each_secret(stored, [&](const std::string& entry, const std::string& key, Json& v) {
        // An empty secret may be one that could not be opened: its old sealed text is put back as
        // it was and not sealed a second time.
        if (is_empty(v)) {
            auto it = cfg.undecryptable.find({entry, key});
            if (it != cfg.undecryptable.end()) v = it->second;
            return;
        }
        v = box.protect(v.is_string() ? v.get<std::string>() : core::dump_api(v));
    });
    stored["_gw_last"] = gw_last;  // replaced in its place when the file had it
    // The record is in effect before it is saved (and marks such as _gw_last change without an
    // edit): a failed save is kept and written once the folder takes it again.
    core::jsave(path, stored, core::SaveFailure::kept);
}

namespace {

// "scheme://host" of an address; "" when it has no such parts.
std::string scheme_and_host(const std::string& url) {
    // Stays "" on each failure. The flags are 0, so libcurl adds no scheme and an address without
    // one fails to parse. Port, user and path are not copied.
    std::string out;
    CURLU* u = curl_url();
    if (!u) return out;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        // Both start as nullptr, since the second call is skipped when the first fails and both
        // are freed below.
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK)
            out = std::string(scheme) + "://" + host;
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(u);
    return out;
}

}  // namespace

Json public_cfg(const AlertSettings& cfg, bool can_edit) {
    Json out = cfg.doc;
    out.erase("_gw_last");
    for_each_secret(out, [](const std::string&, const std::string&, Json& v) {
        // Only a filled secret is masked, so the dashboard can tell it from an unset one; a secret
        // that could not be opened shows as unset.
        if (!is_empty(v)) v = std::string(SECRET_MASK);
    });
    // Viewers also get no full webhook address, whose path often holds a token, and no ntfy topic,
    // whose name is enough to subscribe on an open server.
    if (!can_edit) {
        auto& n = out["notify"];
        if (n.is_object()) {
            if (auto w = n.find("webhook"); w != n.end() && w->is_object()) {
                if (auto u = w->find("url"); u != w->end() && u->is_string() && !u->empty()) {
                    // The mask stays in the text, so the form posted back is known as masked.
                    std::string host = scheme_and_host(u->get<std::string>());
                    *u = host.empty() ? std::string(SECRET_MASK)
                                      : host + "/" + std::string(SECRET_MASK);
                }
            }
            if (auto p = n.find("ntfy"); p != n.end() && p->is_object()) {
                if (auto t = p->find("topic"); t != p->end() && !is_empty(*t))
                    *t = std::string(SECRET_MASK);
            }
        }
    }
    return out;
}

// installed is not touched: a rejected value throws before anything is returned, so the caller's
// settings stay in force.
AlertSettings update_cfg(const AlertSettings& installed, const Json& body, double now) {
    if (!body.is_object()) throw ValidationError("The alert settings must be a JSON object.");
    const Json defaults = default_settings_json();
    Json over = Json::object();
    for (const auto& [k, v] : body.items()) {
        // Other members are ignored, so a post cannot set _gw_last.
        if (k != "rules" && k != "notify" && k != "reports" && k != "custom") continue;
        over[k] = v;
        if (k != "custom" && !is_empty(v)) {
            if (!v.is_object())
                throw ValidationError(
                    fmt::format("The alert setting {} must be a group of settings.", k));
            // Runs on the copy in over, which it may edit, and before the merge, so that the
            // defaults put in for blanks are what gets merged.
            check_types(over[k], defaults[k], k);
        }
    }
    Json next = merge(installed.doc, over);
    auto n = next.find("notify");
    // A notify of null skips the check in the loop and replaces the group in the merge; it is
    // refused here because n is used as a group below.
    if (n == next.end() || !n->is_object())
        throw ValidationError("The alert setting notify must be a group of settings.");

    auto undecryptable = installed.undecryptable;
    for_each_secret(next, [&](const std::string& entry, const std::string& key, Json& v) {
        // The form sends the mask back for a secret nobody retyped, and the installed value takes
        // its place. For one that could not be opened that value is "", so its undecryptable entry
        // stays.
        if (v.is_string() && v.get_ref<const std::string&>() == SECRET_MASK) {
            const Json* old = at(installed.doc, {"notify", entry, key});
            v = old ? *old : Json("");
        }
        // A secret this PC cannot read stays stored until the user types a new one.
        if (!is_empty(v)) undecryptable.erase({entry, key});
    });
    // The values masked only for viewers (public_cfg with can_edit false): a copy of that form
    // posted back keeps them, as the secrets above.
    const auto keep_masked = [&](const char* entry, const char* key, bool whole) {
        auto e = n->find(entry);
        if (e == n->end() || !e->is_object()) return;
        auto v = e->find(key);
        if (v == e->end() || !v->is_string()) return;
        const std::string& t = v->get_ref<const std::string&>();
        // whole asks for the mask alone; the webhook address is shown as host plus mask, so there
        // finding it anywhere in the text is enough. An address with a changed host and the mask
        // left in therefore goes back to the installed one.
        if (whole ? t != SECRET_MASK : t.find(SECRET_MASK) == std::string::npos) return;
        const Json* old = at(installed.doc, {"notify", entry, key});
        *v = old ? *old : Json("");
    };
    keep_masked("webhook", "url", false);
    keep_masked("ntfy", "topic", true);

    // merge has already put the posted list in as it came; this replaces it with cleaned rules.
    // Without custom in the post the rules stay, and an empty value clears them.
    if (auto c = body.find("custom"); c != body.end()) {
        if (!is_empty(*c) && !c->is_array())
            throw ValidationError("The custom rules must be a list.");
        Json list = Json::array();
        if (c->is_array()) {
            for (size_t i = 0; i < c->size(); ++i) {
                const Json& r = (*c)[i];
                if (r.is_object()) {
                    auto key = r.find("key");
                    // Rules without a key are dropped silently but still counted: with an empty
                    // first row, an error in the next is reported for rule 2.
                    if (key == r.end() || is_empty(*key)) continue;
                }
                list.push_back(clean_rule(r, i, now).to_json());
            }
        }
        next["custom"] = std::move(list);
    }
    AlertSettings out = settings_from_json(std::move(next), installed.gw_last);
    out.undecryptable = std::move(undecryptable);
    return out;
}

AlertSettings with_report_last(const AlertSettings& installed, const std::string& period,
                               const std::string& tag) {
    Json next = installed.doc;
    Json& reports = next["reports"];
    // Subscripting a value that is neither an object nor null by name would throw, so a group
    // spoilt by hand is replaced.
    if (!reports.is_object()) reports = Json::object();
    Json& last = reports["last"];
    if (!last.is_object()) last = Json::object();
    last[period] = tag;
    AlertSettings out = settings_from_json(std::move(next), installed.gw_last);
    // settings_from_json starts with an empty map; without this line the next save would write ""
    // over secrets that could not be opened.
    out.undecryptable = installed.undecryptable;
    return out;
}

}  // namespace tollamere::alerts
