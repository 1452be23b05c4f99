// The raw temperature/humidity layout (vendor field names such as TempC_SHT, Hum_SHT, BatV,
// TempC_DS), and the two helpers every temperature path shares: pick and c2f.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/json_text.h"

namespace tollamere::intake {

// The vendor-form fields, or an empty object when b has fewer than 7 bytes.
core::Json decode_lht65_raw(std::span<const std::uint8_t> b);

// The number a decoded field holds: a finite JSON number, or a text holding a decimal number
// (white space around it allowed). Booleans, other texts, lists, maps, null, NaN and infinities
// give nullopt. Network servers' own payload formatters send all of these.
std::optional<double> number_of(const core::Json& v);

// The first usable number among `keys` in `fields`, in list order, or nullopt: convertible by
// number_of, not 327.67 (a vendor no-probe value), and for keys other than BAT_KEYS strictly
// between -60 and 400.
std::optional<double> pick(const core::Json& fields, std::span<const std::string_view> keys);

// Whether `v`, the value of the decoded field `key`, is a number that no sensor can send: any
// JSON number (whole or not) or numeric text that is not finite (NaN, an infinity, a number too
// large for a double), or, under a temperature or humidity key of any decoded form (TEMP_KEYS,
// HUM_KEYS, "temp_c", "cart_c", "rh", and the entries of "probes_c"), outside -60 to 400 (the
// vendor no-probe value 327.67 aside). Keys read as texts or truth ("kind", "metal", the flag
// keys) hold no impossible number. The one rule both for what the uplink parser says is left out
// and for what normalize leaves out: such a value is in no reading, and the uplink's other values
// are kept.
bool impossible_value(std::string_view key, const core::Json& v);

// The number `v` holds under `key` (number_of), or nullopt when it is impossible there.
std::optional<double> possible_number(std::string_view key, const core::Json& v);

// Degrees Celsius to degrees Fahrenheit rounded to one decimal (ties to even on the exact double,
// as Python's round); nullopt stays nullopt, and so does a value whose Fahrenheit is not finite.
std::optional<double> c2f(std::optional<double> c);

}  // namespace tollamere::intake
