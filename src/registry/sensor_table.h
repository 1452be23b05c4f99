// The live sensor table: every sensor's recent readings in memory and its latest values. Written
// only by the reading store (ReadingStore::record); read under `lock` by the alert loop, the Modbus
// image, the report loop, the series queries and the dashboard.
//
// Lock order (never the other way round, or two threads can deadlock):
//   alert-engine lock  ->  SensorTable::lock  ->  metadata guard, gateway lock
// `lock` is a plain, non-reentrant mutex: code that holds it must not call record().
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "registry/reading_values.h"
#include "registry/sensor_kind.h"

namespace tollamere::registry {

// One stored reading: time, values and reception data. Reception numbers remember whether the
// source sent an integer or a real, because the daily log writes them as the source gave them.
//
// The table holds up to about 1.4 million of these, so a Reading is 32 bytes: rssi and snr are
// kept as 32-bit hundredths (integers as themselves) and the frame count as 32 bits whenever that
// gives back exactly what the source sent, which is what radios report; anything else (a real
// that is not a whole number of hundredths, -0.0, a counter past 32 bits) moves all three to a
// small block of its own, so no value is ever rounded.
class Reading {
public:
    Reading(double ts, ReadingValues values, Value rssi, Value snr,
            std::optional<std::int64_t> fcnt);
    Reading(const Reading& o);
    Reading(Reading&& o) noexcept;
    Reading& operator=(const Reading& o);
    Reading& operator=(Reading&& o) noexcept;
    ~Reading();

    double ts() const { return ts_; }
    const ReadingValues& values() const { return values_; }
    std::optional<double> rssi() const { return rssi_value().number(); }
    std::optional<double> snr() const { return snr_value().number(); }
    Value rssi_value() const;
    Value snr_value() const;
    std::optional<std::int64_t> fcnt() const;

private:
    struct Exact;

    double ts_;
    ReadingValues values_;
    union {
        struct {
            std::int32_t rssi;
            std::int32_t snr;
        } packed_;
        Exact* exact_;
    };
    std::uint32_t fcnt_ = 0;
    std::uint32_t bits_ = 0;  // presence, integer-or-real, and whether exact_ is in use
};

// The one value per reading that the sparkline of a kind draws: temp_f, cu_rate, loss_nm, a30, or
// for gas the first gas key present; nullopt when absent, null or not a number.
std::optional<double> series_value(SensorKind kind, const ReadingValues& vals);

// What the statistics pass reads of every reading of the last day, copied out of the reading when
// it is stored. The pass runs every second under the table's lock; reading a day of Readings and
// each one's values block meant a cache miss per reading, whereas these lie in one array.
struct ReadingSummary {
    double ts = 0;
    double series = 0;                 // series_value for the kinds in series_kinds
    std::uint32_t fcnt = 0;            // the frame counter, when bits has HAS_FCNT
    std::uint8_t bits = 0;             // HAS_FCNT, WIDE_FCNT
    std::uint8_t series_kinds = 0;     // bit per SensorKind: its series value is `series`
    std::uint8_t no_series_kinds = 0;  // bit per SensorKind: it has no series value
    // A kind in neither set (values with a second, different series value) asks the reading.

    enum : std::uint8_t { HAS_FCNT = 1, WIDE_FCNT = 2 };  // WIDE_FCNT: ask the reading
    static ReadingSummary of(const Reading& r);
    static constexpr std::uint8_t kind_bit(SensorKind k) {
        return static_cast<std::uint8_t>(1u << static_cast<unsigned>(k));
    }
};

// A sensor's readings in ascending time (equal times in arrival order), and beside them one
// ReadingSummary per reading in a contiguous array, index for index. The readings are a deque,
// because the retention drops the oldest readings on nearly every call once a sensor has a full
// span; the summaries drop theirs by moving a start offset. Readings are reachable only as const
// so that nothing can change one behind its summary.
class ReadingHistory {
public:
    using value_type = Reading;
    using const_iterator = std::deque<Reading>::const_iterator;
    using iterator = const_iterator;
    using size_type = std::size_t;

    std::size_t size() const { return readings_.size(); }
    bool empty() const { return readings_.empty(); }
    const_iterator begin() const { return readings_.begin(); }
    const_iterator end() const { return readings_.end(); }
    const_iterator cbegin() const { return readings_.cbegin(); }
    const_iterator cend() const { return readings_.cend(); }
    const Reading& operator[](std::size_t i) const { return readings_[i]; }
    const Reading& front() const { return readings_.front(); }
    const Reading& back() const { return readings_.back(); }

    template <typename... Args>
    const Reading& emplace_back(Args&&... args) {
        return insert_at(readings_.size(), Reading(std::forward<Args>(args)...));
    }
    template <typename... Args>
    const_iterator emplace(const_iterator pos, Args&&... args) {
        const auto i = static_cast<std::size_t>(pos - readings_.cbegin());
        insert_at(i, Reading(std::forward<Args>(args)...));
        return readings_.cbegin() + static_cast<std::ptrdiff_t>(i);
    }
    void pop_front() { erase(begin(), begin() + 1); }
    const_iterator erase(const_iterator first, const_iterator last);
    void clear();

    // The summaries, index for index with the readings (size() of them).
    const ReadingSummary* summaries() const { return summaries_.data() + head_; }
    const ReadingSummary& summary(std::size_t i) const { return summaries_[head_ + i]; }
    std::optional<std::int64_t> fcnt(std::size_t i) const {
        const ReadingSummary& s = summary(i);
        if (s.bits & ReadingSummary::WIDE_FCNT) return readings_[i].fcnt();
        if (s.bits & ReadingSummary::HAS_FCNT) return s.fcnt;
        return std::nullopt;
    }
    std::optional<double> series(std::size_t i, SensorKind kind) const {
        const ReadingSummary& s = summary(i);
        const std::uint8_t bit = ReadingSummary::kind_bit(kind);
        if (s.series_kinds & bit) return s.series;
        if (s.no_series_kinds & bit) return std::nullopt;
        return series_value(kind, readings_[i].values());
    }

private:
    const Reading& insert_at(std::size_t i, Reading r);

    std::deque<Reading> readings_;
    std::vector<ReadingSummary> summaries_;  // live ones start at head_
    std::size_t head_ = 0;
};

struct SensorEntry {
    std::string name;
    SensorKind kind = SensorKind::temp;
    ReadingHistory hist;  // ascending time; equal times in arrival order
    ReadingValues v;      // the values of the reading that last became the latest
    // Readings ever taken into hist; unlike hist.size() it grows with every new reading even once
    // retention drops one per call (the Modbus "Update counter" follows it).
    std::uint64_t accepted = 0;
};

// The table and its lock. Entries keep their insertion order (the dashboard and the Modbus slot
// map list sensors in the order they first reported).
class SensorTable {
public:
    mutable std::mutex lock;

    // All of these require `lock` to be held by the caller.
    SensorEntry* find(std::string_view name);
    const SensorEntry* find(std::string_view name) const;
    std::size_t size() const { return order_.size(); }
    SensorEntry& add(std::string name, SensorKind kind);
    bool remove(std::string_view name);
    // Entries in insertion order.
    template <typename F>
    void for_each(F&& f) const {
        for (const auto& e : order_)
            f(static_cast<const SensorEntry&>(*e));
    }
    template <typename F>
    void for_each(F&& f) {
        for (auto& e : order_)
            f(*e);
    }

private:
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    std::vector<std::unique_ptr<SensorEntry>> order_;
    std::unordered_map<std::string, SensorEntry*, NameHash, std::equal_to<>> by_name_;
};

}  // namespace tollamere::registry
