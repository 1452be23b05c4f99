// Plausibility of decoded readings (the guard against a wrong start byte or model on the gateway
// roads) and the one-line preview offered with candidate start bytes.
#include <gtest/gtest.h>

#include "intake/plausible.h"
#include "intake_test_util.h"

namespace tollamere::intake {
namespace {

using tmtest::J;

// `plausible` gives an empty text for a believable reading, otherwise one reason. The limits
// themselves pass: -55 and 125 are accepted, 125.1 is not. With several faults the first check
// decides, so 200 °C at 1.0 V names the temperature.
TEST(Plausible, TableOfReadings) {
    // Probes take precedence over `temp_c`: [-55, 125] passes beside a `temp_c` of 400, while an
    // empty list falls back to `temp_c`. A key that is present with null still hides its vendor
    // twin, so `TempC_SHT` 400 behind a null `temp_c` is not judged.
    const std::string TEMP = "temperature outside -55 to 125 \u00b0C";
    // The voltage limits depend on the kind of device: 3.91 V is already too much for a
    // temperature sensor, while 3.6 V is normal for a gas one.
    const std::string BAT = "battery voltage not plausible";
    // One reason for many limits, among them 3650 days, a rate of 20000, an `a30` of -500 and a
    // loss of 100000, each still accepted. A numeric text or NaN counts as a fault here, although
    // `normalize` would convert the text.
    const std::string CORR = "corrosion values not plausible";
    // A missing or textual `metal_code` is as unknown as 8 or 14, but 15 is valid. For gas, a
    // channel key with null still counts as a channel; only a message without any is refused.
    // Unknown kinds and bodies that are not objects pass, as there is no limit to hold them to.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"kind": "temp", "probes_c": [21.3, null, null], "battery_v": 3.3})", ""},
        {R"({"kind": "temp", "probes_c": [21.3, 125.1]})", TEMP},
        {R"({"kind": "temp", "probes_c": [-55, 125], "temp_c": 400})", ""},
        {R"({"kind": "temp", "probes_c": [], "temp_c": -55.1})", TEMP},
        {R"({"TempC_SHT": 22.5, "Hum_SHT": 100.0, "BatV": 3.05})", ""},
        {R"({"TempC_SHT": 22.5, "Hum_SHT": 100.1, "BatV": 3.05})", "humidity outside 0-100 %"},
        {R"({"TempC_SHT": 22.5, "Hum_SHT": 50, "BatV": 1.95})", BAT},
        {R"({"kind": "temp", "temp_c": null, "TempC_SHT": 400})", ""},
        {R"({"kind": "temp", "battery_v": null, "BatV": 1.0})", ""},
        {R"({"kind": "temp", "temp_c": 20, "battery_v": 3.91})", BAT},
        {R"({"kind": "temp", "temp_c": 200, "battery_v": 1.0})", TEMP},
        {"{}", ""},
        {R"({"kind": "corr_q", "cu_rate": null, "ag_rate": null})", "no copper or silver reading"},
        {R"({"kind": "corr_q", "cu_rate": 45, "ag_rate": null, "days": 3651})", CORR},
        {R"({"kind": "corr_q", "ag_rate": 20000, "days": 3650, "temp_c": -40, "rh": 100})", ""},
        {R"({"kind": "corr_q", "ag_rate": 20001})", CORR},
        {R"({"kind": "corr_node", "metal_code": 8})", "unknown cartridge code"},
        {R"({"kind": "corr_node", "metal_code": 14})", "unknown cartridge code"},
        {R"({"kind": "corr_node"})", "unknown cartridge code"},
        {R"({"kind": "corr_node", "metal_code": "1"})", "unknown cartridge code"},
        {R"({"kind": "corr_node", "metal_code": 15, "a30": -500})", ""},
        {R"({"kind": "corr_node", "metal_code": 15, "a30": -501})", CORR},
        {R"({"kind": "corr_node", "metal_code": 1, "battery_v": 3.4, "cart_c": 85.01})", CORR},
        {R"({"kind": "corr_er", "loss_nm": 100000})", ""},
        {R"({"kind": "corr_er", "loss_nm": 100000.01})", CORR},
        {R"({"kind": "corr_er", "rate_nm": "12"})", CORR},
        {R"({"kind": "corr_er", "battery_v": NaN})", CORR},
        {R"({"kind": "gas", "o2": 20.9})", ""},
        {R"({"kind": "gas", "battery_v": 3.6})", "no gas channels found"},
        {R"({"kind": "gas", "battery_v": 3.6, "clo2": null})", ""},
        {R"({"kind": "gas", "battery_v": 4.2, "o2": 20.9})", BAT},
        {R"({"kind": "foo", "temp_c": 1000})", ""},
        {R"({"kind": 7, "temp_c": 1000})", ""},
        {"[1, 2]", ""},
    };
    // The reason is compared word for word, so a changed wording has to be changed here too.
    for (const auto& [fields, reason] : cases)
        EXPECT_EQ(plausible(J(fields)), reason) << fields;
}

// An en dash marks a value that is absent. Temperatures get one decimal (21.25 becomes 21.2) and
// voltages two, while rates and losses keep their own form: 45 stays whole, 5.0 keeps its zero and
// 0.00001 is written as 1e-05.
TEST(Preview, TableOfLines) {
    // A temperature line drops a voltage of 0, whereas a node line without one ends in a dash.
    // Class 2 reads G2 and class 4 reads GX. Gas channels follow a fixed order, not that of the
    // message. Kinds without a preview, the vendor form included, give an empty line.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"kind": "temp", "probes_c": [21.3, null, -4.0], "battery_v": 3.05})",
         "21.3 \u00b0C / \u2013 / -4.0 \u00b0C \u00b7 3.05 V"},
        {R"({"kind": "temp", "temp_c": 21.25, "battery_v": 0})", "21.2 \u00b0C"},
        {R"({"kind": "temp", "probes_c": []})", "\u2013"},
        {R"({"kind": "corr_q", "cu_rate": 45, "ag_rate": null})",
         "Cu 45 \u00b7 Ag \u2013 \u00c5/30 d"},
        {R"({"kind": "corr_er", "rate_nm": 12.3, "loss_nm": 123.45})",
         "12.3 nm/30 d \u00b7 loss 123.45 nm"},
        {R"({"kind": "corr_er", "rate_nm": 5.0, "loss_nm": 1e-05})",
         "5.0 nm/30 d \u00b7 loss 1e-05 nm"},
        {R"({"kind": "corr_node", "metal": "Cu", "isa": 2, "a30": 120, "battery_v": 3.6})",
         "Cu \u00b7 G2 \u00b7 120 \u00c5/30 d \u00b7 3.60 V"},
        {R"({"kind": "corr_node", "metal": "Cu", "isa": 4, "a30": 120, "battery_v": 3.6})",
         "Cu \u00b7 GX \u00b7 120 \u00c5/30 d \u00b7 3.60 V"},
        {R"({"kind": "corr_node", "metal": "Cu", "battery_v": 3.6})",
         "Cu \u00b7 \u2013 \u00c5/30 d \u00b7 3.60 V"},
        // Class numbers outside the four classes give no class, never a table read past its end.
        {R"({"kind": "corr_node", "metal": "Cu", "isa": 5, "a30": 1, "battery_v": 3.6})",
         "Cu \u00b7 1 \u00c5/30 d \u00b7 3.60 V"},
        {R"({"kind": "corr_node", "metal": "Cu", "isa": -1000000, "a30": 1, "battery_v": 3.6})",
         "Cu \u00b7 1 \u00c5/30 d \u00b7 3.60 V"},
        {R"({"kind": "corr_node", "metal": "Cu", "isa": 0, "a30": 1})",
         "Cu \u00b7 1 \u00c5/30 d \u00b7 \u2013 V"},
        {R"({"kind": "gas", "o2": 20.9, "h2s": 12.5})", "h2s 12.5, o2 20.9"},
        {R"({"kind": "gas", "battery_v": 3.6})", ""},
        {R"({"TempC_SHT": 22.5, "Hum_SHT": 45})", ""},
        {R"({"kind": "foo"})", ""},
    };
    for (const auto& [fields, line] : cases)
        EXPECT_EQ(preview(J(fields)), line) << fields;
}

}  // namespace
}  // namespace tollamere::intake
