/*
 * Matches a name against a pattern in two stages: the pattern becomes a flat list of tokens, then
 * one loop walks tokens and name side by side. Both texts are decoded to code points first, so ?
 * or a set takes a whole multi-byte character. The loop handles stars itself and remembers only
 * the latest one as its place to resume.
 */
#include "core/wildcard.h"

#include <vector>

namespace tollamere::core {

namespace {

struct Range {
    char32_t lo, hi;
};

struct Token {
    enum Kind { Literal, AnyOne, Star, Set } kind = Literal;
    char32_t ch = 0;            // Literal
    bool negated = false;       // Set
    std::vector<Range> ranges;  // Set; empty ranges (z-a) already left out

    bool matches(char32_t c) const {
        switch (kind) {
            case Literal:
                return c == ch;
            case AnyOne:
                return true;
            case Set: {
                bool in = false;
                for (const Range& r : ranges)
                    if (c >= r.lo && c <= r.hi) in = true;
                return in != negated;
            }
            case Star:
                break;
        }
        return false;
    }
};

Token make(Token::Kind kind, char32_t ch = 0) {
    Token t;
    t.kind = kind;
    t.ch = ch;
    return t;
}

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const Utf8Char u = utf8_decode_at(s, i);
        out.push_back(u.cp);
        i += u.len;
    }
    return out;
}

std::vector<Token> compile(const std::vector<char32_t>& p) {
    std::vector<Token> tokens;
    const size_t n = p.size();
    for (size_t i = 0; i < n;) {
        const char32_t c = p[i++];
        if (c == '*') {
            // A run of stars becomes one token, since "a**b" accepts the same names as "a*b".
            if (tokens.empty() || tokens.back().kind != Token::Star)
                tokens.push_back(make(Token::Star));
        } else if (c == '?') {
            tokens.push_back(make(Token::AnyOne));
        } else if (c == '[') {
            // j looks for the closing bracket while i stays put. A "]" straight after "[" or "[!"
            // is stepped over, so "[]a]" closes at its last character.
            size_t j = i;
            if (j < n && p[j] == '!') ++j;
            if (j < n && p[j] == ']') ++j;
            while (j < n && p[j] != ']')
                ++j;
            if (j >= n) {
                // i still points just past the bracket, so the rest compiles as usual: "[a*" gives
                // literal "[", literal "a" and a star.
                tokens.push_back(make(Token::Literal, '['));
                continue;
            }
            Token t = make(Token::Set);
            size_t k = i;
            if (p[k] == '!') {
                t.negated = true;
                ++k;
            }
            // The first character is always a member, so "]" and "-" there are literal; a
            // "-" between two characters makes a range, one at the end is literal.
            while (k < j) {
                if (k + 2 < j && p[k + 1] == '-') {
                    // A reversed range adds no member but still uses up its three characters.
                    if (p[k] <= p[k + 2]) t.ranges.push_back({p[k], p[k + 2]});
                    k += 3;
                } else {
                    t.ranges.push_back({p[k], p[k]});
                    ++k;
                }
            }
            tokens.push_back(std::move(t));
            i = j + 1;
        } else {
            tokens.push_back(make(Token::Literal, c));
        }
    }
    return tokens;
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view name) {
    const std::vector<Token> tokens = compile(code_points(pattern));
    const std::vector<char32_t> s = code_points(name);
    // Every token but * takes exactly one character, so on a mismatch it is enough to let the
    // most recent * take one character more; earlier stars never need to be revisited.
    size_t ti = 0, si = 0;
    size_t star_ti = SIZE_MAX, star_si = 0;
    while (si < s.size()) {
        if (ti < tokens.size() && tokens[ti].kind == Token::Star) {
            // The star takes an empty run at first; star_si marks where its run ends.
            star_ti = ti++;
            star_si = si;
        } else if (ti < tokens.size() && tokens[ti].matches(s[si])) {
            ++ti;
            ++si;
        } else if (star_ti != SIZE_MAX) {
            // With "*ab" on "aab", b fails at the second a, so the star takes the first a and
            // matching resumes at index 1.
            ti = star_ti + 1;
            si = ++star_si;
        } else {
            return false;
        }
    }
    // The name is used up and only stars can match nothing more: "a*" accepts "a", "a?" does not.
    while (ti < tokens.size() && tokens[ti].kind == Token::Star)
        ++ti;
    return ti == tokens.size();
}

}  // namespace tollamere::core
