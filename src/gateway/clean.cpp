/*
 * Turns loosely typed JSON into a strict configuration document, stopping at the first value it
 * has to refuse. clean() starts from the defaults, converts the general fields and the source
 * sections, checks the section of the chosen source, then passes each sensor to clean_sensor. The
 * small converters at the top decide what counts as blank and throw the user's sentence
 * themselves, so the code after them can rely on the type and size of what they return. A set of
 * lower-case names, made afresh for each clean() call, is the only state the sensors share.
 */
#include "gateway/clean.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <set>

#include "core/error.h"
#include "core/number_text.h"
#include "core/utf8.h"
#include "gateway/config.h"
#include "intake/models.h"
#include "registry/reading_store.h"

namespace tollamere::gateway {

// Stops the build if the two limits ever differ, since a name longer than the store's cut would
// not match its readings.
static_assert(SENSOR_NAME_MAX == registry::MAX_NAME_CHARS);

namespace {

using core::Json;
using core::ValidationError;

// Whole numbers past this are no position, port or count anyone means; refusing them keeps the
// conversion to a 64-bit integer defined.
constexpr double WHOLE_LIMIT = 1e15;

using core::json_member;

// null, false, 0, "", [] and {}: what a blank form field or an unticked box posts.
bool empty_value(const Json* v) { return !v || !core::json_truthy(*v); }

// Absent, null, "" and the word none (exactly): a position left blank.
bool absent_like(const Json* v) {
    // A posted 0 is not blank here, unlike in empty_value, because counter byte 0 and diagnostic
    // position 0 are real positions.
    if (!v || v->is_null()) return true;
    return v->is_string() && (v->get_ref<const std::string&>().empty() ||
                               v->get_ref<const std::string&>() == "none");
}

// Gives any JSON value a text form, so that a key or name posted as a number still works: 12345678
// becomes "12345678". Null gives empty text, and booleans are spelled True and False.
std::string as_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_number_integer()) return v.dump();
    if (v.is_number_float()) return core::py_repr(v.get<double>());
    return core::dump_api(v);
}

// A missing member (null pointer) reads as empty text, so callers need only one test for blank.
std::string trimmed(const Json* v) {
    return v ? core::trim(as_text(*v)) : std::string();
}

// Shows the user at most 40 characters of what was entered. It never returns, which lets the
// converters end with a call to it instead of a return value.
[[noreturn]] void not_a_number(std::string_view what, const Json& v, std::string_view kind) {
    std::string shown = core::utf8_cut(as_text(v), 40);
    throw ValidationError(fmt::format("{} must be {} (you entered \"{}\")", what, kind, shown));
}

std::int64_t to_whole(const Json& v, std::string_view what) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) {
        // Tested while still unsigned, because a value of 2^63 or more would turn negative in the
        // signed conversion below and could slip past a limit meant for large numbers.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(WHOLE_LIMIT))
            not_a_number(what, v, "a whole number of sensible size");
        const auto n = v.get<std::int64_t>();
        if (std::fabs(static_cast<double>(n)) > WHOLE_LIMIT)
            not_a_number(what, v, "a whole number of sensible size");
        return n;
    }
    if (v.is_number_float()) {
        const double d = std::trunc(v.get<double>());
        // NaN and infinity stay what they are through trunc, and casting them or an oversized
        // value to an integer is undefined, so all are refused before the cast.
        if (!std::isfinite(d) || std::fabs(d) > WHOLE_LIMIT)
            not_a_number(what, v, "a whole number of sensible size");
        return static_cast<std::int64_t>(d);
    }
    if (v.is_string()) {
        const std::string t = core::trim(v.get_ref<const std::string&>());
        std::string_view s = t;
        bool negative = false;
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
            negative = s.front() == '-';
            s.remove_prefix(1);
        }
        std::int64_t x = 0;
        // Fifteen digits reach at most 999999999999999, which is below WHOLE_LIMIT and fits 64
        // bits. With only digits left, from_chars cannot fail, so its result needs no check.
        // Leading zeros count towards the fifteen.
        if (s.empty() || s.size() > 15 ||
            s.find_first_not_of("0123456789") != std::string_view::npos)
            not_a_number(what, v, "a whole number");
        std::from_chars(s.data(), s.data() + s.size(), x);
        return negative ? -x : x;
    }
    not_a_number(what, v, "a whole number");
}

// Like to_whole but keeps the fraction, and text may be written as a decimal. The result is finite
// for every accepted input, which the rounding and clamping in the callers depend on.
double to_decimal(const Json& v, std::string_view what) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number()) {
        const double d = v.get<double>();
        if (!std::isfinite(d)) not_a_number(what, v, "a number");
        return d;
    }
    if (v.is_string()) {
        auto n = core::parse_number(v.get_ref<const std::string&>(),
                                    core::NumberForm{.digit_groups = false, .finite_only = true});
        if (!n) not_a_number(what, v, "a number");
        return *n;
    }
    not_a_number(what, v, "a number");
}

// A posted section or record: absent or empty gives {}, anything else must be a record.
const Json& record(const Json* v, std::string_view what) {
    // Static because the function returns a reference, which must outlive the call. It is const,
    // so one empty record can serve all callers.
    static const Json none = Json::object();
    if (empty_value(v)) return none;
    if (!v->is_object()) throw ValidationError(fmt::format("{} must be a record", what));
    return *v;
}
// The counterpart of record for arrays: blank gives an empty list, and any other value that is not
// an array is refused.
const Json& list(const Json* v, std::string_view what) {
    static const Json none = Json::array();
    if (empty_value(v)) return none;
    if (!v->is_array()) throw ValidationError(fmt::format("{} must be a list", what));
    return *v;
}

// Blank follows empty_value, so a posted number 0 also takes the blank value: udp_port 0 becomes
// 1700. Use it only where 0 and blank may mean the same.
std::int64_t whole_or(const Json& o, std::string_view key, std::int64_t blank,
                      std::string_view what) {
    const Json* v = json_member(o, key);
    return empty_value(v) ? blank : to_whole(*v, what);
}

bool in_range(std::int64_t v, std::int64_t lo, std::int64_t hi) {
    return v >= lo && v <= hi;
}

// A setpoint: blank stays blank, anything else becomes the nearest whole degree (ties to even).
Json setpoint(const Json* v, std::string_view what) {
    // Spelled out instead of using empty_value, because 0 degrees is a real setpoint and must not
    // turn into a blank.
    if (!v || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty()))
        return nullptr;
    // In the default rounding mode 2.5 gives 2 and 3.5 gives 4. The limit below only keeps the
    // cast defined; the range a probe allows is checked by clean_sensor.
    const double d = std::nearbyint(to_decimal(*v, what));
    if (std::fabs(d) > WHOLE_LIMIT) not_a_number(what, *v, "a temperature");
    return static_cast<std::int64_t>(d);
}

// Checks one sensor and returns a new record built from known fields, so other posted members are
// dropped. The name is settled first because every later message begins with it. seen_lower must
// be the same set for all sensors of one configuration.
Json clean_sensor(const Json& posted, const std::string& source,
                  std::set<std::string>& seen_lower) {
    if (!posted.is_object()) throw ValidationError("Each sensor must be a record");
    // a, b: the name, unique without regard to letter case.
    const std::string name = trimmed(json_member(posted, "name"));
    if (name.empty()) throw ValidationError("Every sensor needs a name");
    if (core::utf8_length(name) > SENSOR_NAME_MAX)
        throw ValidationError(fmt::format("{}...: a sensor name has at most {} characters",
                                          core::utf8_cut(name, 40), SENSOR_NAME_MAX));
    // insert reports false when the name is already there, so "Cold Room" and "cold room" clash.
    // The message shows the later spelling.
    if (!seen_lower.insert(core::utf8_lower(name)).second)
        throw ValidationError("Two sensors are named '" + name + "'");
    // c: the model.
    const Json* mv = json_member(posted, "model");
    const std::string model = mv && mv->is_string() ? mv->get<std::string>() : std::string();
    const intake::SensorModel* m = intake::find_model(model);
    if (!m || !mv->is_string()) throw ValidationError(name + ": choose the sensor model");
    // d: start byte.
    const std::int64_t start = whole_or(posted, "start", 0, name + ": start byte");
    // 0 to 1499 are the offsets within 1500 bytes, the largest input size clean() accepts for the
    // direct source.
    if (!in_range(start, 0, 1499)) throw ValidationError(name + ": start byte must be 0 to 1499");
    // e: counter position. A negative position would read before the data; refuse it.
    Json counter = nullptr;
    if (const Json* v = json_member(posted, "counter"); !absent_like(v)) {
        const std::int64_t c = to_whole(*v, name + ": counter byte");
        if (c < 0) throw ValidationError(name + ": counter byte must be 0 or more, or blank");
        counter = c;
    }
    // f: device row.
    Json dev_index = nullptr;
    if (const Json* v = json_member(posted, "dev_index"); !absent_like(v)) {
        const std::int64_t d = to_whole(*v, name + ": device row");
        if (!in_range(d, 1, 1000))
            throw ValidationError(name +
                                  ": device row must be the row number N in SW67F25's LoRaWAN "
                                  "Gateway Devices List (1, 2, 3 ...)");
        dev_index = d;
    }
    // g: keys.
    const Json& pk = record(json_member(posted, "keys"), name + ": keys");
    Json keys = Json::object();
    // Walks the known fields, not the posted ones, so the result holds every KEYLEN field, empty
    // when not given, and unknown names are left out.
    for (const auto& f : KEYLEN) {
        const Json* v = json_member(pk, f.key);
        const std::string k = v ? hex_cleanup(*v) : std::string();
        // The empty test stands apart because a blank key is allowed here. The message gives the
        // length entered and not the key itself, which may be secret.
        if (!k.empty() && (!is_hex(k) || static_cast<int>(k.size()) != f.len))
            throw ValidationError(fmt::format(
                "{}: {} must be {} hex characters (0-9, A-F); you entered {}", name, f.name,
                f.len, core::utf8_length(k)));
        keys[std::string(f.key)] = k;
    }
    // h: activation.
    const Json* av = json_member(posted, "activation");
    // Only the exact text "abp" selects ABP; a missing or different value means OTAA.
    const std::string activation = av && av->is_string() && *av == "abp" ? "abp" : "otaa";
    // i: the keys the built-in network server cannot work without.
    const Json* ev = json_member(posted, "enabled");
    // Only an explicit false switches a sensor off. A missing, null or 0 value leaves it on, the
    // reverse of the service's own "enabled" in clean().
    const bool enabled = !(ev && ev->is_boolean() && !ev->get<bool>());
    // A sensor that is switched off, or used with another source, may be saved with these keys
    // still blank.
    if (source == "lorawan" && enabled) {
        static constexpr std::array<std::string_view, 2> OTAA = {"dev_eui", "app_key"};
        static constexpr std::array<std::string_view, 3> ABP = {"dev_addr", "nwk_skey",
                                                                "app_skey"};
        const bool otaa = activation == "otaa";
        // Relies on the loop above having stored every KEYLEN field as text. Length and digits
        // were checked there, so only blanks are left to refuse.
        auto check = [&](std::string_view key) {
            if (!keys[std::string(key)].get_ref<const std::string&>().empty()) return;
            std::string_view label;
            for (const auto& f : KEYLEN)
                if (f.key == key) label = f.name;
            throw ValidationError(fmt::format(
                "{}: enter the {} - the built-in network server needs it to {}", name, label,
                otaa ? "accept the sensor's join request" : "check and decrypt its uplinks"));
        };
        if (otaa)
            for (auto k : OTAA) check(k);
        else
            for (auto k : ABP) check(k);
    }
    // j: setpoints, one record per probe of the model at most.
    const Json& psp = list(json_member(posted, "sp"), name + ": setpoints");
    Json sp = Json::array();
    // Setpoints past the model's last probe are ignored: three records for a two-probe model keep
    // the first two. A shorter list stays short.
    for (std::size_t i = 0; i < psp.size() && i < m->probes.size(); ++i) {
        const Json& e = psp[i];
        const auto n = i + 1;
        if (!e.is_object())
            throw ValidationError(fmt::format("{}: probe {} setpoints must be a record", name, n));
        const std::string what = fmt::format("{}: probe {} setpoint", name, n);
        const Json lo = setpoint(json_member(e, "min"), what);
        const Json hi = setpoint(json_member(e, "max"), what);
        // The range applies to the rounded degree, so 125.4 passes as 125 while 125.6 becomes 126
        // and is refused.
        for (const Json* v : {&lo, &hi})
            if (!v->is_null() && !in_range(v->get<std::int64_t>(), -55, 125))
                throw ValidationError(
                    fmt::format("{}: probe {} setpoints must be -55 to 125 °C", name, n));
        // Compared only when both are given, so a single limit is allowed. Equal limits are
        // refused.
        if (!lo.is_null() && !hi.is_null() && lo.get<std::int64_t>() >= hi.get<std::int64_t>())
            throw ValidationError(fmt::format(
                "{}: probe {} low setpoint must be below the high setpoint", name, n));
        sp.push_back(Json{{"min", lo}, {"max", hi}});
    }

    Json s = Json::object();
    s["name"] = name;
    s["model"] = model;
    s["start"] = start;
    s["counter"] = counter;
    s["dev_index"] = dev_index;
    s["enabled"] = enabled;
    s["sp"] = std::move(sp);
    s["use_sensor_limits"] = !empty_value(json_member(posted, "use_sensor_limits"));
    // Too long a location is shortened rather than refused, because unlike the name it is not used
    // to find readings.
    s["location"] = core::utf8_cut(trimmed(json_member(posted, "location")), SENSOR_LOCATION_MAX);
    s["keys"] = std::move(keys);
    s["activation"] = activation;
    // k: what was last asked of a Dragino sensor by a downlink, carried over edits.
    if (intake::is_dragino(model)) {
        const std::int64_t iv = whole_or(posted, "interval_s", 0, name + ": report interval");
        bool listed = false;
        // An interval that is not in DRAGINO_TDC is dropped without a message, and interval_set
        // goes with it, so the two are present together or not at all.
        for (int t : intake::DRAGINO_TDC) listed = listed || t == iv;
        if (listed) {
            s["interval_s"] = iv;
            const Json* set = json_member(posted, "interval_set");
            s["interval_set"] = empty_value(set) ? 0.0 : to_decimal(*set, name + ": interval time");
        }
        if (const Json* b = json_member(posted, "backup_req"); !empty_value(b))
            s["backup_req"] = to_decimal(*b, name + ": backup request time");
    }
    return s;
}

}  // namespace

// Lower-case letters fail, so typed text must go through hex_cleanup first.
bool is_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Removes separators but keeps every other character, even one that is no hex digit. A typing slip
// such as G therefore reaches is_hex and is refused instead of silently shortening the key.
std::string hex_cleanup(const Json& v) {
    const std::string t = as_text(v);
    std::string out;
    out.reserve(t.size());
    for (std::size_t i = 0; i < t.size();) {
        // Letters and digits, nearly all of a key, go straight in: the pieces below cost two
        // strings a character, and a full site's save cleans a few hundred thousand.
        const char c = t[i];
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            out += c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c;
            ++i;
            continue;
        }
        // Separators and non-ASCII characters are taken whole, so a multi-byte space is removed as
        // one piece and i never stops inside a character.
        const auto ch = core::utf8_decode_at(t, i);
        const std::string piece = t.substr(i, ch.len);
        i += ch.len;
        if (piece == ":" || piece == "-") continue;
        // The valid test keeps malformed bytes in the output, where is_hex will refuse them,
        // whatever trim makes of them.
        if (ch.valid && core::trim(piece).empty()) continue;  // any white space, NBSP included
        if (piece.size() == 1 && piece[0] >= 'a' && piece[0] <= 'z')
            out += static_cast<char>(piece[0] - 'a' + 'A');
        else
            out += piece;
    }
    return out;
}

bool ip_ok(std::string_view text) {
    int groups = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t digits = 0;
        int value = 0;
        // Reads up to four digits so that a group of four is seen as too long. Stopping there also
        // keeps value at 9999 or less, so it cannot overflow.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            value = value * 10 + (text[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        ++groups;
        // Text may end only right after a group. "1.2.3." fails on the next turn with no digits,
        // and "1.2.3.4." fails below because four groups are already read.
        if (i == text.size()) return groups == 4;
        if (text[i] != '.' || groups == 4) return false;
        ++i;
    }
}

// load_config runs this on the stored file too, discards the result and switches the service off
// if it throws. A stricter rule here can therefore stop a site from running, not just refuse a new
// save.
Json clean(const Json& c, std::size_t max_sensors) {
    if (!c.is_object() && !empty_value(&c))
        throw ValidationError("The gateway configuration must be a record");
    // Starting from the defaults means a field that is not assigned below keeps its default: a
    // blank diag_pos stays null.
    Json out = default_config();
    out["enabled"] = !empty_value(json_member(c, "enabled"));

    const Json* sv = json_member(c, "source");
    // A missing source means simulate, but one that is present and not text becomes empty and is
    // refused by the next check.
    const std::string source = !sv ? "simulate" : sv->is_string() ? sv->get<std::string>() : "";
    if (source != "direct" && source != "plc" && source != "lorawan" && source != "simulate")
        throw ValidationError("Choose how Tollamere reaches the gateway");
    out["source"] = source;

    if (const Json* p = json_member(c, "poll_s"); empty_value(p)) {
        out["poll_s"] = 2;
    } else {
        // Out-of-range periods are pulled in rather than refused: 0.5 truncates to 0 and becomes
        // 1, and 90 becomes 60. Clamping before the cast keeps the conversion defined for huge
        // numbers.
        const double d = std::trunc(to_decimal(*p, "The poll period"));
        out["poll_s"] = static_cast<std::int64_t>(std::clamp(d, 1.0, 60.0));
    }

    // Every section is converted whatever the source; only the chosen one is checked.
    const Json& pd = record(json_member(c, "direct"), "The HD67F25 settings");
    Json direct = Json::object();
    direct["ip"] = trimmed(json_member(pd, "ip"));
    // A blank number becomes 0. For instance, size and count that is outside the allowed range, so
    // the chosen source is refused while a source not in use may keep its blanks.
    direct["instance"] = whole_or(pd, "instance", 0, "The input assembly instance");
    direct["size"] = whole_or(pd, "size", 0, "The input data size");
    const Json& pp = record(json_member(c, "plc"), "The CompactLogix settings");
    Json plc = Json::object();
    plc["ip"] = trimmed(json_member(pp, "ip"));
    plc["slot"] = whole_or(pp, "slot", 0, "The controller slot");
    plc["tag"] = trimmed(json_member(pp, "tag"));
    plc["count"] = whole_or(pp, "count", 0, "The element count");
    const Json* el = json_member(pp, "element");
    // Copied as posted, whatever its type, and compared with the three allowed names only when the
    // source is plc.
    plc["element"] = el ? *el : Json("SINT");
    out["direct"] = direct;
    out["plc"] = plc;

    if (source == "direct") {
        if (!ip_ok(direct["ip"].get<std::string>()))
            throw ValidationError(
                "Enter the gateway's IP address from SW67F25 Set Communication > EtherNet/IP > IP "
                "Address, for example 192.168.0.5");
        if (!in_range(direct["instance"].get<std::int64_t>(), 1, 65535))
            throw ValidationError("Enter the input assembly instance number from SW67F25");
        if (!in_range(direct["size"].get<std::int64_t>(), 1, 1500))
            throw ValidationError("Enter the input data size in bytes (1 to 1500)");
    }
    if (source == "plc") {
        if (!ip_ok(plc["ip"].get<std::string>()))
            throw ValidationError("Enter the CompactLogix IP address");
        if (plc["tag"].get<std::string>().empty())
            throw ValidationError(
                "Enter the PLC tag that holds the gateway's input data, for example "
                "HD67F25:I.Data");
        if (plc["element"] != "SINT" && plc["element"] != "INT" && plc["element"] != "DINT")
            throw ValidationError("Element type must be SINT, INT or DINT");
        if (!in_range(plc["count"].get<std::int64_t>(), 1, 1500))
            throw ValidationError("Enter how many elements to read (1 to 1500)");
    }

    const Json& pl = record(json_member(c, "lorawan"), "The network server settings");
    Json lw = Json::object();
    const Json* region = json_member(pl, "region");
    lw["region"] = region ? *region : Json("US915");
    // A blank sub-band becomes 0, which the check below accepts as all 64 channels.
    lw["sub_band"] = whole_or(pl, "sub_band", 0, "The sub-band");
    lw["udp_port"] = whole_or(pl, "udp_port", 1700, "The UDP port");
    const Json* cf = json_member(pl, "cflist");
    // Stays on unless false is posted, as for a sensor's "enabled".
    lw["cflist"] = !(cf && cf->is_boolean() && !cf->get<bool>());
    const Json* tx = json_member(pl, "tx_power");
    // whole_or would not do here: 0 dBm is an allowed power and must not turn into the default 20.
    lw["tx_power"] = !tx || tx->is_null() || (tx->is_string() && tx->get<std::string>().empty())
                         ? 20
                         : to_whole(*tx, "The downlink power");
    out["lorawan"] = lw;
    if (source == "lorawan") {
        if (lw["region"] != "US915" && lw["region"] != "AU915")
            throw ValidationError("Choose the LoRaWAN frequency plan: US915 or AU915");
        if (!in_range(lw["sub_band"].get<std::int64_t>(), 0, 8))
            throw ValidationError(
                "Sub-band must be 1 to 8 (Dragino and most gateways use 2), or 0 for all 64 "
                "channels");
        if (!in_range(lw["udp_port"].get<std::int64_t>(), 1, 65535))
            throw ValidationError(
                "UDP port must be 1 to 65535 (the packet forwarder normally uses 1700)");
        if (!in_range(lw["tx_power"].get<std::int64_t>(), 0, 30))
            throw ValidationError("Downlink power must be 0 to 30 dBm");
    }

    if (const Json* dp = json_member(c, "diag_pos"); !absent_like(dp)) {
        const std::int64_t d = to_whole(*dp, "The Diagnostic Position");
        if (!in_range(d, 0, 1499))
            throw ValidationError(
                "Diagnostic Position must be 0 to 1499 (SW67F25 Set Communication > LoRaWAN), or "
                "blank");
        out["diag_pos"] = d;
    }

    Json names = Json::object();
    // Entries with a malformed identifier or a blank name are skipped, not refused, so posting a
    // blank name removes it. Two spellings of one identifier, with and without colons, meet on the
    // same key and the later one wins.
    for (const auto& [k, v] : record(json_member(c, "gw_names"), "The gateway names").items()) {
        const std::string eui = hex_cleanup(Json(k));
        const std::string name = core::utf8_cut(core::trim(as_text(v)), GATEWAY_NAME_MAX);
        if (eui.size() == 16 && is_hex(eui) && !name.empty()) names[eui] = name;
    }
    out["gw_names"] = std::move(names);

    Json sensors = Json::array();
    std::set<std::string> seen;
    const Json& posted = list(json_member(c, "sensors"), "The sensor list");
    // Counted before any is checked: the site holds no more, and a list of a hundred thousand
    // would cost its memory and every status long before it was of use.
    if (posted.size() > max_sensors)
        throw ValidationError(fmt::format(
            "The gateway configuration lists {} sensors; this site holds at most {} "
            "(max_sensors in settings.ini)",
            posted.size(), max_sensors));
    // Sensors keep their posted order, and the first bad one ends the whole call, so no partly
    // checked document is ever returned.
    for (const Json& s : posted) sensors.push_back(clean_sensor(s, source, seen));
    out["sensors"] = std::move(sensors);
    return out;
}

}  // namespace tollamere::gateway
