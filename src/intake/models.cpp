/*
 * Presents catalogue entries as JSON or as a sensor kind, and turns one sensor's bytes into a
 * DecodeResult. decode chooses by model key: the probe models' frames are unpacked here by
 * decode_d2x, while the other models go to the decoder functions passed in, whose answers
 * from_decoder checks. Bytes that yield no reading come back as a reason text, not as an
 * exception. No state is kept between calls.
 */
#include "intake/models.h"

#include <algorithm>
#include <vector>

#include "core/number_text.h"
#include "intake/json_fields.h"

namespace tollamere::intake {

core::Json model_json(const SensorModel& m) {
    core::Json j = core::Json::object();
    j["port"] = m.port;
    j["label"] = std::string(m.label);
    j["len"] = m.len;
    j["family"] = std::string(m.family);
    if (!m.probes.empty()) {
        core::Json p = core::Json::array();
        for (auto name : m.probes)
            p.push_back(std::string(name));
        j["probes"] = std::move(p);
    }
    if (!m.kind.empty()) j["kind"] = std::string(m.kind);
    j["interval_min"] = m.interval_min;
    if (m.legacy) j["legacy"] = true;
    return j;
}

// The entry's own kind goes before its family: pa_er gives "corr_er", while lht65n has no kind and
// gives "temp".
std::string_view kind_of(std::string_view model) {
    const SensorModel* m = find_model(model);
    if (m && !m->kind.empty()) return m->kind;
    if (m && m->family == "temp") return "temp";
    if (m && m->family == "gas") return "gas";
    return "corr_q";
}

namespace {

using Bytes = std::span<const std::uint8_t>;

// An empty object counts as no reading, just as nullopt does; decode_lht65_raw returns one for a
// payload that is too short. The reason is fixed by the caller, whatever made the decoder fail.
DecodeResult from_decoder(std::optional<core::Json> fields, const char* reason) {
    if (fields && fields->is_object() && !fields->empty())
        return DecodeResult::reading(std::move(*fields));
    return DecodeResult::nothing(reason);
}

// Calling an empty std::function would throw, so a decoder that was not supplied counts as one
// that found nothing.
std::optional<core::Json> call_kd(const KdDecoder& kd, int port, Bytes b) {
    if (!kd) return std::nullopt;
    return kd(port, b);
}

// The D20-LB, D22-LB and D23-LB frame: a reading, or the reply carrying the alarm settings.
DecodeResult decode_d2x(const SensorModel& m, Bytes b) {
    if (b.size() < 11) return DecodeResult::nothing("needs 11 bytes");
    // The cap at 3 keeps the loops below inside the three-entry tables pairs and slots.
    const std::size_t n = std::min<std::size_t>(m.probes.size(), 3);

    // The mode is bits 2 to 6 of byte 6. It is tested before anything else is read, because in
    // mode 31 bytes 7 to 10 hold alarm limits and would otherwise pass as probe temperatures.
    const int mode = (b[6] & 0x7C) >> 2;
    if (mode == 31) {
        const std::pair<int, int> pairs[3] = {
            {s8(b[4]), s8(b[5])}, {s8(b[7]), s8(b[8])}, {s8(b[9]), s8(b[10])}};
        // Each limit is one signed byte in whole degrees: F6 1E gives min -10 and max 30.
        core::Json probes = core::Json::array();
        for (std::size_t i = 0; i < n; ++i)
            probes.push_back({{"min", pairs[i].first}, {"max", pairs[i].second}});
        return DecodeResult::setpoints({{"probes", std::move(probes)}});
    }

    // Millivolts, high byte first: 0C E4 is 3300, so 3.3 V. Exactly 2.0 and 3.9 V still pass.
    const double battery = static_cast<double>(b[0] * 256 + b[1]) / 1000.0;
    if (battery < 2.0 || battery > 3.9)
        return DecodeResult::nothing("battery " + core::fixed(battery, 3) +
                                     " V is not plausible - check the start byte");

    // Probe 1 decides first whether there is a reading at all, so a frame without one builds
    // no fields.
    const std::size_t slots[3] = {2, 7, 9};
    // The raw value stays unsigned so that it can be compared with NO_PROBE; the sign is applied
    // only when the temperature is computed.
    auto raw = [&](std::size_t i) { return b[slots[i]] * 256 + b[slots[i] + 1]; };
    if (n == 0 || raw(0) == NO_PROBE)
        return DecodeResult::nothing(
            "probe 1 reads 'no probe' (0x7FFF) - is the probe plugged in?");

    core::Json probes = core::Json::array();
    probes.get_ref<core::Json::array_t&>().reserve(n);
    // A later probe that is missing keeps its place as null, so an index still means the same
    // probe. Tenths of a degree: FF 9C is -100, so -10.0.
    for (std::size_t i = 0; i < n; ++i) {
        if (raw(i) == NO_PROBE)
            probes.push_back(nullptr);
        else
            probes.push_back(static_cast<double>(s16(b[slots[i]], b[slots[i] + 1])) / 10.0);
    }

    JsonFields fields(5);
    fields.add("kind", "temp");
    fields.add("battery_v", battery);
    // This copies the first entry, so it must come before probes is moved from on the next line.
    // It is not null, as a missing probe 1 has already returned.
    fields.add("temp_c", probes[0]);
    fields.add("probes_c", std::move(probes));
    fields.add("sensor_alarm", (b[6] & 0x01) != 0);
    return DecodeResult::reading(fields.take());
}

}  // namespace

DecodeResult decode(std::string_view model, Bytes b, const KdDecoder& kd_decoder,
                    const LhtDecoder& lht_decoder) {
    // all_of is true for an empty range, so an empty payload ends here as well.
    if (std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; }))
        return DecodeResult::nothing("all bytes are 0 - no uplink from this sensor yet");

    // find_model may be dereferenced unchecked because all three keys stand in MODELS; a key added
    // here must be in the catalogue too.
    if (model == "d22lb" || model == "d23lb" || model == "d20lb")
        return decode_d2x(*find_model(model), b);

    if (model == "lht65n") {
        // The raw decoder sets its own minimum (7 bytes); the reason names the full frame.
        std::optional<core::Json> fields;
        if (lht_decoder) fields = lht_decoder(b);
        return from_decoder(std::move(fields), "needs 11 bytes");
    }
    if (model == "vm_gj4") {
        // The length is tested before the version byte is read, so a short frame is reported as
        // short whatever its first byte says.
        if (b.size() < 17) return DecodeResult::nothing("needs 17 bytes");
        if (b[0] != 1)
            return DecodeResult::nothing("payload version " + std::to_string(b[0]) +
                                         " - Tollamere reads version 1 (VM-GJ4 firmware 1.2)");
        return from_decoder(call_kd(kd_decoder, 10, b), "needs 17 bytes");
    }
    if (model == "pa_q") {
        // At most 16 bytes, so the 17-byte ER-node frame that shares FPort 10 is never chosen.
        return from_decoder(call_kd(kd_decoder, 10, b.first(std::min<std::size_t>(b.size(), 16))),
                            "needs 16 bytes");
    }
    if (model == "pa_er") return from_decoder(call_kd(kd_decoder, 11, b), "needs 14 bytes");
    // The prefix covers both the one-gas and the three-gas model; decode_kd takes the number of
    // gas records from the payload length, so neither needs its own case.
    if (model.starts_with("fumarel"))
        return from_decoder(call_kd(kd_decoder, 12, b), "needs at least 8 bytes");
    return DecodeResult::nothing("unknown model");
}

}  // namespace tollamere::intake
