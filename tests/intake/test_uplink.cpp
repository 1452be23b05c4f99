// parse_uplink over both network servers' layouts: names, fields and payload-decoding rules, the
// strongest gateway, and the shapes that must be refused rather than half-read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "intake/uplink.h"

namespace {

using tollamere::core::Json;
using tollamere::intake::decode_base64;
using tollamere::intake::parse_uplink;
using tollamere::intake::parse_uplink_text;
using tollamere::intake::UplinkError;
using tollamere::registry::ValueType;

// For well-formed JSON only. Bodies with NaN or broken syntax are handed to `parse_uplink_text` as
// text in the tests below.
Json J(const char* text) {
    return Json::parse(text);
}

// Four characters carry three bytes. "QQ==" is 16 and 16, the bits 010000 010000, whose first
// eight make 0x41, the letter A. "+/+/" covers the last two symbols, 62 and 63, which the
// URL-friendly alphabet replaces.
TEST(Base64, DecodesTheStandardAlphabetAndSkipsOtherCharacters) {
    struct Case {
        const char* in;
        // Bytes rather than text, since a payload may hold any value, such as the 0xfb and 0xff
        // below.
        std::vector<std::uint8_t> out;
    };
    const Case cases[] = {
        {"", {}},
        {"QQ==", {'A'}},
        {"QUI=", {'A', 'B'}},
        {"QUJD", {'A', 'B', 'C'}},
        {"Q U\nJ\tD", {'A', 'B', 'C'}},  // white space and other strays are skipped
        {"QQ===", {'A'}},
        {"+/+/", {0xfb, 0xff, 0xbf}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_base64(c.in), c.out) << c.in;
    // Stray characters are skipped, but the grouping is strict: a last group without its full
    // padding, a single leftover symbol (6 bits cannot make a byte), and data after padding are
    // all refused. One pad too many, as in "QQ===" above, is tolerated. The error is
    // `UplinkError`, so a bad payload fails the same way as a bad message.
    for (const char* bad : {"QQ", "QQ=", "Q===", "QUJDQ", "QQ==QUJD", "QU=D"})
        EXPECT_THROW(decode_base64(bad), UplinkError) << bad;
}

// Wraps a message in the first server's layout. Both arguments are pasted in as JSON source:
// `uplink_members` is a list of members without its outer braces, and `device` is one complete
// value.
Json ttn(const char* uplink_members, const char* device = R"({"device_id": "t-1"})") {
    return J((std::string(R"({"end_device_ids": )") + device + R"(, "uplink_message": {)" +
              uplink_members + "}}")
                 .c_str());
}

TEST(ParseUplink, ThingsNetworkMessage) {
    // The message has no decoded payload, so `kind` and `loss_nm` below can only come from
    // decoding `frm_payload` by its port.
    auto u = parse_uplink(ttn(
        R"("f_port": 11, "f_cnt": 42, "frm_payload": "AQAAAATSADgDFQhmDhA=",
           "rx_metadata": [{"rssi": -110, "snr": 1.5}, {"rssi": -95, "snr": 7.25},
                           {"rssi": -95, "snr": -3}])"));
    EXPECT_EQ(u.name, "t-1");
    EXPECT_EQ(u.port, 11);
    EXPECT_EQ(u.fcnt, 42);
    EXPECT_EQ(u.fields["kind"], "corr_er");
    EXPECT_DOUBLE_EQ(u.fields["loss_nm"].get<double>(), 12.34);
    // Strongest gateway; of two equal ones the first in the list.
    ASSERT_EQ(u.rssi.type(), ValueType::integer);
    // The two gateways at -95 differ in `snr`, 7.25 and -3, so the check of `snr` below proves
    // which one was taken. A comparison that let a later equal entry win would give -3.
    EXPECT_EQ(u.rssi.as_int(), -95);
    // Numbers keep the type they were sent with, integer for -95 and real for 7.25. The type is
    // asserted first because the typed accessors are only meant for a value of that type.
    ASSERT_EQ(u.snr.type(), ValueType::real);
    EXPECT_EQ(u.snr.as_real(), 7.25);
}

TEST(ParseUplink, ChirpStackMessage) {
    // The second layout has its fields at the top level and under other names. Port 2 has no
    // decoder of its own, so the expected fields are those of the raw temperature layout.
    auto u = parse_uplink(J(R"({"deviceInfo": {"deviceName": "cs-7", "devEui": "x"},
        "fPort": 2, "fCnt": 9, "data": "C7gJKQIcAQ==",
        "rxInfo": [{"rssi": -80.5, "snr": 9}]})"));
    EXPECT_EQ(u.name, "cs-7");
    EXPECT_EQ(u.port, 2);
    EXPECT_EQ(u.fcnt, 9);
    EXPECT_EQ(u.fields, J(R"({"BatV": 3.0, "TempC_SHT": 23.45, "Hum_SHT": 54.0})"));
    // The counterpart of the test above: here `rssi` is the real and `snr` the integer, so neither
    // type can be fixed in the parser.
    EXPECT_EQ(u.rssi.type(), ValueType::real);
    EXPECT_EQ(u.rssi.as_real(), -80.5);
    EXPECT_EQ(u.snr.as_int(), 9);
}

// Which fields win: the server's own, a payload decoder's, or nothing.
TEST(ParseUplink, DecodedVersusRawPayload) {
    // The rows follow one order of decisions. Server fields with a non-empty `kind` stay.
    // Otherwise `decode_kd` is tried for the port, and its result replaces whatever the server
    // sent. If it gives nothing, server fields that are not empty stay; only without them is the
    // raw temperature layout tried, and failing that the fields are an empty object. Moving the
    // raw layout earlier would overwrite the server's 22.1 with 23.45.
    struct Case {
        const char* what;
        Json msg;
        Json fields;
    };
    // The expected result for two rows, taken from the same payload without any server fields. It
    // says only that the results agree; that the decoding itself is right is checked in the first
    // message test.
    const Json kd_fields =
        parse_uplink(ttn(R"("f_port": 11, "frm_payload": "AQAAAATSADgDFQhmDhA=")")).fields;
    // Payload lengths matter here. Twelve characters with two pads carry 7 bytes, just enough for
    // the raw layout, while the eight characters "AQIDBAUG" carry 6 and give no fields. A frame
    // that `decode_kd` cannot use on port 11 is not an error; it moves on to the next step.
    const Case cases[] = {
        {"server fields with a kind are taken as they are; raw not decoded",
         ttn(R"("f_port": 11, "frm_payload": "AQAAAATSADgDFQhmDhA=",
                "decoded_payload": {"kind": "temp", "temp_c": 20})"),
         J(R"({"kind": "temp", "temp_c": 20})")},
        {"kind empty text counts as missing: decode_kd replaces the fields",
         ttn(R"("f_port": 11, "frm_payload": "AQAAAATSADgDFQhmDhA=",
                "decoded_payload": {"kind": "", "loss": 1})"),
         kd_fields},
        {"kind null counts as missing", ttn(R"("f_port": 11, "frm_payload": "AQAAAATSADgDFQhmDhA=",
                "decoded_payload": {"kind": null})"),
         kd_fields},
        {"server fields without kind on an FPort decode_kd does not know stay; no raw layout",
         ttn(R"("f_port": 2, "frm_payload": "C7gJKQIcAQ==",
                "decoded_payload": {"TempC_SHT": 22.1})"),
         J(R"({"TempC_SHT": 22.1})")},
        {"no server fields, unknown FPort: raw temperature layout",
         ttn(R"("f_port": 2, "frm_payload": "C7gJKQIcAQ==", "decoded_payload": null)"),
         J(R"({"BatV": 3.0, "TempC_SHT": 23.45, "Hum_SHT": 54.0})")},
        {"raw layout needs 7 bytes", ttn(R"("f_port": 2, "frm_payload": "AQIDBAUG")"),
         Json::object()},
        {"frame too short for decode_kd on its FPort falls through to the raw layout",
         ttn(R"("f_port": 11, "frm_payload": "C7gJKQIcAQ==")"),
         J(R"({"BatV": 3.0, "TempC_SHT": 23.45, "Hum_SHT": 54.0})")},
        {"no FPort: only the raw layout is tried", ttn(R"("frm_payload": "C7gJKQIcAQ==")"),
         J(R"({"BatV": 3.0, "TempC_SHT": 23.45, "Hum_SHT": 54.0})")},
        {"empty raw payload: nothing decoded", ttn(R"("f_port": 11, "frm_payload": "")"),
         Json::object()},
        {"empty server fields count as none", ttn(R"("decoded_payload": {})"), Json::object()},
        {"a raw payload that is not text is ignored when the kind is known",
         ttn(R"("frm_payload": 5, "decoded_payload": {"kind": "gas"})"), J(R"({"kind": "gas"})")},
    };
    // Each message is built while the table is filled, so only the parsing happens here, and
    // `what` states the rule that a failing row breaks.
    for (const auto& c : cases)
        EXPECT_EQ(parse_uplink(c.msg).fields, c.fields) << c.what;
}

TEST(ParseUplink, NamesAndFallbacks) {
    // Kept as text so that the failing message can be printed, and parsed only in the loop.
    struct Case {
        const char* msg;
        const char* name;
    };
    // A missing, null or empty device id becomes "unknown", so that a reading without a name is
    // still accepted. The key `uplink_message` decides the layout, even when it holds an empty
    // object. A name is taken as sent, with its space in "a b".
    const Case cases[] = {
        {R"({"uplink_message": {}})", "unknown"},
        {R"({"end_device_ids": {}, "uplink_message": {}})", "unknown"},
        {R"({"end_device_ids": {"device_id": null}, "uplink_message": {}})", "unknown"},
        {R"({"end_device_ids": {"device_id": ""}, "uplink_message": {}})", "unknown"},
        // The name is read at the top level, never inside uplink_message.
        {R"({"uplink_message": {"end_device_ids": {"device_id": "inner"}}})", "unknown"},
        {R"({"deviceInfo": {"deviceName": "a b"}})", "a b"},
        {R"({"deviceInfo": {"deviceName": null}})", "unknown"},
        {R"({"fPort": 3})", "unknown"},
        {R"({})", "unknown"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_uplink(J(c.msg)).name, c.name) << c.msg;

    // Neither layout: read as ChirpStack, everything absent.
    auto u = parse_uplink(J(R"({"something": "else"})"));
    // Without fields the result is an empty object and not null, so callers can look up keys
    // without testing first.
    EXPECT_EQ(u.fields, Json::object());
    // Port and counter are absent rather than 0, which could be mistaken for a number the device
    // sent.
    EXPECT_FALSE(u.port);
    EXPECT_FALSE(u.fcnt);
    EXPECT_TRUE(u.rssi.is_null());
    EXPECT_TRUE(u.snr.is_null());
}

TEST(ParseUplink, GatewayListFallbacks) {
    // `rssi_v` is read only when `rssi` is not null; the rows that expect null put 0 there.
    struct Case {
        const char* list;
        ValueType rssi;
        double rssi_v;
        ValueType snr;
    };
    // For the row with a missing `rssi`, the first entry ranks as -999 and the second as -120, so
    // the second wins although its signal is weak. When nobody has one, all tie at -999 and the
    // first stays. The -999 is used for ranking only: the value returned is then null.
    const Case cases[] = {
        {"[]", ValueType::null, 0, ValueType::null},
        {"null", ValueType::null, 0, ValueType::null},
        // No rssi anywhere: the first entry, its snr kept.
        {R"([{"snr": 3}, {"snr": 4}])", ValueType::null, 0, ValueType::integer},
        // A missing rssi ranks as -999.
        {R"([{"snr": 1}, {"rssi": -120, "snr": 2}])", ValueType::integer, -120, ValueType::integer},
        // One entry is taken without comparing, even with a null rssi.
        {R"([{"rssi": null, "snr": 1}])", ValueType::null, 0, ValueType::integer},
    };
    for (const auto& c : cases) {
        auto u = parse_uplink(J((std::string(R"({"rxInfo": )") + c.list + "}").c_str()));
        EXPECT_EQ(u.rssi.type(), c.rssi) << c.list;
        // `number()` gives integers and reals as one numeric type, so a single column serves both,
        // but for null there would be nothing to compare.
        if (c.rssi != ValueType::null) {
            EXPECT_EQ(u.rssi.number(), c.rssi_v) << c.list;
        }
        EXPECT_EQ(u.snr.type(), c.snr) << c.list;
    }
    // The table checks only the type of `snr`, and both entries have an integer. This reads the
    // value, 3 and not 4, to prove that the first entry was used.
    auto u = parse_uplink(J(R"({"rxInfo": [{"snr": 3}, {"snr": 4}]})"));
    EXPECT_EQ(u.snr.as_int(), 3);
}

TEST(ParseUplink, RefusesMalformedShapes) {
    // The counterpart of the fallbacks above: an absent key is tolerated, a present one of the
    // wrong shape is not. Leaving out `deviceInfo` gives "unknown", but `deviceInfo` null is
    // refused. A null `rssi` is accepted in a list of one, where nothing is compared, and refused
    // beside a second entry, since it cannot be ranked. Server fields that are a text or a list
    // are refused even with an empty payload.
    const char* bad[] = {
        "[]",
        "\"text\"",
        "12",
        "null",
        R"({"uplink_message": null})",
        R"({"uplink_message": []})",
        R"({"end_device_ids": null, "uplink_message": {}})",
        R"({"end_device_ids": "t-1", "uplink_message": {}})",
        R"({"deviceInfo": null})",
        R"({"deviceInfo": {"deviceName": 7}})",
        R"({"rxInfo": {"rssi": -90}})",
        R"({"rxInfo": [1, 2]})",
        R"({"rxInfo": [{"rssi": null}, {"rssi": -90}]})",
        R"({"rxInfo": [{"rssi": "-80"}, {"rssi": -90}]})",
        R"({"data": 17})",
        R"({"data": "QQ"})",
        R"({"object": "fields", "data": ""})",
        R"({"object": [1], "data": ""})",
    };
    // The texts are valid JSON, so the parse succeeds and the error has to come from
    // `parse_uplink`. Its type counts too: some other exception would fail the row.
    for (const char* m : bad)
        EXPECT_THROW(parse_uplink(J(m)), UplinkError) << m;
}

TEST(ParseUplink, FrameCounterAndPortOfOddTypes) {
    // Unlike the shapes refused above, an odd port or counter costs only that one value and the
    // message is still read. A real such as 3.0 is whole and therefore accepted, while "4" as text
    // is not.
    auto u = parse_uplink(J(R"({"fPort": "10", "fCnt": 3.0, "rxInfo": []})"));
    EXPECT_FALSE(u.port);  // a port that is not a number selects no decoder
    EXPECT_EQ(u.fcnt, 3);
    // 99999999999 is a whole number, but too large for a 32-bit integer; cut down to fit, it could
    // select the wrong decoder.
    u = parse_uplink(J(R"({"fPort": 99999999999, "fCnt": "4"})"));
    EXPECT_FALSE(u.port);
    EXPECT_FALSE(u.fcnt);
    // Counters a broker may pass on that no int64 holds, or that are not whole: none.
    for (const char* c : {"18446744073709551616", "1.8446744073709552e19", "-1e300", "9.3e18",
                          "2.5", "-0.5"}) {
        // 9.3e18 lies just above the largest signed 64-bit value, about 9.223e18. The range has to
        // be checked before the conversion, because converting a real that does not fit is
        // undefined in C++.
        u = parse_uplink(J((std::string(R"({"fCnt": )") + c + "}").c_str()));
        EXPECT_FALSE(u.fcnt) << c;
    }
    // Just inside the range on the negative side, where the limit is about -9.223e18. A double
    // holds this value exactly, so nothing is lost in the conversion.
    u = parse_uplink(J(R"({"fCnt": -9.2e18})"));
    EXPECT_EQ(u.fcnt, -9200000000000000000);
}

// What a message holds that cannot be taken as sent is named, field by field, for the log: a
// decoded value no sensor can send (left out of the reading) and a frame counter that is not a
// whole number. Both layouts, through the text parser as the MQTT client reads them.
TEST(ParseUplink, ImpossibleValuesAndFrameCountersAreNamed) {
    using P = tollamere::intake::Uplink::Problem;
    // `problems` is compared as a list, so its order counts. `fcnt` is given for each row because
    // a bad field must not cost the counter, nor a bad counter the fields.
    struct Case {
        std::string body;
        std::vector<P> problems;
        std::optional<std::int64_t> fcnt;
    };
    // Inside this test it hides the function of the same name. It returns text and not a parsed
    // object, since NaN and Infinity have to reach the text parser as they were sent.
    auto ttn = [](std::string fields, std::string fcnt) {
        return R"({"end_device_ids": {"device_id": "lht-1"},
                   "uplink_message": {"f_port": 2, "f_cnt": )" +
               fcnt + R"(, "decoded_payload": )" + fields + "}}";
    };
    // Fields without any fault, so that the rows about the counter can report nothing else.
    const std::string t = R"({"TempC_SHT": 22.5})";
    // Each problem pairs the key, as that layout spells it (`f_cnt` or `fCnt`), with a log text
    // that shows the value as JSON: text keeps its quotes, and 1e308 is written 1e+308. The
    // counter is named before the fields. A null counter counts as not sent and is no problem.
    // "450" shows that numeric text is judged by its value, not refused for being text.
    const Case cases[] = {
        {ttn(R"({"TempC_SHT": 22.5, "Hum_SHT": 45.0, "BatV": 3.05})", "7"), {}, 7},
        {ttn(R"({"TempC_SHT": 1e308, "Hum_SHT": 45.0, "BatV": 3.05})", "7"),
         {{"TempC_SHT", "TempC_SHT 1e+308 is not a possible value; left out"}},
         7},
        {ttn(R"({"TempC_SHT": NaN, "Hum_SHT": 45.0, "BatV": 3.05})", "8"),
         {{"TempC_SHT", "TempC_SHT NaN is not a possible value; left out"}},
         8},
        {ttn(R"({"TempC_SHT": 22.5, "Hum_SHT": -Infinity, "BatV": 3.05})", "9"),
         {{"Hum_SHT", "Hum_SHT -Infinity is not a possible value; left out"}},
         9},
        {ttn(R"({"TempC_SHT": "450", "Hum_SHT": 45.0})", "9"),
         {{"TempC_SHT", R"(TempC_SHT "450" is not a possible value; left out)"}},
         9},
        // The vendor's no-probe value is a known stand-in, not nonsense.
        {ttn(R"({"TempC_SHT": 22.5, "TempC_DS": 327.67})", "9"), {}, 9},
        {ttn(t, R"("7")"),
         {{"f_cnt", R"(f_cnt "7" is not a whole number; stored without a frame count)"}},
         std::nullopt},
        {ttn(t, "2.5"),
         {{"f_cnt", "f_cnt 2.5 is not a whole number; stored without a frame count"}},
         std::nullopt},
        {ttn(t, "1e300"),
         {{"f_cnt", "f_cnt 1e+300 is not a whole number; stored without a frame count"}},
         std::nullopt},
        {ttn(t, "null"), {}, std::nullopt},
        {R"({"deviceInfo": {"deviceName": "cs-1"}, "fCnt": [1],
            "object": {"kind": "gas", "h2s": NaN}})",
         {{"fCnt", "fCnt [1] is not a whole number; stored without a frame count"},
          {"h2s", "h2s NaN is not a possible value; left out"}},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const auto u = tollamere::intake::parse_uplink_text(c.body);
        EXPECT_EQ(u.problems, c.problems);
        EXPECT_EQ(u.fcnt, c.fcnt);
    }
}

// The fast read of a message body must give what the full parser and parse_uplink give, for
// well-formed, odd and malformed bodies alike.
TEST(ParseUplinkText, AgreesWithTheFullParser) {
    // Chosen where two parsers tend to differ: repeated keys, numbers too large for their type,
    // escapes and surrogate pairs, a lone surrogate, a byte order mark, invalid UTF-8, a cut-off
    // body, and lists or bare numbers at the top. The extra members in the first body, such as
    // `correlation_ids` and `settings`, have to be passed over without effect.
    const std::string bodies[] = {
        R"({"end_device_ids": {"device_id": "t-1", "dev_eui": "x"}, "correlation_ids": ["a"],
            "uplink_message": {"f_port": 11, "f_cnt": 42, "frm_payload": "AQAAAATSADgDFQhmDhA=",
            "rx_metadata": [{"gateway_ids": {"gateway_id": "g"}, "rssi": -110, "snr": 1.5},
                            {"rssi": -95, "snr": 7.25, "channel_rssi": -95}],
            "settings": {"frequency": "904500000"}}})",
        R"({"deviceInfo": {"deviceName": "cs-7"}, "fPort": 2, "fCnt": 9, "data": "C7gJKQIcAQ==",
            "rxInfo": [{"rssi": -80.5, "snr": 9}], "object": {"TempC_SHT": 20, "n": [1, {"a": null}]}})",
        R"({"deviceInfo": {"deviceName": "a", "deviceName": "b"}, "object": {"kind": "temp",
            "kind": "gas", "h2s": 1e400}})",
        R"({"object": {"kind": "temp", "temp_c": NaN}})",
        R"({"fCnt": 123456789012345678901234567890})",
        R"({"uplink_message": {"decoded_payload": {"kind": "temp", "x": "caf\u00e9 \ud83d\ude00"}}})",
        R"({"uplink_message": {"rx_metadata": [{"rssi": null}, {"rssi": -90}]}})",
        R"({"uplink_message": {"rx_metadata": [{"rssi": true, "snr": false}]}})",
        R"({"uplink_message": null, "end_device_ids": {"device_id": "x"}})",
        R"({"end_device_ids": [], "uplink_message": {}})",
        R"({"rxInfo": "none"})",
        R"([{"deviceInfo": {}}])",
        "-0",
        R"({"data": "QQ"})",
        R"({"unterminated": )",
        "\xef\xbb\xbf{}",
        "{\"s\": \"\xff\"}",
        R"({"s": "\ud800"})",
    };
    // Folds a result into one line so that a result and an exception can be compared as plain
    // text. Dumping the values as JSON keeps 9 apart from 9.0, and a dash marks an absent port or
    // counter.
    auto describe = [](const tollamere::intake::Uplink& u) {
        return u.name + "|" + (u.port ? std::to_string(*u.port) : "-") + "|" + u.fields.dump() +
               "|" + u.rssi.to_json().dump() + "|" + u.snr.to_json().dump() + "|" +
               (u.fcnt ? std::to_string(*u.fcnt) : "-");
    };
    for (const auto& body : bodies) {
        std::string full, fast;
        try {
            // The slow way serves as the reference: a complete parse first, then `parse_uplink` on
            // the tree. No expected values are written down, so a new body needs only its text.
            full = describe(parse_uplink(tollamere::core::parse_json(body)));
        } catch (const std::exception& e) {
            // The type of the exception becomes the outcome. `typeid` on the caught reference
            // gives the actual type, not `std::exception`, so both ways have to fail for the same
            // class of reason; the message may differ.
            full = std::string("throws ") + typeid(e).name();
        }
        try {
            fast = describe(parse_uplink_text(body));
        } catch (const std::exception& e) {
            fast = std::string("throws ") + typeid(e).name();
        }
        EXPECT_EQ(fast, full) << body;
    }
}

// What one message may bring: the body's size and the decoded fields' keys are capped, on the
// fast road and the slow one alike, and a refused message is one UplinkError (one log line).
TEST(ParseUplinkText, OversizedMessagesAreRefused) {
    using tollamere::intake::FIELDS_KEYS_MAX;
    using tollamere::intake::MESSAGE_BYTES_MAX;
    // Builds a body with exactly `keys` generated members, placed after the optional `extra`. The
    // comma is left out only before the very first member: `fields(2)` holds "k0": 1,"k1": 1,
    // while with an `extra` k0 gets a comma too.
    auto fields = [](size_t keys, const std::string& extra = "") {
        std::string body = R"({"deviceInfo": {"deviceName": "w"}, "object": {)" + extra;
        for (size_t i = 0; i < keys; ++i)
            body += (i || !extra.empty() ? ",\"k" : "\"k") + std::to_string(i) + "\": 1";
        return body + "}}";
    };
    struct Case {
        std::string body;
        bool refused;
    } cases[] = {
        {fields(FIELDS_KEYS_MAX), false},
        {fields(FIELDS_KEYS_MAX + 1), true},
        {fields(FIELDS_KEYS_MAX, R"("nested": {"a": 1})"), true},  // nested keys count too
        {fields(FIELDS_KEYS_MAX - 1, R"("t": NaN)"), false},       // the slow road
        {fields(FIELDS_KEYS_MAX + 1, R"("t": NaN)"), true},
        {R"({"object": {"kind": "temp"}, "pad": ")" + std::string(MESSAGE_BYTES_MAX, 'x') + "\"}",
         true},
    };
    for (const auto& c : cases) {
        // Only the start and the length are shown, since a failing body may be as long as the byte
        // limit.
        SCOPED_TRACE(c.body.substr(0, 80) + " ... " + std::to_string(c.body.size()) + " bytes");
        if (c.refused) {
            EXPECT_THROW(parse_uplink_text(c.body), UplinkError);
        } else {
            // Reading the name back shows that the message was taken in full, not merely that
            // nothing was thrown.
            EXPECT_EQ(parse_uplink_text(c.body).name, "w");
        }
    }
    // The object built from a wide message keeps the text's order, and a repeated key its first
    // place and last value, as the full parser does.
    const auto u =
        parse_uplink_text(R"({"object": {"b": 1, "a": 2, "b": 3, "c": {"x": 1, "x": 2}}})");
    // The rule holds on each level: the outer `b` stays in front of `a` with the value 3, and the
    // inner `x` ends as 2.
    EXPECT_EQ(u.fields.dump(), R"({"b":3,"a":2,"c":{"x":2}})");
    // The full road refuses the same fields.
    EXPECT_THROW(parse_uplink(Json::parse(fields(FIELDS_KEYS_MAX + 1))), UplinkError);
}

}  // namespace
