// Finding where a sensor's bytes sit in the gateway's input data: every start byte of the last
// successful poll's data is decoded as the model's payload and the plausible places are offered
// to the user, each with the line a sensor there would show.
#include <cstdint>
#include <vector>

#include "core/error.h"
#include "gateway/gateway.h"
#include "intake/plausible.h"

namespace tollamere::gateway {

namespace {

constexpr std::size_t MAX_CANDIDATES = 12;

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The status keeps the data as hex; anything that is not whole byte pairs ends the bytes there.
std::vector<std::uint8_t> bytes_of(const std::string& hex) {
    std::vector<std::uint8_t> out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) break;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

}  // namespace

core::Json Gateway::find(const std::string& model) const {
    const intake::SensorModel* m = intake::find_model(model);
    if (!m) throw core::ValidationError("unknown model \"" + model + "\"");
    std::string hex;
    {
        std::lock_guard lk(mu_);
        hex = state_.bytes;
    }
    const std::vector<std::uint8_t> raw = bytes_of(hex);
    const auto n = static_cast<std::size_t>(m->len);
    // The maker's corrosion and gas payloads open with a format version 1 to 3 and a flag byte
    // below 16: a cheap test that rules out most starts before any decoding.
    const bool filtered = model == "vm_gj4" || model == "pa_q" || model == "pa_er" ||
                          model.starts_with("fumarel");
    const bool replies = model.starts_with("d2");
    core::Json found = core::Json::array();
    for (std::size_t a = 0; n <= raw.size() && a <= raw.size() - n; ++a) {
        if (filtered && !(raw[a] >= 1 && raw[a] <= 3 && raw[a + 1] <= 15)) continue;
        const auto chunk = std::span<const std::uint8_t>(raw).subspan(a, n);
        intake::DecodeResult r = intake::decode(model, chunk, deps_.kd, deps_.lht);
        using Tag = intake::DecodeResult::Tag;
        if (r.tag == Tag::reading) {
            if (!intake::plausible(r.value).empty()) continue;
            found.push_back({{"start", a}, {"preview", intake::preview(r.value)}});
        } else if (r.tag == Tag::setpoints && replies) {
            found.push_back({{"start", a}, {"preview", "alarm-settings reply"}});
        }
        // Later starts could only add candidates beyond the lowest twelve.
        if (found.size() >= MAX_CANDIDATES) break;
    }
    return found;
}

}  // namespace tollamere::gateway
