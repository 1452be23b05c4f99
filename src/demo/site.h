// The demo site model: the four type tables a simulated site is drawn from, the plan of one
// simulated sensor (DemoSensor), and the steps that draw a whole site from the demo generator:
// the weighted choice of types, the sensor names, each sensor's base plan with its outage windows,
// and the per-kind parameters. Used by the demo start-up (demo.h), the value models
// (readings.h) and the long history (long_history.h).
//
// The same sensor count gives the same site at every start: every draw here comes from a
// generator seeded with 11, in a fixed order, before any demo thread exists.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "demo/random.h"
#include "registry/sensor_kind.h"

namespace tollamere::demo {

inline constexpr std::uint32_t DEMO_SEED = 11;

// Temperature and humidity sensor types: base temperature, daily swing and noise in deg F drive
// the simulated temperature; low/high are the area's alarm limits.
struct TempType {
    std::string_view area;
    double base_f, swing_f, noise_f;
    std::optional<double> low_f;
    double high_f;
    int weight;
};
// Crystal (copper and silver coupon) types: reactivity rates in angstrom per 30 days.
struct CorrQType {
    std::string_view area;
    double cu_rate, ag_rate;
    int weight;
};
// ER-probe types: corrosion rate in nm per 30 days.
struct CorrErType {
    std::string_view area;
    double rate_nm;
    int weight;
};
struct GasType {
    std::string_view area;
    std::span<const std::string_view> gases;  // gas value keys, in this order
    int iv_s;                                 // report interval
    int weight;
};

// The rows' order matters: it is the order of the weighted pool before shuffling and of the
// demo's temperature limit list.
inline constexpr std::array<TempType, 10> TEMP_TYPES = {{
    {"Walk-in Freezer", -8, 1.5, 0.8, -20, 5, 14},
    {"Cooler", 36, 1.2, 0.5, 33, 41, 12},
    {"MCC Room", 82, 7, 0.8, std::nullopt, 104, 10},
    {"Server Room", 70, 2, 0.4, 60, 80, 7},
    {"Chemical Storage", 72, 6, 0.6, 45, 95, 10},
    {"Boiler Room", 96, 6, 1.0, std::nullopt, 120, 7},
    {"Oven Line", 104, 5, 1.2, std::nullopt, 130, 7},
    {"Warehouse", 70, 12, 0.8, 35, 100, 15},
    {"Loading Dock", 66, 14, 1.0, 32, 105, 10},
    {"Lab Fridge", 39, 0.8, 0.3, 35, 46, 8},
}};
inline constexpr std::array<CorrQType, 5> CORR_Q_TYPES = {{
    {"Control Room", 110, 70, 30},
    {"Data Center", 140, 95, 20},
    {"MCC Room", 380, 330, 14},
    {"Lab Instrument Room", 260, 230, 10},
    {"WWTP Electrical Room", 1250, 1450, 6},
}};
inline constexpr std::array<CorrErType, 4> CORR_ER_TYPES = {{
    {"Headworks Panel", 21, 12},
    {"Digester Panel", 42, 4},
    {"Cooling Tower Panel", 7, 10},
    {"Pulp Line Panel", 10, 8},
}};
namespace gas_lists {
inline constexpr std::array<std::string_view, 3> LIFT = {"h2s", "o2", "lel"};
inline constexpr std::array<std::string_view, 2> HEADWORKS = {"h2s", "o2"};
inline constexpr std::array<std::string_view, 4> DIGESTER = {"lel", "h2s", "o2", "co"};
inline constexpr std::array<std::string_view, 1> CL2 = {"cl2"};
inline constexpr std::array<std::string_view, 1> CLO2 = {"clo2"};
inline constexpr std::array<std::string_view, 1> NH3 = {"nh3"};
inline constexpr std::array<std::string_view, 2> LAB = {"nh3", "cl2"};
inline constexpr std::array<std::string_view, 2> BOILER = {"co", "o2"};
}  // namespace gas_lists
inline constexpr std::array<GasType, 8> GAS_TYPES = {{
    {"Lift Station", gas_lists::LIFT, 120, 25},
    {"Headworks", gas_lists::HEADWORKS, 300, 15},
    {"Digester Gallery", gas_lists::DIGESTER, 120, 10},
    {"Chlorine Room", gas_lists::CL2, 300, 15},
    {"ClO2 Generator Room", gas_lists::CLO2, 300, 8},
    {"Ammonia Machine Room", gas_lists::NH3, 300, 12},
    {"Lab", gas_lists::LAB, 300, 10},
    {"Boiler Room", gas_lists::BOILER, 300, 8},
}};

// The report intervals a temperature sensor gets, picked with equal chance (600 s half the time).
inline constexpr std::array<int, 6> TEMP_INTERVALS = {300, 600, 600, 600, 900, 1200};

// A window [start, end] (Unix seconds, both ends included) in which the sensor sends nothing.
struct Outage {
    double start = 0, end = 0;
    bool operator==(const Outage&) const = default;
};

// The plan of one simulated sensor. base_plan fills the common part; the site builder adds the
// keys of its kind. After start-up only the live emitter changes a record (fcnt, next).
struct DemoSensor {
    std::string name;
    registry::SensorKind kind = registry::SensorKind::temp;
    int iv_s = 600;              // report interval
    double rssi = -80;           // mean signal level, dBm
    std::vector<Outage> out;     // outage windows
    std::int64_t fcnt = 0;       // frame counter; every emit adds 1
    double phase = 0;            // offset of the periodic terms, radians
    const TempType* cfg = nullptr;  // temp: its type row
    bool hot = false;               // temp: over-temperature from shortly before the start on
    double hum = 0;                 // temp: base relative humidity, %
    double cu = 0, ag = 0;          // corr_q: reactivity rates, angstrom per 30 days
    double days0 = 0;               // corr_q: coupon exposure age at the start time, days
    double life0 = 0;               // corr_q: life at the start; corr_er: 31 days before it, %
    double rate = 0;                // corr_er: nm per 30 days
    double loss0 = 0;               // corr_er: metal loss 31 days before the start, nm
    std::span<const std::string_view> gases;  // gas: value keys
    bool spike = false;                       // gas: spikes from shortly before the start on
    bool cal = false;                         // gas: calibration due
    std::string_view area;                    // gas: its type's area
    double next = 0;                          // time of the next live reading
    bool hist = false;  // a long-history copy: readings go to the history database only
};

// pool = each row repeated `weight` times, shuffled once (even for n = 0, so the draws are taken);
// item i of the result is pool[i mod pool size].
template <typename Row, std::size_t N>
std::vector<const Row*> pick_weighted(const std::array<Row, N>& types, std::size_t n,
                                      DemoRandom& rng) {
    std::vector<const Row*> pool;
    for (const Row& r : types)
        for (int i = 0; i < r.weight; ++i)
            pool.push_back(&r);
    rng.shuffle(pool);
    std::vector<const Row*> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(pool[i % pool.size()]);
    return out;
}

// Sensor names: the stem, a space and the stem's running number with at least two digits. The
// counter belongs to the exact stem text, whatever the kind ("Boiler Room" gas sensors continue
// the temperature sensors' numbers).
class Namer {
public:
    std::string next(std::string_view stem);

private:
    std::map<std::string, int, std::less<>> counts_;
};

// The common part of a sensor's plan; draws, in order: reception, rssi, fcnt, phase, the past
// outage (chance, start, length) and the current outage (chance, start).
DemoSensor base_plan(std::string name, registry::SensorKind kind, int iv_s, double now,
                     DemoRandom& rng);

struct KindCounts {
    long long temp = 0, corr_q = 0, corr_er = 0, gas = 0;
    long long total() const { return temp + corr_q + corr_er + gas; }
    bool operator==(const KindCounts&) const = default;
};
// gas 12 %, crystal 8 %, ER 4 % of n, each rounded to the nearest whole number; the rest temp.
KindCounts kind_counts(long long n);
// "Demo: 46 temperature, 5 crystal corrosion, 2 ER corrosion, 7 gas sensors"
std::string startup_line(const KindCounts& c);

// Draws the whole site of n sensors (all temp, then crystal, ER and gas records) from `rng`,
// which the caller has seeded; `now` is the demo's start time.
std::vector<DemoSensor> build_site(long long n, double now, DemoRandom& rng);

// One limit entry per temperature type, in table order: "<area>*" with the type's limits.
std::vector<core::LimitEntry> demo_limits();

}  // namespace tollamere::demo
