// Small pieces the JSON API routes share: the answer of a POST route (`out`), the readers of
// numbers and names from a request, and the look-up of a configured gateway sensor by name.
// Every number a request carries goes through request_number, so "nan", "inf" or "1e999" never
// reach a service as a value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "web/request.h"

namespace tollamere::web {

// The answer of a POST route: `d` as the API's JSON text (a value without a JSON form written as
// its text, non-finite numbers as null), status 200, "application/json". The whole text is made
// before anything is sent.
Reply out(const core::Json& d);

// A number given as a JSON number or as a text that holds a decimal number (blanks around it
// allowed). Throws core::ValidationError "<what> must be a number" for anything else and for a
// value that is not finite ("nan", "inf", "1e999", a JSON number too large for a double).
double request_number(const core::Json& v, std::string_view what);

// The query parameter `name` read as a number by request_number; nullopt when absent.
std::optional<double> query_number(const Request& r, std::string_view name);

// The text form of a posted value: a text as it is, null as "", anything else as its JSON text.
std::string value_text(const core::Json& v);

// The first entry of `sensors` (a list of objects, as the gateway configuration holds them)
// whose "name" equals `name` exactly; nullptr when none does, when `name` is empty or when
// `sensors` is not a list.
const core::Json* sensor_by_name(const core::Json& sensors, std::string_view name);

}  // namespace tollamere::web
