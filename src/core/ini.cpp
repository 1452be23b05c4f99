/*
 * Parses INI text into sections of ordered keys and expands %(name)s references when a value is
 * read. parse() checks the UTF-8 first, because the white-space helpers decode without checking;
 * then it goes line by line, cutting comments and either extending the last key or starting a
 * section or key. Values are stored unexpanded, so get() does that work on each call and can throw
 * after a successful parse. A key that a section lacks is looked up in the defaults. Errors leave
 * as SettingsError with a line number.
 */
#include "core/ini.h"

#include <fmt/format.h>

#include <algorithm>

namespace tollamere::core {

namespace {

// Nesting of %(name)s references beyond this is taken for a loop.
constexpr int MAX_INTERPOLATION_DEPTH = 10;

// The same set as Python's str.isspace(), wider than ASCII: a no-break space (0xA0) and the
// separators 0x1C to 0x1F are stripped too.
bool is_space_cp(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point at `pos` of valid UTF-8 and gives its length in bytes.
char32_t decode_at(std::string_view s, size_t pos, size_t* len) {
    auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
        *len = 1;
        return b;
    }
    size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. C3 A9 gives
    // 0x03, then 0x03 << 6 | 0x29 = 0xE9.
    char32_t c = b & (0x3F >> (n - 1));
    for (size_t i = 1; i < n && pos + i < s.size(); ++i)
        c = (c << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
    *len = n;
    return c;
}

// The start of the code point that ends right before `end`.
size_t prev_start(std::string_view s, size_t end) {
    // `end` must be above 0, or the subtraction wraps; both callers rule out the empty case. Bytes
    // of the form 10xxxxxx are continuation bytes and are stepped over.
    size_t p = end - 1;
    while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80)
        --p;
    return p;
}

bool space_before(std::string_view s, size_t pos) {
    if (pos == 0) return false;
    size_t len = 0;
    return is_space_cp(decode_at(s, prev_start(s, pos), &len));
}

std::string_view rstrip(std::string_view s) {
    while (!s.empty()) {
        size_t p = prev_start(s, s.size());
        size_t len = 0;
        if (!is_space_cp(decode_at(s, p, &len))) break;
        s = s.substr(0, p);
    }
    return s;
}

// The count is in code points, not bytes, because parse() compares it as indentation: a tab or a
// two-byte no-break space counts as 1.
std::string_view lstrip(std::string_view s, size_t* code_points = nullptr) {
    size_t n = 0;
    while (!s.empty()) {
        size_t len = 0;
        if (!is_space_cp(decode_at(s, 0, &len))) break;
        s.remove_prefix(len);
        ++n;
    }
    if (code_points) *code_points = n;
    return s;
}

// Where a comment starts in `line`, or npos. An inline "#" or ";" counts only after white space;
// the search mirrors configparser, which stops at the first round of finds that yields one.
size_t comment_start(std::string_view line) {
    std::string_view stripped = ini_strip(line);
    // An indented comment line also returns 0, so parse() can tell it from a blank line, which
    // gives npos.
    if (!stripped.empty() && (stripped[0] == '#' || stripped[0] == ';')) return 0;
    constexpr char prefixes[2] = {'#', ';'};
    long idx[2] = {-1, -1};
    bool active[2] = {true, true};
    size_t start = std::string_view::npos;
    // Each round moves both characters to their next find. In "a#b #c ;d" the first round finds
    // "#" at 1, with no space before it, and ";" at 7, so the result is 7 and the "#" at 4 stays
    // in the value.
    while (start == std::string_view::npos && (active[0] || active[1])) {
        for (int i = 0; i < 2; ++i) {
            if (!active[i]) continue;
            size_t found = line.find(prefixes[i], static_cast<size_t>(idx[i] + 1));
            if (found == std::string_view::npos) {
                active[i] = false;
                continue;
            }
            idx[i] = static_cast<long>(found);
            if (found == 0 || space_before(line, found)) start = std::min(start, found);
        }
    }
    return start;
}

[[noreturn]] void fail(int line, std::string_view what) {
    throw SettingsError(fmt::format("line {}: {}", line, what));
}

[[noreturn]] void fail_key(int line, std::string_view section, std::string_view key,
                           std::string_view what) {
    throw SettingsError(fmt::format("line {}, [{}] {}: {}", line, section, key, what));
}

}  // namespace

std::string_view ini_strip(std::string_view text) {
    return rstrip(lstrip(text));
}

size_t invalid_utf8_at(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t n;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // 0xC0 and 0xC1 could only begin overlong forms, and 0x80 to 0xBF cannot begin a
        // character, so they fall through to the refusal.
        if (b >= 0xC2 && b <= 0xDF) {
            n = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 3;
            if (b == 0xE0) lo = 0xA0;  // no overlong forms
            if (b == 0xED) hi = 0x9F;  // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        } else {
            return i;
        }
        // Refuses a sequence cut off by the end of the text and keeps the reads below in range.
        if (i + n > s.size()) return i;
        auto b1 = static_cast<unsigned char>(s[i + 1]);
        if (b1 < lo || b1 > hi) return i;
        for (size_t k = 2; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return i;
        i += n;
    }
    return std::string_view::npos;
}

const IniFile::Entry* IniFile::Section::find(std::string_view key) const {
    auto it = index.find(std::string(key));
    return it == index.end() ? nullptr : &entries[it->second];
}

IniFile::Entry& IniFile::Section::set(const std::string& key) {
    // The index holds positions, not pointers, so it stays right when the entries move. The size
    // taken here is the place the new entry gets, so both must grow together.
    auto [it, added] = index.try_emplace(key, entries.size());
    // A repeated key keeps its first place in the order; only its value changes.
    if (added) entries.push_back(Entry{key, {}, 0});
    return entries[it->second];
}

IniFile IniFile::parse(std::string_view text) {
    if (size_t bad = invalid_utf8_at(text); bad != std::string_view::npos) {
        // The line loop has not run yet, so the number is worked out here: with "a\r\nb\rc" before
        // the bad byte, 1 plus one LF plus one lone CR gives 3.
        int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + bad, '\n'));
        // Lone CRs count as breaks too; count them where no LF follows.
        for (size_t i = 0; i < bad; ++i)
            if (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')) ++line;
        fail(line, "the text is not valid UTF-8");
    }

    IniFile ini;
    Section* cur = nullptr;   // the section keys go to, null before the first header
    std::string optname;      // the key that continuation lines extend, empty for none
    size_t indent_level = 0;  // indentation of the last key or header line, in characters
    int lineno = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find_first_of("\r\n", pos);
        std::string_view line = text.substr(pos, eol == std::string_view::npos ? eol : eol - pos);
        if (eol == std::string_view::npos) {
            pos = text.size();
        } else {
            pos = eol +
                  ((text[eol] == '\r' && eol + 1 < text.size() && text[eol + 1] == '\n') ? 2 : 1);
        }
        ++lineno;

        size_t cstart = comment_start(line);
        std::string_view value = ini_strip(line.substr(0, cstart));
        if (value.empty()) {
            // A blank line (not a comment) inside a value becomes an empty line of it; trailing
            // empty lines are dropped when the value is finished.
            if (cstart == std::string_view::npos && cur && !optname.empty())
                cur->set(optname).value += '\n';
            continue;
        }
        size_t cur_indent = 0;
        lstrip(line, &cur_indent);
        // Deeper indentation wins over the look of a line: after "a = 1", an indented "b = 2" is
        // no key but makes the value of a "1\nb = 2".
        if (cur && !optname.empty() && cur_indent > indent_level) {
            Entry& e = cur->set(optname);
            e.value += '\n';
            e.value += value;
            continue;
        }
        // Continuation lines never get here, so they do not raise the level that later lines are
        // compared with.
        indent_level = cur_indent;
        size_t close = value.rfind(']');
        // The last "]" ends the name, so "[a]b]" names "a]b", and text after it is ignored. "[]"
        // is no header and goes on to the key line checks.
        if (value[0] == '[' && close != std::string_view::npos && close >= 2) {
            std::string name(value.substr(1, close - 1));
            if (name == DEFAULT_SECTION) {
                cur = &ini.defaults_;
            } else {
                auto it = std::find_if(ini.sections_.begin(), ini.sections_.end(),
                                       [&](const Section& s) { return s.name == name; });
                if (it == ini.sections_.end()) {
                    ini.sections_.push_back(Section{name, {}, {}});
                    cur = &ini.sections_.back();
                } else {
                    cur = &*it;
                }
            }
            // Without this, an indented first key under the header would extend the last key of
            // the section before.
            optname.clear();
            continue;
        }
        if (!cur) fail(lineno, "a line before the first section header");
        // The first of either sign splits the line: "a:b=c" gives key "a" and value "b=c".
        size_t delim = value.find_first_of("=:");
        if (delim == std::string_view::npos)
            fail(lineno,
                 fmt::format("in [{}], a line that is no key line (no \"=\" or \":\")", cur->name));
        std::string key(rstrip(value.substr(0, delim)));
        if (key.empty()) fail(lineno, fmt::format("in [{}], a key line without a key", cur->name));
        Entry& e = cur->set(key);
        // Assignment, not appending: a repeated key loses its earlier value, continuation lines
        // included.
        e.value = std::string(ini_strip(value.substr(delim + 1)));
        e.line = lineno;
        optname = key;
    }

    auto finish = [](Section& s) {
        // Blank lines can be judged only now: "a = 1", a blank line and an indented "x" give
        // "1\n\nx", but with nothing after the blank line the value is "1".
        for (Entry& e : s.entries)
            e.value = std::string(rstrip(e.value));
    };
    finish(ini.defaults_);
    for (Section& s : ini.sections_)
        finish(s);
    return ini;
}

std::vector<std::string> IniFile::sections() const {
    std::vector<std::string> out;
    for (const Section& s : sections_)
        out.push_back(s.name);
    return out;
}

bool IniFile::has_section(std::string_view section) const {
    return section != DEFAULT_SECTION && find_section(section) != nullptr;
}

const IniFile::Section* IniFile::find_section(std::string_view name) const {
    if (name == DEFAULT_SECTION) return &defaults_;
    for (const Section& s : sections_)
        if (s.name == name) return &s;
    return nullptr;
}

const IniFile::Entry* IniFile::lookup(const Section* sec, std::string_view key) const {
    if (!sec) return nullptr;
    if (const Entry* e = sec->find(key)) return e;
    // Reached only for a section that exists; an unknown section does not inherit the defaults.
    return defaults_.find(key);
}

std::vector<std::string> IniFile::keys(std::string_view section) const {
    std::vector<std::string> out;
    const Section* sec = find_section(section);
    if (!sec) return out;
    for (const Entry& e : sec->entries)
        out.push_back(e.key);
    if (sec != &defaults_)
        for (const Entry& e : defaults_.entries)
            if (!sec->find(e.key)) out.push_back(e.key);
    return out;
}

std::vector<std::string> IniFile::own_keys(std::string_view section) const {
    std::vector<std::string> out;
    const Section* sec = find_section(section);
    if (!sec || sec == &defaults_) return out;
    for (const Entry& e : sec->entries)
        out.push_back(e.key);
    return out;
}

std::optional<std::string> IniFile::get(std::string_view section, std::string_view key) const {
    const Section* sec = find_section(section);
    const Entry* e = lookup(sec, key);
    if (!e) return std::nullopt;
    std::string out;
    // A missing key has returned nullopt by now, so an empty string means a key with an empty
    // value.
    interpolate(sec, section, *e, e->value, out, 1);
    return out;
}

int IniFile::line_of(std::string_view section, std::string_view key) const {
    const Entry* e = lookup(find_section(section), key);
    // 0 means no such key, as lines count from 1; an inherited key gives its line among the
    // defaults.
    return e ? e->line : 0;
}

// %% gives "%", %(name)s the value of `name` in the same section or [DEFAULT], itself expanded.
// The messages name the key being read, never any part of its value.
void IniFile::interpolate(const Section* sec, std::string_view section, const Entry& origin,
                          std::string_view rest, std::string& out, int depth) const {
    // "a = %(a)s" starts at depth 1, goes one deeper with each reference and stops here at 11.
    if (depth > MAX_INTERPOLATION_DEPTH)
        fail_key(origin.line, section, origin.key,
                 "%(name)s references nest too deeply (a reference loop?)");
    while (!rest.empty()) {
        size_t p = rest.find('%');
        if (p == std::string_view::npos) {
            out += rest;
            return;
        }
        out += rest.substr(0, p);
        rest.remove_prefix(p);
        char c = rest.size() > 1 ? rest[1] : '\0';
        if (c == '%') {
            out += '%';
            rest.remove_prefix(2);
        } else if (c == '(') {
            size_t close = rest.find(')', 2);
            // In "%(dir)s" the ")" is at 5, so the name is the 3 characters from 2 and 7 are
            // consumed. A ")" at 2 would mean an empty name.
            if (close == std::string_view::npos || close == 2 || close + 1 >= rest.size() ||
                rest[close + 1] != 's')
                fail_key(origin.line, section, origin.key,
                         "a bad %(name)s reference (write %% for a percent sign)");
            std::string_view var = rest.substr(2, close - 2);
            rest.remove_prefix(close + 2);
            // The search starts in the section being read, even for a reference that stands in a
            // default value, so a section can override one part of an inherited value.
            const Entry* ref = lookup(sec, var);
            if (!ref)
                fail_key(origin.line, section, origin.key,
                         "a %(name)s reference to a key that does not exist");
            // `origin` is passed on unchanged, so an error deep in a chain still names the key
            // that was asked for.
            if (ref->value.find('%') != std::string::npos)
                interpolate(sec, section, origin, ref->value, out, depth + 1);
            else
                out += ref->value;
        } else {
            fail_key(origin.line, section, origin.key,
                     "a percent sign must be followed by \"%\" or \"(name)s\" (write %% for one)");
        }
    }
}

}  // namespace tollamere::core
