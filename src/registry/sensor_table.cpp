#include "registry/sensor_table.h"

#include <algorithm>

namespace tollamere::registry {

namespace {
enum : std::uint8_t {
    RSSI_PRESENT = 1,
    RSSI_INT = 2,
    SNR_PRESENT = 4,
    SNR_INT = 8,
    FCNT_PRESENT = 16,
};

void pack(const Value& v, double& out, std::uint8_t& bits, std::uint8_t present,
          std::uint8_t is_int) {
    if (v.type() == ValueType::integer) {
        out = static_cast<double>(v.as_int());
        bits |= present | is_int;
    } else if (v.type() == ValueType::real) {
        out = v.as_real();
        bits |= present;
    }
}

Value unpack(double d, std::uint8_t bits, std::uint8_t present, std::uint8_t is_int) {
    if (!(bits & present)) return Value::null();
    if (bits & is_int) return Value::integer(static_cast<std::int64_t>(d));
    return Value::real(d);
}
}  // namespace

Reading::Reading(double ts, ReadingValues values, Value rssi, Value snr,
                 std::optional<std::int64_t> fcnt)
    : ts_(ts), values_(std::move(values)) {
    pack(rssi, rssi_, bits_, RSSI_PRESENT, RSSI_INT);
    pack(snr, snr_, bits_, SNR_PRESENT, SNR_INT);
    if (fcnt) {
        fcnt_ = *fcnt;
        bits_ |= FCNT_PRESENT;
    }
}

Value Reading::rssi_value() const {
    return unpack(rssi_, bits_, RSSI_PRESENT, RSSI_INT);
}
Value Reading::snr_value() const {
    return unpack(snr_, bits_, SNR_PRESENT, SNR_INT);
}
std::optional<std::int64_t> Reading::fcnt() const {
    if (bits_ & FCNT_PRESENT) return fcnt_;
    return std::nullopt;
}

SensorEntry* SensorTable::find(std::string_view name) {
    auto it = by_name_.find(std::string(name));
    return it == by_name_.end() ? nullptr : it->second;
}

const SensorEntry* SensorTable::find(std::string_view name) const {
    auto it = by_name_.find(std::string(name));
    return it == by_name_.end() ? nullptr : it->second;
}

SensorEntry& SensorTable::add(std::string name, SensorKind kind) {
    auto e = std::make_unique<SensorEntry>();
    e->name = name;
    e->kind = kind;
    SensorEntry* raw = e.get();
    order_.push_back(std::move(e));
    by_name_.emplace(std::move(name), raw);
    return *raw;
}

bool SensorTable::remove(std::string_view name) {
    auto it = by_name_.find(std::string(name));
    if (it == by_name_.end()) return false;
    SensorEntry* raw = it->second;
    by_name_.erase(it);
    order_.erase(std::remove_if(order_.begin(), order_.end(),
                                [raw](const auto& p) { return p.get() == raw; }),
                 order_.end());
    return true;
}

}  // namespace tollamere::registry
