/*
 * Takes a request target apart into its raw path and its decoded parameters. parse_query cuts at
 * the separators first and decodes each name and value afterwards, so an encoded "&" or "=" stays
 * part of the text.
 */
#include "web/query.h"

namespace tollamere::web {

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string path_of(std::string_view target) {
    return std::string(target.substr(0, target.find_first_of("?#")));
}

std::string percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // Both digits must lie inside the text: "%2F" gives 2 * 16 + 15 = 47, which is "/", while
        // the "%" in "a%2" is copied as it stands.
        if (c == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += (c == '+' && plus_is_space) ? ' ' : c;
    }
    return out;
}

Params parse_query(std::string_view target) {
    Params out;
    const size_t q = target.find('?');
    if (q == std::string_view::npos) return out;
    std::string_view query = target.substr(q + 1);
    query = query.substr(0, query.find('#'));
    // For "a=1&b=&c" only (a, 1) is kept: b has an empty value and c has no "=".
    while (!query.empty()) {
        const size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const size_t eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        std::string value = percent_decode(pair.substr(eq + 1), true);
        if (value.empty()) continue;
        out.emplace_back(percent_decode(pair.substr(0, eq), true), std::move(value));
    }
    return out;
}

}  // namespace tollamere::web
