#include "intake/normalize.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/number_text.h"
#include "core/utf8.h"
#include "intake/decode_lht65.h"
#include "registry/gas_info.h"

namespace tollamere::intake {

namespace {

using registry::ReadingValues;
using registry::SensorKind;
using Builder = ReadingValues::Builder;

// Longest text kept for a text value (cartridge names are about 20 characters).
constexpr std::size_t MAX_TEXT_CHARS = 64;

// The truth of a field, as the network servers' formatters mean it: null, false, zero and empty
// texts, lists and maps are false.
bool truthy(const core::Json* v) {
    return v && core::json_truthy(*v);
}

const core::Json* field(const core::Json& f, std::string_view key) {
    auto it = f.find(key);
    return it == f.end() ? nullptr : &*it;
}

bool present(const core::Json* v) {
    return v && !v->is_null();
}

std::optional<double> num(const core::Json* v) {
    return v ? number_of(*v) : std::nullopt;
}

// A measurement under `key`: none when it is impossible there (see impossible_value).
std::optional<double> measured(std::string_view key, const core::Json* v) {
    return v ? possible_number(key, *v) : std::nullopt;
}

// A numeric value: JSON integers stay integers and reals stay reals (the daily log writes them as
// they came); numeric text becomes a real; anything else is left out. Returns whether it was set.
bool put_number(Builder& out, std::string_view key, const core::Json* v) {
    if (!v) return false;
    if (v->is_number_integer() && !v->is_number_unsigned()) {
        out.set_int(key, v->get<std::int64_t>());
        return true;
    }
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::uint64_t(INT64_MAX)) {
        out.set_int(key, static_cast<std::int64_t>(v->get<std::uint64_t>()));
        return true;
    }
    if (auto x = number_of(*v)) {
        out.set_real(key, *x);
        return true;
    }
    return false;
}

// A value the table says is always there: the number, or null.
void put_number_or_null(Builder& out, std::string_view key, const core::Json* v) {
    if (!put_number(out, key, v)) out.set_null(key);
}

// A measured value (a temperature or humidity) as put_number keeps it, but one that is impossible
// under its key is left out (the uplink parser says so).
bool put_measured(Builder& out, std::string_view key, const core::Json* v) {
    if (v && impossible_value(key, *v)) return false;
    return put_number(out, key, v);
}

void put_real_or_null(Builder& out, std::string_view key, std::optional<double> x) {
    if (x)
        out.set_real(key, *x);
    else
        out.set_null(key);
}

// A code that later steps look up in a table (ISA class, cartridge code, flag byte): only a whole
// number inside [lo, hi] is a value; anything else counts as none.
void put_code(Builder& out, std::string_view key, const core::Json* v, int lo, int hi) {
    auto x = num(v);
    if (!x || *x != std::floor(*x) || *x < lo || *x > hi) return;
    out.set_int(key, static_cast<std::int64_t>(*x));
}

void put_text(Builder& out, std::string_view key, const core::Json* v) {
    if (!v || !v->is_string()) return;
    out.set_text(
        key, core::utf8_cut(core::utf8_sanitize(v->get_ref<const std::string&>()), MAX_TEXT_CHARS));
}

registry::Normalized corr_node(const core::Json& f) {
    Builder out;
    put_code(out, "metal_code", field(f, "metal_code"), 0, 255);
    put_text(out, "metal", field(f, "metal"));
    put_code(out, "isa", field(f, "isa"), 1, 4);
    put_text(out, "isa_metal", field(f, "isa_metal"));
    for (std::string_view k : {"life_used", "loss_nm", "a30", "rate_nm", "rh", "battery_v"})
        put_measured(out, k, field(f, k));
    put_code(out, "flags_raw", field(f, "flags_raw"), 0, 255);
    put_real_or_null(out, "temp_f", c2f(measured("temp_c", field(f, "temp_c"))));
    put_real_or_null(out, "cart_f", c2f(measured("cart_c", field(f, "cart_c"))));

    out.flags_here();
    const core::Json* nf = field(f, "nflags");
    if (truthy(nf) && nf->is_object()) {
        for (std::string_view w : {"adc_fault", "sht_fault", "battery_low", "new_baseline"})
            if (truthy(field(*nf, w))) out.add_flag(w);
        const core::Json* cart = field(*nf, "cartridge");
        if (cart && !truthy(cart)) out.add_flag("no_cartridge");
    }
    return {SensorKind::corr_node, out.build()};
}

registry::Normalized corrosion(const core::Json& f, SensorKind kind) {
    Builder out;
    for (std::string_view k : {"cu_A", "ag_A", "cu_rate", "ag_rate", "days", "rh", "life",
                               "loss_nm", "rate_nm", "battery_v"})
        put_measured(out, k, field(f, k));
    put_real_or_null(out, "temp_f", c2f(measured("temp_c", field(f, "temp_c"))));
    out.flags_here();
    for (std::string_view w : {"eol", "fault"})
        if (truthy(field(f, w))) out.add_flag(w);
    return {kind, out.build()};
}

registry::Normalized gas(const core::Json& f) {
    Builder out;
    for (std::string_view k : registry::GAS_KEYS)
        if (auto x = num(field(f, k))) out.set_real(k, std::max(0.0, *x));
    put_number_or_null(out, "battery_v", field(f, "battery_v"));
    out.flags_here();
    for (std::string_view w : {"cal_due", "fault", "event"})
        if (truthy(field(f, w))) out.add_flag(w);
    return {SensorKind::gas, out.build()};
}

// Whether the temperature form carries a humidity or battery value beside its temperature.
bool has_other_values(const core::Json& f) {
    return measured("hum", field(f, "hum")) || num(field(f, "battery_v"));
}

registry::Normalized temp(const core::Json& f) {
    static const core::Json no_probes = core::Json::array();
    const core::Json* pv = field(f, "probes_c");
    const core::Json& pr = truthy(pv) && pv->is_array() ? *pv : no_probes;

    const core::Json* tc = field(f, "temp_c");
    auto temp_f = c2f(measured("temp_c", tc));
    // A temperature no sensor can measure is left out; the uplink's other values still count.
    if (!temp_f && !(tc && impossible_value("temp_c", *tc) && has_other_values(f))) return {};
    auto probe = [&](std::size_t i) {
        return pr.size() > i && !pr[i].is_null() ? c2f(possible_number("probes_c", pr[i]))
                                                 : std::nullopt;
    };

    Builder out;
    put_real_or_null(out, "temp_f", temp_f);
    if (!put_measured(out, "hum", field(f, "hum"))) out.set_null("hum");
    put_number_or_null(out, "battery_v", field(f, "battery_v"));
    put_real_or_null(out, "probe_f", probe(1));
    put_real_or_null(out, "probe3_f", probe(2));
    out.flags_here();
    if (truthy(field(f, "sensor_alarm"))) out.add_flag("sensor_alarm");
    if (pr.size() >= 2) {
        out.set_int("dual", 1);
        out.add_flag("dual");
    }
    return {SensorKind::temp, out.build()};
}

registry::Normalized vendor(const core::Json& f) {
    auto t = pick(f, TEMP_KEYS);
    auto h = pick(f, HUM_KEYS);
    if (!t) {
        // No temperature at all means no reading; one that no sensor can measure (1e308, NaN) is
        // left out, and the humidity and battery of the same uplink are kept.
        const bool impossible = std::any_of(TEMP_KEYS.begin(), TEMP_KEYS.end(), [&](auto k) {
            const core::Json* v = field(f, k);
            return v && impossible_value(k, *v);
        });
        if (!impossible || (!h && !pick(f, BAT_KEYS))) return {};
    }
    // The external probe only counts as a second probe beside the internal sensor; the no-probe
    // value is tested on the number, so a text "327.67" is no probe either.
    auto ds = measured("TempC_DS", field(f, "TempC_DS"));
    std::optional<double> probe;
    if (ds && *ds != 327.67 && present(field(f, "TempC_SHT"))) probe = c2f(ds);

    Builder out;
    put_real_or_null(out, "temp_f", c2f(t));
    put_real_or_null(out, "hum", h ? std::optional(core::round_half_even(*h, 1)) : std::nullopt);
    put_real_or_null(out, "battery_v", pick(f, BAT_KEYS));
    put_real_or_null(out, "probe_f", probe);
    return {SensorKind::temp, out.build()};
}

}  // namespace

registry::Normalized normalize(const core::Json& fields) {
    if (!fields.is_object()) return {};
    std::optional<SensorKind> kind;
    if (const core::Json* k = field(fields, "kind"); k && k->is_string())
        kind = registry::kind_from_text(k->get_ref<const std::string&>());
    if (!kind) return vendor(fields);
    switch (*kind) {
        case SensorKind::corr_node:
            return corr_node(fields);
        case SensorKind::corr_q:
        case SensorKind::corr_er:
            return corrosion(fields, *kind);
        case SensorKind::gas:
            return gas(fields);
        case SensorKind::temp:
            return temp(fields);
    }
    return {};
}

}  // namespace tollamere::intake
