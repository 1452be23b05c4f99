/*
 * Pattern look-ups take the first match in list order and otherwise the application-wide pair; the
 * graders compare a number with thresholds, where an absent limit never triggers.
 */
#include "alarms/limits.h"

#include "core/utf8.h"
#include "core/wildcard.h"

namespace tollamere::alarms {

LimitPair limits_for(const AlarmContext& ctx, std::string_view name) {
    const auto& settings = ctx.settings();
    const auto list = ctx.limits();
    if (!list->entries.empty()) {
        const std::string lname = core::utf8_lower(name);
        // lower_patterns is read in parallel with entries, so index i must mean the same pattern
        // in both.
        for (std::size_t i = 0; i < list->entries.size(); ++i)
            if (core::wildcard_match(list->lower_patterns[i], lname))
                return {list->entries[i].low_f, list->entries[i].high_f};
    }
    return {settings.low_alarm_f, settings.high_alarm_f};
}

LimitPair limits_for(const core::Settings& settings, std::string_view name) {
    if (!settings.limits.empty()) {
        const std::string lname = core::utf8_lower(name);
        for (const auto& e : settings.limits)
            if (core::wildcard_match(core::utf8_lower(e.pattern), lname))
                return {e.low_f, e.high_f};
    }
    return {settings.low_alarm_f, settings.high_alarm_f};
}

std::optional<int> isa_class(std::optional<double> rate, std::span<const double> table) {
    if (!rate) return std::nullopt;
    // A rate equal to a threshold moves up: 300 against ISA_CU fails 300 < 300, passes 300 < 1000
    // and gives 1.
    for (std::size_t i = 0; i < table.size(); ++i)
        if (*rate < table[i]) return static_cast<int>(i < 3 ? i : 3);
    return 3;
}

int gas_state(const core::Settings& settings, std::string_view key, double val,
              const std::optional<LimitPair>& sp) {
    LimitPair p;
    // A given pair replaces the settings' pair whole; its empty side is not filled from there.
    if (sp) {
        p = *sp;
    } else if (const core::GasPair* g = settings.setpoints_for(key)) {
        p = {g->a1, g->a2};
    }
    if (key == "o2") {
        if ((p.low && val < *p.low) || (p.high && val > *p.high)) return 2;
        return 0;
    }
    // The higher level is tested first, since a value past both would otherwise stop at 1.
    if (p.high && val >= *p.high) return 2;
    if (p.low && val >= *p.low) return 1;
    return 0;
}

}  // namespace tollamere::alarms
