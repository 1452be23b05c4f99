/*
 * Turns the JSON of the Modbus settings, stored or posted, into a ModbusSettings record and back.
 * Two readers share the same helpers but differ in strictness: load_settings logs what it cannot
 * use and carries on with defaults, while clean throws at the first bad value and so returns a
 * complete record or none. Both rebuild the allow text from items that parse_ipv4 accepts, and
 * allow_addresses later turns that text into numbers. Nothing is kept between calls.
 */
#include "modbus/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <set>
#include <system_error>

#include "core/error.h"
#include "core/log.h"
#include "core/state_file.h"
#include "modbus/regmap.h"

namespace tollamere::modbus {

using core::Json;

// The slot map becomes an object keyed by sensor name, so a name held twice in the list would keep
// just its later slot.
Json ModbusSettings::to_json() const {
    Json s = Json::object();
    for (const auto& [name, slot] : slots)
        s[name] = slot;
    return Json{{"enabled", enabled}, {"port", port}, {"unit_id", unit_id}, {"allow", allow},
                {"slots", std::move(s)}};
}

// The first entry of a name wins. 0 can stand for "no slot" because slot numbers start at 1.
int slot_of(const SlotMap& slots, std::string_view name) {
    for (const auto& [n, s] : slots)
        if (n == name) return s;
    return 0;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    std::uint32_t addr = 0;
    int groups = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t start = i;
        unsigned value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            // Testing after every digit keeps value at 2559 or less, so a long run of digits
            // cannot overflow it.
            if (value > 255) return std::nullopt;
            ++i;
        }
        // No digit was read: this refuses an empty text, a blank or letter, two dots in a row and
        // a dot at the end, as in "10.0.0.".
        if (i == start) return std::nullopt;
        addr = (addr << 8) | value;
        ++groups;
        if (i == text.size()) break;
        // A dot after the fourth group ends here, before a fifth shift could push the first group
        // out of the 32 bits.
        if (text[i] != '.' || groups == 4) return std::nullopt;
        ++i;
    }
    if (groups != 4) return std::nullopt;
    return addr;
}

namespace {

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(b, e - b + 1);
}

// The items of an allow text: split at ",", blanks around each removed, empty ones dropped.
std::vector<std::string> allow_items(std::string_view allow) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The last item sets start to size + 1, which ends the loop. A start equal to size, after a
    // closing comma, still gives one empty item, which is dropped.
    while (start <= allow.size()) {
        auto comma = allow.find(',', start);
        if (comma == std::string_view::npos) comma = allow.size();
        auto item = trim(allow.substr(start, comma - start));
        if (!item.empty()) out.emplace_back(item);
        start = comma + 1;
    }
    return out;
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& s : items) {
        if (!out.empty()) out += ',';
        out += s;
    }
    return out;
}

// A JSON value read as a whole number the way the settings page's numbers are: integers as they
// are, reals cut toward zero, a text of digits (blanks and a sign allowed) as its number, true and
// false as 1 and 0. nullopt for anything else.
std::optional<long long> whole_number(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) {
        // An unsigned number beyond the signed range would turn negative in the conversion below.
        // The cap keeps it large, so the callers' range checks refuse it.
        if (v.is_number_unsigned() && v.get<unsigned long long>() > 9'000'000'000'000'000'000ULL)
            return 9'000'000'000'000'000'000LL;
        return v.get<long long>();
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        const double t = std::trunc(d);
        // Converting a double outside the range of long long is undefined, so the limit is applied
        // before the cast. Ordinary values are just cut: 502.9 gives 502.
        if (std::fabs(t) > 9e18) return t > 0 ? 9'000'000'000'000'000'000LL : -9'000'000'000'000'000'000LL;
        return static_cast<long long>(t);
    }
    if (v.is_string()) {
        std::string_view s = trim(v.get_ref<const std::string&>());
        bool neg = false;
        if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
            neg = s[0] == '-';
            s.remove_prefix(1);
        }
        // Eighteen digits always fit a long long, so the loop needs no overflow test. Leading
        // zeros count toward the eighteen, and a sign alone is refused.
        if (s.empty() || s.size() > 18) return std::nullopt;
        long long n = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + (c - '0');
        }
        return neg ? -n : n;
    }
    return std::nullopt;
}

std::string value_text(const Json& v) {
    return v.is_string() ? v.get<std::string>() : core::dump_api(v);
}

}  // namespace

// The result is empty for an empty text and also for one without a single address; load_settings
// and clean keep the second kind out of the record's allow text.
std::vector<std::uint32_t> allow_addresses(std::string_view allow) {
    std::vector<std::uint32_t> out;
    for (const auto& item : allow_items(allow))
        if (auto a = parse_ipv4(item)) out.push_back(*a);
    return out;
}

ModbusSettings load_settings(const std::filesystem::path& path) {
    const std::string file = path.filename().string();
    ModbusSettings c;
    const Json doc = core::jload(path, Json::object(), core::JsonKind::object);
    if (!doc.is_object()) return c;
    auto bad = [&](std::string_view what) { core::logf("{}: {}", file, what); };

    if (auto it = doc.find("enabled"); it != doc.end()) {
        if (it->is_boolean())
            c.enabled = it->get<bool>();
        else
            bad("enabled is not true or false; the server stays off");
    }
    if (auto it = doc.find("port"); it != doc.end()) {
        const auto p = whole_number(*it);
        // whole_number reads true as 1, which would pass as a port, so booleans are refused
        // separately here and for unit_id and slots below.
        if (p && *p >= 1 && *p <= 65535 && !it->is_boolean())
            c.port = static_cast<int>(*p);
        else
            bad(fmt::format("port {} is not 1 to 65535; using 502", value_text(*it)));
    }
    if (auto it = doc.find("unit_id"); it != doc.end()) {
        const auto u = whole_number(*it);
        if (u && *u >= 0 && *u <= 255 && !it->is_boolean())
            c.unit_id = static_cast<int>(*u);
        else
            bad(fmt::format("unit_id {} is not 0 to 255; answering any unit id", value_text(*it)));
    }
    if (auto it = doc.find("allow"); it != doc.end() && !it->is_null()) {
        if (!it->is_string()) {
            // An allow list that cannot be read must not open the server to every address.
            bad("allow is not a text; the server stays off until the allow list is set again");
            // This overrides the value read from "enabled", so the allow list has to be handled
            // after it.
            c.enabled = false;
        } else {
            std::vector<std::string> good, wrong;
            for (auto& item : allow_items(it->get_ref<const std::string&>()))
                (parse_ipv4(item) ? good : wrong).push_back(item);
            c.allow = join(good);
            if (!wrong.empty()) {
                // With no good item the allow text is now empty, which would let every address in,
                // so the server is turned off instead.
                if (good.empty()) {
                    bad(fmt::format("allow holds no IP address ({}); the server stays off until "
                                    "the allow list is set again",
                                    join(wrong)));
                    c.enabled = false;
                } else {
                    bad(fmt::format("allow items dropped, not IP addresses: {}", join(wrong)));
                }
            }
        }
    }
    if (auto it = doc.find("slots"); it != doc.end() && !it->is_null()) {
        if (!it->is_object()) {
            bad("slots is not an object; every sensor gets a new slot");
        } else {
            std::set<long long> used;
            std::vector<std::string> dropped;
            for (const auto& [name, v] : it->items()) {
                const auto n = v.is_boolean() ? std::nullopt : whole_number(v);
                // The insert runs last, so a number out of range never enters the set. When two
                // sensors hold slot 3, the one met first keeps it and the other is dropped.
                if (!n || *n < 1 || *n > MAX_SLOTS || !used.insert(*n).second) {
                    dropped.push_back(fmt::format("{} ({})", name, value_text(v)));
                    continue;
                }
                c.slots.emplace_back(name, static_cast<int>(*n));
            }
            if (!dropped.empty())
                bad(fmt::format("slots dropped (not 1 to {} or given twice), these sensors get a "
                                "new slot: {}",
                                MAX_SLOTS, join(dropped)));
        }
    }
    return c;
}

void save_settings(const std::filesystem::path& path, const ModbusSettings& c,
                   core::SaveFailure on_failure) {
    // The whole text is built before save_text is called, so an error while building it leaves the
    // file alone.
    core::save_text(path, c.to_json().dump(2, ' ', true) + "\n", 0666, on_failure);
}

ModbusSettings clean(const Json& posted, const ModbusSettings& old) {
    if (!posted.is_object())
        throw core::ValidationError("The Modbus settings must be sent as an object.");
    auto get = [&](const char* key) -> Json {
        auto it = posted.find(key);
        return it == posted.end() ? Json(nullptr) : *it;
    };
    // Work is done on a copy of the old record. Everything but the slots is overwritten below,
    // whether posted or not.
    ModbusSettings c = old;
    c.enabled = core::json_truthy(get("enabled"));

    auto number = [&](const char* key, long long dflt, std::string_view label) {
        const Json v = get(key);
        // A missing key arrives as null and must take the default here, since whole_number would
        // refuse it.
        if (!core::json_truthy(v)) return dflt;
        const auto n = whole_number(v);
        if (!n)
            throw core::ValidationError(
                fmt::format("{} must be a whole number, not {}", label, value_text(v)));
        return *n;
    };
    const long long port = number("port", 502, "Modbus port");
    // The range is tested while the number is still a long long, so the cast to int cannot change
    // it.
    if (port < 1 || port > 65535)
        throw core::ValidationError("Modbus port must be 1 to 65535 (normally 502)");
    c.port = static_cast<int>(port);
    const long long unit = number("unit_id", 0, "Unit ID");
    if (unit < 0 || unit > 255)
        throw core::ValidationError("Unit ID must be 0 (answer any) or 1 to 255");
    c.unit_id = static_cast<int>(unit);

    const Json a = get("allow");
    const std::string allow_text = a.is_null() ? std::string() : value_text(a);
    const auto items = allow_items(allow_text);
    for (const auto& item : items)
        if (!parse_ipv4(item))
            throw core::ValidationError(
                "'" + item +
                "' is not an IP address. List PLC addresses separated by commas, or leave blank "
                "to allow any.");
    c.allow = join(items);

    // A posted empty object clears the slot map, while a posted null is refused.
    if (posted.contains("slots")) {
        const Json& s = posted.at("slots");
        if (!s.is_object())
            throw core::ValidationError(
                "The slot list must be an object of sensor names and slot numbers.");
        SlotMap slots;
        for (const auto& [name, v] : s.items()) {
            const auto n = v.is_boolean() || v.is_null() ? std::nullopt : whole_number(v);
            if (!n)
                throw core::ValidationError(
                    fmt::format("{}: slot must be a whole number, not {}", name, value_text(v)));
            if (*n < 1 || *n > MAX_SLOTS)
                throw core::ValidationError(fmt::format("{}: slot must be 1 to {}", name, MAX_SLOTS));
            // The scan finds the other sensor's name for the message. It stays short, as at most
            // 250 different slots can be in the list.
            for (const auto& [other, slot] : slots)
                if (slot == *n)
                    throw core::ValidationError(fmt::format(
                        "Slot {} is given to both '{}' and '{}'", *n, other, name));
            slots.emplace_back(name, static_cast<int>(*n));
        }
        // The posted map replaces the old one whole: a sensor left out of it loses its slot entry.
        c.slots = std::move(slots);
    }
    return c;
}

}  // namespace tollamere::modbus
