// One uplink-journal line read with simdjson, for the start's reads of whole day files (the
// replay guard's recorded frames, the signal history): its top-level members handed over one by
// one, without building a JSON value. simdjson checks the whole line as core::parse_json does, so
// a line the reader takes is one the parser reads alike, a repeated name with its last value
// (the members come in the order written). What simdjson reads otherwise than the parser (the
// bare words NaN and Infinity, a number past a double's range, an integer past 64 bits, deep
// nesting) or refuses (a line that is not JSON) the reader declines, and the caller leaves the
// line to the parser.
//
// simdjson's DOM parser, not its On-Demand one: On-Demand does not check the values it is not
// asked for, and a walk that checks them all costs more than the DOM parser's own check.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace tollamere::gateway::journal_line {

using Value = simdjson::dom::element;

// `v` as the number the parser gives (an integer converted as the parser converts it); none
// for a value of another kind.
std::optional<double> number(Value v);

// `v` as the parser's integer taken as a signed 64-bit one (an unsigned one past its range
// wraps, as the JSON value's get<std::int64_t> does); none for a fraction or a value of another
// kind.
std::optional<std::int64_t> integer(Value v);

// `v` as text (the view holds until the next line is read); none for a value of another kind.
std::optional<std::string_view> text(Value v);

// One parser and one padded copy of the line, used again from line to line: one a reading
// thread, for the length of one read of the journal (its memory, some times the longest line,
// goes with it).
class Reader {
public:
    Reader();

    // Hands each top-level member of `line` to `member(key, value)` in order. True when `line`
    // is a JSON object that simdjson reads as the parser does; false when the parser must
    // decide (then nothing was handed over).
    template <typename F>
    bool read(std::string_view line, F&& member) {
        simdjson::dom::object obj;
        if (!parse(line, obj)) return false;
        for (const auto field : obj)
            member(field.key, field.value);
        return true;
    }

private:
    bool parse(std::string_view line, simdjson::dom::object& out);

    simdjson::dom::parser parser_;
    std::string buf_;
};

}  // namespace tollamere::gateway::journal_line
