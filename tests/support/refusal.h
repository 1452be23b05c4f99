// The sentence a call refuses with (core::ValidationError), or "(accepted)" when it goes through.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"

namespace tmtest {

inline std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const tollamere::core::ValidationError& e) {
        return e.what();
    }
    return "(accepted)";
}

}  // namespace tmtest
