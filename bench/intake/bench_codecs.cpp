// Decode + normalize of one typical payload per catalogue model: the gateway service's work per
// sensor for every changed chunk of gateway data and every built-in network server uplink.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "intake/decode_kd.h"
#include "intake/decode_lht65.h"
#include "intake/models.h"
#include "intake/normalize.h"

namespace {

using namespace tollamere::intake;

// Each byte takes three characters, two digits and a separator, so "0C E4" is read at 0 and 3 and
// gives 0x0C, 0xE4. Empty text gives no bytes; a pair that does not start with a hex digit makes
// std::stoul throw.
std::vector<std::uint8_t> hex(const std::string& text) {
    std::vector<std::uint8_t> out;
    // The bound i + 1 leaves out a lone digit at the end.
    for (std::size_t i = 0; i + 1 < text.size(); i += 3)
        out.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

struct Payload {
    const char* model;
    const char* bytes;
};

// A row's position is the benchmark argument, so a new row is run by both benchmarks without
// further changes.
const Payload PAYLOADS[] = {
    {"d22lb", "0C E4 00 D5 00 00 01 FF 38 7F FF"},
    {"d23lb", "0C E4 00 D5 00 00 01 FF 38 00 C8"},
    {"d20lb", "0C E4 00 D5 00 00 00 00 00 00 00"},
    {"lht65n", "CB E0 09 C4 02 3F 01 FF 38 00 00"},
    {"vm_gj4", "01 01 02 25 00 00 04 D2 00 FA 08 66 08 B6 5A AA 03"},
    {"pa_q", "01 01 01 40 00 96 00 2D 00 1E 00 58 08 66 2C 52"},
    {"pa_er", "01 08 00 00 30 39 00 7B 03 E8 FF 38 0D 7A"},
    {"fumarel", "01 05 0E 10 01 00 7D 00"},
    {"fumarel3", "01 05 0E 10 01 00 7D 00 05 08 2A 00 06 00 07 00"},
};

// Built once here, so making the wrappers stays out of the timed loops.
const KdDecoder KD = [](int port, std::span<const std::uint8_t> b) { return decode_kd(port, b); };
const LhtDecoder LHT = [](std::span<const std::uint8_t> b) { return decode_lht65_raw(b); };

void BM_DecodeNormalize(benchmark::State& state) {
    const Payload& p = PAYLOADS[state.range(0)];
    // Converted before the loop, so that reading the hex text is not timed.
    const std::vector<std::uint8_t> bytes = hex(p.bytes);
    state.SetLabel(p.model);
    for (auto _ : state) {
        DecodeResult r = decode(p.model, bytes, KD, LHT);
        auto n = normalize(r.value);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
}
// DenseRange includes both ends, hence the minus one: nine rows run as 0 to 8.
BENCHMARK(BM_DecodeNormalize)->DenseRange(0, std::size(PAYLOADS) - 1);

// Decode alone, to see how the two steps share the time.
void BM_DecodeOnly(benchmark::State& state) {
    const Payload& p = PAYLOADS[state.range(0)];
    const std::vector<std::uint8_t> bytes = hex(p.bytes);
    state.SetLabel(p.model);
    for (auto _ : state)
        benchmark::DoNotOptimize(decode(p.model, bytes, KD, LHT));
    state.SetItemsProcessed(state.iterations());
}
// Same indices as above, so runs pair up by number: 4 is vm_gj4 in both.
BENCHMARK(BM_DecodeOnly)->DenseRange(0, std::size(PAYLOADS) - 1);

}  // namespace

BENCHMARK_MAIN();
