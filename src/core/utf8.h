// UTF-8 text helpers: trimming, validation, counting and cutting by code point, repair of
// invalid bytes, and the case folding that name comparisons use. Shared by the settings reader,
// the user-document cleaners (length limits), the wildcard matcher and the CSV readers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tollamere::core {

// Removes white space at both ends, as Python's str.strip() does: ASCII " \t\n\v\f\r", the
// separators \x1c..\x1f, and the Unicode spaces (U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000) when they are written as valid UTF-8.
std::string trim(std::string_view text);

// True when the text is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF, no cut sequences).
bool valid_utf8(std::string_view text);

// Number of code points. Each invalid piece counts as one, as utf8_sanitize would replace it.
size_t utf8_length(std::string_view text);

// The first max_chars code points of the text; a multi-byte sequence is never split.
std::string utf8_cut(std::string_view text, size_t max_chars);

// The text with every invalid piece replaced by U+FFFD, piece by piece as Python's
// bytes.decode("utf-8", "replace") does (the maximal valid prefix of a broken sequence is one
// piece).
std::string utf8_sanitize(std::string_view text);

// One decoded code point of a UTF-8 text. An invalid piece gives valid == false and a code
// point of 0xDC00 + its first byte (the "surrogateescape" value), so that it compares unequal
// to any real character.
struct Utf8Char {
    char32_t cp;
    size_t len;  // bytes taken, at least 1
    bool valid;
};
Utf8Char utf8_decode_at(std::string_view text, size_t pos);

// Appends the UTF-8 form of a code point (U+FFFD for one that has none).
void utf8_append(std::string& out, char32_t cp);

// A-Z lowered to a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// Lower case for the letters that sensor names and locations use in practice: ASCII, the
// Latin-1 supplement, Latin Extended-A, basic Greek and basic Cyrillic, as Python's
// str.lower() maps them. Other characters (and invalid bytes) pass through unchanged; the
// few letters whose lower case is longer (U+0130) are left as they are.
std::string utf8_lower(std::string_view text);

}  // namespace tollamere::core
