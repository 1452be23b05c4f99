// The parts of a request target that routes look at: the path, exactly as it came (no
// percent-decoding, case kept, no "/" removed), and the query parameters, percent-decoded with
// "+" read as a space. Pure functions; used by the web frame.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tollamere::web {

using Params = std::vector<std::pair<std::string, std::string>>;

// The path of a request target: everything before the first "?" or "#".
std::string path_of(std::string_view target);

// The query of a request target split at "&" into name=value pairs, in order; a pair without
// "=" or with an empty value is dropped; a name may come more than once.
Params parse_query(std::string_view target);

// Percent-decoding ("%2F" -> "/"; a "%" without two hex digits stays as written), with "+"
// read as a space when `plus_is_space`.
std::string percent_decode(std::string_view s, bool plus_is_space);

}  // namespace tollamere::web
