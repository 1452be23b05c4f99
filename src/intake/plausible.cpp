/*
 * Checks decoded fields against limits chosen by their kind, and separately renders them as one
 * line of text. Both entry points read members through field, which yields nullptr for a missing
 * key, so range checks can let missing values pass and the text helpers can print a dash.
 * plausible returns at the first failed check, so the order of the checks decides which reason is
 * reported. Fields without a kind are checked as a temperature reading, but preview returns an
 * empty line for them. No state is kept between calls.
 */
#include "intake/plausible.h"

#include <array>
#include <cmath>
#include <initializer_list>
#include <string_view>

#include "core/number_text.h"

namespace tollamere::intake {

namespace {

constexpr std::string_view DASH = "\u2013";

// The pointer refers into f, so it is good only while f lives unchanged. A key holding null gives
// a non-null pointer to a null value; callers that treat both alike go through absent.
const core::Json* field(const core::Json& f, std::string_view key) {
    if (!f.is_object()) return nullptr;
    auto it = f.find(key);
    return it == f.end() ? nullptr : &*it;
}

bool absent(const core::Json* v) {
    return !v || v->is_null();
}

// Missing and null pass; a number (or a boolean, as 0 or 1) must lie in [lo, hi]; anything else,
// NaN included, fails.
bool in_range(const core::Json* v, double lo, double hi) {
    if (absent(v)) return true;
    double x;
    if (v->is_number())
        x = v->get<double>();
    else if (v->is_boolean())
        x = v->get<bool>() ? 1 : 0;
    else
        return false;
    // Both limits are inclusive, and NaN fails because each comparison with it is false.
    return lo <= x && x <= hi;
}

struct Range {
    std::string_view key;
    double lo, hi;
};

// Missing members pass here, so a kind that needs a certain value must test for its presence
// separately.
bool all_in_range(const core::Json& f, std::initializer_list<Range> tests) {
    for (const auto& t : tests)
        if (!in_range(field(f, t.key), t.lo, t.hi)) return false;
    return true;
}

// A non-empty probe list replaces the single temperature entirely. With probes_c [21.3, null] the
// null passes as a missing probe; with [21.3, 130] the reading is refused, whatever temp_c says.
// An empty list falls back to the single value.
std::string plausible_temp(const core::Json& f) {
    const core::Json* probes = field(f, "probes_c");
    bool ok = true;
    if (probes && probes->is_array() && !probes->empty()) {
        for (const auto& p : *probes)
            ok = ok && in_range(&p, -55, 125);
    } else {
        const core::Json* t = field(f, "temp_c");
        // The fallback key is used only when temp_c is missing. A temp_c of null is still chosen,
        // and passes, without TempC_SHT being looked at. The battery below follows the same rule.
        ok = in_range(t ? t : field(f, "TempC_SHT"), -55, 125);
    }
    if (!ok) return "temperature outside -55 to 125 \u00b0C";
    const core::Json* bat = field(f, "battery_v");
    if (!in_range(bat ? bat : field(f, "BatV"), 2.0, 3.9)) return "battery voltage not plausible";
    if (!in_range(field(f, "Hum_SHT"), 0, 100)) return "humidity outside 0-100 %";
    return {};
}

// A value's plain text: whole numbers without a point, reals in their shortest form, texts as
// they are, an en dash for a missing value.
std::string text_of(const core::Json* v) {
    if (absent(v)) return std::string(DASH);
    // Must come before the signed test, which is also true for unsigned values: a number above the
    // int64 maximum would otherwise be converted to a negative one.
    if (v->is_number_unsigned()) return std::to_string(v->get<std::uint64_t>());
    if (v->is_number_integer()) return std::to_string(v->get<std::int64_t>());
    if (v->is_number_float()) return core::py_repr(v->get<double>());
    if (v->is_string()) return v->get<std::string>();
    if (v->is_boolean()) return v->get<bool>() ? "True" : "False";
    try {
        return core::dump_api(*v);
    } catch (const core::JsonError&) {
        return std::string(DASH);  // a value with no JSON form (text that is not UTF-8)
    }
}

// Unlike text_of, this prints a dash for texts and booleans too, since only numbers can be given
// fixed decimals.
std::string fixed_or_dash(const core::Json* v, int decimals) {
    if (!v || !v->is_number()) return std::string(DASH);
    return core::fixed(v->get<double>(), decimals);
}

std::string preview_temp(const core::Json& f) {
    const core::Json* probes = field(f, "probes_c");
    std::string out;
    // The separator depends on out being non-empty, so add must run before anything else is
    // written to out. A probe without a number still gets its dash, which keeps the later probes
    // in their positions.
    auto add = [&](const core::Json* t) {
        if (!out.empty()) out += " / ";
        out +=
            t && t->is_number() ? core::fixed(t->get<double>(), 1) + " \u00b0C" : std::string(DASH);
    };
    if (probes && probes->is_array() && !probes->empty())
        for (const auto& p : *probes)
            add(&p);
    else
        add(field(f, "temp_c"));
    const core::Json* bat = field(f, "battery_v");
    // A battery of exactly 0 is left out like a missing one, rather than shown as 0.00 V.
    if (bat && bat->is_number() && bat->get<double>() != 0)
        out += " \u00b7 " + core::fixed(bat->get<double>(), 2) + " V";
    return out;
}

std::string preview_node(const core::Json& f) {
    static constexpr std::array<std::string_view, 4> CLASSES = {"G1", "G2", "G3", "GX"};
    std::string out = text_of(field(f, "metal")) + " \u00b7 ";
    const core::Json* isa = field(f, "isa");
    if (isa && isa->is_number()) {
        const double c = isa->get<double>();
        // Range and wholeness are tested before the cast, because the result indexes CLASSES: 2
        // gives index 1, "G2", while 0, 5, 2.5 and NaN add nothing.
        if (c >= 1 && c <= 4 && c == std::floor(c))
            out += std::string(CLASSES[static_cast<std::size_t>(c) - 1]) + " \u00b7 ";
    }
    out += text_of(field(f, "a30")) + " \u00c5/30 d \u00b7 ";
    out += fixed_or_dash(field(f, "battery_v"), 2) + " V";
    return out;
}

std::string preview_gas(const core::Json& f) {
    std::string out;
    // This list fixes the display order. A missing channel is skipped, but one holding null is
    // shown with a dash: h2s 3 and co null give "h2s 3, co –".
    for (std::string_view k : {"h2s", "o2", "lel", "co", "cl2", "nh3", "clo2"}) {
        const core::Json* v = field(f, k);
        if (!v) continue;
        if (!out.empty()) out += ", ";
        out += std::string(k) + " " + text_of(v);
    }
    return out;
}

std::string kind_of_fields(const core::Json& f) {
    const core::Json* k = field(f, "kind");
    if (!k) return {};
    return k->is_string() ? k->get<std::string>() : std::string();
}

}  // namespace

std::string plausible(const core::Json& f) {
    const core::Json* k = field(f, "kind");
    // The kind compared as text: comparing the JSON value with "temp" would build a JSON text
    // value for every reading.
    if (absent(k) || (k->is_string() && k->get_ref<const std::string&>() == "temp"))
        return plausible_temp(f);
    // A kind that is neither null nor text has no limits to check against, so it passes, as does
    // an unknown kind at the end.
    if (!k->is_string()) return {};
    const std::string& kind = k->get_ref<const std::string&>();
    if (kind == "corr_q") {
        // Needed before the range checks, which would accept a reading with both rates missing.
        // One rate is enough.
        if (absent(field(f, "cu_rate")) && absent(field(f, "ag_rate")))
            return "no copper or silver reading";
        if (!all_in_range(f, {{"temp_c", -40, 85},
                              {"rh", 0, 100},
                              {"life", 0, 100},
                              {"cu_rate", 0, 20000},
                              {"ag_rate", 0, 20000},
                              {"days", 0, 3650}}))
            return "corrosion values not plausible";
        return {};
    }
    if (kind == "corr_node") {
        const core::Json* code = field(f, "metal_code");
        bool known = false;
        // Compared as doubles, so 7.0 matches 7 but 7.5 matches nothing. A missing, boolean or
        // text code stays unknown and is refused, unlike the optional values below.
        if (code && code->is_number())
            for (int c : {0, 1, 2, 3, 4, 5, 6, 7, 15})
                known = known || code->get<double>() == c;
        if (!known) return "unknown cartridge code";
        if (!all_in_range(f, {{"temp_c", -40, 85},
                              {"cart_c", -40, 85},
                              {"rh", 0, 100},
                              {"life_used", 0, 100},
                              {"battery_v", 2.0, 3.9},
                              {"a30", -500, 30000}}))
            return "corrosion values not plausible";
        return {};
    }
    if (kind == "corr_er") {
        if (!all_in_range(f, {{"temp_c", -40, 85},
                              {"life", 0, 100},
                              {"battery_v", 2.0, 3.9},
                              {"rate_nm", 0, 5000},
                              {"loss_nm", 0, 100000}}))
            return "corrosion values not plausible";
        return {};
    }
    if (kind == "gas") {
        if (!in_range(field(f, "battery_v"), 2.0, 3.9)) return "battery voltage not plausible";
        for (std::string_view g : {"h2s", "cl2", "clo2", "nh3", "co", "o2", "lel"})
            if (field(f, g)) return {};
        return "no gas channels found";
    }
    return {};
}

std::string preview(const core::Json& f) {
    const std::string kind = kind_of_fields(f);
    if (kind == "temp") return preview_temp(f);
    if (kind == "corr_q")
        return "Cu " + text_of(field(f, "cu_rate")) + " \u00b7 Ag " + text_of(field(f, "ag_rate")) +
               " \u00c5/30 d";
    if (kind == "corr_er")
        return text_of(field(f, "rate_nm")) + " nm/30 d \u00b7 loss " +
               text_of(field(f, "loss_nm")) + " nm";
    if (kind == "corr_node") return preview_node(f);
    if (kind == "gas") return preview_gas(f);
    return {};
}

}  // namespace tollamere::intake
