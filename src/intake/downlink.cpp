/*
 * Turns a user's request, given as JSON values, into the few bytes a sensor takes as a command.
 * Both builders read their number through whole_number and then test it against the values
 * allowed, so bytes are laid out only for a number that fits them. A refused request leaves as
 * core::ValidationError, and no state is kept between calls.
 */
#include "intake/downlink.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "core/error.h"
#include "core/utf8.h"
#include "intake/models.h"

namespace tollamere::intake {

namespace {

// A request value as a whole number: a number is cut to its whole part, a text must spell one.
// nullopt for a whole number too large to be any interval (the range check refuses it then).
std::optional<long long> whole_number(const core::Json& v) {
    auto refuse = [] { throw core::ValidationError("Enter the interval as a whole number"); };
    if (v.is_number_integer()) {
        // Converting an unsigned value above INT64_MAX to long long would give a wrong number, so
        // it is caught before the conversion.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(INT64_MAX))
            return std::nullopt;
        return v.get<long long>();
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d)) refuse();
        // 600.9 becomes 600. The bound below comes before the cast because converting a double
        // outside the range of long long is undefined.
        d = std::trunc(d);
        if (std::fabs(d) > 1e15) return std::nullopt;
        return static_cast<long long>(d);
    }
    if (v.is_string()) {
        std::string t = core::trim(v.get_ref<const std::string&>());
        std::string_view s = t;
        bool negative = false;
        // from_chars accepts no plus sign, so the sign is taken off here and put back after
        // parsing. The digit test then refuses a second sign, an inner space and a text such as
        // "10.5", although the JSON number 10.5 is cut to 10.
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
            negative = s.front() == '-';
            s.remove_prefix(1);
        }
        if (s.empty() ||
            !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
            refuse();
        long long x = 0;
        auto res = std::from_chars(s.data(), s.data() + s.size(), x);
        if (res.ec == std::errc::result_out_of_range) return std::nullopt;
        if (negative) x = -x;
        return x;
    }
    refuse();
    return std::nullopt;
}

}  // namespace

std::vector<std::uint8_t> dragino_tdc(const core::Json& seconds) {
    auto sec = whole_number(seconds);
    if (!sec || std::find(DRAGINO_TDC.begin(), DRAGINO_TDC.end(), *sec) == DRAGINO_TDC.end())
        throw core::ValidationError(
            "Choose a report interval from the list (1 minute to 24 hours)");
    // The list ends at 86400, which needs 17 bits, hence three bytes, high byte first: 1200 gives
    // 01 00 04 B0 and 86400 gives 01 01 51 80.
    const auto s = static_cast<std::uint32_t>(*sec);
    return {0x01, std::uint8_t((s >> 16) & 0xFF), std::uint8_t((s >> 8) & 0xFF),
            std::uint8_t(s & 0xFF)};
}

std::vector<std::uint8_t> node_downlink(std::string_view cmd, const core::Json& minutes) {
    if (cmd == "interval") {
        auto m = whole_number(minutes);
        if (!m || *m < 10 || *m > 1440)
            throw core::ValidationError("Interval must be 10 to 1440 minutes");
        // The range check keeps the value within two bytes, high byte first: 1440 gives 01 05 A0.
        return {0x01, std::uint8_t(*m >> 8), std::uint8_t(*m & 0xFF)};
    }
    if (cmd == "reinstall") return {0x02, 0xA5};
    if (cmd == "measure") return {0x03};
    throw core::ValidationError("unknown command");
}

}  // namespace tollamere::intake
