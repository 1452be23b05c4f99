#include "intake/decode_kd.h"

#include <stdexcept>

#include "core/number_text.h"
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

constexpr std::size_t CRYSTAL_LEN = 16, ER_LEN = 14, GAS_HEADER = 4, GAS_RECORD = 4, NODE_LEN = 17;

core::Json crystal(Bytes b) {
    const std::uint8_t flags = b[1];
    const bool cu = flags & 0x01, ag = flags & 0x02;
    auto when = [](bool present, unsigned v) { return present ? core::Json(v) : core::Json(); };
    core::Json f = core::Json::object();
    f["kind"] = "corr_q";
    f["cu_A"] = when(cu, u16(b, 2));
    f["ag_A"] = when(ag, u16(b, 4));
    f["cu_rate"] = when(cu, u16(b, 6));
    f["ag_rate"] = when(ag, u16(b, 8));
    f["days"] = u16(b, 10);
    f["temp_c"] = div(i16(b, 12), 100);
    f["rh"] = b[14];
    f["life"] = b[15];
    f["eol"] = (flags & 0x04) != 0;
    return f;
}

core::Json er_probe(Bytes b) {
    core::Json f = core::Json::object();
    f["kind"] = "corr_er";
    f["loss_nm"] = div(u32(b, 2), 100);
    f["rate_nm"] = div(u16(b, 6), 10);
    f["life"] = div(u16(b, 8), 10);
    f["temp_c"] = div(i16(b, 10), 100);
    f["battery_v"] = div(u16(b, 12), 1000);
    f["fault"] = (b[1] & 0x08) != 0;
    return f;
}

core::Json gas(Bytes b) {
    const std::uint8_t flags = b[1];
    const unsigned mv = u16(b, 2);
    core::Json f = core::Json::object();
    f["kind"] = "gas";
    f["battery_v"] = mv == 0 ? core::Json() : core::Json(div(mv, 1000));
    f["alarm"] = (flags & 0x01) != 0;
    f["event"] = (flags & 0x02) != 0;
    f["cal_due"] = (flags & 0x04) != 0;
    f["fault"] = (flags & 0x08) != 0;
    for (std::size_t i = GAS_HEADER; i + GAS_RECORD <= b.size(); i += GAS_RECORD) {
        // Unknown gas ids add nothing: a newer sensor's extra channel must not break the frame.
        const registry::GasInfo* g = registry::gas_by_id(b[i]);
        if (!g) continue;
        f[std::string(g->key)] = core::round_half_even(div(i16(b, i + 1), g->divisor), 3);
    }
    return f;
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

    core::Json nflags = core::Json::object();
    for (std::size_t i = 0; i < NODE_FLAGS.size(); ++i)
        nflags[std::string(NODE_FLAGS[i])] = ((status >> i) & 1) != 0;

    const bool valid = (status & 0x02) != 0 && react != NONE16;
    const auto film = node_film(code);
    const auto isa_metal = node_isa(code);
    auto unless = [](bool absent, core::Json v) { return absent ? core::Json() : std::move(v); };

    core::Json f = core::Json::object();
    f["kind"] = "corr_node";
    f["version"] = b[0];
    f["metal_code"] = code;
    f["metal"] = node_metal_text(code);
    f["isa"] = unless(isa < 1 || isa > 4, isa);
    f["isa_metal"] = isa_metal ? core::Json(std::string(*isa_metal)) : core::Json();
    f["life_used"] = unless(life_used == 255, life_used);
    f["loss_nm"] = unless(loss == 0xFFFFFFFFu, div(loss, 10));
    f["a30"] = unless(!valid, react);
    f["rate_nm"] = unless(!valid || !film,
                          valid && film ? core::round_half_even(react / (10.0 * *film), 2) : 0);
    f["cart_c"] = unless(cart == NONE16, div(cart, 100));
    f["temp_c"] = unless(air == NONE16, div(air, 100));
    f["rh"] = unless(rh == 255, div(rh, 2));
    f["battery_v"] = div(b[15] * 20, 1000);
    f["flags_raw"] = status;
    f["nflags"] = std::move(nflags);
    return f;
}

}  // namespace tollamere::intake
