#include "registry/sensor_table.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace tollamere::registry {

struct Reading::Exact {
    Value rssi;
    Value snr;
    std::optional<std::int64_t> fcnt;
};

namespace {
enum : std::uint32_t {
    RSSI_PRESENT = 1,
    RSSI_INT = 2,
    SNR_PRESENT = 4,
    SNR_INT = 8,
    FCNT_PRESENT = 16,
    EXACT = 32,
};

// The packed 32-bit form of a reception number, when it gives back exactly the same value: an
// integer as itself, a real as whole hundredths.
bool pack(const Value& v, std::int32_t& out, std::uint32_t& bits, std::uint32_t present,
          std::uint32_t is_int) {
    if (v.type() == ValueType::integer) {
        if (v.as_int() < INT32_MIN || v.as_int() > INT32_MAX) return false;
        out = static_cast<std::int32_t>(v.as_int());
        bits |= present | is_int;
        return true;
    }
    if (v.type() == ValueType::real) {
        double d = v.as_real();
        if (!std::isfinite(d) || std::fabs(d) > 2e7 || std::signbit(d) != (d < 0)) return false;
        double k = std::nearbyint(d * 100.0);
        if (k / 100.0 != d) return false;
        out = static_cast<std::int32_t>(k);
        bits |= present;
        return true;
    }
    return true;  // null (a text is not a reception number and reads as null)
}

Value unpack(std::int32_t k, std::uint32_t bits, std::uint32_t present, std::uint32_t is_int) {
    if (!(bits & present)) return Value::null();
    if (bits & is_int) return Value::integer(k);
    return Value::real(k / 100.0);
}

Value exact_value(const Value& v) {
    return v.is_number() ? v : Value::null();
}
}  // namespace

Reading::Reading(double ts, ReadingValues values, Value rssi, Value snr,
                 std::optional<std::int64_t> fcnt)
    : ts_(ts), values_(std::move(values)), packed_{0, 0} {
    bool ok = pack(rssi, packed_.rssi, bits_, RSSI_PRESENT, RSSI_INT) &&
              pack(snr, packed_.snr, bits_, SNR_PRESENT, SNR_INT) &&
              (!fcnt || (*fcnt >= 0 && *fcnt <= std::int64_t(UINT32_MAX)));
    if (ok) {
        if (fcnt) {
            fcnt_ = static_cast<std::uint32_t>(*fcnt);
            bits_ |= FCNT_PRESENT;
        }
        return;
    }
    bits_ = EXACT;
    exact_ = new Exact{exact_value(rssi), exact_value(snr), fcnt};
}

Reading::Reading(const Reading& o)
    : ts_(o.ts_), values_(o.values_), fcnt_(o.fcnt_), bits_(o.bits_) {
    if (bits_ & EXACT)
        exact_ = new Exact(*o.exact_);
    else
        packed_ = o.packed_;
}

Reading::Reading(Reading&& o) noexcept
    : ts_(o.ts_), values_(std::move(o.values_)), fcnt_(o.fcnt_), bits_(o.bits_) {
    if (bits_ & EXACT) {
        exact_ = o.exact_;
        o.bits_ = 0;
        o.packed_ = {0, 0};
    } else {
        packed_ = o.packed_;
    }
}

Reading& Reading::operator=(const Reading& o) {
    if (this != &o) *this = Reading(o);
    return *this;
}

Reading& Reading::operator=(Reading&& o) noexcept {
    if (this == &o) return *this;
    if (bits_ & EXACT) delete exact_;
    ts_ = o.ts_;
    values_ = std::move(o.values_);
    fcnt_ = o.fcnt_;
    bits_ = o.bits_;
    if (bits_ & EXACT) {
        exact_ = o.exact_;
        o.bits_ = 0;
        o.packed_ = {0, 0};
    } else {
        packed_ = o.packed_;
    }
    return *this;
}

Reading::~Reading() {
    if (bits_ & EXACT) delete exact_;
}

Value Reading::rssi_value() const {
    if (bits_ & EXACT) return exact_->rssi;
    return unpack(packed_.rssi, bits_, RSSI_PRESENT, RSSI_INT);
}
Value Reading::snr_value() const {
    if (bits_ & EXACT) return exact_->snr;
    return unpack(packed_.snr, bits_, SNR_PRESENT, SNR_INT);
}
std::optional<std::int64_t> Reading::fcnt() const {
    if (bits_ & EXACT) return exact_->fcnt;
    if (bits_ & FCNT_PRESENT) return fcnt_;
    return std::nullopt;
}

SensorEntry* SensorTable::find(std::string_view name) {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
}

const SensorEntry* SensorTable::find(std::string_view name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
}

SensorEntry& SensorTable::add(std::string name, SensorKind kind) {
    auto e = std::make_unique<SensorEntry>();
    e->name = name;
    e->kind = kind;
    SensorEntry* raw = e.get();
    auto [it, inserted] = by_name_.emplace(std::move(name), raw);
    if (!inserted) return *it->second;
    order_.push_back(std::move(e));
    return *raw;
}

bool SensorTable::remove(std::string_view name) {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return false;
    SensorEntry* raw = it->second;
    by_name_.erase(it);
    order_.erase(std::remove_if(order_.begin(), order_.end(),
                                [raw](const auto& p) { return p.get() == raw; }),
                 order_.end());
    return true;
}

}  // namespace tollamere::registry
