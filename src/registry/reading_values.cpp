/*
 * Packs one reading's named values and flag words into a single reference-counted memory block,
 * and reads them back by index, by name or as JSON. Names are first turned into small numeric ids
 * by a process-wide table, so a block holds ids instead of strings and a lookup compares integers.
 * A Builder collects entries, flags and texts, and build() lays them out in one allocation. Copies
 * of a ReadingValues share that block and only change its count; no code here alters the contents
 * of a finished block, so with_flag builds a new one.
 */
#include "registry/reading_values.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <unordered_map>

namespace tollamere::registry {

// ---- name interning -------------------------------------------------------------------------

namespace {

// Names live for the whole process. Readers (name_of, and find_name for the well-known names)
// take no lock: the well-known names sit in a table that is complete before main() runs, and a
// name added later is published through an atomic slot before its id can appear in any block.
constexpr const char* WELL_KNOWN[] = {
    "temp_f",      "hum",          "battery_v",    "probe_f",    "probe3_f",  "dual",
    "cu_A",        "ag_A",         "cu_rate",      "ag_rate",    "days",      "rh",
    "life",        "loss_nm",      "rate_nm",      "metal_code", "metal",     "isa",
    "isa_metal",   "life_used",    "a30",          "flags_raw",  "cart_f",    "h2s",
    "cl2",         "nh3",          "co",           "o2",         "lel",       "clo2",
    "flags",       "sensor_alarm", "eol",          "fault",      "adc_fault", "sht_fault",
    "battery_low", "new_baseline", "no_cartridge", "cal_due",    "event",     "stored"};
// Ids run from 0 to 0xFFFE, so each fits the 16-bit keys of a block and 0xFFFF never stands for a
// name.
constexpr std::size_t MAX_NAMES = 0xFFFF;

struct NameTable {
    std::unordered_map<std::string_view, NameId> fixed;  // never changes after construction
    std::mutex mu;                                       // guards `more` and adding names
    std::unordered_map<std::string_view, NameId> more;
    std::unique_ptr<std::atomic<const std::string*>[]> slots;
    std::atomic<std::size_t> count{0};

    // Every slot starts as null so that name_of can tell an id that has not been given out. The
    // well-known names then take ids in list order (temp_f is 0, hum is 1). Later names get theirs
    // in order of arrival, which can differ from run to run, so data that outlives the process
    // must carry the name and not the id.
    NameTable() : slots(new std::atomic<const std::string*>[MAX_NAMES]) {
        for (std::size_t i = 0; i < MAX_NAMES; ++i)
            slots[i].store(nullptr, std::memory_order_relaxed);
        for (const char* n : WELL_KNOWN) {
            auto id = static_cast<NameId>(count.load());
            const std::string* s = new std::string(n);
            slots[id].store(s, std::memory_order_release);
            fixed.emplace(*s, id);
            count.store(id + 1u);
        }
    }
    std::optional<NameId> lookup_more(std::string_view n) {
        std::lock_guard lk(mu);
        auto it = more.find(n);
        if (it == more.end()) return std::nullopt;
        return it->second;
    }
    // Looks the name up again under the lock, so two threads that add the same new name at once
    // get the same id. The limit is checked after that lookup: with the table full, a known name
    // still gets its id and only a new one throws. Names are never removed, so each distinct name
    // uses up an id for good.
    NameId add(std::string_view n) {
        std::lock_guard lk(mu);
        auto it = more.find(n);
        if (it != more.end()) return it->second;
        std::size_t next = count.load(std::memory_order_relaxed);
        if (next >= MAX_NAMES) throw std::length_error("too many distinct value names");
        // The map key is a view of this heap string, not of the caller's text, which may be gone
        // after the call. The string is never freed, which keeps the key and the views from
        // name_of valid.
        const std::string* s = new std::string(n);
        auto id = static_cast<NameId>(next);
        slots[id].store(s, std::memory_order_release);
        more.emplace(*s, id);
        count.store(next + 1, std::memory_order_release);
        return id;
    }
};

// Never destroyed: blocks and name views may be used by threads still running at exit.
NameTable& table() {
    // C++ runs this initialisation once even when several threads make the first call together;
    // the others wait until the constructor has finished.
    static NameTable* t = new NameTable;
    return *t;
}

}  // namespace

// The well-known names are found without the lock because their map no longer changes; any other
// name takes the mutex in add.
NameId intern_name(std::string_view name) {
    auto& t = table();
    auto it = t.fixed.find(name);
    if (it != t.fixed.end()) return it->second;
    return t.add(name);
}

// Unlike intern_name, this never adds the name, so asking for unknown words does not use up ids.
std::optional<NameId> find_name(std::string_view name) {
    auto& t = table();
    auto it = t.fixed.find(name);
    if (it != t.fixed.end()) return it->second;
    return t.lookup_more(name);
}

// The acquire load pairs with the release store of the slot, so a reader that sees the pointer
// also sees the finished string. An id that was never given out yields an empty view.
std::string_view name_of(NameId id) {
    auto& t = table();
    if (id >= MAX_NAMES) return {};
    const std::string* s = t.slots[id].load(std::memory_order_acquire);
    return s ? std::string_view(*s) : std::string_view();
}

core::Json Value::to_json() const {
    switch (type_) {
        case ValueType::null:
            return nullptr;
        case ValueType::integer:
            return i_;
        case ValueType::real:
            return d_;
        case ValueType::text:
            return std::string(s_);
    }
    return nullptr;
}

// ---- the block ------------------------------------------------------------------------------
//
// One allocation per reading:
//   header (8 bytes) | keys: u16[n] | types: u8[n] | pad to 8 | slots: u64[n] | flags: u16[nf] |
//   text
// A text slot holds (offset << 16 | length) into the text area.

struct ReadingValues::Block {
    std::atomic<std::uint32_t> refs;
    std::uint8_t n;
    std::uint8_t nf;
    std::int8_t flags_pos;  // -1: no flags key; else the entry index before which it stands
    std::uint8_t pad;

    static std::size_t keys_off() { return sizeof(Block); }
    static std::size_t types_off(std::size_t n) { return keys_off() + 2 * n; }
    // Rounds up to a multiple of 8 so that the 64-bit slots are aligned. With n = 3 and nf = 2 the
    // keys start at 8, the types at 14 and end at 17, the slots start at 24, the flags at 48 and
    // the text at 52.
    static std::size_t slots_off(std::size_t n) { return (types_off(n) + n + 7) & ~std::size_t(7); }
    static std::size_t flags_off(std::size_t n) { return slots_off(n) + 8 * n; }
    static std::size_t text_off(std::size_t n, std::size_t nf) { return flags_off(n) + 2 * nf; }

    const char* base() const { return reinterpret_cast<const char*>(this); }
    char* base() { return reinterpret_cast<char*>(this); }
    const NameId* keys() const { return reinterpret_cast<const NameId*>(base() + keys_off()); }
    const std::uint8_t* types() const {
        return reinterpret_cast<const std::uint8_t*>(base() + types_off(n));
    }
    const std::uint64_t* slots() const {
        return reinterpret_cast<const std::uint64_t*>(base() + slots_off(n));
    }
    const NameId* flags() const { return reinterpret_cast<const NameId*>(base() + flags_off(n)); }
    const char* text() const { return base() + text_off(n, nf); }
};

ReadingValues::ReadingValues(const ReadingValues& o) noexcept : b_(o.b_) {
    // Relaxed is enough here: the source object already holds a reference, so the count cannot
    // fall to zero during the copy.
    if (b_) b_->refs.fetch_add(1, std::memory_order_relaxed);
}

ReadingValues::~ReadingValues() {
    // fetch_sub returns the count before the decrement, so 1 means this was the last owner. The
    // acquire-release order makes the other owners' use of the block finish before it is freed.
    // The raw operator delete matches the raw operator new in build().
    if (b_ && b_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        b_->~Block();
        ::operator delete(static_cast<void*>(b_));
    }
}

std::size_t ReadingValues::size() const {
    return b_ ? b_->n : 0;
}

NameId ReadingValues::key_id(std::size_t i) const {
    return b_->keys()[i];
}

// Needs a non-empty map and i below size(); neither is checked. Numbers are kept as their raw 64
// bits and copied back with memcpy, which avoids reading the slot through a pointer of another
// type.
Value ReadingValues::value(std::size_t i) const {
    std::uint64_t raw = b_->slots()[i];
    switch (static_cast<ValueType>(b_->types()[i])) {
        case ValueType::null:
            return Value::null();
        case ValueType::integer: {
            std::int64_t v;
            std::memcpy(&v, &raw, 8);
            return Value::integer(v);
        }
        case ValueType::real: {
            double v;
            std::memcpy(&v, &raw, 8);
            return Value::real(v);
        }
        case ValueType::text:
            // The upper bits are the offset and the low 16 the length: a 3-byte text at offset 5
            // is stored as 5 * 65536 + 3 = 327683. The view made here points into the block, so it
            // is good only while some ReadingValues still holds that block.
            return Value::text(std::string_view(b_->text() + (raw >> 16), raw & 0xFFFF));
    }
    return Value::null();
}

std::optional<Value> ReadingValues::find(NameId key) const {
    if (!b_) return std::nullopt;
    const NameId* k = b_->keys();
    for (std::size_t i = 0; i < b_->n; ++i)
        if (k[i] == key) return value(i);
    return std::nullopt;
}

std::optional<Value> ReadingValues::find(std::string_view key) const {
    auto id = find_name(key);
    // A name without an id was never interned, so no block can hold it and the scan is skipped.
    if (!id) return std::nullopt;
    return find(*id);
}

std::optional<double> ReadingValues::number(NameId key) const {
    auto v = find(key);
    return v ? v->number() : std::nullopt;
}

std::optional<double> ReadingValues::number(std::string_view key) const {
    auto v = find(key);
    return v ? v->number() : std::nullopt;
}

bool ReadingValues::has_flags() const {
    return b_ && b_->flags_pos >= 0;
}
std::size_t ReadingValues::flag_count() const {
    return b_ ? b_->nf : 0;
}
std::string_view ReadingValues::flag(std::size_t i) const {
    return name_of(b_->flags()[i]);
}

bool ReadingValues::has_flag(std::string_view word) const {
    if (!b_ || b_->nf == 0) return false;
    auto id = find_name(word);
    if (!id) return false;
    const NameId* f = b_->flags();
    return std::find(f, f + b_->nf, *id) != f + b_->nf;
}

std::vector<std::string> ReadingValues::flag_list() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < flag_count(); ++i)
        out.emplace_back(flag(i));
    return out;
}

// The block does not store its total length, so it is worked out from the counts and the lengths
// in the text slots.
std::size_t ReadingValues::block_bytes() const {
    if (!b_) return 0;
    std::size_t text = 0;
    for (std::size_t i = 0; i < b_->n; ++i)
        if (static_cast<ValueType>(b_->types()[i]) == ValueType::text)
            text += b_->slots()[i] & 0xFFFF;
    return Block::text_off(b_->n, b_->nf) + text;
}

// Entry order counts: the same values set in a different order give unequal maps.
bool ReadingValues::equals(const ReadingValues& o) const {
    if (b_ == o.b_) return true;
    if (!b_ || !o.b_) return false;  // an empty map is never built into a block
    if (b_->n != o.b_->n || b_->nf != o.b_->nf || b_->flags_pos != o.b_->flags_pos) return false;
    // Blocks are zeroed before they are filled, so equal content (keys, value kinds, the bits of
    // every number, flags, texts) is equal bytes. Bit-equal numbers on purpose: -0.0 and 0.0
    // are logged differently.
    const std::size_t bytes = block_bytes();
    // The fixed parts already match here, but the texts may differ in length; without this test
    // memcmp could read past the end of the shorter block.
    if (bytes != o.block_bytes()) return false;
    // The reference count comes first in the header and says nothing about the content, so the
    // comparison starts after it.
    const std::size_t skip = sizeof(std::atomic<std::uint32_t>);
    return std::memcmp(b_->base() + skip, o.b_->base() + skip, bytes - skip) == 0;
}

ReadingValues ReadingValues::with_flag(std::string_view word) const {
    Builder b;
    for (std::size_t i = 0; i < size(); ++i) {
        if (has_flags() && static_cast<std::size_t>(b_->flags_pos) == i) b.flags_here();
        b.set(key(i), value(i));
    }
    // A flags position equal to size() means after the last entry, which the loop never reaches.
    // If there was no flags key, add_flag below places it at the end. Repeated words are kept, so
    // adding a word that is already present lists it twice.
    if (has_flags() && static_cast<std::size_t>(b_->flags_pos) == size()) b.flags_here();
    for (std::size_t i = 0; i < flag_count(); ++i)
        b.add_flag(flag(i));
    b.add_flag(word);
    return b.build();
}

core::Json ReadingValues::to_json() const {
    core::Json j = core::Json::object();
    // Writes the flags at the point where the builder met them. A flags key without words still
    // gives an empty array, while a map without the key gives none.
    auto put_flags = [&] {
        core::Json f = core::Json::array();
        for (std::size_t i = 0; i < flag_count(); ++i)
            f.push_back(std::string(flag(i)));
        j["flags"] = std::move(f);
    };
    for (std::size_t i = 0; i < size(); ++i) {
        if (has_flags() && static_cast<std::size_t>(b_->flags_pos) == i) put_flags();
        j[std::string(key(i))] = value(i).to_json();
    }
    if (has_flags() && static_cast<std::size_t>(b_->flags_pos) == size()) put_flags();
    return j;
}

// ---- builder --------------------------------------------------------------------------------

ReadingValues::Builder::Entry& ReadingValues::Builder::slot(std::string_view key) {
    // A key that is set again reuses its entry, so it keeps its first position and takes the new
    // value. The limit of 255 keeps the count within the block's 8-bit field. Callers use the
    // returned reference at once, before another entry can be added.
    NameId id = intern_name(key);
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].key == id) return entries_[i];
    if (entries_.size() >= 255) throw std::length_error("a reading holds too many values");
    return entries_.push_back(Entry{id, ValueType::null, 0, 0});
}

ReadingValues::Builder& ReadingValues::Builder::set_null(std::string_view key) {
    auto& e = slot(key);
    e.type = ValueType::null;
    e.raw = 0;
    return *this;
}
ReadingValues::Builder& ReadingValues::Builder::set_int(std::string_view key, std::int64_t v) {
    auto& e = slot(key);
    e.type = ValueType::integer;
    std::memcpy(&e.raw, &v, 8);
    return *this;
}
ReadingValues::Builder& ReadingValues::Builder::set_real(std::string_view key, double v) {
    auto& e = slot(key);
    e.type = ValueType::real;
    std::memcpy(&e.raw, &v, 8);
    return *this;
}
ReadingValues::Builder& ReadingValues::Builder::set_text(std::string_view key, std::string_view v) {
    // This cut limits one text to 65535 bytes; build() limits their sum. Two texts of 40000 bytes
    // both pass here, but build() then throws.
    if (v.size() > 0xFFFF) v = v.substr(0, 0xFFFF);
    auto& e = slot(key);
    e.type = ValueType::text;
    // In the builder, raw is a plain offset into text_; build() turns it into the packed form.
    // Setting a text again appends the new one and leaves the old bytes unused in text_.
    e.raw = text_.size();
    e.text_len = static_cast<std::uint32_t>(v.size());
    text_.append(v);
    return *this;
}
ReadingValues::Builder& ReadingValues::Builder::set(std::string_view key, const Value& v) {
    switch (v.type()) {
        case ValueType::null:
            return set_null(key);
        case ValueType::integer:
            return set_int(key, v.as_int());
        case ValueType::real:
            return set_real(key, v.as_real());
        case ValueType::text:
            return set_text(key, v.as_text());
    }
    return *this;
}

// Booleans become the integers 1 and 0. Arrays and objects return false and leave the builder
// unchanged.
bool ReadingValues::Builder::set_json(std::string_view key, const core::Json& v) {
    if (v.is_null())
        set_null(key);
    else if (v.is_boolean())
        set_int(key, v.get<bool>() ? 1 : 0);
    else if (v.is_number_integer()) {
        // An unsigned number above INT64_MAX does not fit the integer kind, so it is kept as a
        // real: 9223372036854775808 is stored as a double, one less as an integer.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(INT64_MAX))
            set_real(key, v.get<double>());
        else
            set_int(key, v.get<std::int64_t>());
    } else if (v.is_number_float())
        set_real(key, v.get<double>());
    else if (v.is_string())
        set_text(key, v.get_ref<const std::string&>());
    else
        return false;
    return true;
}

ReadingValues::Builder& ReadingValues::Builder::flags_here() {
    // Only the first call counts. After one value has been set the position is 1, so the flags
    // stand before the second entry.
    if (flags_pos_ < 0) flags_pos_ = static_cast<int>(entries_.size());
    return *this;
}

ReadingValues::Builder& ReadingValues::Builder::add_flag(std::string_view word) {
    flags_here();
    if (flags_.size() >= 255) throw std::length_error("a reading holds too many flags");
    flags_.push_back(intern_name(word));
    return *this;
}

ReadingValues ReadingValues::Builder::build() const {
    std::size_t n = entries_.size(), nf = flags_.size(), text = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (entries_[i].type == ValueType::text) text += entries_[i].text_len;
    // Only a map with neither values nor a flags key stays without a block. A flags key alone does
    // get one, so has_flags() is true there although size() is 0.
    if (n == 0 && flags_pos_ < 0) return ReadingValues();
    if (text > 0xFFFF) throw std::length_error("a reading's texts are too long");
    std::size_t bytes = Block::text_off(n, nf) + text;
    void* mem = ::operator new(bytes);
    // Zeroed, padding included, so that equal blocks are equal byte for byte.
    std::memset(mem, 0, bytes);
    // The count starts at 1 for the ReadingValues returned at the end, which takes over this
    // reference without raising it.
    auto* b = new (mem) Block{{1},
                              static_cast<std::uint8_t>(n),
                              static_cast<std::uint8_t>(nf),
                              static_cast<std::int8_t>(flags_pos_),
                              0};
    char* base = b->base();
    auto* keys = reinterpret_cast<NameId*>(base + Block::keys_off());
    auto* types = reinterpret_cast<std::uint8_t*>(base + Block::types_off(n));
    auto* slots = reinterpret_cast<std::uint64_t*>(base + Block::slots_off(n));
    auto* flags = reinterpret_cast<NameId*>(base + Block::flags_off(n));
    char* tx = base + Block::text_off(n, nf);
    std::size_t toff = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& e = entries_[i];
        keys[i] = e.key;
        types[i] = static_cast<std::uint8_t>(e.type);
        std::uint64_t raw = e.raw;
        if (e.type == ValueType::text) {
            // Copies only the texts still in use, packed together. If a key was set to Cu and then
            // to Ag, text_ holds CuAg and the entry has offset 2; the block gets just Ag at offset
            // 0, with the slot 0 << 16 | 2.
            std::memcpy(tx + toff, text_.data() + e.raw, e.text_len);
            raw = (std::uint64_t(toff) << 16) | e.text_len;
            toff += e.text_len;
        }
        slots[i] = raw;
    }
    for (std::size_t i = 0; i < nf; ++i)
        flags[i] = flags_[i];
    return ReadingValues(b);
}

}  // namespace tollamere::registry
