/*
 * Packs each received reading into a small fixed form and keeps a short summary beside it, so its
 * series value can be had without searching its values. The constructor chooses between packed
 * numbers and a heap block, and the getters and copy operations follow the choice recorded in the
 * bit word. A history holds readings and summaries as two parallel sequences that every insertion
 * and erasure must keep aligned. The sensor table owns its entries in order of addition and finds
 * them by name through plain pointers. Nothing here takes a lock; the reload, for one, holds the
 * table's lock around its lookups.
 */
#include "registry/sensor_table.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>

#include "registry/gas_info.h"

namespace tollamere::registry {

// The heap form for all three numbers together, used as soon as one of them does not fit the
// packed form. The reading owns it.
struct Reading::Exact {
    Value rssi;
    Value snr;
    std::optional<std::int64_t> fcnt;
};

namespace {
// EXACT stands alone: it says that exact_ is the live pointer and packed_ must not be read. The
// other bits describe the packed form, where a missing PRESENT bit means null.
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
        // The 2e7 limit keeps the hundredths within 32 bits (2e9 at most). Negative zero is
        // refused because an integer zero would lose its sign.
        if (!std::isfinite(d) || std::fabs(d) > 2e7 || std::signbit(d) != (d < 0)) return false;
        double k = std::nearbyint(d * 100.0);
        // -7.25 becomes -725 and divides back to -7.25, so it fits; 0.125 rounds to 12, gives back
        // 0.12 and is refused.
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

// Turns a text into null, so that the heap form reads the same as the packed one.
Value exact_value(const Value& v) {
    return v.is_number() ? v : Value::null();
}
}  // namespace

Reading::Reading(double ts, ReadingValues values, Value rssi, Value snr,
                 std::optional<std::int64_t> fcnt)
    : ts_(ts), values_(std::move(values)), packed_{0, 0} {
    // A frame count outside 0 to 4294967295 also forces the heap form, even when both reception
    // numbers fit.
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
    // Assigned, not or-ed: a successful pack of rssi may already have set bits that no longer
    // apply.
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
        // Ownership has moved, so the source drops EXACT; otherwise both destructors would delete
        // the same block. It then reads as having no reception numbers.
        o.bits_ = 0;
        o.packed_ = {0, 0};
    } else {
        packed_ = o.packed_;
    }
}

Reading& Reading::operator=(const Reading& o) {
    // The copy is made in full before anything here changes, so a failed allocation leaves this
    // reading as it was.
    if (this != &o) *this = Reading(o);
    return *this;
}

Reading& Reading::operator=(Reading&& o) noexcept {
    if (this == &o) return *this;
    // Must come before bits_ is overwritten, since the old bits alone tell whether a block is
    // owned.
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

namespace {
// Value key ids looked up once; interning the well-known keys cannot fail.
struct SeriesKeys {
    NameId temp_f = intern_name("temp_f");
    NameId cu_rate = intern_name("cu_rate");
    NameId loss_nm = intern_name("loss_nm");
    NameId a30 = intern_name("a30");
    std::array<NameId, GAS_KEYS.size()> gas{};
    SeriesKeys() {
        for (std::size_t i = 0; i < gas.size(); ++i)
            gas[i] = intern_name(GAS_KEYS[i]);
    }
};
const SeriesKeys& series_keys() {
    static const SeriesKeys k;
    return k;
}

constexpr std::array<SensorKind, 5> ALL_KINDS = {SensorKind::temp, SensorKind::corr_q,
                                                 SensorKind::corr_er, SensorKind::corr_node,
                                                 SensorKind::gas};
}  // namespace

std::optional<double> series_value(SensorKind kind, const ReadingValues& vals) {
    const SeriesKeys& k = series_keys();
    switch (kind) {
        case SensorKind::temp:
            return vals.number(k.temp_f);
        case SensorKind::corr_q:
            return vals.number(k.cu_rate);
        case SensorKind::corr_er:
            return vals.number(k.loss_nm);
        case SensorKind::corr_node:
            return vals.number(k.a30);
        case SensorKind::gas:
            break;
    }
    // The first gas key present decides, in GAS_KEYS order: if its value is null or text the
    // result is nullopt and later keys are not tried.
    for (NameId id : k.gas)
        if (auto x = vals.find(id)) return x->number();
    return std::nullopt;
}

ReadingSummary ReadingSummary::of(const Reading& r) {
    ReadingSummary s;
    s.ts = r.ts();
    if (auto f = r.fcnt()) {
        if (*f >= 0 && *f <= std::int64_t(UINT32_MAX)) {
            s.fcnt = static_cast<std::uint32_t>(*f);
            s.bits |= HAS_FCNT;
        } else {
            // The count does not fit the summary, so only its existence is noted and the number
            // must be read from the reading.
            s.bits |= WIDE_FCNT;
        }
    }
    // One value serves every kind that gives the same bits; a kind giving a different one (values
    // holding both temp_f and h2s, say) is left to the reading.
    bool have = false;
    // With temp_f 71.5 and a gas value of 3, series is 71.5 for temp, the corrosion kinds without
    // a key go to no_series_kinds, and gas is in neither mask.
    for (SensorKind k : ALL_KINDS) {
        const std::uint8_t bit = kind_bit(k);
        const std::optional<double> x = series_value(k, r.values());
        if (!x) {
            s.no_series_kinds |= bit;
        } else if (!have) {
            s.series = *x;
            s.series_kinds |= bit;
            // Comparing bytes lets a NaN match itself and keeps 0.0 apart from -0.0, which ==
            // would not.
            have = true;
        } else if (std::memcmp(&s.series, &*x, sizeof(double)) == 0) {
            s.series_kinds |= bit;
        }
    }
    return s;
}

const Reading& ReadingHistory::insert_at(std::size_t i, Reading r) {
    // Taken before r is moved into readings_ below.
    const ReadingSummary s = ReadingSummary::of(r);
    // Before growing, reuse the room of summaries already dropped.
    if (summaries_.size() == summaries_.capacity() && head_ > 0 && head_ >= summaries_.size() / 4) {
        // With 100 summaries at full capacity and 25 dropped, the 75 live ones slide down and no
        // reallocation is needed; with 24 dropped the storage grows instead.
        summaries_.erase(summaries_.begin(),
                         summaries_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    const auto at = summaries_.begin() + static_cast<std::ptrdiff_t>(head_ + i);
    summaries_.insert(at, s);
    try {
        readings_.insert(readings_.begin() + static_cast<std::ptrdiff_t>(i), std::move(r));
    } catch (...) {
        // Takes the summary out again, so that summary head_ + i still belongs to reading i.
        summaries_.erase(summaries_.begin() + static_cast<std::ptrdiff_t>(head_ + i));
        throw;
    }
    return readings_[i];
}

ReadingHistory::const_iterator ReadingHistory::erase(const_iterator first, const_iterator last) {
    // Both positions are worked out first, because erasing from readings_ invalidates the
    // iterators.
    const auto i = static_cast<std::size_t>(first - readings_.cbegin());
    const auto n = static_cast<std::size_t>(last - first);
    if (n == 0) return first;
    readings_.erase(first, last);
    if (i == 0) {
        // The summaries stay in place and are only skipped: with head_ 3, expiring two readings
        // makes it 5. insert_at reclaims the room later.
        head_ += n;  // the usual case: the oldest readings expire
        if (readings_.empty()) {
            summaries_.clear();
            head_ = 0;
        }
    } else {
        const auto b = summaries_.begin() + static_cast<std::ptrdiff_t>(head_ + i);
        summaries_.erase(b, b + static_cast<std::ptrdiff_t>(n));
    }
    return readings_.cbegin() + static_cast<std::ptrdiff_t>(i);
}

void ReadingHistory::clear() {
    readings_.clear();
    summaries_.clear();
    head_ = 0;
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
    // For a name already present the existing entry is returned with its old kind, and the new one
    // is discarded.
    if (!inserted) return *it->second;
    order_.push_back(std::move(e));
    return *raw;
}

bool SensorTable::remove(std::string_view name) {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return false;
    SensorEntry* raw = it->second;
    by_name_.erase(it);
    // This destroys the entry, so pointers and references to it from find or add end here; those
    // to other entries stay valid, as only their owning pointers shift.
    order_.erase(std::remove_if(order_.begin(), order_.end(),
                                [raw](const auto& p) { return p.get() == raw; }),
                 order_.end());
    return true;
}

}  // namespace tollamere::registry
