// The simulated gateway: a pretend HD67F25 whose input data holds, for every configured sensor,
// a synthesised uplink payload at its start byte (a new one every 30 to 90 s), its 16-bit uplink
// counter at its counter position and its heard bit in the diagnostic field. It lets a user see
// every screen before the hardware is there, and it is the source of a fresh configuration. The
// gateway service's poll loop reads it like the real gateway ("simulate").
//
//   Simulated sim(cfg_doc, &clock);   // throws for a model the catalogue lacks
//   auto data = sim.read();           // advances the simulation to clock.now()
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/json_text.h"
#include "gateway/gateway.h"
#include "gateway/split.h"

namespace tollamere::gateway {

inline constexpr std::string_view SIMULATED_NAME = "Simulated gateway";

// The draws of the simulation after construction. The process-wide one is safe to share
// between threads; tests hand a seeded one of their own.
class SimRandom {
public:
    explicit SimRandom(std::uint64_t seed) : g_(seed) {}
    double uniform(double a, double b);
    double gauss(double mean, double sd);
    std::int64_t uniform_int(std::int64_t a, std::int64_t b);  // both ends included
    // The program's shared generator (seeded from the system once).
    static SimRandom& shared();

private:
    std::mutex mu_;
    std::mt19937_64 g_;
};

// A probe temperature in °C as the Dragino sends it: tenths of a degree, rounded half to even,
// big-endian signed 16-bit (21.37 gives 00 D6, -12.04 gives FF 88).
std::uint16_t probe_temp_word(double c);

// The simulation state of one sensor.
struct SimSensorState {
    bool sp_sent = false;  // Dragino probe models: the alarm-settings reply went out
    double phase = 0;      // radians, the sine cycles' offset
    double loss = 0;       // pa_er: accumulated metal loss, nm
    std::int64_t days = 0;       // pa_q: exposure days
    std::int64_t days_seed = 0;  // pa_q: where `days` starts again before it leaves 0 to 3650
    double cu = 0, ag = 0;       // pa_q: mean copper and silver rates, Å per 30 days
    std::uint16_t fc = 0;        // the uplink counter
    std::optional<double> lost;  // vm_gj4: accumulated metal loss, nm
    std::optional<int> metal;    // vm_gj4: cartridge code
    std::optional<double> a30base;
    bool booted = false;
};

class Simulated final : public PollSource {
public:
    // `doc` the whole configuration document; `clock` none: the system clock; `shared` none:
    // SimRandom::shared().
    explicit Simulated(const core::Json& doc, const core::Clock* clock = nullptr,
                       SimRandom* shared = nullptr);

    std::vector<std::uint8_t> read() override;
    void close() override {}
    // The simulated identity (a new map each call).
    core::Json identify() override;

    // One uplink payload of `s` at time `t`, exactly the model's length; may update `st`.
    std::vector<std::uint8_t> payload(const SplitSensor& s, SimSensorState& st, double t);

    std::size_t size() const { return buf_.size(); }
    const SimSensorState* state(const std::string& name) const;
    std::optional<double> next_due(const std::string& name) const;

private:
    SplitPlan plan_;
    const core::Clock* clock_;
    SimRandom* rnd_;
    std::vector<std::uint8_t> buf_;
    std::map<std::string, double> next_;
    std::map<std::string, SimSensorState> state_;
};

}  // namespace tollamere::gateway
