// The model catalogue and the per-model decoding of one sensor's bytes, with the program's own
// decoders plugged in as the gateway service does.
#include <gtest/gtest.h>

#include <set>

#include "intake/decode_kd.h"
#include "intake/decode_lht65.h"
#include "intake/models.h"
#include "intake_test_util.h"

namespace tollamere::intake {
namespace {

using tmtest::hex;
using tmtest::T;
using tmtest::TJ;
using Tag = DecodeResult::Tag;

TEST(ModelCatalogue, KeysOrderAndOptionalFields) {
    std::vector<std::string_view> keys;
    for (const auto& m : MODELS)
        keys.push_back(m.key);
    // The whole list is compared, so adding, removing or reordering a model means changing this
    // test.
    EXPECT_EQ(keys, (std::vector<std::string_view>{"d22lb", "d23lb", "d20lb", "lht65n", "vm_gj4",
                                                   "pa_q", "pa_er", "fumarel", "fumarel3"}));
    // These equivalences hold for the entire catalogue: only the two early formats are legacy, a
    // kind is stored only for the corr family, and only the d2 models have named probes. The gas
    // models therefore have no stored kind, and kind_of has to supply it.
    for (const auto& m : MODELS) {
        EXPECT_EQ(m.legacy, m.key == "pa_q" || m.key == "pa_er") << m.key;
        EXPECT_EQ(!m.kind.empty(), m.family == "corr") << m.key;
        EXPECT_EQ(!m.probes.empty(), m.key.starts_with("d2")) << m.key;
    }
    // Optional fields are left out of the JSON rather than written as null or false: a temperature
    // model shows no kind or legacy, and lht65n shows no probes.
    EXPECT_EQ(T(model_json(*find_model("d23lb"))),
              TJ(R"j({"port": 2, "label": "Dragino D23-LB (3 temperature probes)", "len": 11,
                   "family": "temp", "probes": ["Probe 1 (white)", "Probe 2 (red)",
                   "Probe 3 (black)"], "interval_min": 20})j"));
    EXPECT_EQ(T(model_json(*find_model("pa_er"))),
              TJ(R"j({"port": 11, "label": "Patinor-ER (early 14-byte format)", "len": 14,
                   "family": "corr", "kind": "corr_er", "interval_min": 60, "legacy": true})j"));
    EXPECT_EQ(T(model_json(*find_model("lht65n"))),
              TJ(R"j({"port": 2, "label": "Dragino LHT65N (temperature + humidity)", "len": 11,
                   "family": "temp", "interval_min": 20})j"));
    EXPECT_EQ(find_model("fumarel3")->interval_min, 2);
    // An unknown key gives a null pointer, so callers must check before using the result, unlike
    // the lookups above, whose keys are known to exist.
    EXPECT_EQ(find_model("nope"), nullptr);

    // This list has its own order: it starts with d20lb, while the catalogue starts with d22lb.
    EXPECT_EQ(DRAGINO_MODELS.front(), "d20lb");
    EXPECT_TRUE(is_dragino("lht65n"));
    EXPECT_FALSE(is_dragino("vm_gj4"));
    EXPECT_EQ(DRAGINO_TDC.size(), 17u);
    EXPECT_EQ(DRAGINO_TDC.front(), 60);
    EXPECT_EQ(DRAGINO_TDC.back(), 86400);
    // 1500 seconds, or 25 minutes, lies within the range but is not on offer, so being between the
    // first and last values is not enough.
    EXPECT_EQ(std::set<int>(DRAGINO_TDC.begin(), DRAGINO_TDC.end()).count(1500), 0u);
    EXPECT_EQ(NO_PROBE, 0x7FFF);
}

TEST(ModelCatalogue, KindOfAndSignedHelpers) {
    // An unknown or empty model is treated as corr_q. The match is on the whole key, so fumarelX
    // does not count as gas.
    const std::pair<std::string_view, std::string_view> kinds[] = {
        {"abc", "corr_q"},    {"", "corr_q"},     {"vm_gj4", "corr_node"},
        {"pa_er", "corr_er"}, {"lht65n", "temp"}, {"d22lb", "temp"},
        {"fumarel3", "gas"},  {"fumarel", "gas"}, {"fumarelX", "corr_q"}};
    for (auto [model, kind] : kinds)
        EXPECT_EQ(kind_of(model), kind) << model;
    // The high byte comes first: 0xFF38 is 65336, and subtracting 65536 gives -200. In the same
    // way the single byte 0xE7 is 231 - 256 = -25.
    EXPECT_EQ(s16(0xFF, 0x38), -200);
    EXPECT_EQ(s16(0x7F, 0xFF), 32767);
    EXPECT_EQ(s16(0x80, 0x00), -32768);
    EXPECT_EQ(s8(0xE7), -25);
    EXPECT_EQ(s8(0x7F), 127);
    EXPECT_EQ(s8(0x80), -128);
}

struct DecodeCase {
    std::string model;
    std::vector<std::uint8_t> bytes;
    Tag tag;
    std::string expected;  // the value as JSON text, or the reason
};

// 0x0CE4 is 3300, so 3.3 V; 0x00D5 is probe 1 at 21.3. The seventh byte, 01, raises the alarm, and
// then come probe 2 at -20.0 (0xFF38) and an absent probe 3 (0x7FFF).
const std::string D23 = "0C E4 00 D5 00 00 01 FF 38 7F FF";
const std::string NODE = "01 01 02 25 00 00 04 D2 00 FA 08 66 08 B6 5A AA 03";
// The second byte, 01, switches on only the copper channel, so the silver fields are null although
// their bytes, 0x0096 and 0x001E, hold numbers.
const std::string CRYSTAL = "01 01 01 40 00 96 00 2D 00 1E 00 58 08 66 2C 52";
// This answer comes before the length and model checks, so an empty payload gets it even for an
// unknown model.
const std::string ZERO_REASON = "all bytes are 0 - no uplink from this sensor yet";

std::vector<DecodeCase> decode_cases() {
    const std::string crystal_fields =
        R"({"kind": "corr_q", "cu_A": 320, "ag_A": null, "cu_rate": 45, "ag_rate": null,
            "days": 88, "temp_c": 21.5, "rh": 44, "life": 82, "eol": false})";
    // A seventh byte of 0x7C or 0x7D marks setpoints, with one signed byte for each minimum and
    // maximum; their battery is not checked, so 0x0001 passes. Readings need 2.0 to 3.9 V
    // inclusive: 1.999 and 3.901 are refused. A missing probe 1 refuses the whole reading, whereas
    // a later missing probe is only null. The length in a refusal is the model's nominal one:
    // lht65n accepts 7 bytes and fumarel3 accepts 6, though the messages name 11 and 8.
    return {
        {"d23lb", hex(D23), Tag::reading,
         R"({"kind": "temp", "battery_v": 3.3, "temp_c": 21.3, "probes_c": [21.3, -20.0, null],
             "sensor_alarm": true})"},
        {"d20lb", hex(D23), Tag::reading,
         R"({"kind": "temp", "battery_v": 3.3, "temp_c": 21.3, "probes_c": [21.3],
             "sensor_alarm": true})"},
        {"d22lb", hex(D23), Tag::reading,
         R"({"kind": "temp", "battery_v": 3.3, "temp_c": 21.3, "probes_c": [21.3, -20.0],
             "sensor_alarm": true})"},
        // Bytes after the eleventh are ignored.
        {"d22lb", tmtest::cat(hex(D23), std::vector<std::uint8_t>(200, 0xAA)), Tag::reading,
         R"({"kind": "temp", "battery_v": 3.3, "temp_c": 21.3, "probes_c": [21.3, -20.0],
             "sensor_alarm": true})"},
        {"d22lb", hex("0C E4 00 00 E7 FB 7C F6 23 00 00"), Tag::setpoints,
         R"({"probes": [{"min": -25, "max": -5}, {"min": -10, "max": 35}]})"},
        {"d23lb", hex("00 01 00 00 E7 FB 7D F6 23 80 7F"), Tag::setpoints,
         R"({"probes": [{"min": -25, "max": -5}, {"min": -10, "max": 35},
                        {"min": -128, "max": 127}]})"},
        {"d20lb", hex("07 D0 00 D5 00 00 00 00 00 00 00"), Tag::reading,
         R"({"kind": "temp", "battery_v": 2.0, "temp_c": 21.3, "probes_c": [21.3],
             "sensor_alarm": false})"},
        {"d20lb", hex("0F 3C FC 18 00 00 00 00 00 00 00"), Tag::reading,
         R"({"kind": "temp", "battery_v": 3.9, "temp_c": -100.0, "probes_c": [-100.0],
             "sensor_alarm": false})"},
        {"d20lb", hex("07 CF 00 D5 00 00 00 00 00 00 00"), Tag::none,
         "battery 1.999 V is not plausible - check the start byte"},
        {"d23lb", hex("0F 3D 00 D5 00 00 00 00 00 00 00"), Tag::none,
         "battery 3.901 V is not plausible - check the start byte"},
        {"d23lb", hex("0C E4 7F FF 00 00 00 00 C8 00 C8"), Tag::none,
         "probe 1 reads 'no probe' (0x7FFF) - is the probe plugged in?"},
        {"d22lb", hex("0C E4 00 D5 00 00 01 FF 38 7F"), Tag::none, "needs 11 bytes"},
        {"d22lb", {}, Tag::none, ZERO_REASON},
        {"d22lb", std::vector<std::uint8_t>(11, 0), Tag::none, ZERO_REASON},
        {"vm_gj4", std::vector<std::uint8_t>(17, 0), Tag::none, ZERO_REASON},
        {"abc", {}, Tag::none, ZERO_REASON},
        {"lht65n", hex("CB E0 09 C4 02 3F 01"), Tag::reading,
         R"({"BatV": 3.04, "TempC_SHT": 25.0, "Hum_SHT": 57.5})"},
        {"lht65n", hex("CB E0 09 C4 02 3F 01 FF 38 00"), Tag::reading,
         R"({"BatV": 3.04, "TempC_SHT": 25.0, "Hum_SHT": 57.5, "TempC_DS": -2.0})"},
        {"lht65n", hex("CB E0 09 C4 02 3F"), Tag::none, "needs 11 bytes"},
        {"vm_gj4", tmtest::head(hex(NODE), 16), Tag::none, "needs 17 bytes"},
        {"vm_gj4", hex("02 01 02 25 00 00 04 D2 00 FA 08 66 08 B6 5A AA 03"), Tag::none,
         "payload version 2 - Tollamere reads version 1 (VM-GJ4 firmware 1.2)"},
        {"pa_q", hex(CRYSTAL), Tag::reading, crystal_fields},
        // A 17-byte frame of version 1 is still read as the crystal frame for this model.
        {"pa_q", hex(CRYSTAL + " 77"), Tag::reading, crystal_fields},
        {"pa_q", tmtest::head(hex(CRYSTAL), 15), Tag::none, "needs 16 bytes"},
        {"pa_er", hex("01 08 00 00 30 39 00 7B 03 E8 FF 38 0D"), Tag::none, "needs 14 bytes"},
        {"fumarel", hex("01 05 0E"), Tag::none, "needs at least 8 bytes"},
        {"fumarel3", hex("01 05 0E 10 01 00"), Tag::reading,
         R"({"kind": "gas", "battery_v": 3.6, "alarm": true, "event": false, "cal_due": true,
             "fault": false})"},
        {"fumarel", hex("01 00 0E 10 05 08 2A 00"), Tag::reading,
         R"({"kind": "gas", "battery_v": 3.6, "alarm": false, "event": false, "cal_due": false,
             "fault": false, "o2": 20.9})"},
        {"abc", hex("01"), Tag::none, "unknown model"},
        {"", hex("01"), Tag::none, "unknown model"},
    };
}

// The decoders are handed to decode as arguments, so the tests below can replace them with a
// recorder, a failing one or none at all.
const KdDecoder KD = [](int port, std::span<const std::uint8_t> b) { return decode_kd(port, b); };
const LhtDecoder LHT = [](std::span<const std::uint8_t> b) { return decode_lht65_raw(b); };

// Lets a failed tag comparison print words instead of raw enum values.
std::string tag_name(Tag t) {
    return t == Tag::reading ? "reading" : t == Tag::setpoints ? "setpoints" : "none";
}

TEST(Decode, TableOfFrames) {
    for (const auto& c : decode_cases()) {
        SCOPED_TRACE(c.model + " / " + std::to_string(c.bytes.size()) + " bytes");
        DecodeResult r = decode(c.model, c.bytes, KD, LHT);
        // Stops here on a wrong tag, since the checks below depend on it, and prints the reason
        // decode gave.
        ASSERT_EQ(tag_name(r.tag), tag_name(c.tag)) << r.reason;
        if (c.tag == Tag::none) {
            // A refusal carries a reason and a null value; a reading or setpoints carry a value
            // and an empty reason. Callers can rely on exactly one being filled.
            EXPECT_EQ(r.reason, c.expected);
            EXPECT_TRUE(r.value.is_null());
        } else {
            EXPECT_EQ(T(r.value), tmtest::TJ(c.expected));
            EXPECT_TRUE(r.reason.empty());
        }
    }
}

TEST(Decode, NodeModelGoesThroughTheMakerDecoder) {
    DecodeResult r = decode("vm_gj4", hex(NODE), KD, LHT);
    ASSERT_EQ(r.tag, Tag::reading);
    EXPECT_EQ(r.value["kind"], "corr_node");
    // The reactivity 0x00FA is 250 and copper's film factor is 1.7, so the rate is 250 / 17 =
    // 14.705..., rounded to 14.71.
    EXPECT_EQ(T(r.value["rate_nm"]), "14.71");

    // The port and the bytes each model hands its decoder.
    std::vector<std::pair<int, std::size_t>> calls;
    // Records each call and returns no value, so decode must answer with the length message even
    // though the payload is long enough.
    KdDecoder spy = [&](int port, std::span<const std::uint8_t> b) -> std::optional<core::Json> {
        calls.emplace_back(port, b.size());
        return std::nullopt;
    };
    EXPECT_EQ(decode("vm_gj4", hex(NODE), spy, LHT).reason, "needs 17 bytes");
    // The 19 bytes are cut to 16 before the call. vm_gj4 and pa_q share port 10, and there a
    // 17-byte frame starting with 01 is taken for the node's, so the cut is what keeps a crystal
    // frame with a spare byte a crystal frame.
    EXPECT_EQ(decode("pa_q", hex(NODE + " 00 00"), spy, LHT).reason, "needs 16 bytes");
    EXPECT_EQ(decode("pa_er", hex(NODE), spy, LHT).reason, "needs 14 bytes");
    EXPECT_EQ(decode("fumarel3", hex(NODE), spy, LHT).reason, "needs at least 8 bytes");
    EXPECT_EQ(calls,
              (std::vector<std::pair<int, std::size_t>>{{10, 17}, {10, 16}, {11, 17}, {12, 17}}));
}

TEST(Decode, MissingDecodersGiveNothingAndDecoderFailuresPassThrough) {
    // Both payloads are long enough, so the length message here stands for a decoder that is
    // absent.
    EXPECT_EQ(decode("lht65n", hex(D23), nullptr, nullptr).reason, "needs 11 bytes");
    EXPECT_EQ(decode("pa_er", hex(NODE), nullptr, nullptr).reason, "needs 14 bytes");
    KdDecoder boom = [](int, std::span<const std::uint8_t>) -> std::optional<core::Json> {
        throw std::runtime_error("boom");
    };
    // decode does not turn a decoder's exception into a refusal, so its caller has to handle it.
    EXPECT_THROW(decode("fumarel", hex(D23), boom, LHT), std::runtime_error);
}

// Every model over every length up to twice its frame, with bytes that look like no frame:
// no read past the payload (the sanitizers watch), and a result that is always one of the three.
TEST(Decode, AnyLengthForAnyModel) {
    for (const auto& m : MODELS) {
        for (std::size_t n = 0; n <= 40; ++n) {
            std::vector<std::uint8_t> b(n);
            // Multiplying by an odd number modulo 256 gives no zero byte at these lengths, so the
            // all-zero answer can arise only for n = 0. The bytes start 9D, 3A, D7.
            for (std::size_t i = 0; i < n; ++i)
                b[i] = static_cast<std::uint8_t>(0x9D * (i + 1));
            DecodeResult r = decode(m.key, b, KD, LHT);
            // Setpoints and readings share the second branch, since both must be JSON objects.
            if (r.tag == Tag::none)
                EXPECT_FALSE(r.reason.empty()) << m.key << " " << n;
            else
                EXPECT_TRUE(r.value.is_object()) << m.key << " " << n;
        }
    }
}

}  // namespace
}  // namespace tollamere::intake
