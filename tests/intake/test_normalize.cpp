// normalize: every decoded form into its kind and ReadingValues (integers kept apart from reals,
// as the daily log writes them), and the fields a network server's own formatter may send with
// any JSON type at all.
#include <gtest/gtest.h>

#include "intake/decode_kd.h"
#include "intake/normalize.h"
#include "intake_test_util.h"

namespace tollamere::intake {
namespace {

using tmtest::hex;
using tmtest::J;
using tmtest::T;
using tmtest::TJ;

// One table row. `fields` is JSON text rather than a parsed object, so a failing row can be
// printed as written. When `kind` is empty, `check` returns before it reads `values`, so those
// rows leave that column empty too.
struct Case {
    std::string fields;
    std::string kind;    // "" = no reading
    std::string values;  // the whole ReadingValues map as JSON text
};

// Runs one row through `normalize` and compares the complete result. The two tables of this file
// share it, so a change in what counts as "no reading" has to hold for well-formed and oddly typed
// input alike.
void check(const Case& c) {
    // The expectations sit in a helper shared by many rows, so without the trace a failure would
    // show only this function and not the row that caused it.
    SCOPED_TRACE(c.fields);
    registry::Normalized n = normalize(J(c.fields));
    // No reading means both parts are absent: a missing kind together with leftover values would
    // be a half-made reading, and fails here. The early return also keeps such rows away from the
    // dereference of `n.kind`.
    if (c.kind.empty()) {
        EXPECT_FALSE(n.kind.has_value());
        EXPECT_TRUE(n.values.empty());
        return;
    }
    // An ASSERT leaves only this function. It protects the dereference on the next line, and the
    // caller's loop still goes on to the next row.
    ASSERT_TRUE(n.kind.has_value());
    EXPECT_EQ(registry::kind_text(*n.kind), c.kind);
    // The whole map is compared, so a key too many fails as surely as a wrong number. This is what
    // tells a key that is present with null (`probe_f` in the temperature forms) from one that is
    // left out (`cu_A` in the crystal form).
    EXPECT_EQ(T(n.values.to_json()), TJ(c.values));
}

// Vendor rows: 22.5 °C gives 22.5 * 1.8 + 32 = 72.5 °F, and 21.25 gives 70.25, written as 70.2. An
// absent `TempC_SHT` lets `TempC_DS` become the main temperature and leaves `probe_f` null. A
// `TempC_SHT` that is present but unusable, such as 327.67, also borrows the probe's 68.0, but
// `probe_f` keeps it as well. An explicit null gives no reading even with humidity beside it,
// while 1e308 only blanks `temp_f` as long as another value remains.
TEST(Normalize, TableOfForms) {
    // In the program's own form the first entry of `probes_c` is not reported again: [20.0, 21.0,
    // -4.0] gives `probe_f` 69.8 and `probe3_f` 24.8. The length of the list sets `dual`, so
    // [20.0, null] has it and [20.0] does not, and the `dual` key is written only when set.
    // Humidity stays 45.04 here, where the vendor form rounds it to 45.0. Without `temp_c` the
    // other values do not make a reading.
    const Case cases[] = {
        // Vendor form.
        {R"({"TempC_SHT": 22.5, "Hum_SHT": 45.04, "BatV": 3.05, "TempC_DS": 327.67})", "temp",
         R"({"temp_f": 72.5, "hum": 45.0, "battery_v": 3.05, "probe_f": null})"},
        {R"({"TempC_SHT": 22.5, "TempC_DS": 20.0})", "temp",
         R"({"temp_f": 72.5, "hum": null, "battery_v": null, "probe_f": 68.0})"},
        {R"({"TempC_DS": 20.0})", "temp",
         R"({"temp_f": 68.0, "hum": null, "battery_v": null, "probe_f": null})"},
        {R"({"TempC_SHT": 327.67, "TempC_DS": 20.0})", "temp",
         R"({"temp_f": 68.0, "hum": null, "battery_v": null, "probe_f": 68.0})"},
        {R"({"Hum_SHT": 45})", "", ""},
        {R"({"TempC_SHT": null, "Hum_SHT": 45, "BatV": 3.05})", "", ""},
        // A temperature no sensor can send is left out; the same uplink's other values stay.
        {R"({"TempC_SHT": 1e308, "Hum_SHT": 45.0, "BatV": 3.05})", "temp",
         R"({"temp_f": null, "hum": 45.0, "battery_v": 3.05, "probe_f": null})"},
        {R"({"TempC_SHT": NaN, "Hum_SHT": 45.0, "BatV": 3.05})", "temp",
         R"({"temp_f": null, "hum": 45.0, "battery_v": 3.05, "probe_f": null})"},
        {R"({"TempC_SHT": 21.5, "Hum_SHT": Infinity, "BatV": 3.05})", "temp",
         R"({"temp_f": 70.7, "hum": null, "battery_v": 3.05, "probe_f": null})"},
        {R"({"TempC_SHT": 1e308, "TempC_DS": 20.0})", "temp",
         R"({"temp_f": 68.0, "hum": null, "battery_v": null, "probe_f": 68.0})"},
        {R"({"TempC_SHT": 1e308})", "", ""},
        {R"({"kind": "lht65_formatter", "TempC_SHT": 21.0, "BatV": 3})", "temp",
         R"({"temp_f": 69.8, "hum": null, "battery_v": 3.0, "probe_f": null})"},
        {R"({"temperature": 21.25, "humidity": 45.05})", "temp",
         R"({"temp_f": 70.2, "hum": 45.0, "battery_v": null, "probe_f": null})"},
        // The program's temperature form.
        {R"({"kind": "temp", "temp_c": 20.0, "probes_c": [20.0, null]})", "temp",
         R"({"temp_f": 68.0, "hum": null, "battery_v": null, "probe_f": null, "probe3_f": null,
             "flags": ["dual"], "dual": 1})"},
        {R"({"kind": "temp", "temp_c": 20.0, "probes_c": [20.0]})", "temp",
         R"({"temp_f": 68.0, "hum": null, "battery_v": null, "probe_f": null, "probe3_f": null,
             "flags": []})"},
        {R"({"kind": "temp", "temp_c": 20.0, "probes_c": [20.0, 21.0, -4.0], "sensor_alarm": true,
             "battery_v": 3.3, "hum": 45.04})",
         "temp",
         R"({"temp_f": 68.0, "hum": 45.04, "battery_v": 3.3, "probe_f": 69.8, "probe3_f": 24.8,
             "flags": ["sensor_alarm", "dual"], "dual": 1})"},
        {R"({"kind": "temp", "hum": 40, "probes_c": [20.0, 21.0]})", "", ""},
        {R"({"kind": "temp", "temp_c": null})", "", ""},
        {R"({"kind": "temp", "temp_c": 1e308, "hum": 45.0, "battery_v": 3.05})", "temp",
         R"({"temp_f": null, "hum": 45.0, "battery_v": 3.05, "probe_f": null, "probe3_f": null,
             "flags": []})"},
        {R"({"kind": "temp", "temp_c": NaN})", "", ""},
        // Gas.
        {R"({"kind": "gas", "h2s": -0.3, "o2": 20.9, "alarm": true, "battery_v": null})", "gas",
         R"({"h2s": 0.0, "o2": 20.9, "battery_v": null, "flags": []})"},
        {R"({"kind": "gas", "clo2": 0.05, "co": 50, "cl2": -0.03, "battery_v": 3.6, "event": 1,
             "fault": true, "cal_due": "yes"})",
         "gas",
         R"({"cl2": 0.0, "co": 50.0, "clo2": 0.05, "battery_v": 3.6,
             "flags": ["cal_due", "fault", "event"]})"},
        {R"({"kind": "gas"})", "gas", R"({"battery_v": null, "flags": []})"},
        // Crystal and ER probe.
        {R"({"kind": "corr_q", "cu_A": null, "ag_A": 150, "cu_rate": 45, "days": 88, "temp_c": 21.5,
             "rh": 44, "life": 82, "eol": true, "fault": false})",
         "corr_q",
         R"({"ag_A": 150, "cu_rate": 45, "days": 88, "rh": 44, "life": 82, "temp_f": 70.7,
             "flags": ["eol"]})"},
        {R"({"kind": "corr_er", "loss_nm": 123.45, "rate_nm": 12.3, "life": 100.0, "temp_c": -2.0,
             "battery_v": 3.45, "fault": true})",
         "corr_er",
         R"({"life": 100.0, "loss_nm": 123.45, "rate_nm": 12.3, "battery_v": 3.45,
             "temp_f": 28.4, "flags": ["fault"]})"},
        {R"({"kind": "corr_er"})", "corr_er", R"({"temp_f": null, "flags": []})"},
        // ER node.
        {R"({"kind": "corr_node", "metal_code": 1, "temp_c": null})", "corr_node",
         R"({"metal_code": 1, "temp_f": null, "cart_f": null, "flags": []})"},
        {R"({"kind": "corr_node", "nflags": {"cartridge": false, "adc_fault": true}})", "corr_node",
         R"({"temp_f": null, "cart_f": null, "flags": ["adc_fault", "no_cartridge"]})"},
        {R"({"kind": "corr_node", "nflags": {"sht_fault": 1, "battery_low": true,
             "new_baseline": true, "boot": true, "cartridge": null}})",
         "corr_node",
         R"({"temp_f": null, "cart_f": null,
             "flags": ["sht_fault", "battery_low", "new_baseline", "no_cartridge"]})"},
    };
    // The gas rows raise negative concentrations to 0.0, turn whole numbers into reals (50 becomes
    // 50.0) and take 1 or "yes" as a set flag; the flags come out in a fixed order, not that of
    // the input, and `alarm` is not among them. The crystal form keeps integers as integers and
    // omits null channels. For the node, `cartridge` false or null adds `no_cartridge`, but a
    // message without `nflags` has no flags at all, and `boot` is not passed on.
    for (const auto& c : cases)
        check(c);
}

// The decoders' own output, end to end: what the reading store receives from each frame.
TEST(Normalize, DecodedFramesEndToEnd) {
    // Here the input comes from `decode_kd` and not from hand-written fields, so a key renamed in
    // the decoder but not in `normalize` shows up as a missing value.
    auto node = decode_kd(10, hex("01 01 02 25 00 00 04 D2 00 FA 08 66 08 B6 5A AA 03"));
    // `decode_kd` may give nothing for a frame, and the next line dereferences its result, so the
    // test has to stop here in that case.
    ASSERT_TRUE(node);
    registry::Normalized n = normalize(*node);
    EXPECT_EQ(T(n.values.to_json()),
              TJ(R"({"metal_code": 1, "metal": "Copper 35 \u00b5m", "isa": 2, "isa_metal": "C",
                     "life_used": 37, "loss_nm": 123.4, "a30": 250, "rate_nm": 14.71, "rh": 45.0,
                     "battery_v": 3.4, "flags_raw": 3, "temp_f": 72.1, "cart_f": 70.7,
                     "flags": []})"));
    // A second port and kind through the same two steps. Only channels the frame carries may
    // appear, so a decoder that filled in absent ones with null or zero would fail.
    auto gas = decode_kd(12, hex("01 05 0E 10 01 00 7D 00 05 08 2A 00"));
    ASSERT_TRUE(gas);
    EXPECT_EQ(T(normalize(*gas).values.to_json()),
              TJ(R"({"h2s": 12.5, "o2": 20.9, "battery_v": 3.6, "flags": ["cal_due"]})"));
}

// Fields of unexpected types, as a network server's formatter may send them. Numeric text
// becomes a real, other types count as missing; codes that later index a table keep whole
// numbers in range only; the cartridge texts stay texts.
TEST(Normalize, UnexpectedTypesAreCoercedOrDropped) {
    // Codes show the difference from plain measurements. `metal_code` 1.0 and `isa` "2" become the
    // integers 1 and 2, while 300, -1, 2.5 and `isa` 0 or 7 are dropped, not clamped. A
    // measurement such as `days` "88" becomes the real 88.0, and a `cu_rate` of
    // 18446744073709551615, too large for a signed 64-bit integer, becomes a real. `probes_c`
    // counts only as a list: an object with two members does not set `dual`, but a list with
    // unusable entries does.
    const Case cases[] = {
        {R"({"TempC_SHT": "21.5", "Hum_SHT": "45.04", "BatV": "3.1"})", "temp",
         R"({"temp_f": 70.7, "hum": 45.0, "battery_v": 3.1, "probe_f": null})"},
        {R"({"TempC_SHT": 20, "BatV": true, "Hum_SHT": [40], "TempC_DS": "abc"})", "temp",
         R"({"temp_f": 68.0, "hum": null, "battery_v": null, "probe_f": null})"},
        {R"({"TempC_SHT": 20, "TempC_DS": {"v": 1}})", "temp",
         R"({"temp_f": 68.0, "hum": null, "battery_v": null, "probe_f": null})"},
        {R"({"TempC_SHT": 20, "TempC_DS": "327.67"})", "temp",
         R"({"temp_f": 68.0, "hum": null, "battery_v": null, "probe_f": null})"},
        {R"({"TempC_SHT": Infinity, "TempC_DS": NaN})", "", ""},
        {R"({"kind": "temp", "temp_c": "20", "hum": "45", "battery_v": [3], "probes_c": "ab"})",
         "temp",
         R"({"temp_f": 68.0, "hum": 45.0, "battery_v": null, "probe_f": null, "probe3_f": null,
             "flags": []})"},
        {R"({"kind": "temp", "temp_c": 20, "hum": false, "probes_c": [20, "x", {}, 5]})", "temp",
         R"({"temp_f": 68.0, "hum": null, "battery_v": null, "probe_f": null, "probe3_f": null,
             "flags": ["dual"], "dual": 1})"},
        {R"({"kind": "temp", "temp_c": 20, "probes_c": {"a": 1, "b": 2}})", "temp",
         R"({"temp_f": 68.0, "hum": null, "battery_v": null, "probe_f": null, "probe3_f": null,
             "flags": []})"},
        {R"({"kind": "temp", "temp_c": [20]})", "", ""},
        {R"({"kind": "gas", "h2s": "12.5", "o2": {"v": 1}, "co": true, "lel": "x", "nh3": NaN,
             "battery_v": "3.6"})",
         "gas", R"({"h2s": 12.5, "battery_v": 3.6, "flags": []})"},
        {R"({"kind": "gas", "battery_v": "low"})", "gas", R"({"battery_v": null, "flags": []})"},
        {R"({"kind": "corr_q", "days": "88", "rh": null, "life": [1], "cu_rate": 18446744073709551615,
             "temp_c": "x"})",
         "corr_q",
         R"({"cu_rate": 1.8446744073709552e+19, "days": 88.0, "temp_f": null, "flags": []})"},
        {R"({"kind": "corr_node", "isa": 7, "metal_code": 300, "metal": 5, "isa_metal": ["C"],
             "flags_raw": -1, "nflags": "yes", "a30": "250", "rh": "wet"})",
         "corr_node", R"({"a30": 250.0, "temp_f": null, "cart_f": null, "flags": []})"},
        {R"({"kind": "corr_node", "isa": "2", "metal_code": 1.0, "flags_raw": 2.5})", "corr_node",
         R"({"metal_code": 1, "isa": 2, "temp_f": null, "cart_f": null, "flags": []})"},
        {R"({"kind": "corr_node", "isa": 0, "metal_code": -1, "flags_raw": 256})", "corr_node",
         R"({"temp_f": null, "cart_f": null, "flags": []})"},
        {R"({"kind": "corr_node", "isa": 4.5, "nflags": [true, false]})", "corr_node",
         R"({"temp_f": null, "cart_f": null, "flags": []})"},
        {R"({"kind": 5, "TempC_SHT": 21})", "temp",
         R"({"temp_f": 69.8, "hum": null, "battery_v": null, "probe_f": null})"},
        {"[1, 2]", "", ""},
        {"5", "", ""},
        {"null", "", ""},
        {R"("TempC_SHT")", "", ""},
        {"{}", "", ""},
    };
    // The last rows cover the outermost value. A `kind` that is not text is treated as absent, so
    // the vendor fields beside it still count, and a body that is a list, number, text or null
    // gives no reading instead of an error.
    for (const auto& c : cases)
        check(c);

    // A cartridge text is cut, whatever a formatter sends.
    core::Json f = {{"kind", "corr_node"},
                    {"metal", std::string(100000, 'x')},
                    {"isa_metal", std::string(100000, 'y')}};
    // Built directly as an object because the lengths matter here, not the parsing. Each text of
    // 100000 characters has to come back as 64 bytes, which bounds what one message can put into a
    // stored reading.
    registry::Normalized n = normalize(f);
    EXPECT_EQ(n.values.find("metal")->as_text().size(), 64u);
    EXPECT_EQ(n.values.find("isa_metal")->as_text().size(), 64u);
}

// Every value key of every kind, holding each awkward JSON value: normalize never throws, and
// every value it gives is a number or null, except the two cartridge texts.
TEST(Normalize, NeverThrowsAndGivesNumbersOnly) {
    // Kept as JSON source text so that they can be pasted into a message. The set mixes the ends
    // of the number range (2^64 - 1, -2^63, plus and minus 1e308), non-finite numbers, numeric and
    // other texts, the vendor's no-probe value as text, and empty and filled containers.
    const char* odd[] = {"null",
                         "true",
                         "false",
                         "0",
                         "-1",
                         "2.5",
                         "1e308",
                         "-1e308",
                         "18446744073709551615",
                         "-9223372036854775808",
                         "NaN",
                         "-Infinity",
                         "\"\"",
                         "\"12\"",
                         "\" 7 \"",
                         "\"x\"",
                         "\"327.67\"",
                         "[]",
                         "[1, null]",
                         "{}",
                         "{\"cartridge\": false}"};
    // The keys of all forms are mixed on purpose: each is tried under every kind, including kinds
    // it does not belong to, as a formatter might send them.
    const char* keys[] = {
        "temp_c",    "hum",       "battery_v", "probes_c",   "sensor_alarm", "cu_A",
        "ag_A",      "cu_rate",   "ag_rate",   "days",       "rh",           "life",
        "eol",       "fault",     "loss_nm",   "rate_nm",    "h2s",          "cl2",
        "nh3",       "co",        "o2",        "lel",        "clo2",         "alarm",
        "event",     "cal_due",   "version",   "metal_code", "metal",        "isa",
        "isa_metal", "life_used", "a30",       "cart_c",     "flags_raw",    "nflags",
        "TempC_SHT", "TempC_DS",  "Hum_SHT",   "BatV",       "temperature",  "Bat"};
    // "other" is a kind no decoder gives. The full product is 6 kinds * 42 keys * 21 values, or
    // 5292 messages.
    const char* kinds[] = {"temp", "corr_q", "corr_er", "corr_node", "gas", "other"};
    for (const char* kind : kinds) {
        for (const char* key : keys) {
            for (const char* v : odd) {
                // The two valid temperatures come first, so the temperature forms have something
                // to build a reading from while another key is odd. When `key` is itself `temp_c`
                // or `TempC_SHT`, the text holds it twice, and the odd value takes effect only
                // because the later one wins.
                core::Json f = J(std::string("{\"kind\": \"") + kind + "\", \"temp_c\": 20, " +
                                 "\"TempC_SHT\": 20, \"" + key + "\": " + v + "}");
                registry::Normalized n;
                // `n` is declared outside the macro so that the checks below can use it. A throw
                // ends the whole test, and the streamed text names the combination that caused it.
                ASSERT_NO_THROW(n = normalize(f)) << kind << " " << key << " " << v;
                // Walks the stored keys by index. The flags list that `to_json` writes would fail
                // the number-or-null check, so it must not be among the keys counted by `size()`.
                for (std::size_t i = 0; i < n.values.size(); ++i) {
                    const auto name = n.values.key(i);
                    const auto val = n.values.value(i);
                    // The two cartridge texts have to be text whenever they are present; an odd
                    // value such as 5 has to remove the key. For the rest, `is_number()` is tested
                    // first so that `number()` is dereferenced only when it holds something, and
                    // infinities count as failures.
                    if (name == "metal" || name == "isa_metal")
                        EXPECT_EQ(val.type(), registry::ValueType::text);
                    else
                        EXPECT_TRUE(val.is_null() ||
                                    (val.is_number() && std::isfinite(*val.number())))
                            << kind << " " << key << "=" << v << " gave " << name;
                }
                // An absent class is fine, a class outside 1 to 4 is not, because the value later
                // selects from a table of four.
                if (auto isa = n.values.number("isa")) {
                    EXPECT_TRUE(*isa >= 1 && *isa <= 4);
                }
            }
        }
    }
}

}  // namespace
}  // namespace tollamere::intake
