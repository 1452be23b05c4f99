// Small JSON helpers shared by the gateway service's files: an absent value is JSON null, and a
// text member is read without throwing on a document of another shape.
#pragma once

#include <optional>
#include <string_view>

#include "core/json_text.h"

namespace tollamere::gateway {

inline core::Json opt(const std::optional<double>& v) {
    return v ? core::Json(*v) : core::Json(nullptr);
}

template <class T>
core::Json opt_any(const std::optional<T>& v) {
    return v ? core::Json(*v) : core::Json(nullptr);
}

inline std::string_view text_of(const core::Json& o, const char* key) {
    if (!o.is_object()) return {};
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                            : std::string_view();
}

}  // namespace tollamere::gateway
