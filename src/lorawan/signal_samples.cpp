/*
 * Turns signal samples into JSON arrays and back, keeping a sender as a number where its text is a
 * bare address. Writing goes from ring_json through sample_json to number_json and sender_text;
 * reading goes from ring_from_json through sample_from_json to finite and set_sender. Both
 * directions rely on the same array positions and sender prefixes, so a change to one needs the
 * matching change in the other.
 */
#include "lorawan/signal_samples.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace tollamere::lorawan {

namespace {

constexpr std::string_view kAddrPrefix = "DevAddr ";
constexpr std::string_view kEuiPrefix = "DevEUI ";
constexpr std::string_view kJoinSuffix = " (join)";

// Exactly `digits` upper-case hex digits, as the server writes them.
std::optional<std::uint64_t> hex_value(std::string_view s, std::size_t digits) {
    // A text of the wrong length or with a lower-case digit gives none, so set_sender keeps it as
    // a name and its exact spelling comes back.
    if (s.size() != digits) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return std::nullopt;
        v = v << 4 | static_cast<std::uint64_t>(d);
    }
    return v;
}

std::string hex_text(std::uint64_t v, std::size_t digits) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string s(digits, '0');
    // Fills from the last digit backwards, so leading zeros remain: 0x1A with 8 digits becomes
    // 0000001A.
    for (std::size_t i = digits; i-- > 0; v >>= 4) s[i] = kHex[v & 15];
    return s;
}

std::optional<double> finite(const core::Json& v) {
    if (!v.is_number()) return std::nullopt;
    const double d = v.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

}  // namespace

void SignalSample::set_sender(const std::optional<std::string>& text) {
    name.clear();
    id = 0;
    if (!text) {
        sender = Sender::none;
        return;
    }
    const std::string_view s(*text);
    if (s.starts_with(kAddrPrefix)) {
        if (auto v = hex_value(s.substr(kAddrPrefix.size()), 8)) {
            sender = Sender::devaddr;
            id = *v;
            return;
        }
    } else if (s.starts_with(kEuiPrefix) && s.ends_with(kJoinSuffix)) {
        // One space can serve both prefix and suffix: for "DevEUI (join)" the length 13 - 7 - 7
        // wraps to the largest size_t, substr takes the remaining "(join)", and the 16-digit test
        // refuses it.
        const auto mid = s.substr(kEuiPrefix.size(), s.size() - kEuiPrefix.size() - kJoinSuffix.size());
        if (auto v = hex_value(mid, 16)) {
            sender = Sender::deveui_join;
            id = *v;
            return;
        }
    }
    sender = Sender::named;
    name = *text;
}

std::optional<std::string> SignalSample::sender_text() const {
    switch (sender) {
        case Sender::none: return std::nullopt;
        case Sender::named: return name;
        case Sender::devaddr: return std::string(kAddrPrefix) + hex_text(id, 8);
        case Sender::deveui_join:
            return std::string(kEuiPrefix) + hex_text(id, 16) + std::string(kJoinSuffix);
    }
    return std::nullopt;
}

core::Json number_json(const std::optional<double>& v) {
    if (!v) return nullptr;
    // Below 9e15 a double holds whole numbers exactly and the cast cannot overflow; -97.0 becomes
    // -97 while 7.5 stays a fraction.
    if (std::abs(*v) < 9e15 && std::trunc(*v) == *v) return static_cast<std::int64_t>(*v);
    return *v;
}

core::Json sample_json(const SignalSample& s) {
    core::Json a = core::Json::array();
    a.push_back(s.t);
    a.push_back(number_json(s.rssi));
    a.push_back(number_json(s.snr));
    a.push_back(s.sf ? core::Json(*s.sf) : core::Json(nullptr));
    a.push_back(number_json(s.freq));
    const auto who = s.sender_text();
    a.push_back(who ? core::Json(*who) : core::Json(nullptr));
    a.push_back(s.chan ? core::Json(*s.chan) : core::Json(nullptr));
    return a;
}

std::optional<SignalSample> sample_from_json(const core::Json& v) {
    if (!v.is_array() || v.empty()) return std::nullopt;
    const auto t = finite(v[0]);
    if (!t) return std::nullopt;
    auto at = [&](std::size_t i) -> const core::Json& {
        // Static because the lambda returns a reference that must outlive the call; positions past
        // the end of a short array read as absent.
        static const core::Json null_value;
        return i < v.size() ? v[i] : null_value;
    };
    SignalSample s;
    s.t = *t;
    s.rssi = finite(at(1));
    s.snr = finite(at(2));
    // The clamp comes before the narrowing to int, so 5000 is held as 1000. A number written as
    // 7.0 is not an integer here and leaves sf absent.
    if (at(3).is_number_integer())
        s.sf = static_cast<int>(std::clamp<std::int64_t>(at(3).get<std::int64_t>(), -1000, 1000));
    s.freq = finite(at(4));
    if (at(5).is_string()) s.set_sender(at(5).get<std::string>());
    if (at(6).is_number_integer()) s.chan = at(6).get<std::int64_t>();
    return s;
}

core::Json ring_json(const SignalRing& ring) {
    core::Json a = core::Json::array();
    for (const auto& s : ring) a.push_back(sample_json(s));
    return a;
}

SignalRing ring_from_json(const core::Json& v) {
    SignalRing out;
    if (!v.is_array()) return out;
    for (const auto& x : v)
        if (auto s = sample_from_json(x)) out.push_back(std::move(*s));
    return out;
}

}  // namespace tollamere::lorawan
