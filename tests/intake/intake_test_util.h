// Helpers for the intake tests: payloads written as hex text, JSON written as text, and the one
// text form (Python's json.dumps layout) that tells integers from reals when comparing.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "core/json_text.h"

namespace tmtest {

// "0C E4 00" -> {0x0C, 0xE4, 0x00}; blanks are ignored.
inline std::vector<std::uint8_t> hex(const std::string& text) {
    std::vector<std::uint8_t> out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte)
        out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

inline std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a,
                                     const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline std::vector<std::uint8_t> head(std::vector<std::uint8_t> v, std::size_t n) {
    if (v.size() > n) v.resize(n);
    return v;
}

inline tollamere::core::Json J(const std::string& text) {
    return tollamere::core::parse_json(text);
}

// The canonical text of a JSON value: 320 and 320.0 differ, as they do in the daily log.
inline std::string T(const tollamere::core::Json& v) {
    return tollamere::core::dump_api(v);
}
inline std::string TJ(const std::string& json_text) {
    return T(J(json_text));
}

}  // namespace tmtest
