// A stand-in for the intake component's normalize, for the registry's tests and benchmarks: it
// knows the decoded-field forms the daily-log reload produces (the vendor temperature form, the
// probe form and the kind forms) and turns them into values the way the real one does, so a
// reading can travel write_log -> file -> reload -> record and be compared.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "core/number_text.h"
#include "registry/gas_info.h"
#include "registry/reading_store.h"
#include "registry/reading_values.h"

namespace tmtest {

namespace reg = tollamere::registry;
using tollamere::core::Json;

inline bool truthy(const Json& j) {
    return tollamere::core::json_truthy(j);
}

// A missing field and a JSON null both store null under the key, so the key is present either way.
// A number is converted and rounded to one decimal: 22 °C gives 71.6.
inline void put_c2f(reg::ReadingValues::Builder& b, const char* key, const Json* c) {
    if (!c || c->is_null())
        b.set_null(key);
    else
        b.set_real(key, tollamere::core::round_half_even(c->get<double>() * 9.0 / 5.0 + 32.0, 1));
}

// The pointer refers into f and is good only while f lives and is not changed. A key that holds
// null still gives a pointer, so callers test is_null as well.
inline const Json* field(const Json& f, const char* k) {
    auto it = f.find(k);
    return it == f.end() ? nullptr : &*it;
}

inline reg::Normalized fake_normalize(const Json& f) {
    reg::Normalized out;
    reg::ReadingValues::Builder b;
    const Json* kind = field(f, "kind");
    // A missing or non-string kind becomes "" and falls through to the last branch, which reads
    // the vendor temperature form.
    std::string k = kind && kind->is_string() ? kind->get<std::string>() : "";
    auto flag_if = [&](const char* name) {
        const Json* x = field(f, name);
        if (x && truthy(*x)) b.add_flag(name);
    };
    if (k == "temp") {
        const Json* tc = field(f, "temp_c");
        // Without a temperature there is no reading: out goes back before its kind or values are
        // set.
        if (!tc || tc->is_null()) return out;
        // Anything but a truthy list is replaced by an empty array, so the size checks below hold.
        Json pr = field(f, "probes_c") && truthy(f["probes_c"]) ? f["probes_c"] : Json::array();
        put_c2f(b, "temp_f", tc);
        b.set_json("hum", field(f, "hum") ? f["hum"] : Json());
        b.set_json("battery_v", field(f, "battery_v") ? f["battery_v"] : Json());
        // Element 0 is not stored. For [20, 21, 22] probe_f is 69.8 and probe3_f is 71.6; with one
        // element both are null.
        put_c2f(b, "probe_f", pr.size() >= 2 ? &pr[1] : nullptr);
        put_c2f(b, "probe3_f", pr.size() >= 3 ? &pr[2] : nullptr);
        b.flags_here();
        flag_if("sensor_alarm");
        if (pr.size() >= 2) {
            b.set_int("dual", 1);
            b.add_flag("dual");
        }
        out.kind = reg::SensorKind::temp;
    } else if (k == "gas") {
        // Gases that are missing or null are left out, not stored as null, and a negative number
        // is raised to 0.0.
        for (auto g : reg::GAS_KEYS) {
            const Json* x = field(f, std::string(g).c_str());
            if (x && !x->is_null()) b.set_real(g, std::max(0.0, x->get<double>()));
        }
        b.set_json("battery_v", field(f, "battery_v") ? f["battery_v"] : Json());
        b.flags_here();
        for (const char* w : {"cal_due", "fault", "event"})
            flag_if(w);
        out.kind = reg::SensorKind::gas;
    } else if (k == "corr_q" || k == "corr_er") {
        // These values are copied as JSON, without conversion or rounding.
        for (const char* key : {"cu_A", "ag_A", "cu_rate", "ag_rate", "days", "rh", "life",
                                "loss_nm", "rate_nm", "battery_v"}) {
            const Json* x = field(f, key);
            if (x && !x->is_null()) b.set_json(key, *x);
        }
        put_c2f(b, "temp_f", field(f, "temp_c"));
        b.flags_here();
        for (const char* w : {"eol", "fault"})
            flag_if(w);
        out.kind = *reg::kind_from_text(k);
    } else {
        const Json* t = field(f, "TempC_SHT");
        if (!t || t->is_null()) t = field(f, "temperature");
        if (!t || t->is_null()) return out;
        put_c2f(b, "temp_f", t);
        const Json* h = field(f, "Hum_SHT");
        if (h && !h->is_null())
            b.set_real("hum", tollamere::core::round_half_even(h->get<double>(), 1));
        else
            b.set_null("hum");
        b.set_json("battery_v", field(f, "BatV") ? f["BatV"] : Json());
        const Json* ds = field(f, "TempC_DS");
        // The test is for the key TempC_SHT, not its value. A frame with only temperature and
        // TempC_DS gets a null probe_f.
        put_c2f(b, "probe_f", ds && field(f, "TempC_SHT") ? ds : nullptr);
        out.kind = reg::SensorKind::temp;
    }
    out.values = b.build();
    return out;
}

}  // namespace tmtest
