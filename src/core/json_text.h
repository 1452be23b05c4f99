// The JSON text forms the program reads and writes. State files (sensor metadata, floor plans)
// are written by dump_state, API answers by dump_api; both keep the exact characters of Python's
// json.dumps so files and answers stay byte-for-byte what users and tools already have.
// parse_json reads either form back, including the bare words NaN, Infinity and -Infinity that
// those forms use for numbers that are not finite. Used by the state files, the web layer and
// every component that stores a JSON document.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tollamere::core {

// Members keep the order they were inserted in (and the order of the text they were read from).
using Json = nlohmann::ordered_json;

// Text that is not one valid JSON document, or a value that has no JSON form (binary data, a
// string that is not UTF-8). `offset()` is the byte where reading stopped (0 for values).
class JsonError : public std::runtime_error {
public:
    JsonError(const std::string& what, size_t offset) : std::runtime_error(what), offset_(offset) {}
    size_t offset() const { return offset_; }

private:
    size_t offset_;
};

// json.dumps(v, indent=1): one space per level, each member and element on a line of its own,
// "," at line ends, ": " after keys, {} and [] when empty, only ASCII (\uXXXX, lower-case hex,
// surrogate pairs past U+FFFF), floats as py_repr, NaN/Infinity/-Infinity as bare words.
// Lines end in LF; no line break after the last bracket. Throws JsonError for a value with no
// JSON form.
std::string dump_state(const Json& v);

// How dump_api writes a number that is not finite: Python's bare words (NaN, Infinity), which
// parse_json reads back, or null, for answers read by a browser: JSON.parse refuses the words,
// and one of them would make a whole answer unreadable.
enum class NonFinite { python, null };

// json.dumps(v): one line, ", " between items and ": " after keys, otherwise as dump_state
// (non-finite numbers as `nonfinite` says).
std::string dump_api(const Json& v, NonFinite nonfinite = NonFinite::python);

// One JSON document (white space around it allowed) as json.loads reads it, plus the rules a
// file on disk needs: the input must be UTF-8, a byte-order mark is refused (callers that accept
// one strip it first), nesting deeper than 512 is refused, and \u escapes must not leave a lone
// surrogate (text with one has no UTF-8 form). Integers outside the 64-bit ranges become floats.
// Throws JsonError with a short description and the byte offset.
Json parse_json(std::string_view text);

// Python's truth test of a JSON value: null, false, zero and empty texts, lists and maps are
// false; everything else is true. Payload formatters and posted bodies use it for switches.
bool json_truthy(const Json& v);

// The member `key` of an object (a null member included); nullptr when `obj` is no object or
// has no such member.
const Json* json_member(const Json& obj, std::string_view key);

}  // namespace tollamere::core
