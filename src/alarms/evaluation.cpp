/*
 * Judges a sensor's stored values and gives a state, a main value and badges. The evaluate that
 * takes a table entry fetches the sensor's custom limits through the context and calls the other
 * one, which picks the eval function for the kind; that function fills the fields its kind uses in
 * a single Evaluation. add_to later chooses the JSON keys by the same kind, so a new field needs
 * both places. Temperature sensors end as ok, lo or hi, the other kinds as ok, warn or hi. Nothing
 * is kept between calls.
 */
#include "alarms/evaluation.h"

#include <algorithm>
#include <cmath>

#include "alarms/limits.h"
#include "intake/decode_lht65.h"
#include "intake/node_tables.h"
#include "registry/gas_info.h"

namespace tollamere::alarms {

using core::Json;
using registry::ReadingValues;
using registry::SensorKind;
using registry::Value;

namespace {

Json opt_json(const OptNum& v) {
    return v ? Json(*v) : Json(nullptr);
}

Json pair_json(const LimitPair& p) {
    return Json::array({opt_json(p.low), opt_json(p.high)});
}

Json value_json(const Value& v) {
    return v.is_null() ? Json(nullptr) : v.to_json();
}

// The number under `key` as stored (integer or real); null when missing or not a number.
Value number_value(const ReadingValues& v, std::string_view key) {
    auto x = v.find(key);
    return x && x->is_number() ? *x : Value::null();
}

// A whole number from the values: an integer, or a real with no fraction. Anything else (text,
// 2.5, NaN, out of range) is no value, so no table is indexed with it.
std::optional<long long> whole_number(const ReadingValues& v, std::string_view key) {
    auto x = v.find(key);
    if (!x) return std::nullopt;
    if (x->type() == registry::ValueType::integer) return x->as_int();
    if (x->type() == registry::ValueType::real) {
        const double d = x->as_real();
        // The bound comes before the cast because converting a double outside the range of long
        // long is undefined. So 3.0 gives 3, while 2.5 and infinity give no value.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15)
            return static_cast<long long>(d);
    }
    return std::nullopt;
}

// Python's truth of a stored value: a non-zero number or a non-empty text.
bool truthy(const ReadingValues& v, std::string_view key) {
    auto x = v.find(key);
    if (!x) return false;
    if (auto n = x->number()) return *n != 0;
    if (x->type() == registry::ValueType::text) return !x->as_text().empty();
    return false;
}

// A custom limit as the metadata stores it: a list of exactly two members, each a number or
// null. Anything else (a hand-edited file, a single number, three members, a text) counts as
// no custom limit.
std::optional<LimitPair> custom_pair(const Json* p) {
    if (!p || !p->is_array() || p->size() != 2) return std::nullopt;
    LimitPair out;
    OptNum* slots[2] = {&out.low, &out.high};
    for (std::size_t i = 0; i < 2; ++i) {
        const Json& m = (*p)[i];
        if (m.is_number()) {
            *slots[i] = m.get<double>();
        } else if (!m.is_null()) {
            return std::nullopt;
        }
    }
    // [null, 80] comes back with only high set. [null, null] also comes back as a pair, with
    // neither side set, and has_value tells it from a real limit.
    return out;
}

bool has_value(const LimitPair& p) {
    return p.low || p.high;
}

using core::json_member;

// The alarm threshold is tested first, so it wins when both are met. With alarm_at 2 and warn_at
// 1, level 0 is ok, 1 is warn, and 2 or 3 is hi.
std::string_view state_of(int level, int alarm_at, int warn_at) {
    if (level >= alarm_at) return "hi";
    if (level >= warn_at) return "warn";
    return "ok";
}

// There is no separate warning setting: the level just below the alarm warns. With alarm_level 2,
// level 1 is warn; with alarm_level 1, level 0 already warns.
std::string_view er_state(int level, int alarm_level) {
    if (level >= alarm_level) return "hi";
    if (level == alarm_level - 1) return "warn";
    return "ok";
}

// Takes the class counted from 0, not the node's own 1 to 4. The clamp keeps the index inside the
// first four names.
std::string_view class_name(int i) {
    return core::CLASSES[static_cast<std::size_t>(std::clamp(i, 0, 3))];
}
std::string_view level_name(int i) {
    return core::ER_LEVELS[static_cast<std::size_t>(std::clamp(i, 0, 3))];
}

// Each probe's limits are built in layers: the app pair, replaced as a whole by the gateway's pair
// if there is one, then overridden side by side by the custom pair. App limits 30 and 50 with
// gateway setpoints of 2 and 8 deg C become 35.6 and 46.4 deg F; a custom [null, 55] then gives
// 35.6 and 55.
void eval_temp(Evaluation& e, std::string_view name, const ReadingValues& v, const Json& lim,
               const AlarmContext& ctx) {
    const LimitPair app = limits_for(ctx, name);
    const auto gw = ctx.gateway_limits(name);
    const bool have_gw = gw && !gw->empty();
    const Json* custom_t = json_member(lim, "t");
    if (custom_t && !custom_t->is_array()) custom_t = nullptr;

    struct Probe {
        std::string_view key;
        std::size_t pos;
    };
    Probe probes[3];
    std::size_t n = 0;
    probes[n++] = {"temp_f", 0};
    if (truthy(v, "dual")) probes[n++] = {"probe_f", 1};
    // The position stays 2 even without the second probe, so the third still reads its own entry
    // in the gateway and custom lists, although its pair is then the second one in plim.
    if (auto p3 = v.find("probe3_f"); p3 && !p3->is_null()) probes[n++] = {"probe3_f", 2};

    std::string_view st = "ok";
    e.plim.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        const auto [key, i] = probes[j];
        const OptNum t = v.number(key);
        LimitPair p = app;
        if (have_gw && i < gw->size()) p = {intake::c2f((*gw)[i].low), intake::c2f((*gw)[i].high)};
        if (custom_t && i < custom_t->size()) {
            if (auto c = custom_pair(&(*custom_t)[i])) {
                if (c->low) p.low = c->low;
                if (c->high) p.high = c->high;
            }
        }
        e.plim.push_back(p);
        // The pair is stored before this test, so plim has an entry for each probe, reading or
        // not, and plim.front() below exists.
        if (!t) continue;
        // A reading equal to a limit is still within it. Across the probes hi outranks lo: a later
        // high replaces an earlier lo, but a later low does not replace hi.
        if (p.high && *t > *p.high) {
            st = "hi";
        } else if (p.low && *t < *p.low && st != "hi") {
            st = "lo";
        }
    }

    const auto hum_lim = custom_pair(json_member(lim, "hum"));
    // Humidity is judged by a custom limit alone; neither the app nor the gateway pair is
    // consulted. It ranks against the probes in the same way, hi over lo.
    if (hum_lim) {
        if (const OptNum h = v.number("hum")) {
            if (hum_lim->high && *h > *hum_lim->high) {
                e.badges.push_back("HUMIDITY HIGH");
                st = "hi";
            } else if (hum_lim->low && *h < *hum_lim->low) {
                e.badges.push_back("HUMIDITY LOW");
                if (st != "hi") st = "lo";
            }
        }
    }

    e.main = number_value(v, "temp_f");
    e.lo = e.plim.front().low;
    e.hi = e.plim.front().high;
    e.st = st;
    e.hlim = hum_lim;
    // Entries such as [null, null] override nothing and so do not make the source custom.
    bool custom = false;
    if (custom_t)
        for (const Json& entry : *custom_t)
            if (auto c = custom_pair(&entry); c && has_value(*c)) custom = true;
    e.lim_src = custom ? "custom" : have_gw ? "sensor" : "app";

    // A badge only: st stays as the limits left it.
    if (v.has_flag("sensor_alarm")) e.badges.push_back("SENSOR ALARM");
}

void eval_corr_q(Evaluation& e, const ReadingValues& v, const core::Settings& s) {
    const auto cu = isa_class(v.number("cu_rate"), ISA_CU);
    const auto ag = isa_class(v.number("ag_rate"), ISA_AG);
    // The worse of the two rates decides. A missing rate counts as 0 here but leaves its own class
    // unset, so cu at 2 with no ag gives overall 2 and no ag_cls.
    const int overall = std::max({0, cu.value_or(0), ag.value_or(0)});
    e.main = Value::integer(overall);
    e.cls = class_name(overall);
    if (cu) e.cu_cls = class_name(*cu);
    if (ag) e.ag_cls = class_name(*ag);
    e.st = state_of(overall, s.corr_alarm_class, s.corr_warn_class);
    if (const OptNum life = v.number("life"); life && *life < 15)
        e.badges.push_back("REPLACE CRYSTAL");
}

// The cartridge code picks the way of judging: a code known to node_isa gives a class, 4 or 5
// otherwise gives a level from the rate, and anything else ends in warn with a badge.
void eval_corr_node(Evaluation& e, const ReadingValues& v, const core::Settings& s) {
    const auto code = whole_number(v, "metal_code");
    auto metal = v.find("metal");
    if (metal && metal->type() == registry::ValueType::text && !metal->as_text().empty()) {
        e.metal = std::string(metal->as_text());
    } else {
        e.metal = "\u2013";
    }

    const auto scale = code ? intake::node_isa(*code) : std::nullopt;
    if (scale) {
        // The node's own class number is 1..4; any other number cannot name a class.
        std::optional<long long> c = whole_number(v, "isa");
        if (c && (*c < 1 || *c > 4)) c.reset();
        // Without a usable class from the node, one is worked out from a30. isa_class counts from
        // 0, so 1 is added to match the node's numbering, and the subtraction below serves both
        // sources: index 2 becomes 3 and ends as 2 again.
        if (!c) {
            if (const OptNum a30 = v.number("a30")) {
                const auto table = *scale == "C" ? std::span<const double>(ISA_CU)
                                                 : std::span<const double>(ISA_AG);
                c = *isa_class(a30, table) + 1;
            }
        }
        e.mode = NodeMode::isa;
        if (c) {
            const int cls = static_cast<int>(*c) - 1;
            e.main = Value::integer(cls);
            e.cls = class_name(cls);
            e.st = state_of(cls, s.corr_alarm_class, s.corr_warn_class);
        } else {
            e.cls = "Pending";
            e.st = "ok";
        }
    } else if (code && (*code == 4 || *code == 5)) {
        // These codes use the thresholds from the settings. Without a rate the level is Pending
        // and the state ok, so a missing figure raises no alarm.
        const OptNum rate = v.number("rate_nm");
        const auto level = isa_class(rate, s.er_thresholds);
        e.mode = NodeMode::er;
        e.main = number_value(v, "rate_nm");
        e.lvl = level ? level_name(*level) : "Pending";
        e.st = level ? er_state(*level, s.er_alarm_level) : "ok";
    } else {
        e.mode = NodeMode::none;
        e.st = "warn";
        e.badges.push_back(!code || *code == 0 ? "NO CARTRIDGE" : "UNKNOWN CARTRIDGE");
    }

    // The code is tested because a missing or zero code has already earned this badge above;
    // without the test it would appear twice.
    if (v.has_flag("no_cartridge") && code && *code != 0) e.badges.push_back("NO CARTRIDGE");
    // life_used counts up where life in the other corrosion kinds counts down, so the comparison
    // is turned round. Exactly 85 used gives the badge, while a life of exactly 15 does not.
    if (const OptNum used = v.number("life_used"); used && *used >= 85)
        e.badges.push_back("REPLACE CARTRIDGE");
    if (v.has_flag("adc_fault")) {
        e.badges.push_back("FAULT");
        // A fault lifts ok to warn but must not lower an alarm already at hi. The two badges that
        // follow leave the state alone.
        if (e.st == "ok") e.st = "warn";
    }
    if (v.has_flag("sht_fault")) e.badges.push_back("ROOM SENSOR FAULT");
    if (v.has_flag("battery_low")) e.badges.push_back("BATTERY LOW");
}

void eval_corr_er(Evaluation& e, const ReadingValues& v, const core::Settings& s) {
    // Unlike the node's Pending, a missing rate counts as level 0 here and is judged as such,
    // while main stays null.
    const int level = isa_class(v.number("rate_nm"), s.er_thresholds).value_or(0);
    e.main = number_value(v, "rate_nm");
    e.lvl = level_name(level);
    e.st = er_state(level, s.er_alarm_level);
    if (const OptNum life = v.number("life"); life && *life < 15)
        e.badges.push_back("REPLACE PROBE");
}

void eval_gas(Evaluation& e, const ReadingValues& v, const Json& lim, const core::Settings& s) {
    const Json* custom = json_member(lim, "gas");
    int worst = 0;
    for (std::string_view key : registry::GAS_KEYS) {
        auto x = v.find(key);
        if (!x) continue;
        const OptNum val = x->number();
        if (!val) continue;  // a gas is stored only with a number; anything else is not judged
        const auto own = custom_pair(custom ? json_member(*custom, key) : nullptr);
        const core::GasPair* dflt = s.setpoints_for(key);
        std::optional<LimitPair> sp;
        // An empty side of the sensor's own pair is filled from the default. With own [null, 50]
        // and default 10 and 20, the setpoints in force are 10 and 50.
        if (own) {
            sp = LimitPair{own->low ? own->low
                           : dflt   ? dflt->a1
                                    : std::nullopt,
                           own->high ? own->high
                           : dflt    ? dflt->a2
                                     : std::nullopt};
        } else if (dflt) {
            sp = LimitPair{dflt->a1, dflt->a2};
        }
        GasEntry g;
        g.k = key;
        g.v = *x;
        g.a = gas_state(s, key, *val, sp.value_or(LimitPair{}));
        // Stays empty for a gas with neither an own pair nor a default, and is then written as
        // null, whereas gas_state received a pair with no values.
        g.sp = sp;
        const Json* own_json = custom ? json_member(*custom, key) : nullptr;
        for (std::size_t i = 0; i < 2; ++i) {
            // Records for each side whether the number was written as an integer, taken from
            // whichever source supplied that side. Own [null, 50] over a default that is not whole
            // gives false, true; 50.0 would give false. own_json cannot be null here, because own
            // was read from it.
            if (own && (i == 0 ? own->low : own->high))
                g.sp_whole[i] = (*own_json)[i].is_number_integer();
            else
                g.sp_whole[i] = dflt && dflt->whole;
        }
        g.own = own && has_value(*own);
        worst = std::max(worst, g.a);
        e.gases.push_back(g);
    }
    // The main value is the first gas present in GAS_KEYS order, not the worst one; the state
    // comes from the worst.
    e.main = e.gases.empty() ? Value::null() : e.gases.front().v;
    e.st = worst == 2 ? "hi" : worst == 1 ? "warn" : "ok";
    if (v.has_flag("fault")) {
        e.badges.push_back("FAULT");
        if (e.st == "ok") e.st = "warn";
    }
    if (v.has_flag("cal_due")) e.badges.push_back("CAL DUE");
}

}  // namespace

Json GasEntry::to_json() const {
    Json j = Json::object();
    j["k"] = k;
    j["v"] = value_json(v);
    j["a"] = a;
    j["sp"] = sp ? pair_json(*sp) : Json(nullptr);
    j["own"] = own;
    return j;
}

Json Evaluation::to_json(bool with_st) const {
    Json j = Json::object();
    add_to(j, with_st);
    return j;
}

// Writes into the caller's object, so existing keys of the same names are overwritten and others
// stay. With with_st false the state is left out.
void Evaluation::add_to(Json& j, bool with_st) const {
    Json b = Json::array();
    for (auto x : badges)
        b.push_back(x);
    j["badges"] = std::move(b);
    auto put_st = [&] {
        if (with_st) j["st"] = st;
    };
    switch (kind) {
        case SensorKind::temp: {
            j["main"] = value_json(main);
            j["lo"] = opt_json(lo);
            j["hi"] = opt_json(hi);
            put_st();
            Json p = Json::array();
            for (const auto& x : plim)
                p.push_back(pair_json(x));
            j["plim"] = std::move(p);
            j["hlim"] = hlim ? pair_json(*hlim) : Json(nullptr);
            j["lim_src"] = lim_src;
            break;
        }
        case SensorKind::corr_q:
            j["main"] = value_json(main);
            j["cls"] = cls;
            j["cu_cls"] = cu_cls ? Json(*cu_cls) : Json(nullptr);
            j["ag_cls"] = ag_cls ? Json(*ag_cls) : Json(nullptr);
            put_st();
            break;
        case SensorKind::corr_node:
            j["metal"] = metal;
            j["mode"] = mode == NodeMode::isa ? "isa" : mode == NodeMode::er ? "er" : "none";
            j["main"] = value_json(main);
            // A reader must look at mode first: cls is present only for isa, lvl only for er, and
            // neither for none.
            if (mode == NodeMode::isa) j["cls"] = cls;
            if (mode == NodeMode::er) j["lvl"] = lvl;
            put_st();
            break;
        case SensorKind::corr_er:
            j["main"] = value_json(main);
            j["lvl"] = lvl;
            put_st();
            break;
        case SensorKind::gas: {
            Json g = Json::array();
            for (const auto& x : gases)
                g.push_back(x.to_json());
            j["gases"] = std::move(g);
            j["main"] = value_json(main);
            put_st();
            break;
        }
    }
}

Evaluation evaluate(const registry::SensorEntry& s, double /*now*/, const AlarmContext& ctx) {
    const registry::PublicMeta meta = ctx.meta(s.name);
    // Without stored limits an empty object is passed, so each custom lookup finds nothing and the
    // other sources apply.
    return evaluate(s.name, s.kind, s.v, meta.lim ? *meta.lim : Json::object(), ctx);
}

Evaluation evaluate(std::string_view name, SensorKind kind, const ReadingValues& v, const Json& lim,
                    const AlarmContext& ctx) {
    Evaluation e;
    e.kind = kind;
    const core::Settings& s = ctx.settings();
    // Only temp and gas are given lim; custom limits have no effect on the corrosion kinds.
    switch (kind) {
        case SensorKind::temp:
            eval_temp(e, name, v, lim, ctx);
            break;
        case SensorKind::corr_q:
            eval_corr_q(e, v, s);
            break;
        case SensorKind::corr_node:
            eval_corr_node(e, v, s);
            break;
        case SensorKind::corr_er:
            eval_corr_er(e, v, s);
            break;
        case SensorKind::gas:
            eval_gas(e, v, lim, s);
            break;
    }
    return e;
}

}  // namespace tollamere::alarms
