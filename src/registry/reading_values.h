// ReadingValues: the values of one reading in the program's units and value keys (temp_f, hum,
// battery_v, h2s, ...) plus its flag words. Made by normalize, then shared read-only by the live
// table, the CSV log, the history queue, the statistics rows and the dashboard.
//
// The live table can hold about 1.4 million readings, so a reading's values are one immutable,
// reference-counted block (keys interned to 16-bit ids, numbers that remember whether they were
// integers, flags as interned ids) rather than a JSON object. Copying a ReadingValues copies a
// pointer; nothing can change a block once built.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "registry/sensor_kind.h"

namespace tollamere::registry {

// Interned names of value keys and flag words. The well-known ones are fixed at start; others are
// added on first use (process-wide, thread-safe, never removed).
using NameId = std::uint16_t;
NameId intern_name(std::string_view name);
// nullopt when the name was never interned (so no reading can hold it).
std::optional<NameId> find_name(std::string_view name);
std::string_view name_of(NameId id);

enum class ValueType : std::uint8_t { null, integer, real, text };

// One value as a read-only view into its block.
class Value {
public:
    Value() = default;
    static Value null() { return Value(); }
    static Value integer(std::int64_t v) {
        Value x;
        x.type_ = ValueType::integer;
        x.i_ = v;
        return x;
    }
    static Value real(double v) {
        Value x;
        x.type_ = ValueType::real;
        x.d_ = v;
        return x;
    }
    static Value text(std::string_view v) {
        Value x;
        x.type_ = ValueType::text;
        x.s_ = v;
        return x;
    }

    ValueType type() const { return type_; }
    bool is_null() const { return type_ == ValueType::null; }
    bool is_number() const { return type_ == ValueType::integer || type_ == ValueType::real; }
    // The number as a double (integers converted); nullopt for null and text.
    std::optional<double> number() const {
        if (type_ == ValueType::integer) return static_cast<double>(i_);
        if (type_ == ValueType::real) return d_;
        return std::nullopt;
    }
    std::int64_t as_int() const { return i_; }
    double as_real() const { return d_; }
    std::string_view as_text() const { return s_; }
    core::Json to_json() const;

private:
    ValueType type_ = ValueType::null;
    std::int64_t i_ = 0;
    double d_ = 0;
    std::string_view s_;
};

class ReadingValues {
public:
    class Builder;

    ReadingValues() = default;  // the empty map
    ReadingValues(const ReadingValues& o) noexcept;
    ReadingValues(ReadingValues&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
    ReadingValues& operator=(ReadingValues o) noexcept {
        std::swap(b_, o.b_);
        return *this;
    }
    ~ReadingValues();

    bool empty() const { return size() == 0 && !has_flags(); }
    std::size_t size() const;  // number of value keys (flags not counted)

    // Entry i in insertion order.
    NameId key_id(std::size_t i) const;
    std::string_view key(std::size_t i) const { return name_of(key_id(i)); }
    Value value(std::size_t i) const;

    // nullopt when the key is absent; a present null gives Value::null().
    std::optional<Value> find(std::string_view key) const;
    std::optional<Value> find(NameId key) const;
    bool contains(std::string_view key) const { return find(key).has_value(); }
    // The number under key; nullopt when absent, null or not a number.
    std::optional<double> number(std::string_view key) const;
    std::optional<double> number(NameId key) const;

    // The `flags` list. has_flags() tells whether the map has a flags key at all (it may be empty).
    bool has_flags() const;
    std::size_t flag_count() const;
    std::string_view flag(std::size_t i) const;
    bool has_flag(std::string_view word) const;
    std::vector<std::string> flag_list() const;

    // A new block: the same values, flags = own flags (empty when none) + word.
    ReadingValues with_flag(std::string_view word) const;

    // The JSON map in insertion order, "flags" at the place where it was set.
    core::Json to_json() const;

    // Bytes held by this block (for memory accounting and benchmarks).
    std::size_t block_bytes() const;

    bool same_block(const ReadingValues& o) const { return b_ == o.b_; }
    // Same keys, values (and their integer/real kind), texts and flags, in the same order.
    bool equals(const ReadingValues& o) const;

private:
    struct Block;
    explicit ReadingValues(Block* b) : b_(b) {}
    Block* b_ = nullptr;
    friend class Builder;
};

// Builds one block. Setting a key twice replaces its value in place (its position stays).
class ReadingValues::Builder {
public:
    Builder& set_null(std::string_view key);
    Builder& set_int(std::string_view key, std::int64_t v);
    Builder& set_real(std::string_view key, double v);
    Builder& set_text(std::string_view key, std::string_view v);
    Builder& set(std::string_view key, const Value& v);
    // Sets a value from JSON: null, integer, real (bool as integer 0/1), or text; lists and maps
    // are refused (returns false and sets nothing).
    bool set_json(std::string_view key, const core::Json& v);
    // Places the flags key here (in key order) if not placed yet, and appends a word.
    Builder& add_flag(std::string_view word);
    // Places an empty flags key here if not placed yet.
    Builder& flags_here();
    ReadingValues build() const;

private:
    // A few entries inline, so building the usual reading allocates nothing but its block.
    template <typename T, std::size_t N>
    class SmallList {
    public:
        std::size_t size() const { return n_; }
        T* data() { return heap_.empty() ? inline_ : heap_.data(); }
        const T* data() const { return heap_.empty() ? inline_ : heap_.data(); }
        T& operator[](std::size_t i) { return data()[i]; }
        const T& operator[](std::size_t i) const { return data()[i]; }
        T& push_back(const T& v) {
            if (n_ < N && heap_.empty()) {
                inline_[n_] = v;
                return inline_[n_++];
            }
            if (heap_.empty()) heap_.assign(inline_, inline_ + n_);
            heap_.push_back(v);
            ++n_;
            return heap_.back();
        }

    private:
        T inline_[N];
        std::vector<T> heap_;
        std::size_t n_ = 0;
    };
    struct Entry {
        NameId key;
        ValueType type;
        std::uint32_t text_len;
        std::uint64_t raw;  // integer or double bits; for a text, its offset in text_
    };
    Entry& slot(std::string_view key);
    SmallList<Entry, 24> entries_;
    SmallList<NameId, 12> flags_;
    std::string text_;    // the texts of text entries, one after another
    int flags_pos_ = -1;  // index into entries_ before which "flags" stands; -1 = no flags key
};

// What normalize makes of one reading's decoded fields: the kind and the values, or no kind when
// the fields carry no reading. The reading store is handed the normalizer at construction (it lives
// with the payload decoders), so the registry does not depend on the intake component.
struct Normalized {
    std::optional<SensorKind> kind;
    ReadingValues values;
};

}  // namespace tollamere::registry
