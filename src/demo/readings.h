// Demo readings: the value model of each simulated kind and emit, which makes one reading of a
// demo sensor at a given time and hands it on: a live sensor's reading to the reading store,
// exactly as a decoded uplink; a long-history copy's reading straight to the history database.
// The values are built as the payload decoders build theirs (a temperature sensor's own field
// names, or the program's keys with `kind`), so they pass through normalize like real data.
//
// Every random draw comes from the generator in the EmitContext, in a fixed order per reading.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "demo/random.h"
#include "demo/site.h"
#include "registry/reading_store.h"
#include "registry/reading_values.h"

namespace tollamere::demo {

// Hands a live sensor's reading to the reading store (record with log = false).
using RecordFn = std::function<void(const std::string& name, const core::Json& fields,
                                    std::int64_t rssi, double snr, std::int64_t fcnt, double ts)>;
// Queues a long-history reading for the history database.
using HistoryAddFn = std::function<void(const std::string& name, double ts,
                                        const registry::ReadingValues& vals, double rssi,
                                        double snr)>;

struct EmitContext {
    double now = 0;  // the demo's start time
    DemoRandom* rng = nullptr;
    RecordFn record;
    registry::Normalizer normalize;  // for the long-history copies
    HistoryAddFn hist_add;
};

// The value records of the four kinds at time t (they draw, in the order of the models).
core::Json temp_fields(const DemoSensor& p, double t, const EmitContext& c);
core::Json corr_q_fields(const DemoSensor& p, double t, const EmitContext& c);
core::Json corr_er_fields(const DemoSensor& p, double t, const EmitContext& c);
core::Json gas_fields(const DemoSensor& p, double t, const EmitContext& c);
// One gas value of a gas sensor; a key the model does not know gives 0 with no draw.
double gas_val(const DemoSensor& p, std::string_view g, double t, const EmitContext& c);

// One reading of p at t: adds 1 to p.fcnt, then makes no reading inside an outage window (both
// ends included) or for a lost packet, else draws the radio data and the values and hands the
// reading on. Errors of the reading store or the normaliser pass to the caller.
void emit(DemoSensor& p, double t, const EmitContext& c);

// x rounded to n decimals (halves away from zero).
double round_to(double x, int decimals);

}  // namespace tollamere::demo
