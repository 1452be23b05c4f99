// Shell-style name patterns, as Python's fnmatch.fnmatchcase matches them: * (any run),
// ? (one character), [seq], [!seq] with ranges a-z; "]" first in a set is literal, an unclosed
// "[" is a literal "[", a set whose ranges are all empty (z-a) matches nothing and its negation
// anything. Used by the [limits] patterns of the settings and by other name filters.
//
// Characters are UTF-8 code points (an invalid byte is one character of its own). The match
// is case-sensitive: callers that compare without regard to case lower both sides first
// (ascii_lower / utf8_lower in core/utf8.h). Time is O(pattern x name) at worst; there is no
// exponential backtracking.
#pragma once

#include <string_view>

#include "core/utf8.h"

namespace tollamere::core {

bool wildcard_match(std::string_view pattern, std::string_view name);

}  // namespace tollamere::core
