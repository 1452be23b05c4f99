/*
 * Turns loosely typed request values into numbers, texts and sensor entries, and writes the JSON
 * answers, with query numbers passing through the same check as posted ones.
 */
#include "web/route_helpers.h"

#include <fmt/format.h>

#include <cmath>

#include "core/error.h"
#include "core/number_text.h"
#include "web/status_routes.h"

namespace tollamere::web {

Reply out(const core::Json& d) {
    return Reply::bytes(dump_api_lenient(d), "application/json");
}

double request_number(const core::Json& v, std::string_view what) {
    std::optional<double> n;
    if (v.is_number() && !v.is_boolean()) {
        n = v.get<double>();
    } else if (v.is_string()) {
        n = core::parse_number(v.get_ref<const std::string&>());
    }
    // Catches both an empty `n` (true, null, a list, unreadable text) and a value that is not
    // finite.
    if (!n || !std::isfinite(*n))
        throw core::ValidationError(fmt::format("{} must be a number", what));
    return *n;
}

std::optional<double> query_number(const Request& r, std::string_view name) {
    const auto v = r.param(name);
    if (!v) return std::nullopt;
    // Wrapped as a JSON string, the value takes the text branch: "5" gives 5.0, "abc" throws.
    return request_number(core::Json(*v), fmt::format("The parameter \"{}\"", name));
}

std::string value_text(const core::Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    return core::dump_api(v);
}

// The result points into `sensors`, so it is valid only while that list lives unchanged.
const core::Json* sensor_by_name(const core::Json& sensors, std::string_view name) {
    if (name.empty() || !sensors.is_array()) return nullptr;
    for (const auto& s : sensors) {
        if (!s.is_object()) continue;
        auto it = s.find("name");
        if (it != s.end() && it->is_string() && it->get_ref<const std::string&>() == name)
            return &s;
    }
    return nullptr;
}

}  // namespace tollamere::web
