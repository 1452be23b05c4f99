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

// A sensor's readings in ascending time (equal times in arrival order). A deque, because the
// retention drops the oldest readings on nearly every call once a sensor has a full span.
using ReadingHistory = std::deque<Reading>;

struct SensorEntry {
    std::string name;
    SensorKind kind = SensorKind::temp;
    ReadingHistory hist;  // ascending time; equal times in arrival order
    ReadingValues v;      // the values of the reading that last became the latest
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
