/*
 * Makes one simulated reading from a sensor's plan and a time. emit counts the frame, drops it for
 * an outage or a lost packet, draws signal level and SNR, has the model of the sensor's kind build
 * the values, and passes them to the live or the history callback. The models are sines, straight
 * lines and noise around the plan's parameters; they share one generator, so adding or reordering
 * a draw changes the values drawn after it.
 */
#include "demo/readings.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/settings.h"

namespace tollamere::demo {

namespace {

constexpr double PI = std::numbers::pi;
constexpr double DAY = core::DAY;

std::int64_t round_int(double x) {
    return static_cast<std::int64_t>(std::llround(x));
}

double fmod_pos(double x, double m) {
    double r = std::fmod(x, m);
    return r < 0 ? r + m : r;
}

bool contains(std::string_view hay, std::string_view word) {
    return hay.find(word) != std::string_view::npos;
}

}  // namespace

double round_to(double x, int decimals) {
    const double f = std::pow(10.0, decimals);
    return std::round(x * f) / f;
}

// p.cfg must point to a type row, which build_site sets for temperature sensors only. The yearly
// sine has 0.6 of the daily swing; it crosses zero upwards on day 105 of a 365-day cycle and peaks
// about 91 days later.
core::Json temp_fields(const DemoSensor& p, double t, const EmitContext& c) {
    const TempType& cfg = *p.cfg;
    DemoRandom& rng = *c.rng;
    double temp = cfg.base_f + cfg.swing_f * std::sin(2 * PI * t / DAY + p.phase) +
                  rng.normal(0, cfg.noise_f) +
                  0.6 * cfg.swing_f * std::sin(2 * PI * (t / DAY - 105) / 365);
    // Every six hours of t the freezer warms along half a sine for 1500 s: nothing at 0 s, 9 deg F
    // at 750 s, nothing again at 1500 s.
    if (cfg.area == "Walk-in Freezer") {
        const double m = fmod_pos(t, 21600);
        if (m < 1500) temp += 9 * std::sin(PI * m / 1500);
    }
    // The condition has no upper end, so a hot sensor stays hot for any later t. For a Cooler the
    // rise is 0.12 * 41 + 6 = 10.9 deg F, which lifts its base of 36 above the limit of 41.
    if (p.hot && t > c.now - 5400) {
        const double h = cfg.high_f != 0 ? cfg.high_f : temp;
        temp += 0.12 * h + 6;
    }
    core::Json f = core::Json::object();
    f["TempC_SHT"] = (temp - 32) * 5 / 9;
    f["Hum_SHT"] = p.hum + rng.normal(0, 2);
    f["BatV"] = round_to(rng.uniform(2.95, 3.12), 3);
    return f;
}

core::Json corr_q_fields(const DemoSensor& p, double t, const EmitContext& c) {
    DemoRandom& rng = *c.rng;
    const double age = p.days0 - (c.now - t) / DAY;
    const double wob = 1 + 0.08 * std::sin(t / DAY / 4 + p.phase);
    const double cur = p.cu * wob + rng.normal(0, 4);
    const double agr = p.ag * wob + rng.normal(0, 4);
    // Before the coupon's exposure began there is no film yet: film and exposure days stay at 0.
    const double exposed = std::max(0.0, age);
    core::Json f = core::Json::object();
    f["kind"] = "corr_q";
    f["cu_rate"] = round_int(std::max(0.0, cur));
    f["ag_rate"] = round_int(std::max(0.0, agr));
    // Film grows with the plain rate, not the wavy one, so it cannot shrink from one reading to a
    // later one: 110 angstrom per 30 days over 60 days gives 220.
    f["cu_A"] = round_int(p.cu * exposed / 30);
    f["ag_A"] = round_int(p.ag * exposed / 30);
    f["days"] = round_int(exposed);
    f["temp_c"] = 22 + rng.normal(0, 0.5);
    f["rh"] = round_int(45 + rng.normal(0, 3));
    f["life"] = round_int(std::clamp(p.life0 - 0.4 * (c.now - t) / DAY, 1.0, 100.0));
    return f;
}

core::Json corr_er_fields(const DemoSensor& p, double t, const EmitContext& c) {
    DemoRandom& rng = *c.rng;
    // Days since 31 days before the start: 31 at the start itself, negative for older history.
    // With a rate of 21 the loss at the start is loss0 + 21.7 nm before noise.
    const double age = (t - (c.now - 31 * DAY)) / DAY;
    const double loss = p.loss0 + p.rate * age / 30 + rng.normal(0, 0.3);
    const double rate = p.rate * (1 + 0.1 * std::sin(age / 5 + p.phase)) + rng.normal(0, 1);
    core::Json f = core::Json::object();
    f["kind"] = "corr_er";
    // A probe never regains metal and its remaining life is a share of 1..100 %: the long history
    // reaches back far enough for the straight lines to leave those bounds.
    f["loss_nm"] = round_to(std::max(0.0, loss), 2);
    f["rate_nm"] = round_to(std::max(0.0, rate), 1);
    f["life"] = round_to(std::clamp(p.life0 - 0.05 * age, 1.0, 100.0), 1);
    f["temp_c"] = 24 + rng.normal(0, 2);
    f["battery_v"] = round_to(rng.uniform(3.3, 3.6), 3);
    return f;
}

double gas_val(const DemoSensor& p, std::string_view g, double t, const EmitContext& c) {
    DemoRandom& rng = *c.rng;
    const bool spiking = p.spike && t > c.now - 2400;
    if (g == "o2") return round_to(20.9 + rng.normal(0, 0.05), 2);
    if (g == "lel") {
        const double d = contains(p.area, "Digester") ? 2.5 : 0;
        return round_to(std::max(0.0, rng.normal(0.6, 0.4) + d), 1);
    }
    if (g == "h2s") {
        const double hr = fmod_pos(t / 3600, 24);
        // A daily wave in UTC hours: lowest at 3:00 with 0.2, highest at 15:00 with 2.6. Other
        // areas stay around 0.3.
        const double base = (p.area == "Lift Station" || p.area == "Headworks")
                                ? 1.4 + 1.2 * std::sin((hr - 9) / 24 * 6.28)
                                : 0.3;
        double v = std::max(0.0, base + rng.normal(0, 0.35));
        if (rng.uniform01() < 0.01) v += rng.uniform(3, 9);
        if (spiking) v += 15 + rng.uniform(0, 3);
        return round_to(v, 1);
    }
    if (g == "cl2") return round_to(std::max(0.0, rng.normal(0.03, 0.02)) + (spiking ? 0.6 : 0), 2);
    if (g == "clo2") return round_to(std::max(0.0, rng.normal(0.01, 0.01)), 2);
    if (g == "nh3") {
        const double m = contains(p.area, "Ammonia") ? 3 : 0.8;
        return round_to(std::max(0.0, rng.normal(m, 0.8)) + (spiking ? 26 : 0), 1);
    }
    if (g == "co") {
        const double m = contains(p.area, "Boiler") ? 4 : 1;
        return round_to(std::max(0.0, rng.normal(m, 1.2)), 0);
    }
    return 0.0;
}

core::Json gas_fields(const DemoSensor& p, double t, const EmitContext& c) {
    core::Json f = core::Json::object();
    f["kind"] = "gas";
    if (p.iv_s >= 300) f["battery_v"] = round_to(c.rng->uniform(3.4, 3.6), 3);
    f["cal_due"] = p.cal;
    for (std::string_view g : p.gases)
        f[std::string(g)] = gas_val(p, g, t, c);
    return f;
}

void emit(DemoSensor& p, double t, const EmitContext& c) {
    // Counted before the outage and loss checks, so a reading that is not sent leaves a gap in the
    // frame numbers.
    ++p.fcnt;
    for (const Outage& o : p.out)
        if (o.start <= t && t <= o.end) return;
    DemoRandom& rng = *c.rng;
    // base_plan draws levels from -95 up or from -106 down, so this limit separates good from poor
    // reception: 0.2 % lost against 4 %.
    const double loss = p.rssi > -105 ? 0.002 : 0.04;
    if (rng.uniform01() < loss) return;
    const std::int64_t rssi = round_int(p.rssi + rng.normal(0, 3));
    // Follows the rounded level, held to -17..11. Before noise, -112 dBm gives 0, -100 gives 5,
    // and -80 would give 13.3 and is cut to 11.
    const double snr = round_to(
        std::max(-17.0, std::min(11.0, (static_cast<double>(rssi) + 112) / 2.4 + rng.normal(0, 1.2))),
        1);
    core::Json fields;
    switch (p.kind) {
        case registry::SensorKind::temp:
            fields = temp_fields(p, t, c);
            break;
        case registry::SensorKind::corr_q:
            fields = corr_q_fields(p, t, c);
            break;
        case registry::SensorKind::corr_er:
            fields = corr_er_fields(p, t, c);
            break;
        default:
            fields = gas_fields(p, t, c);
            break;
    }
    // A history copy whose values get no kind from the normaliser is dropped silently.
    if (p.hist) {
        registry::Normalized n = c.normalize(fields);
        if (n.kind) c.hist_add(p.name, t, n.values, static_cast<double>(rssi), snr);
        return;
    }
    c.record(p.name, fields, rssi, snr, p.fcnt, t);
}

}  // namespace tollamere::demo
