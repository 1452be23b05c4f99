// JSON text forms checked byte for byte against Debian's python3 json module, and the reader's
// refusals of malformed text.
#include "core/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "test_util.h"

namespace core = tollamere::core;
using core::Json;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

// Shared by the dump test and the round-trip test. The doubles sit around the points where
// Python's repr changes form: 0.0001 stays as it is but 1e-05 takes an exponent, and
// 1234567890123456.0 is written out while 1e16 becomes 1e+16. The string literals are split after
// \xBC because the c of "che" would otherwise be read as another hex digit.
std::vector<Json> value_table() {
    Json nested = Json::object();
    // zeta goes in before alpha, and b before a below, so a writer that sorted its keys would not
    // match Python, which keeps insertion order.
    nested["zeta"] = 1;
    nested["alpha"] = Json::array({1.0, Json::object(), Json::array(), nullptr});
    nested
        ["K\xC3\xBC"
         "che"] = Json::object({{"b", true}, {"a", false}});
    Json deep =
        Json::array({Json::array({Json::array({Json::object({{"x", Json::array({1})}})})})});
    return {
        nullptr,
        true,
        false,
        0,
        -1,
        42,
        INT64_MAX,
        INT64_MIN,
        UINT64_MAX,
        1.0,
        0.1,
        1e-05,
        1e16,
        1.5e300,
        5e-324,
        -0.0,
        123456789012345678.0,
        0.0001,
        1234567890123456.0,
        -273.15,
        kNan,
        kInf,
        -kInf,
        "",
        "plain",
        "quote \" backslash \\ slash /",
        "ctl \n \r \t \b \f \x01 \x1f \x7f end",
        "K\xC3\xBC"
        "che \xE2\x82\xAC \xF0\x9F\x8C\xA1 \xEF\xBF\xBF",
        Json::array(),
        Json::object(),
        Json::array({1, 2.5, "x", nullptr}),
        nested,
        deep,
        Json::object({{"plans", Json::array()}}),
        Json::array({kNan, kInf, -kInf, 1.0, 2}),
    };
}

// Python's json.dumps(v) and json.dumps(v, indent=1) of each value, read from our one-line form.
std::vector<std::string> python_dumps(const std::vector<std::string>& api_lines) {
    // For n input lines the result has 2n parts: the one-line form of value i at 2i and its
    // indented form at 2i+1. A NUL separates them because the indented form contains line breaks,
    // while json.dumps escapes control characters and so never writes a raw NUL. The input can be
    // split by lines for a like reason: a line break inside a string is written as an escape.
    const auto dir = tmtest::scratch_dir();
    std::string input;
    for (const auto& l : api_lines)
        input += l + "\n";
    tmtest::write_file(dir / "in.txt", input);
    tmtest::write_file(dir / "dump.py",
                       "import json, sys\n"
                       "out = []\n"
                       "for l in sys.stdin:\n"
                       "    v = json.loads(l)\n"
                       "    out += [json.dumps(v), json.dumps(v, indent=1)]\n"
                       "sys.stdout.write('\\0'.join(out))\n");
    const std::string out = tmtest::run_capture(
        tmtest::python3() + " " + (dir / "dump.py").string() + " < " + (dir / "in.txt").string());
    std::vector<std::string> parts;
    size_t start = 0;
    // The piece after the last NUL is added before the loop ends, so k joined texts give k parts.
    // Empty output gives one empty part, which the caller's size check catches.
    for (;;) {
        const size_t z = out.find('\0', start);
        parts.push_back(out.substr(start, z == std::string::npos ? std::string::npos : z - start));
        if (z == std::string::npos) break;
        start = z + 1;
    }
    return parts;
}

}  // namespace

TEST(JsonText, DumpsMatchPythonByteForByte) {
    const auto values = value_table();
    std::vector<std::string> api;
    for (const auto& v : values)
        api.push_back(core::dump_api(v));
    // Python starts from our own line, so this test proves the spelling of the text, not that it
    // holds the right value: a 1.0 written as 1 would be read as an int and written as 1 again.
    // StateFormMatchesPythonBuiltValue and ParseRoundTripsEveryValue cover that side.
    const auto py = python_dumps(api);
    ASSERT_EQ(py.size(), 2 * values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(api[i], py[2 * i]) << "value #" << i;
        EXPECT_EQ(core::dump_state(values[i]), py[2 * i + 1]) << "value #" << i;
    }
}

TEST(JsonText, StateFormMatchesPythonBuiltValue) {
    // Python builds the value itself, so nothing of ours sits between the two forms.
    const auto dir = tmtest::scratch_dir();
    tmtest::write_file(dir / "v.py",
                       "import json, sys\n"
                       "v = {'sensors': {'K\\u00fcche \\U0001F321': {'floor': 2, 'x': 0.1, "
                       "'y': 1e16, 'tags': ['a\\tb', '\\x7f'], 'none': None}},\n"
                       "     'plans': [], 'meta': {}, 'n': [float('nan'), float('inf'), "
                       "-float('inf'), -0.0, 1e-05, 5e-324, 10**18, 1.0]}\n"
                       "sys.stdout.write(json.dumps(v, indent=1) + '\\0' + json.dumps(v))\n");
    const std::string out = tmtest::run_capture(tmtest::python3() + " " + (dir / "v.py").string());
    // The script writes the indented form, a NUL, then the one-line form. Any NUL inside a string
    // would be escaped, so the first one found is the separator.
    const size_t z = out.find('\0');
    ASSERT_NE(z, std::string::npos);

    // Members are added in the order of the Python dict, because the comparison is on text and
    // both writers keep insertion order.
    Json sensor = Json::object();
    sensor["floor"] = 2;
    sensor["x"] = 0.1;
    sensor["y"] = 1e16;
    sensor["tags"] = Json::array({"a\tb", "\x7f"});
    sensor["none"] = nullptr;
    Json v = Json::object();
    v["sensors"]
     ["K\xC3\xBC"
      "che \xF0\x9F\x8C\xA1"] = sensor;
    v["plans"] = Json::array();
    v["meta"] = Json::object();
    // 10**18 must be an integer here; given as a double it would be written as 1e+18.
    v["n"] =
        Json::array({kNan, kInf, -kInf, -0.0, 1e-05, 5e-324, int64_t{1000000000000000000}, 1.0});
    EXPECT_EQ(core::dump_state(v), out.substr(0, z));
    EXPECT_EQ(core::dump_api(v), out.substr(z + 1));
}

TEST(JsonText, ParseRoundTripsEveryValue) {
    for (const auto& v : value_table()) {
        const std::string state = core::dump_state(v);
        const Json back = core::parse_json(state);
        // NaN never equals itself, so compare the written forms.
        EXPECT_EQ(core::dump_state(back), state);
        // Equal text does not prove an equal type. Whole numbers that fit int64_t, such as 42 and
        // INT64_MAX, must come back signed, UINT64_MAX unsigned, and 1.0 as a float.
        EXPECT_EQ(back.type(), v.type()) << state;
    }
}

TEST(JsonText, ParseKeepsKindsOrderAndPythonDuplicateRule) {
    const Json v = core::parse_json(
        " {\"b\": 1, \"a\": 1.0, \"c\": [NaN, Infinity, -Infinity, -0, 1e2, 18446744073709551615,"
        " 100000000000000000000], \"b\": \"\\u00fc\\ud83c\\udf21\\/\"} ");
    ASSERT_TRUE(v.is_object());
    std::vector<std::string> keys;
    for (const auto& [k, _] : v.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(v["b"], "\xC3\xBC\xF0\x9F\x8C\xA1/");
    EXPECT_TRUE(v["a"].is_number_float());
    const Json& c = v["c"];
    EXPECT_TRUE(std::isnan(c[0].get<double>()));
    EXPECT_EQ(c[1].get<double>(), kInf);
    EXPECT_EQ(c[2].get<double>(), -kInf);
    // A number without a fraction or exponent stays an integer, even -0, while 1e2 is a float
    // although its value is whole. 18446744073709551615 is 2^64 - 1 and just fits unsigned; the
    // next element, 10^20, fits no integer type and becomes a float.
    EXPECT_TRUE(c[3].is_number_integer());
    EXPECT_TRUE(c[4].is_number_float());
    EXPECT_TRUE(c[5].is_number_unsigned());
    EXPECT_TRUE(c[6].is_number_float());
}

TEST(JsonText, MalformedTextIsRefusedWithOffset) {
    // Besides broken syntax the list holds lone surrogate escapes and bytes that are not valid
    // UTF-8: a stray FF, the overlong C0 80, an encoded surrogate, and a code point above
    // U+10FFFF. The two texts with a NUL are built with a length so that the NUL is part of them.
    const std::vector<std::string> bad = {"",
                                          " ",
                                          "\xEF\xBB\xBF{}",
                                          "{",
                                          "[1,]",
                                          "{\"a\":1,}",
                                          "[1 2]",
                                          "{\"a\" 1}",
                                          "{a:1}",
                                          "{'a':1}",
                                          "01",
                                          "1.",
                                          ".5",
                                          "+1",
                                          "-",
                                          "1e",
                                          "1e+",
                                          "--1",
                                          "nul",
                                          "True",
                                          "nan",
                                          "-NaN",
                                          "infinity",
                                          "\"abc",
                                          "\"a\nb\"",
                                          "\"\\x\"",
                                          "\"\\u12\"",
                                          "\"\\ud800\"",
                                          "\"\\udc00\"",
                                          "\"\\ud800\\u0041\"",
                                          "\"\xFF\"",
                                          "\"\xC0\x80\"",
                                          "\"\xED\xA0\x80\"",
                                          "\"\xF4\x90\x80\x80\"",
                                          "[1] [2]",
                                          "{} x",
                                          "[\"a\",]",
                                          std::string("[1\0]", 4),
                                          std::string(1, '\0'),
                                          "[",
                                          "]",
                                          "{\"a\":}",
                                          "[,1]",
                                          "/* c */ 1"};
    const auto dir = tmtest::scratch_dir();
    std::string hex_lines;
    for (const auto& t : bad) {
        EXPECT_THROW(core::parse_json(t), core::JsonError) << "'" << t << "'";
        // Hex carries line breaks, NULs and invalid UTF-8 through a line-based input file. The
        // loop variable is unsigned because a negative char would be widened and printed as
        // ffffffff instead of ff. The empty text becomes an empty line, which the script decodes
        // back to an empty string.
        for (unsigned char ch : t) {
            char b[3];
            std::snprintf(b, sizeof b, "%02x", ch);
            hex_lines += b;
        }
        hex_lines += "\n";
    }
    // And json.loads refuses every one too (on the bytes read as UTF-8, as a file would be).
    tmtest::write_file(dir / "in.txt", hex_lines);
    tmtest::write_file(
        dir / "check.py",
        "import json, sys\n"
        "for l in sys.stdin:\n"
        "    try:\n"
        "        v = json.loads(bytes.fromhex(l.strip()).decode('utf-8'))\n"
        "        bad = any(0xd800 <= ord(c) <= 0xdfff for c in json.dumps(v, ensure_ascii=False))\n"
        "        print('refused' if bad else 'accepted')\n"
        "    except (ValueError, UnicodeDecodeError):\n"
        "        print('refused')\n");
    const std::string out = tmtest::run_capture(
        tmtest::python3() + " " + (dir / "check.py").string() + " < " + (dir / "in.txt").string());
    EXPECT_EQ(out.find("accepted"), std::string::npos) << out;

    try {
        core::parse_json("[1, 2, x]");
        FAIL();
    } catch (const core::JsonError& e) {
        // The offset counts bytes from 0 and points at the first one that cannot be accepted, here
        // the x.
        EXPECT_EQ(e.offset(), 7u);
    }
}

TEST(JsonText, NestingIsCapped) {
    // 512 open arrays are the deepest accepted nesting and 513 are refused, although both texts
    // are well formed. The two texts of 100000 levels must end in a JsonError too, not in an
    // exhausted stack, for arrays and objects alike.
    EXPECT_NO_THROW(core::parse_json(std::string(512, '[') + std::string(512, ']')));
    EXPECT_THROW(core::parse_json(std::string(513, '[') + std::string(513, ']')), core::JsonError);
    EXPECT_THROW(core::parse_json(std::string(100000, '[')), core::JsonError);
    std::string objs;
    for (int i = 0; i < 100000; ++i)
        objs += "{\"a\":";
    EXPECT_THROW(core::parse_json(objs), core::JsonError);
}

TEST(JsonText, ValuesWithoutJsonFormAreRefused) {
    // Binary is a kind of nlohmann value that JSON cannot express. The two lines below cover
    // invalid UTF-8, once in a string value and once in a key, where C3 opens a two-byte sequence
    // that never ends.
    EXPECT_THROW(core::dump_state(Json::binary({1, 2, 3})), core::JsonError);
    EXPECT_THROW(core::dump_api(Json::array({"ok", "\xFF"})), core::JsonError);
    EXPECT_THROW(core::dump_api(Json::object({{"\xC3", 1}})), core::JsonError);
}

TEST(JsonText, ApiAnswersWriteNonFiniteNumbersAsNull) {
    // A browser's JSON.parse refuses NaN and Infinity; the state form keeps them.
    const Json v = {{"a", kNan}, {"b", Json::array({kInf, -kInf, 1.5})}};
    // The replacement also reaches numbers inside nested arrays; finite ones are untouched.
    // Without the argument dump_api keeps the NaN and Infinity spellings of json.dumps.
    EXPECT_EQ(core::dump_api(v, core::NonFinite::null), R"({"a": null, "b": [null, null, 1.5]})");
    EXPECT_EQ(core::dump_api(v), R"({"a": NaN, "b": [Infinity, -Infinity, 1.5]})");
    EXPECT_EQ(core::dump_state(v["b"]), "[\n Infinity,\n -Infinity,\n 1.5\n]");
}
