// Wildcard matching against Python's fnmatch.fnmatchcase.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "core/wildcard.h"
#include "test_util.h"

namespace core = tollamere::core;
using nlohmann::json;

namespace {

using tmtest::python_json;

// Pairs of pattern and name, in the argument order of wildcard_match. The fixed rows pin the
// bracket rules: a "]" right after "[" or "[!" is a member, "^" does not negate, a "[" that is
// never closed stands for itself, and a reversed range such as z-a is empty, so "[!z-a]" takes any
// character. A backslash escapes nothing.
std::vector<std::pair<std::string, std::string>> cases() {
    std::vector<std::pair<std::string, std::string>> c = {
        {"freezer*", "freezer 1"},
        {"freezer*", "freezer"},
        {"freezer*", "fridge"},
        {"lab", "lab"},
        {"lab", "lab2"},
        {"*", ""},
        {"", ""},
        {"", "a"},
        {"?", ""},
        {"?", "\xC3\xBC"},
        {"??", "\xC3\xBC"},
        {"k?hl", "k\xC3\xBChl"},
        {"[abc]x", "bx"},
        {"[!abc]x", "bx"},
        {"[!abc]x", "dx"},
        {"[a-c]", "b"},
        {"[a-c]", "d"},
        {"[z-a]", "a"},
        {"[!z-a]", "q"},
        {"[]]", "]"},
        {"[!]]", "a"},
        {"[!]]", "]"},
        {"[", "["},
        {"[abc", "[abc"},
        {"a[", "a["},
        {"[a-]", "-"},
        {"[-a]", "-"},
        {"[a--]", "a"},
        {"[--a]", "A"},
        {"[a-c-e]", "-"},
        {"[a-c-e]", "d"},
        {"[\\]", "\\"},
        {"[^a]", "^"},
        {"[^a]", "b"},
        {"[[]", "["},
        {"[a&&b]", "&"},
        {"[!]", "!"},
        {"[!]", "x"},
        {"*[", "ab["},
        {"\\*", "\\x"},
        {"a*b*c", "aXbYc"},
        {"a*b*c", "aXbY"},
        {"*x*", "xx"},
        {"**", "q"},
        {"[\xC3\xA0-\xC3\xBF]", "\xC3\xBC"},
        {"[!\xC3\xBC]", "\xC3\xBC"},
        {"?", "\n"},
        {"[!a]", "\n"},
        {"*", "a\nb"},
    };
    // Random patterns over a small alphabet find the corners a hand-made table misses.
    std::mt19937 rng(20260301);
    // Both alphabets are ASCII and share "]", "!", "-" and "z", so random sets and ranges can meet
    // the characters that are special inside brackets. Patterns get 0 to 6 characters and names 0
    // to 5, so empty ones occur too.
    const std::string pat_chars = "ab*?[]!-z";
    const std::string name_chars = "ab-z]!";
    // The fixed seed and plain remainders of rng() give the same pairs on every run and standard
    // library; the library distributions would not promise that.
    for (int i = 0; i < 3000; ++i) {
        std::string p, n;
        for (int k = rng() % 7; k > 0; --k)
            p += pat_chars[rng() % pat_chars.size()];
        for (int k = rng() % 6; k > 0; --k)
            n += name_chars[rng() % name_chars.size()];
        c.emplace_back(p, n);
    }
    return c;
}

}  // namespace

TEST(Wildcard, MatchesAsFnmatchcase) {
    const auto table = cases();
    json in = json::array();
    for (const auto& [p, n] : table)
        in.push_back({p, n});
    // fnmatchcase takes the name first, hence the swapped order in the call.
    const json expected = python_json(R"(
import json, sys, fnmatch
pairs = json.load(open(sys.argv[1], encoding="utf-8"))
print(json.dumps([fnmatch.fnmatchcase(n, p) for p, n in pairs]))
)",
                                      in);
    // Indexing a const json array past its end is undefined, so a short answer has to stop the
    // test here.
    ASSERT_EQ(expected.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i)
        EXPECT_EQ(core::wildcard_match(table[i].first, table[i].second), expected[i].get<bool>())
            << "pattern " << json(table[i].first) << " name " << json(table[i].second);
}

// No time is measured: a matcher that tried every split between the stars would show up as a run
// that does not finish in reasonable time. The names that fail are the hard ones, since the "b" is
// never found.
TEST(Wildcard, ManyStarsOnALongNameStayLinear) {
    const std::string name(10000, 'a');
    EXPECT_FALSE(core::wildcard_match("a*a*a*a*a*a*a*b", name));
    EXPECT_TRUE(core::wildcard_match("a*a*a*a*a*a*a*a", name));
    EXPECT_FALSE(core::wildcard_match("*a*a*a*a*a*a*?b", name));
}

// The expected results are written by hand because the JSON library refuses to serialise invalid
// UTF-8, so these names cannot be sent to Python.
TEST(Wildcard, InvalidBytesAreOneCharacterEach) {
    EXPECT_TRUE(core::wildcard_match("?", "\xFF"));
    EXPECT_TRUE(core::wildcard_match("a?b",
                                     "a\xE6\x97"
                                     "b"));  // a cut sequence is one piece
    EXPECT_TRUE(core::wildcard_match("\xFF*", "\xFFx"));
    EXPECT_FALSE(core::wildcard_match("[\xFF]", "\xC3\xBF"));  // U+00FF is not the byte FF
}

// The matcher compares case exactly, so both the pattern and the name must be lowered first,
// including letters outside ASCII such as Ü.
TEST(Wildcard, CallersFoldCase) {
    EXPECT_FALSE(core::wildcard_match("Freezer*", "FREEZER 2"));
    EXPECT_TRUE(core::wildcard_match(core::utf8_lower("Kühl*"), core::utf8_lower("KÜHLRAUM")));
}
