/*
 * Builds the Modbus register image: a header of site totals and flags, then one block of 16-bit
 * registers for each slot. The callback from site_builder collects sensor names, has them assigned
 * to slots, copies a row for each slotted sensor out of the live table and passes the result to
 * build_regs. That function writes the header and calls slot_block for each sensor with a row,
 * which in turn calls kind_registers for the part that depends on the sensor kind. The table's
 * lock is held only while names and rows are gathered, not during slot assignment or the build.
 */
#include "modbus/image.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "core/settings.h"
#include "modbus/regmap.h"

namespace tollamere::modbus {

using registry::SensorKind;

namespace {

// Gives the index of s in the list, or NOVAL when it is not listed. Reordering a list passed here
// changes the numbers that clients read.
template <std::size_t N>
std::int16_t position(const std::array<std::string_view, N>& names, std::string_view s) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == s) return static_cast<std::int16_t>(i);
    return NOVAL;
}

std::int16_t position(const std::optional<std::string_view>& s) {
    return s ? position(core::CLASSES, *s) : NOVAL;
}

bool has_badge(const alarms::Evaluation& e, std::string_view b) {
    return std::find(e.badges.begin(), e.badges.end(), b) != e.badges.end();
}

// Any other state gives 0. Code 5 does not come from here: build_regs writes it for a slotted
// sensor without a row.
std::int16_t state_code(std::string_view st) {
    if (st == "warn") return 1;
    if (st == "hi") return 2;
    if (st == "lo") return 3;
    if (st == "off") return 4;
    return 0;
}

bool json_member_true(const core::Json& obj, const char* key) {
    if (!obj.is_object()) return false;
    auto it = obj.find(key);
    return it != obj.end() && core::json_truthy(*it);
}

// Writes registers from r[8] on, whose meaning depends on the kind. slot_block sets the whole
// block to NOVAL first, so a register that a kind leaves out reads as no value.
void kind_registers(std::int16_t* r, const alarms::StatsRow& row) {
    const auto& v = row.v;
    const auto& e = row.eval;
    switch (row.k) {
        case SensorKind::temp: {
            const char* keys[3] = {"temp_f", "probe_f", "probe3_f"};
            for (int i = 0; i < 3; ++i) {
                // Each probe fills two registers three apart, Fahrenheit in r[8 + i] and Celsius
                // in r[11 + i]; 50 degrees Fahrenheit converts to 10 Celsius.
                const auto t = number_of(v, keys[i]);
                r[8 + i] = clamp(t, 10);
                r[11 + i] = clamp(t ? std::optional<double>((*t - 32) / 1.8) : std::nullopt, 10);
            }
            r[14] = clamp(v, "hum", 10);
            std::vector<alarms::LimitPair> pairs = e.plim;
            // Without per-probe limits the evaluation's own pair takes the first place. Padding to
            // two makes pairs[1] valid below; a third pair gets no register.
            if (pairs.empty()) pairs.push_back({e.lo, e.hi});
            while (pairs.size() < 2)
                pairs.push_back({});
            r[15] = clamp(pairs[0].low, 10);
            r[16] = clamp(pairs[0].high, 10);
            r[17] = clamp(pairs[1].low, 10);
            r[18] = clamp(pairs[1].high, 10);
            break;
        }
        case SensorKind::corr_q:
            r[8] = clamp(e.main);
            r[9] = clamp(v, "cu_rate");
            r[10] = clamp(v, "ag_rate");
            r[11] = clamp(v, "cu_A");
            r[12] = clamp(v, "ag_A");
            r[13] = clamp(v, "days");
            r[14] = clamp(v, "temp_f", 10);
            r[15] = clamp(v, "rh");
            r[16] = clamp(v, "life");
            r[17] = position(e.cu_cls);
            r[18] = position(e.ag_cls);
            r[19] = has_badge(e, "REPLACE CRYSTAL") ? 1 : 0;
            break;
        case SensorKind::corr_er:
            // "Pending" or an empty level is not known yet: no value, not a failed image.
            r[8] = position(core::ER_LEVELS, e.lvl);
            r[9] = clamp(v, "rate_nm", 10);
            r[10] = clamp(v, "loss_nm");
            r[11] = clamp(v, "life", 10);
            r[12] = clamp(v, "temp_f", 10);
            r[13] = v.has_flag("fault") ? 1 : 0;
            r[14] = has_badge(e, "REPLACE PROBE") ? 1 : 0;
            break;
        case SensorKind::corr_node:
            // The class number in ISA mode; in ER mode the level (the evaluation's main value is
            // the rate there); NOVAL while neither is known.
            if (e.mode == alarms::NodeMode::isa)
                r[8] = clamp(e.main);
            else if (e.mode == alarms::NodeMode::er)
                r[8] = position(core::ER_LEVELS, e.lvl);
            r[9] = clamp(v, "metal_code");
            r[10] = clamp(v, "a30");
            r[11] = clamp(v, "rate_nm", 10);
            r[12] = clamp(v, "loss_nm");
            r[13] = clamp(v, "life_used");
            r[14] = clamp(v, "temp_f", 10);
            r[15] = clamp(v, "rh", 10);
            r[16] = clamp(v, "cart_f", 10);
            r[17] = clamp(v, "flags_raw");
            r[18] = has_badge(e, "REPLACE CARTRIDGE") ? 1 : 0;
            // Tells a client how to read r[8]: 1 for a class number, 2 for a position in
            // ER_LEVELS, 0 when neither mode applies.
            r[19] = e.mode == alarms::NodeMode::isa ? 1 : e.mode == alarms::NodeMode::er ? 2 : 0;
            break;
        case SensorKind::gas: {
            int level = 0;
            for (const auto& g : e.gases)
                level = std::max(level, g.a);
            r[8] = static_cast<std::int16_t>(level);
            r[9] = clamp(v, "h2s", 10);
            r[10] = clamp(v, "cl2", 100);
            r[11] = clamp(v, "clo2", 100);
            r[12] = clamp(v, "nh3", 10);
            r[13] = clamp(v, "co");
            r[14] = clamp(v, "o2", 10);
            r[15] = clamp(v, "lel", 10);
            r[16] = v.has_flag("fault") ? 1 : 0;
            r[17] = v.has_flag("cal_due") ? 1 : 0;
            break;
        }
    }
}

void slot_block(std::int16_t* r, const SlotData& d, double now) {
    const alarms::StatsRow& row = d.row;
    std::fill(r, r + BLOCK, NOVAL);
    const std::string_view ev = row.eval.st;
    const auto bat = number_of(row.v, "battery_v");
    // The value 1 marks a slot with a row. The alarm bits follow row.eval.st while r[2] follows
    // row.st, so they can differ: "off" with an evaluation of "hi" gives 1 + 4 = 5 here and 4 in
    // r[2].
    int bits = 1;
    if (row.st != "off") bits |= 2;
    if (ev == "hi") bits |= 4;
    if (ev == "lo") bits |= 8;
    if (ev == "warn") bits |= 16;
    if (row.v.has_flag("sensor_alarm") || row.v.has_flag("fault")) bits |= 32;
    if (row.gw) {
        if (json_member_true(*row.gw, "heard")) bits |= 64;
        if (json_member_true(*row.gw, "setpoints")) bits |= 128;
    }
    if (bat && *bat < (row.k == SensorKind::temp ? 3.0 : 2.6)) bits |= 256;
    r[0] = static_cast<std::int16_t>(bits);
    r[1] = type_code(row.k);
    r[2] = state_code(row.st);
    // The cap keeps a long silence at the largest 16-bit value: differences of 1,966,020 or more
    // all read as 32767.
    r[3] = clamp(std::min(32767.0, (now - row.ls) / 60));
    // Fifteen bits keep the register from going negative. The count wraps, so 32768 accepted
    // readings read as 0 and a client can only compare for change.
    r[4] = static_cast<std::int16_t>(d.accepted & 32767);
    r[5] = clamp(bat, 1000);
    r[6] = row.rs ? clamp(static_cast<double>(*row.rs)) : NOVAL;
    r[7] = clamp(row.sn, 10);
    kind_registers(r, row);
}

}  // namespace

Image build_regs(const SlotMap& slots, int beat, double now,
                 const std::unordered_map<std::string, SlotData>& rows, const SiteFlags& flags) {
    int top = 0;
    for (const auto& [name, slot] : slots)
        top = std::max(top, slot);
    Image img(static_cast<std::size_t>(HEAD + top * BLOCK), 0);

    int n_alarm = 0, n_warn = 0, n_off = 0;
    std::optional<double> last_any;
    // The totals cover only slotted sensors with a row; if there are none, last_any stays empty
    // and img[6] becomes NOVAL.
    for (const auto& [name, slot] : slots) {
        auto it = rows.find(name);
        if (it == rows.end()) continue;
        const alarms::StatsRow& row = it->second.row;
        if (row.st == "hi" || row.st == "lo") ++n_alarm;
        if (row.st == "warn") ++n_warn;
        if (row.st == "off") ++n_off;
        if (!last_any || row.ls > *last_any) last_any = row.ls;
    }
    img[0] = 1;
    img[1] = static_cast<std::int16_t>(top);
    img[2] = static_cast<std::int16_t>(beat & 32767);
    img[3] = static_cast<std::int16_t>(1 | (flags.gw_receiving ? 2 : 0) |
                                       (flags.mqtt_connected ? 4 : 0) | (flags.demo ? 16 : 0));
    img[4] = static_cast<std::int16_t>(n_alarm);
    img[5] = static_cast<std::int16_t>(n_off);
    img[6] = last_any ? clamp(std::min(32767.0, now - *last_any)) : NOVAL;
    img[7] = static_cast<std::int16_t>(n_warn);

    for (const auto& [name, slot] : slots) {
        // Slots count from 1, and a number outside the range gets no block. Its sensor still
        // counts in the header totals above.
        if (slot < 1 || slot > MAX_SLOTS) continue;
        std::int16_t* r = img.data() + slot_base(slot);
        auto it = rows.find(name);
        if (it == rows.end()) {
            // r[0] stays 0 here, whereas slot_block always sets its lowest bit, so a client can
            // tell a sensor without data from one with a row.
            std::fill(r, r + BLOCK, NOVAL);
            r[0] = 0;
            r[1] = 0;
            r[2] = 5;
            r[4] = 0;
        } else {
            slot_block(r, it->second, now);
        }
    }
    return img;
}

bool gateway_receiving(const core::Json& g) {
    if (!g.is_object()) return false;
    // Once "ns" is an object its gateways alone decide, and "conn" is not consulted even when the
    // list is absent or empty. An "ago" of 89.9 counts, 90 does not.
    if (auto ns = g.find("ns"); ns != g.end() && ns->is_object()) {
        auto gws = ns->find("gateways");
        if (gws == ns->end() || !gws->is_array()) return false;
        for (const auto& gw : *gws) {
            if (!gw.is_object()) continue;
            auto ago = gw.find("ago");
            if (ago != gw.end() && ago->is_number() && ago->get<double>() < 90) return true;
        }
        return false;
    }
    auto conn = g.find("conn");
    return conn != g.end() && conn->is_string() &&
           (*conn == "connected" || *conn == "receiving");
}

BuildFn site_builder(SiteDeps deps) {
    return [deps = std::move(deps)](const AssignFn& assign, int beat) -> Image {
        const double now = deps.clock.now();
        std::vector<std::string> names;
        if (deps.gw_names) names = deps.gw_names();
        {
            std::lock_guard lk(deps.table.lock);
            names.reserve(names.size() + deps.table.size());
            deps.table.for_each([&](const registry::SensorEntry& e) { names.push_back(e.name); });
        }
        // Runs between the two locked sections, so the table may change meanwhile. A sensor gone
        // by the second section is skipped there and shows as having no data.
        const SlotMap slots = assign(names);

        std::unordered_map<std::string, SlotData> rows;
        rows.reserve(slots.size());
        {
            std::lock_guard lk(deps.table.lock);
            for (const auto& [name, slot] : slots) {
                const registry::SensorEntry* e = deps.table.find(name);
                // An entry without history gets no row, so it keeps its slot but is shown like a
                // sensor never heard.
                if (!e || e->hist.empty()) continue;
                SlotData d{deps.row ? deps.row(*e, now) : alarms::stats(*e, now, deps.ctx),
                           deps.accepted ? deps.accepted(*e) : e->hist.size()};
                rows.emplace(name, std::move(d));
            }
        }
        // The rows are copies, so the flags and the image are produced after the table's lock is
        // released.
        SiteFlags flags;
        flags.gw_receiving = deps.gw_receiving && deps.gw_receiving();
        flags.mqtt_connected = deps.status.mqtt() == "connected";
        flags.demo = deps.status.demo.load();
        return build_regs(slots, beat, now, rows, flags);
    };
}

}  // namespace tollamere::modbus
