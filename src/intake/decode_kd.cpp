#include "intake/decode_kd.h"

#include <cmath>
#include <stdexcept>

#include "core/number_text.h"
#include "intake/json_fields.h"
#include "intake/node_tables.h"
#include "registry/gas_info.h"

namespace tollamere::intake {

namespace {

// Field readers. Each caller has checked the length that covers the field first.
unsigned u16(Bytes b, std::size_t i) {
    return b[i] * 256u + b[i + 1];
}
int i16(Bytes b, std::size_t i) {
    int v = static_cast<int>(u16(b, i));
    return (v & 0x8000) ? v - 65536 : v;
}
std::uint32_t u32(Bytes b, std::size_t i) {
    return (std::uint32_t(b[i]) << 24) | (std::uint32_t(b[i + 1]) << 16) |
           (std::uint32_t(b[i + 2]) << 8) | std::uint32_t(b[i + 3]);
}
// A true division, as the engineering values are real numbers even when whole.
double div(double v, double by) {
    return v / by;
}

// core::round_half_even(v, decimals) for 0 to 3 decimals. It rounds through decimal text, exact
// but slow for a value a frame holds several of. When v * 10^decimals lies clearly away from a
// half, the whole number nearest to it is the same for the exact product as for the computed one
// (whose error is far below the margin at these magnitudes), and that number over 10^decimals,
// one correctly rounded division, is the double the text reads back as; zeros keep v's sign as
// the text does. Near a half, or for large or non-finite values, the text decides.
double round_places(double v, int decimals) {
    static constexpr double SCALE[] = {1, 10, 100, 1000};
    const double scale = SCALE[decimals];
    const double y = v * scale;
    if (std::fabs(y) < 1e9) {
        const double k = std::nearbyint(y);
        if (0.5 - std::fabs(y - k) > 1e-6) return k / scale;
    }
    return core::round_half_even(v, decimals);
}

constexpr std::size_t CRYSTAL_LEN = 16, ER_LEN = 14, GAS_HEADER = 4, GAS_RECORD = 4, NODE_LEN = 17;

core::Json crystal(Bytes b) {
    const std::uint8_t flags = b[1];
    const bool cu = flags & 0x01, ag = flags & 0x02;
    auto when = [](bool present, unsigned v) { return present ? core::Json(v) : core::Json(); };
    JsonFields f(10);
    f.add("kind", "corr_q");
    f.add("cu_A", when(cu, u16(b, 2)));
    f.add("ag_A", when(ag, u16(b, 4)));
    f.add("cu_rate", when(cu, u16(b, 6)));
    f.add("ag_rate", when(ag, u16(b, 8)));
    f.add("days", u16(b, 10));
    f.add("temp_c", div(i16(b, 12), 100));
    f.add("rh", b[14]);
    f.add("life", b[15]);
    f.add("eol", (flags & 0x04) != 0);
    return f.take();
}

core::Json er_probe(Bytes b) {
    JsonFields f(7);
    f.add("kind", "corr_er");
    f.add("loss_nm", div(u32(b, 2), 100));
    f.add("rate_nm", div(u16(b, 6), 10));
    f.add("life", div(u16(b, 8), 10));
    f.add("temp_c", div(i16(b, 10), 100));
    f.add("battery_v", div(u16(b, 12), 1000));
    f.add("fault", (b[1] & 0x08) != 0);
    return f.take();
}

core::Json gas(Bytes b) {
    const std::uint8_t flags = b[1];
    const unsigned mv = u16(b, 2);
    JsonFields f(6 + (b.size() - GAS_HEADER) / GAS_RECORD);
    f.add("kind", "gas");
    f.add("battery_v", mv == 0 ? core::Json() : core::Json(div(mv, 1000)));
    f.add("alarm", (flags & 0x01) != 0);
    f.add("event", (flags & 0x02) != 0);
    f.add("cal_due", (flags & 0x04) != 0);
    f.add("fault", (flags & 0x08) != 0);
    for (std::size_t i = GAS_HEADER; i + GAS_RECORD <= b.size(); i += GAS_RECORD) {
        // Unknown gas ids add nothing: a newer sensor's extra channel must not break the frame.
        const registry::GasInfo* g = registry::gas_by_id(b[i]);
        if (!g) continue;
        // A frame may carry one gas twice: the later record overwrites the value in place.
        f.json()[std::string(g->key)] = round_places(div(i16(b, i + 1), g->divisor), 3);
    }
    return f.take();
}

}  // namespace

std::optional<core::Json> decode_kd(int port, Bytes b) {
    if (port == 10 && b.size() >= NODE_LEN && b[0] == 1) return decode_node(b);
    if (port == 10 && b.size() >= CRYSTAL_LEN) return crystal(b);
    if (port == 11 && b.size() >= ER_LEN) return er_probe(b);
    if (port == 12 && b.size() >= GAS_HEADER) return gas(b);
    return std::nullopt;
}

core::Json decode_node(Bytes b) {
    if (b.size() < NODE_LEN) throw std::invalid_argument("ER-node frame needs 17 bytes");
    constexpr int NONE16 = -32768;

    const std::uint8_t code = b[1], isa = b[2], life_used = b[3], rh = b[14], status = b[16];
    const std::uint32_t loss = u32(b, 4);
    const int react = i16(b, 8), cart = i16(b, 10), air = i16(b, 12);

    JsonFields nflags(NODE_FLAGS.size());
    for (std::size_t i = 0; i < NODE_FLAGS.size(); ++i)
        nflags.add(NODE_FLAGS[i], ((status >> i) & 1) != 0);

    const bool valid = (status & 0x02) != 0 && react != NONE16;
    const auto film = node_film(code);
    const auto isa_metal = node_isa(code);
    auto unless = [](bool absent, core::Json v) { return absent ? core::Json() : std::move(v); };

    JsonFields f(16);
    f.add("kind", "corr_node");
    f.add("version", b[0]);
    f.add("metal_code", code);
    f.add("metal", node_metal_text(code));
    f.add("isa", unless(isa < 1 || isa > 4, isa));
    f.add("isa_metal", isa_metal ? core::Json(std::string(*isa_metal)) : core::Json());
    f.add("life_used", unless(life_used == 255, life_used));
    f.add("loss_nm", unless(loss == 0xFFFFFFFFu, div(loss, 10)));
    f.add("a30", unless(!valid, react));
    f.add("rate_nm",
          unless(!valid || !film, valid && film ? round_places(react / (10.0 * *film), 2) : 0));
    f.add("cart_c", unless(cart == NONE16, div(cart, 100)));
    f.add("temp_c", unless(air == NONE16, div(air, 100)));
    f.add("rh", unless(rh == 255, div(rh, 2)));
    f.add("battery_v", div(b[15] * 20, 1000));
    f.add("flags_raw", status);
    f.add("nflags", nflags.take());
    return f.take();
}

}  // namespace tollamere::intake
