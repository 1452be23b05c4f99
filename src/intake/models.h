// The sensor model catalogue: every model that can be set up on the gateway roads (the HD67F25,
// a CompactLogix tag, the simulated gateway, the built-in network server), with its FPort, label,
// payload length, family, probe names or decoder kind and default report interval, and the
// per-model decoding of one sensor's bytes. The gateway service, its configuration check, the
// Modbus map description and the web API all read the one catalogue defined here.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json_text.h"

namespace tollamere::intake {

struct SensorModel {
    std::string_view key;
    int port;  // the LoRaWAN FPort the model reports on
    std::string_view label;
    int len;                  // payload bytes the sensor occupies in gateway input data
    std::string_view family;  // "temp", "corr" or "gas"
    std::span<const std::string_view> probes;  // Dragino probe models only; empty = no probes
    std::string_view kind;                     // corrosion models only; empty = none
    int interval_min;                          // default report interval
    bool legacy;  // an early payload format; informational, nothing branches on it
};

namespace detail {
inline constexpr std::array<std::string_view, 2> PROBES_D22 = {"Probe 1 (white)", "Probe 2 (red)"};
inline constexpr std::array<std::string_view, 3> PROBES_D23 = {"Probe 1 (white)", "Probe 2 (red)",
                                                               "Probe 3 (black)"};
inline constexpr std::array<std::string_view, 1> PROBES_D20 = {"Probe (red)"};
}  // namespace detail

// In listing order: every listing of the catalogue (the web API's model list) keeps it.
inline constexpr std::array<SensorModel, 9> MODELS = {{
    {"d22lb", 2, "Dragino D22-LB (2 temperature probes)", 11, "temp", detail::PROBES_D22, "", 20,
     false},
    {"d23lb", 2, "Dragino D23-LB (3 temperature probes)", 11, "temp", detail::PROBES_D23, "", 20,
     false},
    {"d20lb", 2, "Dragino D20-LB (1 temperature probe)", 11, "temp", detail::PROBES_D20, "", 20,
     false},
    {"lht65n", 2, "Dragino LHT65N (temperature + humidity)", 11, "temp", {}, "", 20, false},
    {"vm_gj4",
     10,
     "Patinor Wireless VM-GJ4 (ER or crystal cartridge)",
     17,
     "corr",
     {},
     "corr_node",
     60,
     false},
    {"pa_q", 10, "Patinor-Q (early 16-byte format)", 16, "corr", {}, "corr_q", 60, true},
    {"pa_er", 11, "Patinor-ER (early 14-byte format)", 14, "corr", {}, "corr_er", 60, true},
    {"fumarel", 12, "Fumarel (1 gas)", 8, "gas", {}, "", 5, false},
    {"fumarel3", 12, "Fumarel (3 gases)", 16, "gas", {}, "", 2, false},
}};

// The outside vendor's models (report intervals from DRAGINO_TDC, FPort-3 stored readings).
inline constexpr std::array<std::string_view, 4> DRAGINO_MODELS = {"d20lb", "d22lb", "d23lb",
                                                                   "lht65n"};

// The raw value of a Dragino probe slot with no probe plugged in.
inline constexpr int NO_PROBE = 0x7FFF;

// The report intervals, in seconds, that a Dragino sensor accepts, ascending.
inline constexpr std::array<int, 17> DRAGINO_TDC = {60,    120,   180,   240,   300,  600,
                                                    900,   1200,  1800,  3600,  7200, 10800,
                                                    14400, 21600, 28800, 43200, 86400};

// The catalogue entry of a model key, or nullptr.
inline constexpr const SensorModel* find_model(std::string_view key) {
    for (const auto& m : MODELS)
        if (m.key == key) return &m;
    return nullptr;
}

inline constexpr bool is_dragino(std::string_view key) {
    for (auto k : DRAGINO_MODELS)
        if (k == key) return true;
    return false;
}

// The entry as a JSON map, keys in catalogue field order; fields a model lacks are left out.
core::Json model_json(const SensorModel& m);

// The sensor kind a configured model produces: its decoder kind, else "temp" or "gas" by family;
// "corr_q" for anything else, an unknown key included.
std::string_view kind_of(std::string_view model);

// Big-endian two's-complement helpers for payload fields.
inline constexpr int s16(std::uint8_t hi, std::uint8_t lo) {
    int v = hi * 256 + lo;
    return (v & 0x8000) ? v - 65536 : v;
}
inline constexpr int s8(std::uint8_t b) {
    return (b & 0x80) ? b - 256 : b;
}

// What decode makes of one sensor's bytes.
struct DecodeResult {
    enum class Tag { none, reading, setpoints };
    Tag tag = Tag::none;
    // reading: the DecodedFields; setpoints: {"probes": [{"min": lo, "max": hi}, ...]} with one
    // entry per probe of the model (whole degrees Celsius); none: null.
    core::Json value;
    std::string reason;  // none only: why the bytes give nothing, for the operator

    static DecodeResult reading(core::Json fields) { return {Tag::reading, std::move(fields), {}}; }
    static DecodeResult setpoints(core::Json report) {
        return {Tag::setpoints, std::move(report), {}};
    }
    static DecodeResult nothing(std::string why) { return {Tag::none, nullptr, std::move(why)}; }
};

// The two decoders the gateway service is handed at start-up (decode_kd, decode_lht65_raw); tests
// pass their own. An empty function decodes nothing.
using KdDecoder = std::function<std::optional<core::Json>(int port, std::span<const std::uint8_t>)>;
using LhtDecoder = std::function<core::Json(std::span<const std::uint8_t>)>;

// One sensor's bytes by its model key. Never throws for any bytes; an exception from one of the
// decoders passed in reaches the caller unchanged.
DecodeResult decode(std::string_view model, std::span<const std::uint8_t> b,
                    const KdDecoder& kd_decoder, const LhtDecoder& lht_decoder);

}  // namespace tollamere::intake
