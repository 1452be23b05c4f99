#include "gateway/split.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "intake/plausible.h"

namespace tollamere::gateway {

using core::Json;

namespace {

std::optional<std::int64_t> whole(const Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number()) return std::nullopt;
    if (it->is_number_float()) {
        const double v = it->get<double>();
        if (!(v > -9.0e15 && v < 9.0e15)) return std::nullopt;  // NaN and huge values
        return static_cast<std::int64_t>(v);
    }
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    return it->get<std::int64_t>();
}

bool truthy(const Json& f, const char* key) {
    if (!f.is_object()) return false;
    auto it = f.find(key);
    if (it == f.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0;
    return false;
}

// Whether [pos, pos + n) lies inside a buffer of `size` bytes, without overflow for any pos.
bool inside(std::int64_t pos, std::int64_t n, std::size_t size) {
    if (pos < 0) return false;
    const auto p = static_cast<std::uint64_t>(pos);
    return p <= size && static_cast<std::uint64_t>(n) <= size - p;
}

void hex_into(std::span<const std::uint8_t> b, std::string& s) {
    static constexpr char D[] = "0123456789abcdef";
    s.resize(b.size() * 2);
    char* out = s.data();
    for (const std::uint8_t x : b) {
        *out++ = D[x >> 4];
        *out++ = D[x & 15];
    }
}

// Empties a decoded value from the inside out. The JSON library's own destructor of an array or
// object first moves every member into a vector it allocates for the purpose (so a deep document
// cannot overflow the stack); the decoders' values are two or three levels deep, and emptied
// this way every container goes without that extra vector and its moves. Deeper levels are left
// to the library.
void dismantle(Json& v, int depth = 0) {
    if (depth > 8) return;
    if (v.is_object()) {
        auto& members = v.get_ref<Json::object_t&>();
        for (auto& m : members)
            if (m.second.is_structured()) dismantle(m.second, depth + 1);
        members.clear();
    } else if (v.is_array()) {
        auto& items = v.get_ref<Json::array_t&>();
        for (auto& x : items)
            if (x.is_structured()) dismantle(x, depth + 1);
        items.clear();
    }
}

// A slot back to a fresh outcome, keeping the text buffers for the next pass.
void reset(SplitOutcome& o) {
    o.sensor = nullptr;
    o.heard.reset();
    o.fits = false;
    o.raw.clear();
    o.taken = false;
    o.note.clear();
    o.kind = SplitOutcome::Kind::none;
    if (o.value.is_structured()) dismantle(o.value);
    o.value = nullptr;
    o.fcnt.reset();
    o.alarm = false;
}

}  // namespace

std::string hex_of(std::span<const std::uint8_t> b) {
    std::string s;
    hex_into(b, s);
    return s;
}

SplitPlan split_plan(const Json& doc) {
    SplitPlan p;
    if (!doc.is_object()) return p;
    p.diag_pos = whole(doc, "diag_pos");
    auto ss = doc.find("sensors");
    if (ss == doc.end() || !ss->is_array()) return p;
    for (const auto& e : *ss) {
        if (!e.is_object()) continue;
        SplitSensor s;
        if (auto n = e.find("name"); n != e.end() && n->is_string()) s.name = n->get<std::string>();
        if (auto en = e.find("enabled"); en != e.end() && en->is_boolean()) s.enabled = en->get<bool>();
        if (auto m = e.find("model"); m != e.end() && m->is_string()) s.model = m->get<std::string>();
        s.info = intake::find_model(s.model);
        const auto start = whole(e, "start");
        s.has_start = start.has_value();
        s.start = start.value_or(0);
        s.counter = whole(e, "counter");
        s.dev_index = whole(e, "dev_index");
        p.sensors.push_back(std::move(s));
    }
    return p;
}

std::optional<bool> heard(std::span<const std::uint8_t> data, std::optional<std::int64_t> diag_pos,
                          std::optional<std::int64_t> dev_index) {
    if (!diag_pos || !dev_index || *dev_index <= 0 || *diag_pos < 0) return std::nullopt;
    // Both come from gateway.json, which a hand edit can fill with any number: a position or a
    // row beyond the data is no bit, and is ruled out before the sum could overflow.
    const auto size = static_cast<std::int64_t>(data.size());
    if (*diag_pos >= size) return std::nullopt;
    const std::int64_t row = *dev_index - 1;
    if (row / 8 >= size - *diag_pos) return std::nullopt;
    const std::int64_t at = *diag_pos + row / 8;
    if (!inside(at, 1, data.size())) return std::nullopt;
    return ((data[static_cast<std::size_t>(at)] >> (row % 8)) & 1) != 0;
}

Splitter::Splitter(SplitPlan plan, intake::KdDecoder kd, intake::LhtDecoder lht)
    : plan_(std::move(plan)), kd_(std::move(kd)), lht_(std::move(lht)),
      prev_(plan_.sensors.size()) {}

void Splitter::forget() {
    for (auto& k : prev_) k.reset();
}

void Splitter::cut(std::span<const std::uint8_t> data, SplitPass& pass) {
    pass.error = nullptr;
    pass.sensors.reserve(plan_.sensors.size());
    // Outcome slots [0, used) hold this pass; a slot is taken up only once it is complete, so
    // an exception leaves the sensors handled before it, as the caller expects.
    std::size_t used = 0;
    auto slot = [&pass, &used]() -> SplitOutcome& {
        if (used == pass.sensors.size()) pass.sensors.emplace_back();
        SplitOutcome& o = pass.sensors[used];
        reset(o);
        return o;
    };
    for (std::size_t i = 0; i < plan_.sensors.size(); ++i) {
        const SplitSensor& s = plan_.sensors[i];
        if (!s.enabled) continue;
        try {
            if (!s.info)
                throw std::runtime_error("sensor " + s.name + ": unknown model \"" + s.model + "\"");
            SplitOutcome& o = slot();
            o.sensor = &s;
            o.heard = heard(data, plan_.diag_pos, s.dev_index);
            const std::int64_t len = s.info->len;
            if (!s.has_start) {
                o.note = "no start byte is set for this sensor";
                ++used;
                continue;
            }
            if (!inside(s.start, len, data.size())) {
                o.note = s.start < 0 ? "start byte " + std::to_string(s.start) +
                                           " is before the start of the gateway data"
                                     : "start byte " + std::to_string(s.start) + " + " +
                                           std::to_string(len) +
                                           " bytes is past the end of the gateway data (" +
                                           std::to_string(data.size()) + " bytes)";
                ++used;
                continue;
            }
            o.fits = true;
            const auto chunk = data.subspan(static_cast<std::size_t>(s.start),
                                            static_cast<std::size_t>(len));
            hex_into(chunk, o.raw);

            // A counter position outside the data (negative included) falls back to the bytes.
            bool by_counter = false;
            std::uint16_t counter = 0;
            if (s.counter && inside(*s.counter, 2, data.size())) {
                const auto c = static_cast<std::size_t>(*s.counter);
                by_counter = true;
                counter = static_cast<std::uint16_t>(data[c] << 8 | data[c + 1]);
                o.fcnt = counter;
            }
            std::optional<Key>& prev = prev_[i];
            const bool first_seen = !prev.has_value();
            if (!first_seen && prev->by_counter == by_counter &&
                (by_counter ? prev->counter == counter
                            : std::equal(prev->bytes.begin(), prev->bytes.end(), chunk.begin(),
                                         chunk.end()))) {
                ++used;
                continue;
            }
            // The key is kept in place (its buffer reused), so a pass allocates nothing for it.
            if (first_seen) prev.emplace();
            prev->by_counter = by_counter;
            prev->counter = counter;
            if (by_counter)
                prev->bytes.clear();
            else
                prev->bytes.assign(chunk.begin(), chunk.end());
            o.taken = true;

            intake::DecodeResult res = intake::decode(s.model, chunk, kd_, lht_);
            using Tag = intake::DecodeResult::Tag;
            if (res.tag == Tag::none) {
                o.note = std::move(res.reason);
            } else if (res.tag == Tag::reading) {
                if (std::string bad = intake::plausible(res.value); !bad.empty()) {
                    o.note = bad + " - check the start byte (" + std::to_string(s.start) +
                             ") and the model";
                } else {
                    if (first_seen && !prev->by_counter) o.note = HELD_NOTE;
                    o.kind = SplitOutcome::Kind::reading;
                    o.alarm = truthy(res.value, "sensor_alarm");
                    o.value = std::move(res.value);
                }
            } else {
                o.kind = SplitOutcome::Kind::setpoints;
                // The probe list is moved out of the report, not copied.
                o.value = Json::array();
                if (res.value.is_object())
                    if (auto it = res.value.find("probes"); it != res.value.end())
                        o.value = std::move(*it);
            }
            ++used;
        } catch (...) {
            pass.error = std::current_exception();
            break;
        }
    }
    // Slots past this pass (fewer enabled sensors decoded, or a pass ended by an error) go.
    while (pass.sensors.size() > used) {
        reset(pass.sensors.back());
        pass.sensors.pop_back();
    }
}

}  // namespace tollamere::gateway
