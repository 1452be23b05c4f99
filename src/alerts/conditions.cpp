/*
 * Evaluates the alert rules for one cycle and returns the conditions that hold, each under an id
 * made of the sensor name and the rule, such as Lab|hum|hi. conditions() runs a Catalogue once:
 * each sensor's row passes the built-in and custom rules, then calibration and the gateway follow.
 * The rules all write into one Conditions object. When a rule throws, its findings are cut off and
 * its id parts recorded, so that keeps() can tell the check cycle to leave that rule's alerts
 * alone. Ids must stay the same between cycles, since alerts are matched by them.
 */
#include "alerts/conditions.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <stdexcept>

#include "core/number_text.h"
#include "core/time_text.h"
#include "core/utf8.h"
#include "core/wildcard.h"
#include "registry/sensor_kind.h"

namespace tollamere::alerts {

namespace {

using alarms::StatsRow;
using registry::SensorKind;

constexpr std::string_view DASH = "\xE2\x80\x93";      // – for a setpoint that is not set
constexpr std::string_view MIDDLE_DOT = " \xC2\xB7 ";  // " · "
// Starts with the full stop that ends the device text, so callers append it without punctuation of
// their own.
constexpr std::string_view CAL_TAIL = ". Log the calibration in Sensor records when it is done.";

// Callers pass values that are already whole, so the format only leaves out the decimals.
std::string whole_text(double v) {
    // Negative zero compares equal to 0, so this assignment replaces it with plain zero.
    if (v == 0) v = 0;  // no "-0"
    return fmt::format("{:.0f}", v);
}

// Changes the bytes a to z only; the bytes of multi-byte UTF-8 characters pass through as they
// are.
std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// "ROOM SENSOR FAULT" -> "Room sensor fault".
std::string sentence_case(std::string_view s) {
    std::string out = core::utf8_lower(s);
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
    return out;
}

// A setpoint as stored: a whole number as its digits, a fraction in the shortest form that
// reads back, a whole value kept as a fraction with its ".0" (1.0).
std::string setpoint_text(const std::optional<double>& v, bool whole) {
    if (!v) return std::string(DASH);
    return whole ? plain_number(*v) : core::py_repr(*v);
}

// The text of a threshold as the settings file holds it (90, 90.0, "-110"), so the detail shows
// what the user typed; the typed value when the file holds something else.
std::string setting_text(const core::Json& doc, const char* section, const char* key,
                         double value) {
    // Every level is checked for presence and type, so a settings document with a missing or odd
    // section ends at the plain number below instead of throwing.
    if (doc.is_object()) {
        auto rules = doc.find("rules");
        if (rules != doc.end() && rules->is_object()) {
            auto sec = rules->find(section);
            if (sec != rules->end() && sec->is_object()) {
                auto v = sec->find(key);
                if (v != sec->end()) {
                    // The stored text is used only if it equals the value the rule compares with;
                    // otherwise the message would name a threshold that was not applied.
                    if (v->is_number() && v->get<double>() == value)
                        return registry::value_text(*v);
                    if (v->is_string()) {
                        // A threshold typed as text counts when it parses to the same number:
                        // "-110" with value -110 is returned exactly as typed.
                        auto n = core::parse_number(v->get<std::string>());
                        if (n && *n == value) return v->get<std::string>();
                    }
                }
            }
        }
    }
    return plain_number(value);
}

// Python's int() of a stored value: whole numbers, reals cut toward zero, true/false, and texts
// of digits (blanks and a sign allowed).
long py_int(const core::Json& v, const char* what) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return static_cast<long>(v.get<std::int64_t>());
    if (v.is_number_float()) {
        double d = v.get<double>();
        // NaN, infinity and reals from 1e15 up fall through to the throw below.
        if (std::isfinite(d) && std::fabs(d) < 1e15) return static_cast<long>(std::trunc(d));
    }
    if (v.is_string()) {
        std::string t = core::trim(v.get<std::string>());
        size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
        // Nine digits at most keep std::stol inside even a 32-bit long, so it cannot overflow. A
        // text such as "7.5" fails the digit test and ends at the throw.
        if (i < t.size() && t.size() - i <= 9 &&
            std::all_of(t.begin() + static_cast<long>(i), t.end(),
                        [](char c) { return c >= '0' && c <= '9'; }))
            return std::stol(t);
    }
    // Thrown inside the calibration rule, this is caught by guarded(), which keeps that sensor's
    // calibration alert as it was.
    throw std::runtime_error(
        fmt::format("{} {} is not a whole number", what, registry::value_text(v)));
}

// Also the precondition for rec[key] on a const Json, where looking up an absent key is undefined
// behaviour.
bool has_text(const core::Json& rec, const char* key) {
    auto it = rec.find(key);
    return it != rec.end() && !registry::is_empty_value(*it);
}

// Windows file-name matching: case ignored, "/" and "\" the same character.
std::string match_form(std::string_view s) {
    // Patterns and sensor names both go through this function, so a change here affects the two
    // sides alike.
    std::string out = core::utf8_lower(s);
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

bool is_corrosion(SensorKind k) {
    return k == SensorKind::corr_q || k == SensorKind::corr_er || k == SensorKind::corr_node;
}

// An enabled custom rule with its texts prepared once per cycle. The rule pointer leads into the
// caller's configuration. The closing bar in `part` matters: "custom|1|" must not cover the ids of
// rule 12.
struct CompiledRule {
    const CustomRule* rule;
    std::string pattern;  // match_form of `match`
    std::string label;    // name, or the key
    std::string part;     // "custom|<id>|"
};

class Catalogue {
public:
    Catalogue(const std::vector<StatsRow>& rows, const intake::GatewayLiveness& gw_state,
              const alarms::ExposureFn& exposure, double now, const registry::CalibrationMap& cal,
              const RuleInputs& in)
        : rows_(rows),
          gw_state_(gw_state),
          exposure_(exposure),
          now_(now),
          cal_(cal),
          in_(in),
          rules_(in.cfg.rules) {
        deadband_ = rules_.deadband_f;
        // An infinite deadband would make each reading count as within reach of its limit, and an
        // alert could then never clear.
        if (!std::isfinite(deadband_)) deadband_ = 0;
        for (const CustomRule& r : in.cfg.custom) {
            if (!r.on) continue;
            custom_.push_back(
                {&r, match_form(r.match), r.name.empty() ? r.key : r.name, "custom|" + r.id + "|"});
        }
    }

    Conditions run() {
        for (const StatsRow& r : rows_)
            row(r);
        calibration();
        gateway();
        // Moves the result out, so a Catalogue can be run only once.
        return std::move(out_);
    }

private:
    // Rules that pass no delay get 0 and are raised in the first cycle that sees them; the limit,
    // humidity and custom rules hand in a configured delay.
    void add(std::string cid, const std::string& sensor, std::string_view sev, std::string title,
             std::string detail, std::optional<double> val = std::nullopt, double delay = 0) {
        out_.map.add(std::move(cid), AlertCondition{sensor, std::string(sev), std::move(title),
                                                    std::move(detail), val, delay});
    }

    // Runs one rule for one sensor; on failure its findings are dropped and its alerts kept.
    template <typename F>
    void guarded(const std::string& sensor, std::string_view rule,
                 std::initializer_list<std::string_view> parts, F&& f) {
        // Remembers the size before the rule runs, so a rule that throws halfway leaves no partial
        // findings. The parts follow the form keeps() reads: with a closing bar they are prefixes,
        // without one they must match the whole rest of the id.
        size_t mark = out_.map.size();
        try {
            f();
        } catch (const std::exception& e) {
            fail(mark, sensor, rule, std::vector<std::string>(parts.begin(), parts.end()),
                 e.what());
        }
    }

    void fail(size_t mark, const std::string& sensor, std::string_view rule,
              std::vector<std::string> parts, std::string_view why) {
        out_.map.truncate(mark);
        // The check cycle asks for these parts before it clears an alert or forgets a pending
        // condition, so a failed rule does not look like a condition that went away.
        out_.keep(sensor, std::move(parts));
        out_.failures.push_back(
            fmt::format("alerts: rule {} skipped for {}: {}", rule, sensor, why));
    }

    void row(const StatsRow& r) {
        const std::string& name = r.n;
        std::string where = r.meta.lb.empty() ? name : r.meta.lb;
        if (!r.meta.loc.empty()) where += " (" + r.meta.loc + ")";

        if (r.st == "off") {
            // Recorded even when the offline rule is switched off or fails, because the check
            // cycle needs it to hold the sensor's other alerts. The return below skips every rule
            // that reads measurements.
            out_.offline.insert(name);
            guarded(name, "offline", {"offline"}, [&] { offline(r, where); });
            return;
        }
        if (r.k == SensorKind::temp) {
            if (rules_.limits.on)
                guarded(name, "limits", {"temp_f|", "probe_f|", "probe3_f|"},
                        [&] { limits(r, where); });
            if (rules_.humidity.on)
                guarded(name, "humidity", {"hum|"}, [&] { humidity(r, where); });
        }
        if (r.k == SensorKind::gas) {
            if (rules_.gas_on) guarded(name, "gas", {"gas|"}, [&] { gas(r, where); });
            // The exposure function may be empty, in which case the rule is left out and not
            // treated as failed.
            if (rules_.exposure.on && exposure_)
                guarded(name, "exposure", {"twa|", "stel|"}, [&] { exposure(r, where); });
        }
        if (is_corrosion(r.k) && rules_.corrosion_on)
            guarded(name, "corrosion", {"corr"}, [&] { corrosion(r, where); });
        if (rules_.fault.on) guarded(name, "fault", {"badge|"}, [&] { badges(r, where); });
        if (rules_.weak_signal.on)
            guarded(name, "weak_signal", {"signal"}, [&] { weak_signal(r, where); });
        if (rules_.packet_loss.on)
            guarded(name, "packet_loss", {"loss"}, [&] { packet_loss(r, where); });
        if (rules_.battery.on) guarded(name, "battery", {"battery"}, [&] { battery(r, where); });
        if (!custom_.empty()) custom(r, where);
    }

    void offline(const StatsRow& r, const std::string& where) {
        const auto& o = rules_.offline;
        if (!o.on) return;
        std::optional<double> age;
        // A last-seen time of 0 means no report yet, so age stays absent.
        if (r.ls != 0) age = (now_ - r.ls) / 60;
        double wait = std::isfinite(o.after_min) ? o.after_min : 0;
        // With a wait of 0, a sensor marked off is reported at once. With a positive wait, one
        // that never reported counts as age 0 and adds nothing.
        if (!(wait == 0 || age.value_or(0) >= wait)) return;
        std::string detail;
        if (age && *age != 0) {
            // The interval is shown in whole minutes: 600 s gives "10", while an unknown interval
            // or one of 20 s rounds to 0 and is shown as "?".
            double m = r.iv ? core::round_half_even(static_cast<double>(*r.iv) / 60, 0) : 0;
            detail = "No report for " + dur_text(*age * 60) + " (normally every " +
                     (m == 0 ? std::string("?") : whole_text(m)) + " min). Last report " +
                     core::local_time_text(r.ls, "%Y-%m-%d %H:%M") + ".";
        } else {
            detail = "Never reported.";
        }
        add(r.n + "|offline", r.n, o.sev, where + ": signal lost", std::move(detail));
    }

    void limits(const StatsRow& r, const std::string& where) {
        static constexpr std::array<std::string_view, 3> KEYS = {"temp_f", "probe_f", "probe3_f"};
        // Limits are matched to keys by position, so the order of KEYS must agree with plim.
        const auto& plim = r.eval.plim;
        for (size_t i = 0; i < KEYS.size() && i < plim.size(); ++i) {
            std::string_view key = KEYS[i];
            auto v = r.v.number(key);
            if (!v) continue;
            const alarms::LimitPair& p = plim[i];
            if (p.high) {
                double hi = *p.high;
                // The deadband holds an alert without raising one. With a high limit of 80 and a
                // deadband of 2, a reading of 80.5 raises; 78.5 counts only if in_.was accepts the
                // id; 78 no longer counts. The id is built only for readings in this range.
                if (*v > hi || *v > hi - deadband_) {
                    std::string cid = r.n + "|" + std::string(key) + "|hi";
                    if (*v > hi || in_.was(cid))
                        add(std::move(cid), r.n, rules_.limits.sev,
                            where + ": " + probe_name(r, i) + " HIGH " + in_.fmt(key, *v),
                            "High limit " + in_.fmt(key, hi) + ".", *v, rules_.delay_min);
                }
            }
            if (p.low) {
                double lo = *p.low;
                // Mirror of the high side: with a low limit of 35 and a deadband of 2, readings
                // below 35 raise, and those below 37 count only for an id that in_.was accepts.
                if (*v < lo || *v < lo + deadband_) {
                    std::string cid = r.n + "|" + std::string(key) + "|lo";
                    if (*v < lo || in_.was(cid))
                        add(std::move(cid), r.n, rules_.limits.sev,
                            where + ": " + probe_name(r, i) + " LOW " + in_.fmt(key, *v),
                            "Low limit " + in_.fmt(key, lo) + ".", *v, rules_.delay_min);
                }
            }
        }
    }

    static std::string probe_name(const StatsRow& r, size_t i) {
        // Uses the name configured for this probe if there is one. Otherwise index 0 is
        // "Temperature" and index 1 becomes "Probe 2".
        if (r.gw && r.gw->is_object()) {
            auto it = r.gw->find("probes");
            if (it != r.gw->end() && it->is_array() && i < it->size())
                return registry::value_text((*it)[i]);
        }
        return i == 0 ? std::string("Temperature") : "Probe " + std::to_string(i + 1);
    }

    void humidity(const StatsRow& r, const std::string& where) {
        if (!r.eval.hlim) return;
        auto h = r.v.number("hum");
        if (!h) return;
        const auto& [lo, hi] = *r.eval.hlim;
        // No deadband here, so the condition ends as soon as the reading is back at the limit. The
        // title rounds while the test does not: 60.4 against a limit of 60 is reported as 60% RH.
        if (hi && *h > *hi)
            add(r.n + "|hum|hi", r.n, rules_.humidity.sev,
                where + ": humidity HIGH " + core::fixed(*h, 0) + "% RH",
                "High limit " + core::fmt_g(*hi) + "% RH.", *h, rules_.delay_min);
        if (lo && *h < *lo)
            add(r.n + "|hum|lo", r.n, rules_.humidity.sev,
                where + ": humidity LOW " + core::fixed(*h, 0) + "% RH",
                "Low limit " + core::fmt_g(*lo) + "% RH.", *h, rules_.delay_min);
    }

    void gas(const StatsRow& r, const std::string& where) {
        for (const alarms::GasEntry& g : r.eval.gases) {
            // The alarm level was decided when the row was evaluated; this rule only words it. 0
            // means no alarm, 2 gives severity alarm and any other level a warning.
            if (g.a == 0) continue;
            std::optional<double> v = g.v.number();
            const alarms::LimitPair sp = g.sp.value_or(alarms::LimitPair{});
            // The setpoints as stored: 10 stays "10", 1.0 stays "1.0".
            const std::string first_text = setpoint_text(sp.low, g.sp_whole[0]);
            const std::string second_text = setpoint_text(sp.high, g.sp_whole[1]);
            const std::optional<double>& first = sp.low;
            std::string title, detail;
            if (g.k == "o2") {
                // For oxygen the two setpoints are the ends of a band: with 19.5 to 23.5, a
                // reading of 18.9 is LOW. Without a reading or a lower setpoint the text says
                // HIGH.
                bool low = first && v && *v < *first;
                title = where + ": O2 " + (low ? "LOW" : "HIGH") + " " + in_.fmt("o2", v);
                detail = "Safe band " + first_text + " to " + second_text + " %vol.";
            } else {
                title = where + ": " + upper_ascii(g.k) + " " +
                        (g.a == 2 ? "A2 ALARM" : "A1 WARNING") + " " + in_.fmt(g.k, v);
                detail = "A1 " + first_text + std::string(MIDDLE_DOT) + "A2 " + second_text + ".";
            }
            // Both levels share one id. A step from A1 to A2 therefore changes the title and
            // severity of the same alert, which the check cycle handles as an escalation instead
            // of a second alert.
            add(r.n + "|gas|" + std::string(g.k), r.n, g.a == 2 ? "alarm" : "warning",
                std::move(title), std::move(detail), v);
        }
    }

    void exposure(const StatsRow& r, const std::string& where) {
        alarms::ExposureMap m = exposure_(r.n);
        for (const auto& [key, e] : m.entries) {
            // In the limit pair, low holds the 8-hour limit and high the 15-minute one. Either may
            // be missing, and then its test is skipped.
            std::optional<double> twa_lim = e.lim ? e.lim->low : std::nullopt;
            std::optional<double> stel_lim = e.lim ? e.lim->high : std::nullopt;
            if (twa_lim && e.twa && *e.twa > *twa_lim)
                add(r.n + "|twa|" + std::string(key), r.n, rules_.exposure.sev,
                    where + ": " + upper_ascii(key) + " 8-hour TWA " + core::fixed(*e.twa, 2) +
                        " ppm",
                    "Exposure limit " + plain_number(*twa_lim) +
                        " ppm (8 h time-weighted average).",
                    *e.twa);
            if (stel_lim && e.stel && *e.stel > *stel_lim)
                add(r.n + "|stel|" + std::string(key), r.n, rules_.exposure.sev,
                    where + ": " + upper_ascii(key) + " 15-minute STEL " + core::fixed(*e.stel, 2) +
                        " ppm",
                    "Short-term limit " + plain_number(*stel_lim) + " ppm.", *e.stel);
        }
    }

    void corrosion(const StatsRow& r, const std::string& where) {
        if (r.st != "hi" && r.st != "warn") return;
        // The class is preferred and the level is the fallback. If both are empty, trim removes
        // the blank left at the end of the title.
        std::string_view level = !r.eval.cls.empty() ? r.eval.cls : r.eval.lvl;
        add(r.n + "|corr", r.n, r.st == "hi" ? "alarm" : "warning",
            core::trim(where + ": corrosion " + std::string(level)),
            "ISA-71.04 class / metal-loss level at or above the setting.", r.eval.main.number());
    }

    void badges(const StatsRow& r, const std::string& where) {
        for (std::string_view b : r.eval.badges) {
            // The humidity and battery rules report these states under ids of their own, so a
            // badge alert would be a second one for the same thing.
            if (b == "HUMIDITY HIGH" || b == "HUMIDITY LOW" || b == "BATTERY LOW") continue;
            add(r.n + "|badge|" + std::string(b), r.n, rules_.fault.sev,
                where + ": " + sentence_case(b), "Reported by the sensor.");
        }
    }

    void weak_signal(const StatsRow& r, const std::string& where) {
        const auto& w = rules_.weak_signal;
        // dBm values are negative and lower is weaker: with a threshold of -110, a signal of -115
        // is reported and one of exactly -110 is not.
        if (!r.rs || !(static_cast<double>(*r.rs) < w.rssi)) return;
        add(r.n + "|signal", r.n, w.sev, where + ": weak signal " + std::to_string(*r.rs) + " dBm",
            "Average of the last reports is below " + text_of("weak_signal", "rssi", w.rssi) +
                " dBm. Readings may start going missing.",
            static_cast<double>(*r.rs));
    }

    void packet_loss(const StatsRow& r, const std::string& where) {
        const auto& p = rules_.packet_loss;
        // pl is the share of reports received, so a low value is the bad one: 87.5 against a
        // threshold of 90 is reported.
        if (!(r.pl < p.pct)) return;
        add(r.n + "|loss", r.n, p.sev,
            where + ": only " + core::fixed(r.pl, 1) + "% of reports received",
            "Below " + text_of("packet_loss", "pct", p.pct) + "% over the last 24 h.", r.pl);
    }

    void battery(const StatsRow& r, const std::string& where) {
        const auto& b = rules_.battery;
        auto v = r.bat.number();
        // Written as a negated comparison, so a NaN on either side also means no alert.
        if (!v || !(*v < b.volts)) return;
        add(r.n + "|battery", r.n, b.sev, where + ": battery low " + core::fixed(*v, 2) + " V",
            "Below " + text_of("battery", "volts", b.volts) + " V. Replace the battery soon.", *v);
    }

    void custom(const StatsRow& r, const std::string& where) {
        // Both forms are the same for all custom rules, so they are made once per row.
        std::string name_form = match_form(r.n);
        std::string label_form = match_form(r.meta.lb.empty() ? r.n : r.meta.lb);
        std::string_view kind = registry::kind_text(r.k);
        for (const CompiledRule& cr : custom_) {
            // Each custom rule is caught on its own: if one throws, only its findings are dropped
            // and only its part is kept, and the next rule still runs.
            size_t mark = out_.map.size();
            try {
                custom_one(r, where, cr, name_form, label_form, kind);
            } catch (const std::exception& e) {
                fail(mark, r.n, "custom " + cr.rule->id, {cr.part}, e.what());
            }
        }
    }

    void custom_one(const StatsRow& r, const std::string& where, const CompiledRule& cr,
                    const std::string& name_form, const std::string& label_form,
                    std::string_view kind) {
        const CustomRule& rule = *cr.rule;
        // A pattern may match the sensor's name or its label; one of them is enough.
        if (!core::wildcard_match(cr.pattern, name_form) &&
            !core::wildcard_match(cr.pattern, label_form))
            return;
        if (!rule.kind.empty() && rule.kind != "any" && rule.kind != kind) return;
        std::optional<double> value;
        auto found = r.v.find(rule.key);
        if (found && !found->is_null()) {
            value = found->number();  // a text is no number: the rule skips this row
        } else if (rule.key == "rssi" && r.rs) {
            value = static_cast<double>(*r.rs);
        }
        if (!value) return;
        const std::string& label = cr.label;
        // High and low are tested apart and have separate ids. A reading equal to the limit does
        // not count.
        if (rule.hi && *value > *rule.hi)
            add(r.n + "|" + cr.part + "hi", r.n, rule.sev,
                where + ": " + label + " HIGH " + in_.fmt(rule.key, value),
                "Rule '" + label + "': high " + in_.fmt(rule.key, rule.hi) + ".", value,
                rule.delay_min);
        if (rule.lo && *value < *rule.lo)
            add(r.n + "|" + cr.part + "lo", r.n, rule.sev,
                where + ": " + label + " LOW " + in_.fmt(rule.key, value),
                "Rule '" + label + "': low " + in_.fmt(rule.key, rule.lo) + ".", value,
                rule.delay_min);
    }

    void calibration() {
        const auto& rc = rules_.calibration;
        if (!rc.on || cal_.empty()) return;
        // Days are counted in local calendar dates, so a due notice changes at local midnight and
        // not 24 hours after some reading.
        std::optional<registry::CivilDate> today =
            registry::parse_date(core::local_date_text(now_));
        if (!today) return;  // a time outside the calendar: nothing can be due
        for (const auto& entry : cal_) {
            const auto& n = entry.first;
            guarded(n, "calibration", {"cal"}, [&] { calibration_one(n, entry.second, *today); });
        }
    }

    void calibration_one(const std::string& n, const registry::CalibrationInfo& info,
                         const registry::CivilDate& today) {
        const auto& rc = rules_.calibration;
        const std::string& due = info.status.cal_due;
        if (due.empty()) return;
        auto due_date = registry::parse_date(due);
        // Throwing instead of returning keeps an existing calibration alert in place; a plain
        // return would let it clear because of an unreadable date.
        if (!due_date) throw std::runtime_error("the due date " + due + " is not a date");
        long days = registry::days_between(today, *due_date);
        // Static, so that rec can refer to it when the sensor has no usable record, and the
        // lookups below need no null check.
        static const core::Json EMPTY = core::Json::object();
        const core::Json& rec = (info.rec && info.rec->is_object()) ? *info.rec : EMPTY;

        // The sensor's own remind_days wins over the rule's days_before, and 7 is used when
        // neither gives a window. Fractions are cut: 14.9 becomes 14, while 0.5 becomes 0 and
        // falls back to 7.
        long window = 7;
        if (has_text(rec, "remind_days")) {
            window = py_int(rec["remind_days"], "remind_days");
        } else if (std::isfinite(rc.days_before) && std::trunc(rc.days_before) != 0) {
            window = static_cast<long>(std::trunc(rc.days_before));
        }

        std::string place = info.label;
        if (!info.location.empty()) place += " (" + info.location + ")";
        std::string device;
        for (const char* k : {"maker", "model"}) {
            if (!has_text(rec, k)) continue;
            if (!device.empty()) device += " ";
            device += registry::value_text(rec[k]);
        }
        // A serial number alone still gives a readable text, such as "sensor S/N 123".
        if (device.empty()) device = "sensor";
        if (has_text(rec, "serial")) device += " S/N " + registry::value_text(rec["serial"]);

        // Negative days lie in the past; a due date of today gives 0 and is still "due today". The
        // overdue condition uses the same id as the advance notice, so one alert moves from the
        // first state to the second.
        if (days < 0) {
            long past = -days;
            add(n + "|cal", n, rc.overdue_sev, place + ": calibration OVERDUE since " + due,
                device + " was due for calibration " + std::to_string(past) + " day" +
                    (days == -1 ? "" : "s") + " ago" + std::string(CAL_TAIL),
                static_cast<double>(days));
        } else if (days <= window) {
            std::string when = days == 0
                                   ? std::string("today")
                                   : "in " + std::to_string(days) + " day" + (days == 1 ? "" : "s");
            std::string by;
            if (has_text(rec, "cal_by"))
                by = std::string(MIDDLE_DOT) + "calibrated by " +
                     registry::value_text(rec["cal_by"]);
            add(n + "|cal", n, rc.sev, place + ": calibration due " + when + " (" + due + ")",
                device + by + std::string(CAL_TAIL), static_cast<double>(days));
        }
    }

    void gateway() {
        const auto& g = rules_.gateway;
        if (!g.on || !gw_state_) return;
        static const std::string STAR = "*";
        guarded(STAR, "gateway", {"gateway"}, [&] {
            const intake::SourceHeard& s = *gw_state_;
            // Keeps the latest time heard in in_, ahead of the returns below, so it is also
            // updated in a cycle that reports nothing. An older or missing time cannot move it
            // back.
            if (s.last_heard && *s.last_heard != 0 && std::isfinite(*s.last_heard))
                in_.gw_last = std::max(in_.gw_last, *s.last_heard);
            // A wait that is zero, negative or not finite becomes 15 minutes, or 900 s.
            double limit = (g.after_min > 0 && std::isfinite(g.after_min) ? g.after_min : 15) * 60;
            // If no gateway was ever heard, silence is measured from the start time, which gives
            // it the full wait before the first alert.
            double ref = in_.gw_last != 0 ? in_.gw_last : in_.started;
            if (!s.description || s.description->empty() || !(now_ - ref > limit)) return;
            std::string detail =
                in_.gw_last != 0
                    ? "Nothing received from the LoRaWAN gateway since " +
                          core::local_time_text(in_.gw_last, "%Y-%m-%d %H:%M") + ". "
                    : std::string("No gateway has been heard since Tollamere started. ");
            detail +=
                "Check the gateway's power, network cable / Wi-Fi and that its server address "
                "points to this PC.";
            add("*|gateway", STAR, g.sev, "No gateway: " + *s.description, std::move(detail));
        });
    }

    std::string text_of(const char* section, const char* key, double value) const {
        return setting_text(in_.cfg.doc, section, key, value);
    }

    // The reference members point at the arguments of conditions(), so they are valid only during
    // that call.
    const std::vector<StatsRow>& rows_;
    const intake::GatewayLiveness& gw_state_;
    const alarms::ExposureFn& exposure_;
    double now_;
    const registry::CalibrationMap& cal_;
    const RuleInputs& in_;
    const AlertRules& rules_;
    double deadband_ = 0;
    std::vector<CompiledRule> custom_;
    Conditions out_;
};

}  // namespace

void ConditionMap::add(std::string cid, AlertCondition c) {
    if (auto it = index_.find(cid); it != index_.end()) {
        // A repeated id replaces the condition but keeps its place in the order.
        items_[it->second].second = std::move(c);
        return;
    }
    items_.emplace_back(std::move(cid), std::move(c));
    // The index key is a view of the string inside items_, not of the parameter, which was just
    // moved from. The item therefore has to be stored first, and its id must not change while it
    // is indexed.
    index_.emplace(std::string_view(items_.back().first), items_.size() - 1);
}

const AlertCondition* ConditionMap::find(std::string_view cid) const {
    auto it = index_.find(cid);
    // The pointer leads into items_, so it must not be used after truncate() has removed that
    // item.
    return it == index_.end() ? nullptr : &items_[it->second].second;
}

void ConditionMap::truncate(size_t n) {
    while (items_.size() > n) {
        // Erased from the index first, because its key views the string that pop_back destroys.
        index_.erase(std::string_view(items_.back().first));
        items_.pop_back();
    }
}

bool Conditions::keeps(std::string_view cid, std::string_view sensor) const {
    if (kept_.empty()) return false;
    auto it = kept_.find(std::string(sensor));
    if (it == kept_.end()) return false;
    // The bar after the name is required, so sensor "Lab" does not claim the id "Lab 2|corr".
    if (cid.size() <= sensor.size() || !cid.starts_with(sensor) || cid[sensor.size()] != '|')
        return false;
    std::string_view rest = cid.substr(sensor.size() + 1);
    for (const std::string& part : it->second) {
        // An empty part stands for all ids of the sensor.
        if (part.empty()) return true;
        // "hum|" covers hum|hi and hum|lo, while "corr" covers that exact id only.
        if (part.back() == '|' ? rest.starts_with(part) : rest == part) return true;
    }
    return false;
}

void Conditions::keep(const std::string& sensor, std::vector<std::string> parts) {
    // Parts add up, so several failed rules of one sensor are all remembered.
    auto& v = kept_[sensor];
    for (auto& p : parts)
        v.push_back(std::move(p));
}

Conditions conditions(const std::vector<alarms::StatsRow>& rows,
                      const intake::GatewayLiveness& gw_state, const alarms::ExposureFn& exposure,
                      double now, const registry::CalibrationMap& cal, const RuleInputs& in) {
    return Catalogue(rows, gw_state, exposure, now, cal, in).run();
}

std::string dur_text(double sec) {
    // NaN and infinity are shown as 0 min.
    double s = std::isfinite(sec) ? std::trunc(sec) : 0;
    // Minutes are used below 90 minutes, hours below 48 hours, then days: 5399 s gives "90 min",
    // 5400 s "1.5 h" and 172800 s "2.0 days".
    if (s < 5400) return whole_text(core::round_half_even(s / 60, 0)) + " min";
    if (s < 172800) return core::fixed(s / 3600, 1) + " h";
    return core::fixed(s / 86400, 1) + " days";
}

std::string plain_number(double v) {
    // Whole values lose their ".0", so 90.0 becomes "90" and 2.5 stays "2.5". Values that are not
    // finite or reach 1e16 go to py_repr.
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e16) return whole_text(v);
    return core::py_repr(v);
}

}  // namespace tollamere::alerts
