// One poll of a 496-byte input assembly (and of the same data as a CompactLogix SINT tag, which
// comes in a partial reply and one fragment) over loopback against the tests' EtherNet/IP
// adapter, on a connection kept open as the poll loop keeps it. Real time is the round trip;
// "cpu/poll" is the polling thread's own processor time, the client's cost per poll.
#include <benchmark/benchmark.h>

#include <ctime>

#include "enip_adapter.h"
#include "gateway/sources.h"

namespace {

namespace gw = tollamere::gateway;
using tollamere::core::Json;

double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void poll(benchmark::State& state, const char* source) {
    gw::testing::EnipAdapter adapter;
    std::vector<std::uint8_t> data(496);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    adapter.set_assembly(101, data);
    adapter.set_tag("HD67F25:I.Data", 0xC2, 1, data);
    adapter.set_max_reply(480);
    const Json doc = {{"source", source},
                      {"direct", {{"ip", "127.0.0.1"}, {"instance", 101}, {"size", 496}}},
                      {"plc", {{"ip", "127.0.0.1"}, {"slot", 0}, {"tag", "HD67F25:I.Data"},
                               {"count", 496}, {"element", "SINT"}}}};
    gw::enip::Options o;
    o.port = adapter.port();
    auto src = gw::make_enip_source(source, doc, o);
    src->read();  // connect and register outside the measurement
    adapter.clear_transcript();
    const double cpu0 = thread_cpu_s();
    std::size_t polls = 0;
    for (auto _ : state) {
        auto got = src->read();
        benchmark::DoNotOptimize(got.data());
        ++polls;
        if (polls % 4096 == 0) adapter.clear_transcript();  // the adapter keeps everything
    }
    const double cpu = thread_cpu_s() - cpu0;
    state.counters["cpu_us/poll"] = polls ? cpu / static_cast<double>(polls) * 1e6 : 0.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(polls * 496));
    src->close();
}

void BM_PollDirect496(benchmark::State& s) { poll(s, "direct"); }
void BM_PollPlcTag496(benchmark::State& s) { poll(s, "plc"); }

BENCHMARK(BM_PollDirect496)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PollPlcTag496)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
