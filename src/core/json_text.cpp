/*
 * Turns Json values into ASCII-only text and UTF-8 text back into Json values. Writing is one
 * recursive walk: write_value appends to a string owned by dump_state or dump_api, which differ
 * only in the indent and in how non-finite numbers come out. Reading is a recursive descent over a
 * string_view: parse_document checks the encoding of the whole text, then parse_value picks a
 * branch by the first character, and each parse function leaves pos_ just past what it consumed.
 * Both directions share decode_utf8 and the nesting constant, and report failure by throwing
 * JsonError.
 */
#include "core/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "core/number_text.h"

namespace tollamere::core {
namespace {

// Writer and parser both recurse once per container level, so this bound also limits how much
// stack a deeply nested document can take.
constexpr int kMaxDepth = 512;
constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, uint32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out.push_back(kHex[(unit >> shift) & 0xF]);
}

// Decodes one UTF-8 sequence at s[i]; advances i. Refuses overlong forms, surrogates and
// values past U+10FFFF. nullopt for bytes that are not UTF-8.
std::optional<uint32_t> decode_utf8(std::string_view s, size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len;
    uint32_t cp;
    // The smallest code point that needs a sequence of this length. A decoded value below it is an
    // overlong form: C0 80 decodes to 0, which is less than 0x80, and is refused.
    uint32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        // Reached by a continuation byte (0x80 to 0xBF) where a lead byte belongs, and by 0xF8 to
        // 0xFF, which start no sequence.
        return std::nullopt;
    }
    // A sequence cut off by the end of the text has to be caught before the loop reads its
    // continuation bytes.
    if (i + static_cast<size_t>(len) > s.size()) return std::nullopt;
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits. E2 82 AC starts with 2, becomes 0x82 after the
        // second byte and 0x20AC after the third.
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    // `i` moves only on success; after nullopt it still points at the lead byte.
    i += static_cast<size_t>(len);
    return cp;
}

// Does no checking of its own: `cp` must be at most 0x10FFFF and no surrogate, which parse_string
// ensures before it calls. 0xE9 takes the two-byte branch and becomes C3 A9.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// ensure_ascii string form: printable ASCII as is (DEL is not printable), the short escapes,
// everything else as \uXXXX.
void write_string(std::string& out, const std::string& s) {
    out.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        switch (c) {
            case '"':
                out += "\\\"";
                ++i;
                continue;
            case '\\':
                out += "\\\\";
                ++i;
                continue;
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            case '\b':
                out += "\\b";
                ++i;
                continue;
            case '\f':
                out += "\\f";
                ++i;
                continue;
            default:
                break;
        }
        // Bytes from 0x80 up fail this test whether char is signed (they are negative) or unsigned
        // (they are above 0x7E), so they go on to decode_utf8. Control characters without a short
        // escape and DEL fall through as well.
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(c);
            ++i;
            continue;
        }
        const size_t at = i;
        const auto cp = decode_utf8(s, i);
        if (!cp) throw JsonError("text that is not UTF-8 (byte " + std::to_string(at) + ")", 0);
        if (*cp >= 0x10000) {
            const uint32_t v = *cp - 0x10000;
            append_u_escape(out, 0xD800 + (v >> 10));
            append_u_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
            append_u_escape(out, *cp);
        }
    }
    out.push_back('"');
}

void write_float(std::string& out, double v, bool nonfinite_null) {
    // Must come first: once nonfinite_null is set, NaN and both infinities have to become null
    // before the branches that write the bare words.
    if (nonfinite_null && !std::isfinite(v)) {
        out += "null";
    } else if (std::isnan(v)) {
        out += "NaN";
    } else if (std::isinf(v)) {
        out += v < 0 ? "-Infinity" : "Infinity";
    } else {
        out += py_repr(v);
    }
}

// indent < 0: the one-line API form; otherwise that many spaces per level.
void write_value(std::string& out, const Json& v, int indent, int level,
                 bool nonfinite_null = false) {
    // What we write must read back, so the reader's nesting limit holds here too.
    if (level > kMaxDepth) throw JsonError("nesting deeper than " + std::to_string(kMaxDepth), 0);
    const bool pretty = indent >= 0;
    // Called only when `pretty` holds; a negative indent would turn into a huge count in the cast.
    // With indent 1 and level 2 it writes a line feed and two spaces.
    auto newline = [&](int lvl) {
        out.push_back('\n');
        out.append(static_cast<size_t>(indent * lvl), ' ');
    };
    // In the indented form a line feed follows the comma, so a space here would be left trailing
    // at the line end.
    const char* item_sep = pretty ? "," : ", ";
    switch (v.type()) {
        case Json::value_t::null:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            out += std::to_string(v.get<int64_t>());
            return;
        case Json::value_t::number_unsigned:
            out += std::to_string(v.get<uint64_t>());
            return;
        case Json::value_t::number_float:
            write_float(out, v.get<double>(), nonfinite_null);
            return;
        case Json::value_t::string:
            write_string(out, v.get_ref<const std::string&>());
            return;
        case Json::value_t::array: {
            // Handled apart so that the indented form gives [] and not two brackets on separate
            // lines.
            if (v.empty()) {
                out += "[]";
                return;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += item_sep;
                first = false;
                if (pretty) newline(level + 1);
                write_value(out, e, indent, level + 1, nonfinite_null);
            }
            if (pretty) newline(level);
            out.push_back(']');
            return;
        }
        case Json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out.push_back('{');
            bool first = true;
            for (const auto& [key, e] : v.items()) {
                if (!first) out += item_sep;
                first = false;
                if (pretty) newline(level + 1);
                // Member names go through the same escaping and UTF-8 check as string values, so a
                // bad name throws too.
                write_string(out, key);
                out += ": ";
                write_value(out, e, indent, level + 1, nonfinite_null);
            }
            if (pretty) newline(level);
            out.push_back('}');
            return;
        }
        case Json::value_t::binary:
            throw JsonError("binary data has no JSON form", 0);
        case Json::value_t::discarded:
            break;
    }
    throw JsonError("a discarded value has no JSON form", 0);
}

// Holds a view, not a copy, so the text must outlive the parser. The cursor only moves forward,
// which makes an instance good for one parse_document call.
class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    Json parse_document() {
        // Check the encoding first so no later step meets bytes that are not UTF-8.
        for (size_t i = 0; i < s_.size();) {
            if (static_cast<unsigned char>(s_[i]) < 0x80) {  // most of any document
                ++i;
                continue;
            }
            const size_t at = i;
            if (!decode_utf8(s_, i)) fail("bytes that are not UTF-8", at);
        }
        // A byte-order mark is valid UTF-8 and passes the loop above; this test gives it a message
        // of its own instead of the general "expected a value".
        if (s_.substr(0, 3) == "\xEF\xBB\xBF") fail("unexpected byte-order mark", 0);
        skip_ws();
        Json v = parse_value(0);
        skip_ws();
        if (pos_ != s_.size()) fail("extra data after the document", pos_);
        return v;
    }

private:
    // Being noreturn, it lets callers such as parse_value end on a call to it without a return
    // statement.
    [[noreturn]] void fail(const std::string& what, size_t at) const {
        throw JsonError(what + " at byte " + std::to_string(at), at);
    }

    bool at_end() const { return pos_ >= s_.size(); }
    // The '\0' at the end matches none of the characters callers compare with, so they need no
    // separate end test and run into their own error message.
    char peek() const { return at_end() ? '\0' : s_[pos_]; }

    void skip_ws() {
        while (!at_end() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }

    // Does not look at what follows the word. "nullx" yields null here and is then refused as
    // extra data, or inside a container as a missing separator.
    bool take_word(std::string_view w) {
        if (s_.substr(pos_, w.size()) != w) return false;
        pos_ += w.size();
        return true;
    }

    // `depth` counts the containers already open: 0 at the top, so the outermost object or array
    // is entered as 1. Callers skip white space first, since a blank here is an error.
    Json parse_value(int depth) {
        if (at_end()) fail("expected a value, found the end of the text", pos_);
        switch (s_[pos_]) {
            case '{':
                return parse_object(depth + 1);
            case '[':
                return parse_array(depth + 1);
            case '"':
                return Json(parse_string());
            case 'n':
                if (take_word("null")) return Json(nullptr);
                break;
            case 't':
                if (take_word("true")) return Json(true);
                break;
            case 'f':
                if (take_word("false")) return Json(false);
                break;
            case 'N':
                if (take_word("NaN")) return Json(std::nan(""));
                break;
            case 'I':
                if (take_word("Infinity")) return Json(HUGE_VAL);
                break;
            case '-':
                // Tried before the number parser, which requires a digit right after the minus
                // sign.
                if (take_word("-Infinity")) return Json(-HUGE_VAL);
                return parse_number_value();
            default:
                if (s_[pos_] >= '0' && s_[pos_] <= '9') return parse_number_value();
                break;
        }
        fail("expected a value", pos_);
    }

    // Runs before a container consumes its bracket, so the reported offset is that of the bracket
    // which went too deep.
    void enter(int depth) const {
        if (depth > kMaxDepth) fail("nesting deeper than " + std::to_string(kMaxDepth), pos_);
    }

    Json parse_object(int depth) {
        enter(depth);
        ++pos_;  // '{'
        Json obj = Json::object();
        skip_ws();
        if (peek() == '}') {
            ++pos_;
            return obj;
        }
        for (;;) {
            skip_ws();
            // Also what refuses a trailing comma: in {"a":1,} the loop comes back after the comma
            // and finds '}' where a name must start.
            if (peek() != '"') fail("expected a member name in double quotes", pos_);
            std::string key = parse_string();
            skip_ws();
            if (peek() != ':') fail("expected ':' after a member name", pos_);
            ++pos_;
            skip_ws();
            Json value = parse_value(depth);
            // A repeated name keeps its first place and takes the last value, as Python's dict.
            obj[key] = std::move(value);
            skip_ws();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == '}') {
                ++pos_;
                return obj;
            }
            fail("expected ',' or '}' in an object", pos_);
        }
    }

    Json parse_array(int depth) {
        enter(depth);
        ++pos_;  // '['
        Json arr = Json::array();
        skip_ws();
        if (peek() == ']') {
            ++pos_;
            return arr;
        }
        for (;;) {
            skip_ws();
            // After a comma a value is mandatory, so [1,] fails in parse_value at the ']'.
            // Elements get this array's own depth; only a nested container adds one.
            arr.push_back(parse_value(depth));
            skip_ws();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == ']') {
                ++pos_;
                return arr;
            }
            fail("expected ',' or ']' in an array", pos_);
        }
    }

    uint32_t parse_hex4() {
        if (pos_ + 4 > s_.size()) fail("incomplete \\u escape", pos_);
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[pos_ + static_cast<size_t>(k)];
            v <<= 4;
            if (c >= '0' && c <= '9') {
                v |= static_cast<uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                v |= static_cast<uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                v |= static_cast<uint32_t>(c - 'A' + 10);
            } else {
                fail("bad \\u escape", pos_);
            }
        }
        pos_ += 4;
        return v;
    }

    std::string parse_string() {
        const size_t start = pos_;
        ++pos_;  // opening quote
        std::string out;
        for (;;) {
            if (at_end()) fail("unterminated string", start);
            const char c = s_[pos_];
            if (c == '"') {
                ++pos_;
                return out;
            }
            // The cast matters: with a signed char, bytes of a multi-byte character would be
            // negative and count as control characters.
            if (static_cast<unsigned char>(c) < 0x20) fail("control character in a string", pos_);
            if (c != '\\') {
                // The run of plain bytes up to the next quote, escape or control character goes
                // in at once (the whole text was checked to be UTF-8 already).
                size_t end = pos_ + 1;
                while (end < s_.size() && s_[end] != '"' && s_[end] != '\\' &&
                       static_cast<unsigned char>(s_[end]) >= 0x20)
                    ++end;
                out.append(s_.data() + pos_, end - pos_);
                pos_ = end;
                continue;
            }
            // Kept so that a bad escape is reported at its backslash, although pos_ has moved on
            // by then.
            const size_t esc = pos_;
            ++pos_;
            if (at_end()) fail("unterminated string", start);
            const char e = s_[pos_++];
            switch (e) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    uint32_t cp = parse_hex4();
                    // A low half may appear only after a high one, where the code below consumes
                    // it; met here, it stands alone.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone surrogate in \\u escape", esc);
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (s_.substr(pos_, 2) != "\\u") fail("lone surrogate in \\u escape", esc);
                        pos_ += 2;
                        const uint32_t low = parse_hex4();
                        if (low < 0xDC00 || low > 0xDFFF) fail("lone surrogate in \\u escape", esc);
                        // Joins the ten bits of each half: D83D and DE00 give 0x10000 + 0xF400 +
                        // 0x200 = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    fail("invalid escape in a string", esc);
            }
        }
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)? ; without fraction and exponent an integer.
    Json parse_number_value() {
        const size_t start = pos_;
        auto digit = [&] { return !at_end() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
        if (peek() == '-') ++pos_;
        if (!digit()) fail("expected a value", start);
        // A leading zero ends the integer part at once, so "012" is read as 0 and the "12" is
        // refused by the caller.
        if (s_[pos_] == '0') {
            ++pos_;
        } else {
            while (digit())
                ++pos_;
        }
        bool is_int = true;
        // As json.loads: "1." or "1e" stop the number before the '.'/'e' (and then fail as
        // extra data or a missing separator).
        if (peek() == '.' && pos_ + 1 < s_.size() && s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9') {
            is_int = false;
            ++pos_;
            while (digit())
                ++pos_;
        }
        if (peek() == 'e' || peek() == 'E') {
            // Looks ahead with `k` and commits to pos_ only when a digit follows the optional
            // sign, so "1e+" leaves the cursor on the 'e'.
            size_t k = pos_ + 1;
            if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) ++k;
            if (k < s_.size() && s_[k] >= '0' && s_[k] <= '9') {
                is_int = false;
                pos_ = k;
                while (digit())
                    ++pos_;
            }
        }
        const std::string_view text = s_.substr(start, pos_ - start);
        if (is_int) {
            int64_t i = 0;
            auto r = std::from_chars(text.data(), text.data() + text.size(), i);
            if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return Json(i);
            // Takes the range above int64_t: 9223372036854775808 lands here. Negative text fails
            // this attempt, because from_chars accepts no minus sign for unsigned types.
            uint64_t u = 0;
            r = std::from_chars(text.data(), text.data() + text.size(), u);
            if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return Json(u);
        }
        // Gets everything with a fraction or exponent, so "1e5" is a float, and integers that fit
        // neither 64-bit type, such as 18446744073709551616.
        const auto d = parse_number(text);
        if (!d) fail("bad number", start);
        return Json(*d);
    }

    std::string_view s_;
    size_t pos_ = 0;
};

}  // namespace

std::string dump_state(const Json& v) {
    std::string out;
    write_value(out, v, 1, 0);
    return out;
}

std::string dump_api(const Json& v, NonFinite nonfinite) {
    std::string out;
    // The negative indent selects the one-line form in write_value.
    write_value(out, v, -1, 0, nonfinite == NonFinite::null);
    return out;
}

Json parse_json(std::string_view text) {
    return Parser(text).parse_document();
}

// The result points into `obj`, so it must not be used after `obj` is gone or has been modified.
const Json* json_member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

bool json_truthy(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return false;
        case Json::value_t::boolean:
            return v.get<bool>();
        case Json::value_t::number_integer:
            return v.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return v.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            // NaN compares unequal to zero and so counts as true, as in Python.
            return v.get<double>() != 0.0;
        case Json::value_t::string:
            // Asks the std::string itself, because Json's own empty() is false for a string even
            // when it has no characters.
            return !v.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
        case Json::value_t::binary:
            return !v.empty();
    }
    return false;
}

}  // namespace tollamere::core
