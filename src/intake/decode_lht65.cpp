#include "intake/decode_lht65.h"

#include <algorithm>
#include <cmath>

#include "core/number_text.h"
#include "intake/json_fields.h"
#include "intake/normalize.h"

namespace tollamere::intake {

namespace {

int signed16(std::uint8_t hi, std::uint8_t lo) {
    int v = hi * 256 + lo;
    return (hi & 0x80) ? v - 65536 : v;
}

// The vendor form's value for a probe that is not connected (0x7FFF hundredths of a degree).
constexpr double NO_PROBE_C = 327.67;

}  // namespace

core::Json decode_lht65_raw(std::span<const std::uint8_t> b) {
    if (b.size() < 7) return core::Json::object();
    JsonFields f(4);
    f.add("BatV", static_cast<double>((b[0] * 256 + b[1]) & 0x3FFF) / 1000.0);
    f.add("TempC_SHT", static_cast<double>(signed16(b[2], b[3])) / 100.0);
    f.add("Hum_SHT", static_cast<double>(b[4] * 256 + b[5]) / 10.0);
    if (b.size() >= 9 && (b[6] & 0x7F) == 1)
        f.add("TempC_DS", static_cast<double>(signed16(b[7], b[8])) / 100.0);
    return f.take();
}

std::optional<double> number_of(const core::Json& v) {
    std::optional<double> x;
    if (v.is_number())
        x = v.get<double>();
    else if (v.is_string())
        x = core::parse_number(v.get_ref<const std::string&>());
    if (x && !std::isfinite(*x)) return std::nullopt;
    return x;
}

namespace {

// Keys whose values are read as texts or as truth, not as numbers: no number under them is
// impossible, it only counts as true or false (or as no text).
bool word_key(std::string_view key) {
    for (std::string_view k : {"kind", "metal", "isa_metal", "sensor_alarm", "eol", "fault",
                               "alarm", "event", "cal_due", "stored", "nflags"})
        if (key == k) return true;
    return false;
}

// Temperatures (degrees Celsius) and humidities of every decoded form: a sensor's possible range
// is generous, anything outside it is no measurement.
bool ranged_key(std::string_view key) {
    return key == "temp_c" || key == "cart_c" || key == "probes_c" || key == "rh" ||
           std::find(TEMP_KEYS.begin(), TEMP_KEYS.end(), key) != TEMP_KEYS.end() ||
           std::find(HUM_KEYS.begin(), HUM_KEYS.end(), key) != HUM_KEYS.end();
}

}  // namespace

bool impossible_value(std::string_view key, const core::Json& v) {
    if (word_key(key)) return false;
    std::optional<double> x;
    // Every number type alike: a whole number 5000 is as impossible a temperature as 5000.5.
    if (v.is_number())
        x = v.get<double>();
    else if (v.is_string())
        x = core::parse_number(v.get_ref<const std::string&>());
    if (!x) return false;
    if (!std::isfinite(*x)) return true;
    return ranged_key(key) && *x != NO_PROBE_C && !(*x > -60 && *x < 400);
}

std::optional<double> possible_number(std::string_view key, const core::Json& v) {
    if (impossible_value(key, v)) return std::nullopt;
    return number_of(v);
}

std::optional<double> pick(const core::Json& fields, std::span<const std::string_view> keys) {
    if (!fields.is_object()) return std::nullopt;
    for (std::string_view key : keys) {
        auto it = fields.find(key);
        if (it == fields.end()) continue;
        auto x = number_of(*it);
        if (!x || *x == NO_PROBE_C) continue;
        // A battery value is taken as sent; a temperature or humidity only inside the sensor's
        // possible range, so that a later key can stand in for a nonsense one.
        if (std::find(BAT_KEYS.begin(), BAT_KEYS.end(), key) != BAT_KEYS.end()) return x;
        if (*x > -60 && *x < 400) return x;
    }
    return std::nullopt;
}

std::optional<double> c2f(std::optional<double> c) {
    if (!c) return std::nullopt;
    const double f = core::round_half_even(*c * 9 / 5 + 32, 1);
    // No sensor sends such a value; an overflow must not pass on as a temperature.
    if (!std::isfinite(f)) return std::nullopt;
    return f;
}

}  // namespace tollamere::intake
