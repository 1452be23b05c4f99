#include "intake/uplink.h"

#include <simdjson.h>

#include <array>
#include <limits>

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
        double d = v->get<double>();
        if (d == static_cast<double>(static_cast<std::int64_t>(d)) && d >= -9.2e18 && d <= 9.2e18)
            return static_cast<std::int64_t>(d);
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

// --- the fast read of a message body ---------------------------------------------------------

Json to_json(simdjson::dom::element e) {
    using simdjson::dom::element_type;
    switch (e.type()) {
        case element_type::OBJECT: {
            Json o = Json::object();
            // Assignment keeps the first position and the last value of a repeated key, as the
            // full parser does.
            for (auto [k, v] : simdjson::dom::object(e))
                o[std::string(k)] = to_json(v);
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
            if (k == gws)
                o[std::string(k)] = gateway_list(v);
            else if (k == fields || k == raw || k == fcnt || k == port)
                o[std::string(k)] = to_json(v);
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

}  // namespace

Uplink parse_uplink_text(std::string_view body) {
    thread_local simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(body.data(), body.size()).get(root) != simdjson::SUCCESS)
        return parse_uplink(core::parse_json(body));  // refused here; the full parser decides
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
        u.fields = *fields;
    } else {
        u.fields = Json::object();
    }

    if (auto p = integer_of(member(src, ttn ? "f_port" : "fPort"));
        p && *p >= std::numeric_limits<int>::min() && *p <= std::numeric_limits<int>::max())
        u.port = static_cast<int>(*p);
    u.fcnt = integer_of(member(src, ttn ? "f_cnt" : "fCnt"));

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
    return u;
}

}  // namespace tollamere::intake
