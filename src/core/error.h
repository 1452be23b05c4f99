// ValidationError: a refusal of user input whose text is one sentence for the user.
// The web layer turns it into {"ok": false, "error": <text>}; nothing else catches it on purpose.
#pragma once

#include <stdexcept>
#include <string>

namespace tollamere::core {

class ValidationError : public std::runtime_error {
public:
    explicit ValidationError(const std::string& sentence) : std::runtime_error(sentence) {}
};

}  // namespace tollamere::core
