// The byte splitter over a full 496-byte HD67F25 image holding 40 sensors (30 Dragino probe
// sensors, 5 corrosion nodes, 5 gas sensors): a pass in which every sensor sent a new uplink
// (cut, decode and plausibility for all 40) and a pass in which none did (heard bit, hex text
// and key comparison only). The poll loop runs one pass per read, every 1 to 60 s.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/clock.h"
#include "gateway/simulator.h"
#include "gateway/split.h"
#include "intake/decode_kd.h"
#include "intake/decode_lht65.h"
#include "intake/plausible.h"

namespace {

namespace gw = tollamere::gateway;
namespace in = tollamere::intake;
using tollamere::core::Json;

struct Site {
    Json doc;
    std::vector<std::uint8_t> a, b;  // two images in which every sensor's payload differs
};

Site site() {
    Site s;
    Json sensors = Json::array();
    std::int64_t at = 0;
    auto add = [&](const std::string& model, int n, int len) {
        for (int i = 0; i < n; ++i) {
            sensors.push_back({{"name", model + " " + std::to_string(i)},
                               {"model", model},
                               {"start", at},
                               {"dev_index", sensors.size() + 1}});
            at += len;
        }
    };
    add("d22lb", 30, 11);
    add("vm_gj4", 5, 17);
    add("fumarel", 5, 8);
    s.doc = {{"diag_pos", 480}, {"sensors", sensors}};
    const auto plan = gw::split_plan(s.doc);
    tollamere::core::FakeClock clock;
    gw::SimRandom rnd(42);
    gw::Simulated sim(Json::object(), &clock, &rnd);
    s.a.assign(496, 0);
    s.b.assign(496, 0);
    for (const auto& sensor : plan.sensors) {
        gw::SimSensorState st;
        st.sp_sent = true;
        const auto p = sim.payload(sensor, st, 1.7e9);
        std::copy(p.begin(), p.end(), s.a.begin() + sensor.start);
    }
    s.b = s.a;
    // The second image differs in one low bit of each payload, in a field where that keeps the
    // reading plausible: battery (Dragino), humidity (corrosion node), gas value (gas sensor).
    for (const auto& sensor : plan.sensors) {
        const std::size_t off = sensor.model == "d22lb" ? 1 : sensor.model == "vm_gj4" ? 14 : 6;
        s.b[static_cast<std::size_t>(sensor.start) + off] ^= 1;
    }
    for (int i = 480; i < 485; ++i) s.a[i] = s.b[i] = 0xFF;  // every device heard
    return s;
}

void BM_SplitEverySensorNew(benchmark::State& state) {
    const Site s = site();
    gw::Splitter sp(gw::split_plan(s.doc), in::decode_kd, in::decode_lht65_raw);
    bool flip = false;
    std::size_t readings = 0;
    gw::SplitPass pass;  // kept from read to read, as the poll loop does
    for (auto _ : state) {
        sp.cut(flip ? s.a : s.b, pass);
        flip = !flip;
        for (const auto& o : pass.sensors) readings += o.kind == gw::SplitOutcome::Kind::reading;
        benchmark::DoNotOptimize(pass);
    }
    // Every pass must have decoded all 40 as plausible readings, or the figure means nothing.
    if (readings != 40 * static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("not every sensor gave a reading");
    state.counters["sensors"] = 40;
}
BENCHMARK(BM_SplitEverySensorNew);

void BM_SplitNothingNew(benchmark::State& state) {
    const Site s = site();
    gw::Splitter sp(gw::split_plan(s.doc), in::decode_kd, in::decode_lht65_raw);
    gw::SplitPass pass;
    sp.cut(s.a, pass);
    for (auto _ : state) {
        sp.cut(s.a, pass);
        benchmark::DoNotOptimize(pass);
    }
}
BENCHMARK(BM_SplitNothingNew);

// The decoders and plausibility rules alone over the same 40 payloads: what a pass costs
// beyond them is the splitter's own share.
void BM_DecodeOnly(benchmark::State& state) {
    const Site s = site();
    const auto plan = gw::split_plan(s.doc);
    for (auto _ : state) {
        for (const auto& sensor : plan.sensors) {
            const auto chunk = std::span<const std::uint8_t>(s.a).subspan(
                static_cast<std::size_t>(sensor.start), static_cast<std::size_t>(sensor.info->len));
            auto r = in::decode(sensor.model, chunk, in::decode_kd, in::decode_lht65_raw);
            benchmark::DoNotOptimize(in::plausible(r.value));
            benchmark::DoNotOptimize(r);
        }
    }
}
BENCHMARK(BM_DecodeOnly);

// One payload of each model of the site decoded and judged: which decoder the pass waits on.
void BM_DecodeOneModel(benchmark::State& state) {
    static const char* MODELS[] = {"d22lb", "vm_gj4", "fumarel"};
    const std::string model = MODELS[state.range(0)];
    const Site s = site();
    const auto plan = gw::split_plan(s.doc);
    const gw::SplitSensor* sensor = nullptr;
    for (const auto& x : plan.sensors)
        if (x.model == model) sensor = &x;
    const auto chunk = std::span<const std::uint8_t>(s.a).subspan(
        static_cast<std::size_t>(sensor->start), static_cast<std::size_t>(sensor->info->len));
    const in::KdDecoder kd = in::decode_kd;
    const in::LhtDecoder lht = in::decode_lht65_raw;
    for (auto _ : state) {
        auto r = in::decode(model, chunk, kd, lht);
        benchmark::DoNotOptimize(in::plausible(r.value));
        benchmark::DoNotOptimize(r);
    }
    state.SetLabel(model);
}
BENCHMARK(BM_DecodeOneModel)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
