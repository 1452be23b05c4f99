/*
 * Decodes, checks and rewrites UTF-8 text that may hold broken bytes. Everything except
 * `ascii_lower` and `utf8_append` walks its input through `utf8_decode_at`, so all of them agree
 * on where a character or a broken piece ends. They differ in what they do with a broken piece:
 * keep it, count it, replace it or reject the text.
 */
#include "core/utf8.h"

namespace tollamere::core {

// Needs `i` below `s.size()`. The length returned is at least 1, so loops that add it always
// advance. A broken piece carries 0xDC00 plus its first byte as `cp`, so a stray 0x80 gives
// U+DC80.
Utf8Char utf8_decode_at(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return {c, 1, true};
    const Utf8Char bad{static_cast<char32_t>(0xDC00 + c), 1, false};
    size_t need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall through to `bad`, as do
    // stray continuation bytes and 0xF5 upwards.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;  // overlong
        if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;  // overlong
        if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return bad;
    }
    // A broken sequence is one piece up to (not including) the first byte that cannot
    // continue it; that byte starts the next piece.
    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return {bad.cp, k, false};
        const unsigned char t = b(i + k);
        const unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
        if (t < l || t > h) return {bad.cp, k, false};
        cp = (cp << 6) | (t & 0x3F);
    }
    return {cp, need + 1, true};
}

void utf8_append(std::string& out, char32_t cp) {
    // A value that UTF-8 cannot carry becomes U+FFFD, so what is appended is well formed.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

namespace {

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Maps one code point to one, without regard to its neighbours: a capital sigma at the end of a
// word becomes the ordinary small sigma. Anything outside the ranges below comes back unchanged.
char32_t lower_cp(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c < 0xC0) return c;
    if (c <= 0xDE) return c == 0xD7 ? c : c + 32;  // Latin-1, except the multiplication sign
    if (c >= 0x100 && c <= 0x17F) {
        // These have no lower-case partner at the next code point, so the parity rule below would
        // turn them into unrelated letters.
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
        if (c == 0x178) return 0xFF;
        // Capitals are even in most of this block but odd in these two stretches: 0x100 becomes
        // 0x101, while 0x141 becomes 0x142.
        const bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (odd_upper) return (c & 1) ? c + 1 : c;
        return (c & 1) ? c : c + 1;
    }
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;  // Greek capitals
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 63;
    if (c >= 0x400 && c <= 0x40F) return c + 80;  // Cyrillic
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    return c;
}

}  // namespace

// Broken bytes count as text and are kept. For " a b " `begin` stops at 1 and `end` moves to 2 and
// then 4, giving "a b"; text of spaces alone leaves both equal and gives "".
std::string trim(std::string_view s) {
    size_t begin = 0;
    while (begin < s.size()) {
        const Utf8Char u = utf8_decode_at(s, begin);
        if (!u.valid || !is_space(u.cp)) break;
        begin += u.len;
    }
    // Scan forward to find where the trailing run of spaces starts; walking backwards through
    // UTF-8 would need its own validity rules.
    size_t end = begin, pos = begin;
    while (pos < s.size()) {
        const Utf8Char u = utf8_decode_at(s, pos);
        pos += u.len;
        if (!u.valid || !is_space(u.cp)) end = pos;
    }
    return std::string(s.substr(begin, end - begin));
}

bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const Utf8Char u = utf8_decode_at(s, i);
        if (!u.valid) return false;
        i += u.len;
    }
    return true;
}

// A broken piece counts as one character, so E2 82 41 has length 2.
size_t utf8_length(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++n)
        i += utf8_decode_at(s, i).len;
    return n;
}

// The limit counts decoded pieces, not bytes, so a cut does not split a character and the result
// may have more bytes than `max_chars`.
std::string utf8_cut(std::string_view s, size_t max_chars) {
    size_t i = 0;
    for (size_t n = 0; n < max_chars && i < s.size(); ++n)
        i += utf8_decode_at(s, i).len;
    return std::string(s.substr(0, i));
}

// One U+FFFD stands for a whole broken piece, not for each byte. It takes three bytes, so the
// result can outgrow the reserved size.
std::string utf8_sanitize(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const Utf8Char u = utf8_decode_at(s, i);
        if (u.valid)
            out.append(s.substr(i, u.len));
        else
            out += "\xEF\xBF\xBD";
        i += u.len;
    }
    return out;
}

// Bytes of multi-byte characters lie outside A to Z and stay as they are, so the length in bytes
// does not change.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// Broken pieces are copied byte for byte, since `utf8_append` would turn their surrogate values
// into U+FFFD and lose the original bytes.
std::string utf8_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const Utf8Char u = utf8_decode_at(s, i);
        if (u.valid)
            utf8_append(out, lower_cp(u.cp));
        else
            out.append(s.substr(i, u.len));
        i += u.len;
    }
    return out;
}

}  // namespace tollamere::core
