// UTF-8 helpers against Python's own decoding, strip() and lower().
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "test_util.h"

namespace core = tollamere::core;
using nlohmann::json;

namespace {

std::string hex(std::string_view s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

using tmtest::python_json;

const std::vector<std::string> kBytes = {
    "",
    "plain",
    "K\xC3\xBChl \xE6\x97\xA5 \xF0\x9F\x98\x80",
    "\xC3",  // cut two-byte sequence
    "\xE2\x82"
    "a",                 // cut three-byte sequence, then ASCII
    "\xF0\x9F\x98",      // cut four-byte sequence at the end
    "\xC0\xAF",          // overlong
    "\xE0\x80\xAF",      // overlong three-byte
    "\xED\xA0\x80",      // surrogate
    "\xF4\x90\x80\x80",  // above U+10FFFF
    "\xF5\x80",          // never a lead byte
    "\x80\xBF",          // stray continuation bytes
    "\xFF\xFE",
    "a\xE2\x82\xAC\xE2\x82",  // valid euro then a cut one
    "\xF0\x80\x80\x80",
};

}  // namespace

TEST(Utf8, DecodingMatchesPythonReplace) {
    json in = json::array();
    for (const auto& b : kBytes)
        in.push_back(hex(b));
    const json expected = python_json(R"(
import json, sys
out = []
for h in json.load(open(sys.argv[1])):
    b = bytes.fromhex(h)
    s = b.decode("utf-8", "replace")
    try:
        b.decode("utf-8"); ok = True
    except UnicodeDecodeError:
        ok = False
    out.append([s.encode("utf-8").hex(), ok, len(s)])
print(json.dumps(out))
)",
                                      in);
    for (size_t i = 0; i < kBytes.size(); ++i) {
        const std::string& b = kBytes[i];
        EXPECT_EQ(hex(core::utf8_sanitize(b)), expected[i][0].get<std::string>()) << hex(b);
        EXPECT_EQ(core::valid_utf8(b), expected[i][1].get<bool>()) << hex(b);
        EXPECT_EQ(core::utf8_length(b), expected[i][2].get<size_t>()) << hex(b);
        EXPECT_TRUE(core::valid_utf8(core::utf8_sanitize(b)));
    }
}

TEST(Utf8, CutNeverSplitsASequence) {
    const std::string s = "a\xC3\xBC\xE6\x97\xA5\xF0\x9F\x98\x80z";  // a ü 日 😀 z
    EXPECT_EQ(core::utf8_cut(s, 0), "");
    EXPECT_EQ(core::utf8_cut(s, 1), "a");
    EXPECT_EQ(core::utf8_cut(s, 2), "a\xC3\xBC");
    EXPECT_EQ(core::utf8_cut(s, 3), "a\xC3\xBC\xE6\x97\xA5");
    EXPECT_EQ(core::utf8_cut(s, 4), "a\xC3\xBC\xE6\x97\xA5\xF0\x9F\x98\x80");
    EXPECT_EQ(core::utf8_cut(s, 5), s);
    EXPECT_EQ(core::utf8_cut(s, 99), s);
    // A cut sequence at the end counts as one character and is kept whole or not at all.
    EXPECT_EQ(core::utf8_cut("ab\xE6\x97", 2), "ab");
    EXPECT_EQ(core::utf8_cut("ab\xE6\x97", 3), "ab\xE6\x97");
}

TEST(Utf8, TrimAndLowerMatchPython) {
    const std::vector<std::string> texts = {
        "  a b  ",
        "\t\r\n\v\fx\x1c\x1f",
        "\xC2\xA0\xE3\x80\x80wide\xE2\x80\xA8\xC2\x85",  // NBSP, ideographic space, ...
        "\xE2\x80\x8Bzero-width stays\xE2\x80\x8B",      // U+200B is not white space
        "   ",
        "",
        "x",
    };
    std::string upper;  // every character utf8_lower promises to map
    for (char32_t c = 0x20; c < 0x180; ++c)
        if (c != 0x130 && (c < 0x7F || c >= 0xA0)) core::utf8_append(upper, c);
    for (char32_t c = 0x386; c <= 0x3AB; ++c)
        core::utf8_append(upper, c);
    for (char32_t c = 0x400; c <= 0x44F; ++c)
        core::utf8_append(upper, c);

    const json expected = python_json(R"(
import json, sys
d = json.load(open(sys.argv[1], encoding="utf-8"))
print(json.dumps([[t.strip() for t in d["trim"]], d["upper"].lower()]))
)",
                                      {{"trim", texts}, {"upper", upper}});
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(core::trim(texts[i]), expected[0][i].get<std::string>()) << json(texts[i]);
    EXPECT_EQ(core::utf8_lower(upper), expected[1].get<std::string>());
    EXPECT_EQ(core::ascii_lower("FrEEZER-\xC3\x84"), "freezer-\xC3\x84");
    // Invalid bytes pass through both.
    EXPECT_EQ(core::utf8_lower("A\xFF"
                               "B"),
              "a\xFF"
              "b");
    EXPECT_EQ(core::trim(" \xFF "), "\xFF");
}
