/*
 * Produces a gateway input image that changes with the clock, without any hardware. The
 * constructor takes the sensor plan from the configuration, sizes the image once and gives each
 * sensor a start state and a first due time. Each read() walks the plan, has payload() build new
 * bytes for the sensors that are due, and writes them with the counter and the heard bit into the
 * same buffer, so the others keep their last bytes. SimRandom locks its own draws, but the image
 * and the two maps have no lock, so calls that touch them must come one at a time.
 */
#include "gateway/simulator.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tollamere::gateway {

using core::Json;

namespace {

std::string lower(std::string s) {
    // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
    // bytes, hence the cast.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
// `lname` must be lowercased by the caller already; the fragments are written in lower case.
bool has(const std::string& lname, std::string_view frag) {
    return lname.find(frag) != std::string::npos;
}

// trunc(x) as the payload field's integer, held to the field's range so no value wraps into
// nonsense (a gauss draw far in a tail cannot turn a temperature negative).
std::int64_t trunc_to(double x, std::int64_t lo, std::int64_t hi) {
    // NaN would fail both range tests below and reach the integer cast, which is undefined for it.
    // Infinities give 0 too, not the nearer bound.
    if (!std::isfinite(x)) return 0;
    const double t = std::trunc(x);
    if (t < static_cast<double>(lo)) return lo;
    if (t > static_cast<double>(hi)) return hi;
    return static_cast<std::int64_t>(t);
}

// Big-endian; bits above the low 16 are dropped. `b` must already reach past `at` + 1, as nothing
// here grows it.
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
// Cuts toward zero, then stores two's complement: -250.7 becomes -250 and gives FF 06.
void put_i16(std::vector<std::uint8_t>& b, std::size_t at, double x) {
    put16(b, at, static_cast<std::uint16_t>(trunc_to(x, -32768, 32767)));
}
void put_u16(std::vector<std::uint8_t>& b, std::size_t at, double x) {
    put16(b, at, static_cast<std::uint16_t>(trunc_to(x, 0, 65535)));
}
void put_u32(std::vector<std::uint8_t>& b, std::size_t at, double x) {
    // The ceiling is 0xFFFFFFFE, so this never writes four FF bytes.
    const auto v = static_cast<std::uint32_t>(trunc_to(x, 0, 0xFFFFFFFE));
    b[at] = static_cast<std::uint8_t>(v >> 24);
    b[at + 1] = static_cast<std::uint8_t>(v >> 16);
    b[at + 2] = static_cast<std::uint8_t>(v >> 8);
    b[at + 3] = static_cast<std::uint8_t>(v);
}

}  // namespace

double SimRandom::uniform(double a, double b) {
    std::lock_guard lk(mu_);
    return std::uniform_real_distribution<double>(a, b)(g_);
}
double SimRandom::gauss(double mean, double sd) {
    std::lock_guard lk(mu_);
    // A distribution made for each call carries no spare value over, so the engine under the lock
    // is the only state the draws share.
    return std::normal_distribution<double>(mean, sd)(g_);
}
std::int64_t SimRandom::uniform_int(std::int64_t a, std::int64_t b) {
    std::lock_guard lk(mu_);
    return std::uniform_int_distribution<std::int64_t>(a, b)(g_);
}
SimRandom& SimRandom::shared() {
    // A function-local static is initialised once even when several threads arrive together.
    static SimRandom r{std::random_device{}()};
    return r;
}

std::uint16_t probe_temp_word(double c) {
    // nearbyint under the default rounding mode rounds halves to the even neighbour.
    const double tenths = std::nearbyint(c * 10.0);
    // Holding the value to the signed 16-bit range keeps the cast defined: 4000 °C would be 40000
    // tenths and gives 7F FF.
    const double held = std::clamp(tenths, -32768.0, 32767.0);
    return static_cast<std::uint16_t>(static_cast<std::int16_t>(held));
}

Simulated::Simulated(const Json& doc, const core::Clock* clock, SimRandom* shared)
    : plan_(split_plan(doc)),
      clock_(clock ? clock : &core::SystemClock::instance()),
      rnd_(shared ? shared : &SimRandom::shared()) {
    std::int64_t longest = 64;
    // The image ends 8 bytes past the furthest need: an 11-byte payload at byte 100 makes
    // `longest` 111 and the image 119 bytes. The floor of 64 also absorbs a negative diagnostic
    // position.
    longest = std::max(longest, plan_.diag_pos.value_or(0) + 8);
    for (const auto& s : plan_.sensors) {
        if (!s.info)
            throw std::runtime_error("sensor " + s.name + ": unknown model \"" + s.model + "\"");
        if (s.has_start && s.start >= 0) longest = std::max(longest, s.start + s.info->len);
    }
    // A bad hand-edited position must not make a huge image (the gateway's data is at most
    // 1500 bytes; a payload may start at its last byte).
    longest = std::min<std::int64_t>(longest, 4096);
    buf_.assign(static_cast<std::size_t>(longest + 8), 0);

    // The fixed seed gives the same start states for the same plan and leaves the shared generator
    // untouched. The draws come in sequence, so adding or reordering one changes the values of
    // everything after it.
    SimRandom own(7);
    for (const auto& s : plan_.sensors) {
        const double due = clock_->now() + own.uniform(0.5, 4.0);
        SimSensorState st;
        st.phase = own.uniform(0, 6.28);
        st.loss = own.uniform(80, 400);
        st.days = st.days_seed = own.uniform_int(20, 120);
        st.cu = own.uniform(150, 450);
        st.ag = own.uniform(120, 400);
        // Both maps go by sensor name, so sensors need distinct names to have a schedule and a
        // state of their own.
        next_[s.name] = due;
        state_[s.name] = st;
    }
}

Json Simulated::identify() {
    return {{"product_name", "HD67F25-B2-915MHz (simulated)"},
            {"vendor", "ADFweb S.r.l. (simulated)"},
            {"ip_address", "simulated"}};
}

// The pointer stays valid while the object lives, since no entry is ever erased, but read()
// changes what it points to.
const SimSensorState* Simulated::state(const std::string& name) const {
    auto it = state_.find(name);
    return it == state_.end() ? nullptr : &it->second;
}

std::optional<double> Simulated::next_due(const std::string& name) const {
    auto it = next_.find(name);
    if (it == next_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::uint8_t> Simulated::read() {
    const double t = clock_->now();
    const std::size_t n = buf_.size();
    for (const auto& s : plan_.sensors) {
        double& due = next_[s.name];
        // A sensor sends at most one uplink per call, however late the call is; missed intervals
        // are not made up.
        if (t < due) continue;
        SimSensorState& st = state_[s.name];
        const auto p = payload(s, st, t);
        // The sign test comes before the unsigned cast, which would turn a negative start into a
        // huge one. A payload that does not fit whole is not written, yet the counter and the
        // schedule still move on.
        if (s.has_start && s.start >= 0 && static_cast<std::uint64_t>(s.start) + p.size() <= n)
            std::copy(p.begin(), p.end(), buf_.begin() + s.start);
        if (s.counter) {
            // The first uplink counts as 1, and 65535 is followed by 0.
            st.fc = static_cast<std::uint16_t>(st.fc + 1);
            // A counter position outside the image is not written (the image keeps its size).
            if (*s.counter >= 0 && static_cast<std::uint64_t>(*s.counter) + 2 <= n)
                put16(buf_, static_cast<std::size_t>(*s.counter), st.fc);
        }
        // `due` refers into the map, so this sets the next uplink, counted from now and not from
        // the old due time.
        due = t + rnd_->uniform(30, 90);
        if (plan_.diag_pos && s.dev_index && *s.dev_index > 0 && *plan_.diag_pos >= 0) {
            const std::int64_t row = *s.dev_index - 1;
            // One bit per device, lowest bit first: index 10 is row 9, so bit 1 of the second
            // diagnostic byte. Bits are only ever set, never cleared.
            const std::int64_t at = *plan_.diag_pos + row / 8;
            if (static_cast<std::uint64_t>(at) < n)
                buf_[static_cast<std::size_t>(at)] |= static_cast<std::uint8_t>(1u << (row % 8));
        }
    }
    return buf_;
}

std::vector<std::uint8_t> Simulated::payload(const SplitSensor& s, SimSensorState& st, double t) {
    const std::string name = lower(s.name);
    const std::string& m = s.model;
    const double phi = st.phase;
    if (m == "d20lb" || m == "d22lb" || m == "d23lb") {
        // The first uplink of a probe model is this fixed reply; the flag makes every later one a
        // measurement.
        if (!st.sp_sent) {
            st.sp_sent = true;
            const bool freezer = has(name, "freez");
            return {0x0C, 0xE4, 0x00, 0x00, static_cast<std::uint8_t>(freezer ? 0xE7 : 0xF6),
                    static_cast<std::uint8_t>(freezer ? 0xFB : 0x1E), 0x7C, 0xF6, 0x23, 0x00, 0x00};
        }
        // "freez" is tested before "cool", so a name with both counts as a freezer. The first
        // temperature then swings 1.2 degrees around the base in a cycle of about 94 minutes (2π ×
        // 900 s).
        const double base = has(name, "freez") ? -12.0 : has(name, "cool") ? 3.5 : 22.0;
        const double t1 = base + 1.2 * std::sin(t / 900 + phi) + rnd_->gauss(0, 0.15);
        const double t2 = base + 4.0 + std::sin(t / 700 + phi) + rnd_->gauss(0, 0.15);
        const auto mv = 3300 - rnd_->uniform_int(0, 4);
        std::vector<std::uint8_t> b(11, 0);
        put16(b, 0, static_cast<std::uint32_t>(mv));
        put16(b, 2, probe_temp_word(t1));
        put16(b, 7, probe_temp_word(t2));
        put16(b, 9, m == "d23lb" ? probe_temp_word(t2 - 1.5) : 0x7FFF);
        return b;
    }
    if (m == "lht65n") {
        std::vector<std::uint8_t> b(11, 0);
        put16(b, 0, 0xCBEA);
        // Hundredths of a degree: 21.5 gives 2150, stored as 08 66.
        put_i16(b, 2, 100 * (21.5 + rnd_->gauss(0, 0.2)));
        put_u16(b, 4, 10 * (44 + rnd_->gauss(0, 1)));
        b[6] = 1;
        put16(b, 7, 0x7FFF);
        return b;
    }
    if (m == "vm_gj4") {
        // Drawn on every call although only the first is kept, so the sequence of draws does not
        // depend on what the state already holds. `base_draw` below works the same way.
        const double lost_draw = rnd_->uniform(40, 400);
        if (!st.lost) st.lost = lost_draw;
        int code = 1;
        if (has(name, "silver"))
            code = 3;
        else if (has(name, "zinc"))
            code = 4;
        else if (has(name, "steel"))
            code = 5;
        else if (has(name, "crystal"))
            code = 6;
        // The code is settled by the first uplink and read back from the state afterwards; a name
        // with none of the words gets 1.
        if (!st.metal) st.metal = code;
        code = *st.metal;
        const bool plain = code == 4 || code == 5;
        const double k = plain ? 1.0 : 1.7;
        const double base_draw = code == 4 ? rnd_->uniform(80, 300) : rnd_->uniform(150, 650);
        if (!st.a30base) st.a30base = base_draw;
        // Swings 10 % around the sensor's base. The rate is per 30 days, and each uplink adds one
        // hour of it to `lost`: 360 with `k` 1 adds 360 / 10 / 30 / 24 = 0.05.
        const auto a30 = trunc_to(*st.a30base * (1 + 0.1 * std::sin(t / 3000 + phi)) +
                                      rnd_->gauss(0, 8),
                                  -32768, 32767);
        *st.lost += static_cast<double>(a30) / (10 * k) / 30 / 24;
        // The noise could in principle make the rate negative, and the total must not fall below
        // zero.
        if (*st.lost < 0) *st.lost = 0;
        int cls = 0;
        if (!plain) {
            // The lowest limit depends on the code: a rate of 250 is class 2 for code 3 but class
            // 1 for codes 1 and 6. Codes 4 and 5 keep class 0.
            const std::int64_t limit = code == 3 || code == 7 ? 200 : 300;
            cls = a30 < limit ? 1 : a30 < 1000 ? 2 : a30 < 2000 ? 3 : 4;
        }
        const double tc = 22.0 + rnd_->gauss(0, 0.2);
        std::uint8_t flags = 0x07;
        // Only a sensor's first uplink carries this bit, so its flags are 0x87 and later ones
        // 0x07.
        if (!st.booted) flags |= 0x80;
        st.booted = true;
        std::vector<std::uint8_t> b(17, 0);
        b[0] = 1;
        b[1] = static_cast<std::uint8_t>(code);
        b[2] = static_cast<std::uint8_t>(cls);
        b[3] = static_cast<std::uint8_t>(std::min<std::int64_t>(
            100, trunc_to(*st.lost / (plain ? 250 : 350), 0, 100)));
        put_u32(b, 4, 10 * *st.lost);
        put16(b, 8, static_cast<std::uint16_t>(static_cast<std::int16_t>(a30)));
        put_i16(b, 10, 100 * (tc + 0.3));
        put_i16(b, 12, 100 * tc);
        b[14] = static_cast<std::uint8_t>(trunc_to(2 * (44 + rnd_->gauss(0, 1)), 0, 200));
        b[15] = 180;
        b[16] = flags;
        return b;
    }
    if (m == "pa_q") {
        // Exposure days run on with every uplink; before they leave the range a real crystal
        // reports (0 to 3650) they start again from the seeded value, as after a new crystal.
        st.days += 1;
        if (st.days >= 3650) st.days = st.days_seed;
        const double cu = st.cu * (1 + 0.08 * std::sin(t / 3000 + phi));
        const double ag = st.ag * (1 + 0.08 * std::sin(t / 2500));
        const auto days = static_cast<double>(st.days);
        std::vector<std::uint8_t> b(16, 0);
        b[0] = 1;
        b[1] = 3;
        // Rate times exposure: 300 per 30 days over 100 days gives 1000. With the seeded ranges
        // the product peaks near 59,100, so the mask cuts nothing.
        put16(b, 2, static_cast<std::uint32_t>(trunc_to(cu * days / 30, 0, INT64_MAX / 2) & 0xFFFF));
        put16(b, 4, static_cast<std::uint32_t>(trunc_to(ag * days / 30, 0, INT64_MAX / 2) & 0xFFFF));
        put_u16(b, 6, cu);
        put_u16(b, 8, ag);
        put_u16(b, 10, days);
        put_i16(b, 12, 2250 + rnd_->gauss(0, 30));
        b[14] = 44;
        b[15] = 82;
        return b;
    }
    if (m == "pa_er") {
        // The loss only grows, by 0.4 an uplink, which adds 40 to the field in hundredths.
        st.loss += 0.4;
        std::vector<std::uint8_t> b(14, 0);
        b[0] = 1;
        put_u32(b, 2, 100 * st.loss);
        put_u16(b, 6, 10 * (22 + 6 * std::sin(t / 4000 + phi)));
        put16(b, 8, 815);
        put_i16(b, 10, 2400 + rnd_->gauss(0, 40));
        put16(b, 12, 3550);
        return b;
    }
    if (m == "fumarel" || m == "fumarel3") {
        std::vector<std::uint8_t> b(m == "fumarel" ? 8 : 16, 0);
        b[0] = 1;
        put16(b, 2, 3500);
        b[4] = 1;
        // The noise can push the low point of the cycle, 0.4, below zero, so the value is floored.
        // There is no phase here, so all sensors of these models swing together.
        put_i16(b, 5, 10 * std::max(0.0, 1.2 + 0.8 * std::sin(t / 600) + rnd_->gauss(0, 0.2)));
        if (m == "fumarel3") {
            b[8] = 5;
            put_i16(b, 9, 2090 + rnd_->gauss(0, 3));
            b[12] = 6;
            put_i16(b, 13, std::fabs(rnd_->gauss(4, 2)));
        }
        return b;
    }
    // A catalogue model without a synthesis: zeros of its length (the splitter notes them).
    return std::vector<std::uint8_t>(static_cast<std::size_t>(s.info ? s.info->len : 0), 0);
}

}  // namespace tollamere::gateway
