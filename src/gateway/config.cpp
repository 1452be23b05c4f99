#include "gateway/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/error.h"
#include "core/state_file.h"
#include "gateway/clean.h"

namespace tollamere::gateway {

namespace {

using core::Json;

// The keys the masked copy hides; the identifiers (DevEUI, AppEUI, DevAddr) are shown whole.
constexpr std::array<std::string_view, 5> SECRET = {"app_key", "ota_pin", "at_pin", "nwk_skey",
                                                    "app_skey"};

std::optional<double> num(const Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}
// A whole number of sensible size, or absent: a hand-edited 1e300 or 2^63 must not reach an
// integer conversion (undefined for a double out of range, a wrap for an unsigned).
constexpr double WHOLE_LIMIT = 1e15;
std::optional<std::int64_t> whole(const Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number()) return std::nullopt;
    if (it->is_number_float()) {
        const double d = std::trunc(it->get<double>());
        if (!std::isfinite(d) || std::fabs(d) > WHOLE_LIMIT) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(WHOLE_LIMIT))
        return std::nullopt;
    const std::int64_t n = it->get<std::int64_t>();
    if (n < -std::int64_t(WHOLE_LIMIT)) return std::nullopt;
    return n;
}
// A setting held in an int: out-of-range values take the default (the check refuses them for the
// source in use; this keeps the other sources' leftovers from wrapping).
int small(const Json& o, const char* key, int fallback) {
    const auto v = whole(o, key);
    if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())
        return fallback;
    return static_cast<int>(*v);
}
std::string text(const Json& o, const char* key, std::string fallback = {}) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : fallback;
}
bool flag(const Json& o, const char* key, bool fallback) {
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() ? it->get<bool>() : fallback;
}
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

SensorConf parse_sensor(const Json& e) {
    SensorConf s;
    s.name = text(e, "name");
    s.enabled = flag(e, "enabled", true);
    s.model = text(e, "model");
    s.activation = text(e, "activation", "otaa");
    if (s.activation.empty()) s.activation = "otaa";
    if (auto k = e.find("keys"); k != e.end() && k->is_object())
        for (const auto& [name, v] : k->items())
            if (v.is_string()) s.keys[name] = v;
    s.dev_eui_upper = upper(text(s.keys, "dev_eui"));
    if (auto sp = e.find("sp"); sp != e.end() && sp->is_array()) s.sp = *sp;
    s.use_sensor_limits = flag(e, "use_sensor_limits", false);
    s.location = text(e, "location");
    s.start = whole(e, "start");
    s.dev_index = whole(e, "dev_index");
    s.interval_s = num(e, "interval_s");
    s.interval_set = num(e, "interval_set");
    s.backup_req = num(e, "backup_req");
    return s;
}

}  // namespace

const SensorConf* Config::sensor(std::string_view name) const {
    for (const auto& s : sensors)
        if (s.name == name) return &s;
    return nullptr;
}

Json default_config() {
    Json d = Json::object();
    d["enabled"] = false;
    d["source"] = "simulate";
    d["poll_s"] = 2;
    d["direct"] = {{"ip", "192.168.0.5"}, {"instance", 101}, {"size", 496}};
    d["plc"] = {{"ip", "192.168.1.10"},
                {"slot", 0},
                {"tag", "HD67F25:I.Data"},
                {"count", 496},
                {"element", "SINT"}};
    d["lorawan"] = {{"region", "US915"},
                    {"sub_band", 2},
                    {"udp_port", 1700},
                    {"cflist", true},
                    {"tx_power", 20}};
    d["diag_pos"] = nullptr;
    d["gw_names"] = Json::object();
    d["sensors"] = Json::array();
    return d;
}

Json merged_with_defaults(const Json& doc) {
    Json out = default_config();
    if (!doc.is_object()) return out;
    for (const auto& [k, v] : doc.items()) {
        auto it = out.find(k);
        if (it != out.end() && it->is_object() && v.is_object()) {
            for (const auto& [k2, v2] : v.items()) (*it)[k2] = v2;
        } else {
            out[k] = v;
        }
    }
    return out;
}

ConfigPtr parse_config(const Json& doc) {
    auto c = std::make_shared<Config>();
    c->doc = merged_with_defaults(doc);
    const Json& d = c->doc;
    c->enabled = flag(d, "enabled", false);
    c->source = text(d, "source");
    if (auto lw = d.find("lorawan"); lw != d.end() && lw->is_object()) {
        c->lorawan.region = text(*lw, "region", "US915");
        c->lorawan.sub_band = small(*lw, "sub_band", 2);
        c->lorawan.udp_port = small(*lw, "udp_port", 1700);
        c->lorawan.cflist = flag(*lw, "cflist", true);
        c->lorawan.tx_power = small(*lw, "tx_power", 20);
    }
    auto devices = std::make_shared<std::vector<lorawan::DeviceEntry>>();
    if (auto ss = d.find("sensors"); ss != d.end() && ss->is_array()) {
        for (const auto& e : *ss) {
            if (!e.is_object()) continue;
            c->sensors.push_back(parse_sensor(e));
            const SensorConf& s = c->sensors.back();
            if (!s.enabled) continue;
            lorawan::DeviceEntry de;
            de.name = s.name;
            de.activation = s.activation;
            de.dev_eui = text(s.keys, "dev_eui");
            de.app_eui = text(s.keys, "app_eui");
            de.app_key = text(s.keys, "app_key");
            de.dev_addr = text(s.keys, "dev_addr");
            de.nwk_skey = text(s.keys, "nwk_skey");
            de.app_skey = text(s.keys, "app_skey");
            devices->push_back(std::move(de));
        }
    }
    c->devices = std::move(devices);
    return c;
}

ConfigPtr load_config(const std::filesystem::path& data_dir, std::size_t max_sensors) {
    core::JsonLoadNote note;
    const Json doc = core::jload(data_dir / CONFIG_FILE, Json::object(), core::JsonKind::object,
                                 &note, MAX_CONFIG_BYTES);
    if (!note.reason.empty()) {
        // Set aside (damaged, not a record, too large): the defaults run, switched off, and the
        // status says why and where the file went, so the user can mend it or save anew.
        auto off = std::const_pointer_cast<Config>(parse_config(Json::object()));
        off->refused = note.unread
                           ? "the file " + note.reason +
                                 "; it is left as it is, and the service stays off until "
                                 "Tollamere is started again with the file readable"
                           : "the file is unusable (" + note.reason + ")" +
                                 (note.aside_as.empty() ? std::string(" and could not be set aside")
                                                        : "; it was kept as " + note.aside_as);
        off->unread = note.unread;
        return off;
    }
    ConfigPtr parsed = parse_config(doc);
    // The file is what the dashboard saved, or what someone typed by hand: the same check as a
    // posted configuration decides whether the service may run with it.
    try {
        (void)clean(parsed->doc, max_sensors);
        return parsed;
    } catch (const std::exception& e) {
        auto off = std::make_shared<Config>(*parsed);
        off->enabled = false;
        off->refused = dynamic_cast<const core::ValidationError*>(&e)
                           ? e.what()
                           : "the gateway settings could not be read";
        return off;
    }
}

void save_config(const std::filesystem::path& data_dir, const Json& doc) {
    // Two-space indent and ASCII only, as people who open the file expect; 0600 because it
    // holds the sensors' keys in the clear.
    core::save_text(data_dir / CONFIG_FILE, doc.dump(2, ' ', true) + "\n", 0600);
}

Json masked(const Json& doc) {
    Json out = doc;
    auto ss = out.find("sensors");
    if (ss == out.end() || !ss->is_array()) return out;
    for (auto& e : *ss) {
        if (!e.is_object()) continue;
        auto keys = e.find("keys");
        if (keys == e.end() || !keys->is_object()) continue;
        for (auto name : SECRET) {
            auto it = keys->find(std::string(name));
            if (it == keys->end() || !it->is_string()) {
                if (it != keys->end() && !it->is_null()) *it = "••••";
                continue;
            }
            const std::string v = it->get<std::string>();
            if (v.empty()) continue;
            // A long key keeps its last four digits so people can tell keys apart; a short
            // secret (the 6-digit AT PIN) would give most of itself away, so it goes whole.
            const bool long_key = v.size() >= 16;
            std::string m;
            const std::size_t hidden = long_key ? v.size() - 4 : v.size();
            for (std::size_t i = 0; i < hidden; ++i) m += "•";
            if (long_key) m += v.substr(v.size() - 4);
            *it = m;
        }
    }
    return out;
}

std::string_view source_name(std::string_view source) {
    if (source == "direct") return "HD67F25 direct (EtherNet/IP)";
    if (source == "plc") return "CompactLogix tag";
    if (source == "simulate") return "Simulated gateway";
    if (source == "lorawan") return "Built-in LoRaWAN network server (any gateway)";
    return "";
}

}  // namespace tollamere::gateway
