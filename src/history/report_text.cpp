/*
 * Turns a list of named numbers into compact JSON text and back. Writing copies simple keys
 * straight through and sends the others to the JSON writer for escaping. Reading first tries a
 * hand-written scan of that compact form, and whatever the scan refuses is parsed again from the
 * start by the general JSON reader.
 */
#include "history/report_text.h"

#include <charconv>
#include <cmath>

#include "core/json_text.h"
#include "core/number_text.h"

namespace tollamere::history {
namespace {

bool plain_key(std::string_view k) {
    for (unsigned char c : k)
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
    return true;
}

Values parse_slow(std::string_view text) {
    Values out;
    try {
        auto j = core::parse_json(text);
        if (!j.is_object()) return out;
        for (auto it = j.begin(); it != j.end(); ++it)
            if (it.value().is_number()) out.emplace_back(it.key(), it.value().get<double>());
    } catch (const std::exception&) {
    }
    return out;
}

}  // namespace

void append_report_text(std::string& out, const Values& values) {
    out += '{';
    bool first = true;
    for (const auto& [k, v] : values) {
        // The skip comes before `first` is touched, so a non-finite first value leaves no stray
        // comma.
        if (!std::isfinite(v)) continue;
        if (!first) out += ',';
        first = false;
        if (plain_key(k)) {
            out += '"';
            out += k;
            out += '"';
        } else {
            out += core::dump_api(core::Json(k));
        }
        out += ':';
        out += core::py_repr(v);
    }
    out += '}';
}

std::string report_text(const Values& values) {
    std::string s;
    append_report_text(s, values);
    return s;
}

Values parse_report_text(std::string_view t) {
    Values out;
    parse_report_text_into(t, out);
    return out;
}

namespace {
bool parse_fast(std::string_view t, Values& out) {
    // The writer's own compact form is read directly; anything else goes through the JSON reader.
    std::size_t used = 0;
    auto emit = [&](std::string_view key, double v) {
        // Overwriting existing elements keeps the capacity of their key strings from one report to
        // the next.
        if (used < out.size()) {
            out[used].first.assign(key);
            out[used].second = v;
        } else {
            out.emplace_back(std::string(key), v);
        }
        ++used;
    };
    auto done = [&] {
        // Drops elements left over from a longer earlier report.
        out.resize(used);
        return true;
    };
    size_t i = 0, n = t.size();
    if (n < 2 || t[0] != '{') return false;
    i = 1;
    if (t[i] == '}') return i + 1 == n && done();
    while (i < n) {
        if (t[i] != '"') return false;
        size_t e = t.find('"', i + 1);
        if (e == std::string_view::npos) return false;
        std::string_view key = t.substr(i + 1, e - i - 1);
        // With an escaped quote the search above stops too early, but the key then ends in a
        // backslash, so this check catches that case too.
        if (key.find('\\') != std::string_view::npos) return false;
        i = e + 1;
        if (i >= n || t[i] != ':') return false;
        ++i;
        double v = 0;
        // In {"hum":45.0} the number starts at index 7 and parsing stops at 11, the closing brace,
        // which must be the last of the 12 characters. A null or a space here fails and leaves the
        // text to the slow reader.
        auto r = std::from_chars(t.data() + i, t.data() + n, v);
        if (r.ec != std::errc()) return false;
        i = static_cast<size_t>(r.ptr - t.data());
        emit(key, v);
        if (i >= n) return false;
        if (t[i] == '}') return i + 1 == n && done();
        if (t[i] != ',') return false;
        ++i;
    }
    return false;
}
}  // namespace

// A refused scan may have overwritten part of `out`, so the slow result replaces it whole. `t`
// must not point into the strings of `out`, which change while it is read.
void parse_report_text_into(std::string_view t, Values& out) {
    if (!parse_fast(t, out)) out = parse_slow(t);
}

}  // namespace tollamere::history
