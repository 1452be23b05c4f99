#include "gateway/journal_line.h"

namespace tollamere::gateway::journal_line {

namespace {

using simdjson::dom::element_type;

// Deeper than the journal ever nests (its records hold one level of fields), and well below the
// parser's own limit, which then decides.
constexpr std::size_t MAX_DEPTH = 64;

}  // namespace

Reader::Reader() {
    // The depth is kept when the parser grows for a longer line. Should this fail, the first
    // line allocates again (with the default depth: then the parser's own limit decides).
    if (parser_.allocate(4096, MAX_DEPTH) != simdjson::SUCCESS) parser_ = simdjson::dom::parser();
}

bool Reader::parse(std::string_view line, simdjson::dom::object& out) {
    // The parser takes only an object whose text ends the line.
    if (line.size() < 2 || line.front() != '{' || line.back() != '}') return false;
    const std::size_t need = line.size() + simdjson::SIMDJSON_PADDING;
    if (buf_.size() < need) buf_.resize(need + need / 2);
    std::memcpy(buf_.data(), line.data(), line.size());
    std::memset(buf_.data() + line.size(), ' ', simdjson::SIMDJSON_PADDING);
    simdjson::dom::element root;
    if (parser_.parse(buf_.data(), line.size(), false).get(root)) return false;
    return !root.get_object().get(out);
}

std::optional<double> number(Value v) {
    switch (v.type()) {
        case element_type::INT64:
            return static_cast<double>(v.get_int64().value_unsafe());
        case element_type::UINT64:
            return static_cast<double>(v.get_uint64().value_unsafe());
        case element_type::DOUBLE:
            return v.get_double().value_unsafe();
        default:
            return std::nullopt;
    }
}

std::optional<std::int64_t> integer(Value v) {
    switch (v.type()) {
        case element_type::INT64:
            return v.get_int64().value_unsafe();
        case element_type::UINT64:
            return static_cast<std::int64_t>(v.get_uint64().value_unsafe());
        default:
            return std::nullopt;
    }
}

std::optional<std::string_view> text(Value v) {
    if (v.type() != element_type::STRING) return std::nullopt;
    return v.get_string().value_unsafe();
}

}  // namespace tollamere::gateway::journal_line
