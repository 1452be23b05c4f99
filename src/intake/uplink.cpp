#include "intake/uplink.h"

#include <simdjson.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "intake/decode_kd.h"
#include "intake/decode_lht65.h"

namespace tollamere::intake {
namespace {

using core::Json;

// The member `key` of an object, or nullptr.
const Json* member(const Json& obj, std::string_view key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// A part of the message that must be an object when present (null included: a server that sends
// "end_device_ids": null sent something we cannot read).
const Json* object_part(const Json& obj, std::string_view key) {
    const Json* v = member(obj, key);
    if (v && !v->is_object()) throw UplinkError(std::string(key) + " is not an object");
    return v;
}

bool is_number(const Json& v) {
    return v.is_number_integer() || v.is_number_float();
}

double number_of(const Json& v) {
    if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
    return v.get<double>();
}

// Reception numbers keep whether the server sent an integer or a real (the daily log writes them
// as sent). Anything that is not a number is no value: the live table holds numbers only.
registry::Value reception_value(const Json* v) {
    if (!v) return registry::Value::null();
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return registry::Value::integer(static_cast<std::int64_t>(u));
        return registry::Value::real(static_cast<double>(u));
    }
    if (v->is_number_integer()) return registry::Value::integer(v->get<std::int64_t>());
    if (v->is_number_float()) return registry::Value::real(v->get<double>());
    return registry::Value::null();
}

// A value as a log line shows it: numbers in their shortest form, NaN and infinities by name,
// texts quoted, the rest as JSON; cut short when long.
std::string value_text(const Json& v) {
    std::string out;
    if (v.is_number_float() && !std::isfinite(v.get<double>()))
        out = std::isnan(v.get<double>()) ? "NaN" : v.get<double>() > 0 ? "Infinity" : "-Infinity";
    else
        out = v.dump(-1, ' ', true, Json::error_handler_t::replace);
    if (out.size() > 40) out = out.substr(0, 40) + "...";
    return out;
}

// A member name for a log line: printable ASCII only, cut short when long.
std::string printable_key(std::string_view k) {
    std::string out;
    for (char c : k.substr(0, 40))
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    return out;
}

std::optional<std::int64_t> integer_of(const Json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number_float()) {
        // The range first: converting a double beyond int64 (or NaN) is undefined.
        const double d = v->get<double>();
        if (d >= -9.2e18 && d <= 9.2e18 && d == std::trunc(d)) return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// The device name. A present-but-null or empty name must not create a sensor row without a name,
// so it becomes "unknown" like a missing one.
std::string device_name(const Json* ids, std::string_view key) {
    if (!ids) return "unknown";
    const Json* n = member(*ids, key);
    if (!n || n->is_null()) return "unknown";
    if (!n->is_string()) throw UplinkError("device name is not text");
    const auto& s = n->get_ref<const std::string&>();
    return s.empty() ? "unknown" : s;
}

// The entry of the gateway list with the strongest rssi (a missing rssi ranks as -999; the first
// of equals wins). nullptr for an absent, null or empty list.
const Json* best_gateway(const Json* list) {
    if (!list || list->is_null()) return nullptr;
    if (!list->is_array()) throw UplinkError("gateway list is not a list");
    if (list->empty()) return nullptr;
    for (const auto& e : *list)
        if (!e.is_object()) throw UplinkError("gateway entry is not an object");
    if (list->size() == 1) return &(*list)[0];
    const Json* best = nullptr;
    double best_rssi = 0;
    for (const auto& e : *list) {
        const Json* r = member(e, "rssi");
        if (r && !is_number(*r)) throw UplinkError("gateway rssi is not a number");
        double v = r ? number_of(*r) : -999.0;
        if (!best || v > best_rssi) {
            best = &e;
            best_rssi = v;
        }
    }
    return best;
}

constexpr std::array<std::int8_t, 256> make_b64_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& x : t)
        x = -1;
    for (int i = 0; i < 26; ++i) {
        t['A' + i] = static_cast<std::int8_t>(i);
        t['a' + i] = static_cast<std::int8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i)
        t['0' + i] = static_cast<std::int8_t>(52 + i);
    t['+'] = 62;
    t['/'] = 63;
    t['='] = -2;
    return t;
}
constexpr auto B64 = make_b64_table();

// Keys of `v` and of every object inside it.
size_t count_keys(const Json& v) {
    size_t n = 0;
    if (v.is_object()) {
        n += v.size();
        for (const auto& [k, m] : v.items())
            n += count_keys(m);
    } else if (v.is_array()) {
        for (const auto& m : v)
            n += count_keys(m);
    }
    return n;
}

[[noreturn]] void too_many_keys() {
    throw UplinkError("decoded fields hold more than " + std::to_string(FIELDS_KEYS_MAX) + " keys");
}

// --- the fast read of a message body ---------------------------------------------------------

// Keys of `e` and of every object inside it, counting stops past `limit`.
size_t count_keys(simdjson::dom::element e, size_t limit) {
    using simdjson::dom::element_type;
    size_t n = 0;
    if (e.type() == element_type::OBJECT) {
        for (auto [k, v] : simdjson::dom::object(e)) {
            if (++n > limit) return n;
            n += count_keys(v, limit - n);
            if (n > limit) return n;
        }
    } else if (e.type() == element_type::ARRAY) {
        for (auto v : simdjson::dom::array(e)) {
            n += count_keys(v, limit - n);
            if (n > limit) return n;
        }
    }
    return n;
}

Json to_json(simdjson::dom::element e) {
    using simdjson::dom::element_type;
    switch (e.type()) {
        case element_type::OBJECT: {
            // The ordered object finds a key by walking its members, so filling it member by
            // member costs the square of their number. Repeated keys are settled here instead
            // (first position, last value, as the full parser keeps them) and the members go
            // straight into the object's list.
            simdjson::dom::object obj(e);
            std::vector<std::pair<std::string_view, simdjson::dom::element>> members;
            members.reserve(obj.size());
            std::unordered_map<std::string_view, size_t> first;
            first.reserve(obj.size());
            for (auto [k, v] : obj) {
                auto [it, fresh] = first.try_emplace(k, members.size());
                if (fresh)
                    members.emplace_back(k, v);
                else
                    members[it->second].second = v;
            }
            Json o = Json::object();
            auto& list = o.get_ref<Json::object_t&>();
            using Base = Json::object_t::Container;
            static_cast<Base&>(list).reserve(members.size());
            for (auto& [k, v] : members)
                static_cast<Base&>(list).emplace_back(std::string(k), to_json(v));
            return o;
        }
        case element_type::ARRAY: {
            Json a = Json::array();
            for (auto v : simdjson::dom::array(e))
                a.push_back(to_json(v));
            return a;
        }
        case element_type::STRING:
            return Json(std::string(std::string_view(e)));
        case element_type::INT64:
            return Json(std::int64_t(e));
        case element_type::UINT64:
            return Json(std::uint64_t(e));
        case element_type::DOUBLE:
            return Json(double(e));
        case element_type::BOOL:
            return Json(bool(e));
        case element_type::NULL_VALUE:
            return Json(nullptr);
    }
    return Json();
}

// Copies of an object's members named in `keys` (the value of the last one when repeated); a
// value that is not an object is copied whole, so parse_uplink refuses it as before.
template <typename F>
Json pick_members(simdjson::dom::element e, F&& copy_member) {
    if (e.type() != simdjson::dom::element_type::OBJECT) return to_json(e);
    Json o = Json::object();
    for (auto [k, v] : simdjson::dom::object(e))
        copy_member(o, k, v);
    return o;
}

Json gateway_list(simdjson::dom::element e) {
    if (e.type() != simdjson::dom::element_type::ARRAY) return to_json(e);
    Json a = Json::array();
    for (auto g : simdjson::dom::array(e))
        a.push_back(pick_members(g, [](Json& o, std::string_view k, simdjson::dom::element v) {
            if (k == "rssi" || k == "snr") o[std::string(k)] = to_json(v);
        }));
    return a;
}

// Only what parse_uplink reads, from either layout.
Json reduced_message(simdjson::dom::element root) {
    auto name_part = [](std::string_view key) {
        return [key](Json& o, std::string_view k, simdjson::dom::element v) {
            if (k == key) o[std::string(k)] = to_json(v);
        };
    };
    auto layout = [](std::string_view fields, std::string_view raw, std::string_view gws,
                     std::string_view fcnt, std::string_view port) {
        return [=](Json& o, std::string_view k, simdjson::dom::element v) {
            if (k == gws) {
                o[std::string(k)] = gateway_list(v);
            } else if (k == fields) {
                // Counted before anything is copied: an oversized object costs one walk.
                if (count_keys(v, FIELDS_KEYS_MAX) > FIELDS_KEYS_MAX) too_many_keys();
                o[std::string(k)] = to_json(v);
            } else if (k == raw || k == fcnt || k == port) {
                o[std::string(k)] = to_json(v);
            }
        };
    };
    auto cs = layout("object", "data", "rxInfo", "fCnt", "fPort");
    auto ttn = layout("decoded_payload", "frm_payload", "rx_metadata", "f_cnt", "f_port");
    return pick_members(root, [&](Json& o, std::string_view k, simdjson::dom::element v) {
        if (k == "uplink_message")
            o[std::string(k)] = pick_members(v, ttn);
        else if (k == "end_device_ids")
            o[std::string(k)] = pick_members(v, name_part("device_id"));
        else if (k == "deviceInfo")
            o[std::string(k)] = pick_members(v, name_part("deviceName"));
        else
            cs(o, k, v);
    });
}

// The most members any one object of `body` holds (a linear scan of the text; strings
// skipped). Stops counting past `limit`.
size_t widest_object(std::string_view body, size_t limit) {
    std::vector<size_t> open;  // members so far of each enclosing object; npos for a list
    size_t widest = 0;
    bool in_string = false;
    for (size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '{':
                open.push_back(0);
                break;
            case '[':
                open.push_back(std::string_view::npos);
                break;
            case '}':
            case ']':
                if (!open.empty()) open.pop_back();
                break;
            case ':':
                if (!open.empty() && open.back() != std::string_view::npos) {
                    widest = std::max(widest, ++open.back());
                    if (widest > limit) return widest;
                }
                break;
            default:
                break;
        }
    }
    return widest;
}

}  // namespace

Uplink parse_uplink_text(std::string_view body) {
    if (body.size() > MESSAGE_BYTES_MAX)
        throw UplinkError("message of " + std::to_string(body.size()) + " bytes is larger than " +
                          std::to_string(MESSAGE_BYTES_MAX / 1024) + " KB");
    thread_local simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(body.data(), body.size()).get(root) != simdjson::SUCCESS) {
        // Refused here; the full parser decides. It fills objects key by key, so a very wide
        // object is turned away before it is read.
        if (widest_object(body, FIELDS_KEYS_MAX) > FIELDS_KEYS_MAX)
            throw UplinkError("an object of the message holds more than " +
                              std::to_string(FIELDS_KEYS_MAX) + " keys");
        return parse_uplink(core::parse_json(body));
    }
    return parse_uplink(reduced_message(root));
}

std::vector<std::uint8_t> decode_base64(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int quad = 0;  // data characters in the current quad
    int pads = 0;
    for (unsigned char c : text) {
        int v = B64[c];
        if (v == -1) continue;  // outside the alphabet: skipped
        if (v == -2) {
            ++pads;
            continue;
        }
        if (pads) throw UplinkError("invalid Base64: data after padding");
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        if (++quad == 4) {
            out.push_back(static_cast<std::uint8_t>(acc >> 16));
            out.push_back(static_cast<std::uint8_t>(acc >> 8));
            out.push_back(static_cast<std::uint8_t>(acc));
            acc = 0;
            quad = 0;
        }
    }
    if (quad == 1) throw UplinkError("invalid Base64: truncated quad");
    if (quad > 0 && quad + pads < 4) throw UplinkError("invalid Base64: incorrect padding");
    if (quad == 2) {
        out.push_back(static_cast<std::uint8_t>(acc >> 4));
    } else if (quad == 3) {
        out.push_back(static_cast<std::uint8_t>(acc >> 10));
        out.push_back(static_cast<std::uint8_t>(acc >> 2));
    }
    return out;
}

Uplink parse_uplink(const Json& msg) {
    if (!msg.is_object()) throw UplinkError("message is not a JSON object");

    const Json* up = object_part(msg, "uplink_message");
    const bool ttn = up != nullptr;
    const Json& src = ttn ? *up : msg;

    Uplink u;
    u.name = ttn ? device_name(object_part(msg, "end_device_ids"), "device_id")
                 : device_name(object_part(msg, "deviceInfo"), "deviceName");

    const Json* fields = member(src, ttn ? "decoded_payload" : "object");
    if (fields && core::json_truthy(*fields)) {
        if (!fields->is_object()) throw UplinkError("decoded fields are not an object");
        if (count_keys(*fields) > FIELDS_KEYS_MAX) too_many_keys();
        u.fields = *fields;
    } else {
        u.fields = Json::object();
    }

    if (auto p = integer_of(member(src, ttn ? "f_port" : "fPort"));
        p && *p >= std::numeric_limits<int>::min() && *p <= std::numeric_limits<int>::max())
        u.port = static_cast<int>(*p);
    const char* const fcnt_key = ttn ? "f_cnt" : "fCnt";
    const Json* fcnt = member(src, fcnt_key);
    u.fcnt = integer_of(fcnt);
    if (fcnt && !fcnt->is_null() && !u.fcnt)
        u.problems.push_back({fcnt_key, fmt::format("{} {} is not a whole number; stored without "
                                                    "a frame count",
                                                    fcnt_key, value_text(*fcnt))});

    if (const Json* gw = best_gateway(member(src, ttn ? "rx_metadata" : "rxInfo"))) {
        u.rssi = reception_value(member(*gw, "rssi"));
        u.snr = reception_value(member(*gw, "snr"));
    }

    const Json* kind = member(u.fields, "kind");
    const Json* raw = member(src, ttn ? "frm_payload" : "data");
    if ((!kind || !core::json_truthy(*kind)) && raw && core::json_truthy(*raw)) {
        if (!raw->is_string()) throw UplinkError("raw payload is not Base64 text");
        const auto bytes = decode_base64(raw->get_ref<const std::string&>());
        std::optional<Json> kd;
        if (u.port) kd = decode_kd(*u.port, bytes);
        if (kd && !kd->empty())
            u.fields = std::move(*kd);
        else if (u.fields.empty())
            u.fields = decode_lht65_raw(bytes);
    }
    // The same rule normalize applies, so what is said to be left out is left out.
    auto said = [&](std::string field, const Json& v) {
        u.problems.push_back({field, fmt::format("{} {} is not a possible value; left out",
                                                 printable_key(field), value_text(v))});
    };
    for (const auto& [k, v] : u.fields.items()) {
        if (impossible_value(k, v))
            said(k, v);
        else if (k == "probes_c" && v.is_array())
            for (std::size_t i = 0; i < v.size(); ++i)
                if (impossible_value(k, v[i])) said(fmt::format("probes_c[{}]", i), v[i]);
    }
    return u;
}

}  // namespace tollamere::intake
