// parse_uplink + payload decoding + normalize of a typical The Things Network v3 uplink (about
// 1.5 KB of JSON, two gateways), the work the MQTT client's thread does per message.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json_text.h"
#include "intake/normalize.h"
#include "intake/uplink.h"

namespace {

// An ER-probe frame on FPort 11 with the server's own (kind-less) formatter output beside it,
// as a live application sends it.
const std::string TTN_UP = R"({"end_device_ids":{"device_id":"er-probe-0042","application_ids":
{"application_id":"site-monitoring"},"dev_eui":"70B3D57ED0061A2B","join_eui":"0000000000000000",
"dev_addr":"260B1C4D"},"correlation_ids":["gs:uplink:01HQ7ZK3Y0M9R2W4V6T8N1P3Q5",
"as:up:01HQ7ZK3Y3F6X8B0D2G4J6L8N0"],"received_at":"2024-02-26T14:03:11.482913657Z",
"uplink_message":{"session_key_id":"AY3dJ2kqV5nW3kq0rX7YbA==","f_port":11,"f_cnt":18422,
"frm_payload":"AQAAAATSADgDFQhmDhA=","decoded_payload":{"loss":12.34,"rate":5.6,"life":78.9,
"temperature":21.5,"battery":3.6},"rx_metadata":[{"gateway_ids":{"gateway_id":"plant-north-gw",
"eui":"B827EBFFFE8A1C2D"},"time":"2024-02-26T14:03:11.251Z","timestamp":2741198604,
"rssi":-97,"channel_rssi":-97,"snr":7.25,"location":{"latitude":41.8781,"longitude":-87.6298,
"altitude":182,"source":"SOURCE_REGISTRY"},"uplink_token":"ChwKGgoOcGxhbnQtbm9ydGgtZ3cSCLgn6//+ihwtEMz+0tkKGgwIr8nyrgYQmPutywMggPmRy6wH",
"channel_index":3,"received_at":"2024-02-26T14:03:11.262183106Z"},{"gateway_ids":
{"gateway_id":"warehouse-gw","eui":"A840411D9A2C4150"},"time":"2024-02-26T14:03:11.251Z",
"timestamp":1183427711,"rssi":-112,"channel_rssi":-112,"snr":-4.5,"uplink_token":
"ChoKGAoMd2FyZWhvdXNlLWd3EgioQEEdmixBUBD/sqfOBBoMCK/J8q4GEJj7rcsDIOCv8a0E","channel_index":3,
"received_at":"2024-02-26T14:03:11.270551930Z"}],"settings":{"data_rate":{"lora":{"bandwidth":125000,
"spreading_factor":9,"coding_rate":"4/5"}},"frequency":"904500000","timestamp":2741198604,
"time":"2024-02-26T14:03:11.251Z"},"received_at":"2024-02-26T14:03:11.275648319Z",
"consumed_airtime":"0.205824s","network_ids":{"net_id":"000013","ns_id":"EC656E0000000181",
"tenant_id":"ttn","cluster_id":"nam1","cluster_address":"nam1.cloud.thethings.network"}}})";

// The MQTT client's road: the fast read of the body.
void BM_ParseDecodeNormalize(benchmark::State& state) {
    for (auto _ : state) {
        auto u = tollamere::intake::parse_uplink_text(TTN_UP);
        auto n = tollamere::intake::normalize(u.fields);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<long>(TTN_UP.size()));
    state.counters["msg_bytes"] = static_cast<double>(TTN_UP.size());
}
BENCHMARK(BM_ParseDecodeNormalize);

// The same through the full JSON parser (the slow way, for comparison).
void BM_ParseDecodeNormalizeFullParse(benchmark::State& state) {
    for (auto _ : state) {
        auto u = tollamere::intake::parse_uplink(tollamere::core::parse_json(TTN_UP));
        auto n = tollamere::intake::normalize(u.fields);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<long>(TTN_UP.size()));
}
BENCHMARK(BM_ParseDecodeNormalizeFullParse);

// The JSON parse alone, to see where the time goes.
void BM_ParseJsonOnly(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(tollamere::core::parse_json(TTN_UP));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseJsonOnly);

void BM_UplinkOnly(benchmark::State& state) {
    const auto msg = tollamere::core::parse_json(TTN_UP);
    for (auto _ : state)
        benchmark::DoNotOptimize(tollamere::intake::parse_uplink(msg));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UplinkOnly);

// Decoded fields of N keys (the allowed most is 1,000), and a message far above the cap that is
// turned away: the time per key must stay flat as N grows (no walk of the object per key).
std::string wide_message(long keys) {
    std::string body = R"({"deviceInfo": {"deviceName": "wide"}, "object": {)";
    for (long i = 0; i < keys; ++i)
        body += (i ? ",\"k" : "\"k") + std::to_string(i) + "\": " + std::to_string(i);
    return body + "}}";
}

void BM_WideFields(benchmark::State& state) {
    const std::string body = wide_message(state.range(0));
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(tollamere::intake::parse_uplink_text(body));
        } catch (const tollamere::intake::UplinkError&) {
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<long>(body.size()));
}
BENCHMARK(BM_WideFields)->Arg(100)->Arg(1000)->Arg(20000);

}  // namespace

BENCHMARK_MAIN();
