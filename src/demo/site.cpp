/*
 * Draws a simulated site from a seeded generator. kind_counts splits the sensor count over the
 * four kinds, then build_site goes kind by kind: it picks weighted type rows, names each sensor,
 * fills the common part with base_plan and adds the kind's own values. One Namer and one generator
 * serve all four loops, so the order of the loops and of the draws inside them decides both names
 * and values.
 */
#include "demo/site.h"

#include <fmt/format.h>

#include "core/settings.h"

namespace tollamere::demo {

using registry::SensorKind;

std::string Namer::next(std::string_view stem) {
    auto it = counts_.find(stem);
    // The counter starts at 0 and is raised before use, so the first name is "Cooler 01". Two
    // digits are a minimum: the hundredth is "Cooler 100".
    if (it == counts_.end()) it = counts_.emplace(std::string(stem), 0).first;
    return fmt::format("{} {:02d}", stem, ++it->second);
}

DemoSensor base_plan(std::string name, SensorKind kind, int iv_s, double now, DemoRandom& rng) {
    DemoSensor p;
    const bool good = rng.uniform01() > 0.12;
    p.rssi = good ? rng.uniform(-95, -62) : rng.uniform(-117, -106);
    p.fcnt = rng.integer(100, 9000);
    p.phase = rng.uniform(0, 6.28);
    p.name = std::move(name);
    p.kind = kind;
    p.iv_s = iv_s;
    if (rng.uniform01() < 0.08) {
        // Starts 2 to 22 hours before now and lasts at most 90 minutes, so this outage is over at
        // least 30 minutes before the start.
        const double start = now - rng.uniform(7200, 79200);
        const double len = rng.uniform(20, 90) * 60;
        p.out.push_back({start, start + len});
    }
    // Began 40 to 200 minutes ago and lasts ten days past the start, so the sensor is already
    // silent when live readings begin.
    if (rng.uniform01() < 0.008) p.out.push_back({now - rng.uniform(40, 200) * 60, now + 10 * core::DAY});
    return p;
}

KindCounts kind_counts(long long n) {
    KindCounts c;
    if (n < 0) n = 0;
    // Whole-number rounding of 0.12 n etc.; no product of a whole n ends in exactly .5.
    c.gas = (12 * n + 50) / 100;
    c.corr_q = (8 * n + 50) / 100;
    c.corr_er = (4 * n + 50) / 100;
    // Taking the rest keeps the total at n whatever the rounding: 60 gives 7 gas, 5 crystal and 2
    // ER, leaving 46.
    c.temp = n - c.gas - c.corr_q - c.corr_er;
    return c;
}

std::string startup_line(const KindCounts& c) {
    return fmt::format("Demo: {} temperature, {} crystal corrosion, {} ER corrosion, {} gas sensors",
                       c.temp, c.corr_q, c.corr_er, c.gas);
}

std::vector<DemoSensor> build_site(long long n, double now, DemoRandom& rng) {
    const KindCounts c = kind_counts(n);
    Namer names;
    std::vector<DemoSensor> plans;
    plans.reserve(static_cast<std::size_t>(c.total()));

    for (const TempType* r : pick_weighted(TEMP_TYPES, static_cast<std::size_t>(c.temp), rng)) {
        std::string name = names.next(r->area);
        const int iv = TEMP_INTERVALS[static_cast<std::size_t>(rng.integer(0, TEMP_INTERVALS.size() - 1))];
        DemoSensor p = base_plan(std::move(name), SensorKind::temp, iv, now, rng);
        p.cfg = r;
        p.hot = rng.uniform01() < 0.02;
        p.hum = rng.uniform(30, 65);
        plans.push_back(std::move(p));
    }
    for (const CorrQType* r : pick_weighted(CORR_Q_TYPES, static_cast<std::size_t>(c.corr_q), rng)) {
        DemoSensor p = base_plan(names.next(fmt::format("{} Corrosion", r->area)), SensorKind::corr_q,
                                 3600, now, rng);
        // Copper and silver get separate factors, so their ratio varies between sensors of one
        // type. A Control Room's 110 becomes 77 to 148.5.
        p.cu = r->cu_rate * rng.uniform(0.7, 1.35);
        p.ag = r->ag_rate * rng.uniform(0.7, 1.35);
        p.days0 = rng.uniform(20, 160);
        p.life0 = rng.uniform(30, 98);
        plans.push_back(std::move(p));
    }
    for (const CorrErType* r :
         pick_weighted(CORR_ER_TYPES, static_cast<std::size_t>(c.corr_er), rng)) {
        DemoSensor p =
            base_plan(names.next(fmt::format("{} ER", r->area)), SensorKind::corr_er, 3600, now, rng);
        p.rate = r->rate_nm * rng.uniform(0.6, 1.25);
        p.loss0 = rng.uniform(50, 900);
        p.life0 = rng.uniform(40, 97);
        plans.push_back(std::move(p));
    }
    for (const GasType* r : pick_weighted(GAS_TYPES, static_cast<std::size_t>(c.gas), rng)) {
        DemoSensor p = base_plan(names.next(r->area), SensorKind::gas, r->iv_s, now, rng);
        p.gases = r->gases;
        p.spike = rng.uniform01() < 0.05;
        p.cal = rng.uniform01() < 0.06;
        p.area = r->area;
        plans.push_back(std::move(p));
    }
    return plans;
}

std::vector<core::LimitEntry> demo_limits() {
    std::vector<core::LimitEntry> out;
    for (const TempType& t : TEMP_TYPES)
        out.push_back({fmt::format("{}*", t.area), t.low_f, t.high_f});
    return out;
}

}  // namespace tollamere::demo
