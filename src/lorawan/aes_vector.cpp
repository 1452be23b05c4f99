// The vector block engine: AES-128 on one block held in a 128-bit register, with SubBytes computed
// by nibble-indexed register shuffles (PSHUFB) instead of memory look-ups.
//
// Why: the table engine spends most of its time taking the state apart byte by byte for the 160
// S-box look-ups of a block, and those look-ups are the one cache-timing exposure of the cipher.
// Here all 16 bytes go through SubBytes at once, and every "look-up" is a permutation of a 16-byte
// constant held in a register: no memory address and no branch depends on key or data.
//
// How SubBytes is computed: GF(2^8) is mapped (a field isomorphism, linear over GF(2)) onto the
// tower field K = F[t]/(t^2 + t + 1/a) over F = GF(2^4), where an element is a pair of nibbles.
// With x = a·i·t + k, j = i ^ k, the inverse of x follows from GF(2^4) inverses and sums alone:
//     iak = 1/i + a/k,  jak = 1/j + a/k,  io = j + 1/iak,  jo = i + 1/jak,
//     x^-1 = H·t + L  with  L = 1/io,  H = (1/jo + (1 + a)·L) / a.
// "1/0" is given the byte 0x80, which PSHUFB turns into 0 at the next shuffle; that makes the
// formulas hold for the nibbles that are zero (x = 0 included). The basis change in, and the basis
// change back with the affine map of the S-box out, are GF(2)-linear, so each is two 16-entry
// shuffles (one per nibble) and an XOR. Every table below is derived from the field arithmetic at
// compile time and checked against SBOX and INV for all 256 bytes, so a wrong derivation does not
// build.
#include "lorawan/aes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// TM_AES_NO_VECTOR builds the table engine alone, as on other CPUs.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && !defined(TM_AES_NO_VECTOR)
#define TM_AES_VECTOR 1
#include <tmmintrin.h>
#endif

namespace tollamere::lorawan {

namespace {

using Nibbles = std::array<std::uint8_t, 16>;

// GF(2^4) modulo x^4 + x + 1.
constexpr std::uint8_t f_mul(unsigned a, unsigned b) {
    unsigned r = 0;
    for (int n = 0; n < 4; ++n)
        if ((b >> n) & 1) r ^= a << n;
    for (int n = 6; n >= 4; --n)
        if ((r >> n) & 1) r ^= 0x13u << (n - 4);
    return static_cast<std::uint8_t>(r);
}

constexpr std::uint8_t f_inv(unsigned a) {
    for (unsigned b = 1; b < 16; ++b)
        if (f_mul(a, b) == 1) return static_cast<std::uint8_t>(b);
    return 0;
}

// An element h·t + l of K.
struct Pair {
    std::uint8_t h = 0, l = 0;
    constexpr bool operator==(const Pair&) const = default;
};

constexpr Pair k_add(Pair x, Pair y) {
    return {static_cast<std::uint8_t>(x.h ^ y.h), static_cast<std::uint8_t>(x.l ^ y.l)};
}

struct Tower {
    std::uint8_t a = 0;  // t^2 = t + nu with nu = 1/a
    std::uint8_t nu = 0;
    std::array<Pair, 8> basis{};  // images of x^0 .. x^7 of the AES field

    constexpr Pair mul(Pair x, Pair y) const {
        const std::uint8_t hh = f_mul(x.h, y.h);
        return {static_cast<std::uint8_t>(hh ^ f_mul(x.h, y.l) ^ f_mul(x.l, y.h)),
                static_cast<std::uint8_t>(f_mul(hh, nu) ^ f_mul(x.l, y.l))};
    }
    // The image of an AES-field byte.
    constexpr Pair map(unsigned s) const {
        Pair v;
        for (int n = 0; n < 8; ++n)
            if ((s >> n) & 1) v = k_add(v, basis[n]);
        return v;
    }
    constexpr std::uint8_t unmap(Pair p) const {
        for (unsigned s = 0; s < 256; ++s)
            if (map(s) == p) return static_cast<std::uint8_t>(s);
        return 0;
    }
};

constexpr Tower make_tower() {
    Tower tw;
    // The smallest a for which t^2 + t + 1/a has no root in F, i.e. K is a field.
    for (unsigned a = 2; a < 16 && tw.a == 0; ++a) {
        const unsigned nu = f_inv(a);
        bool root = false;
        for (unsigned r = 0; r < 16; ++r)
            root = root || (f_mul(r, r) ^ r ^ nu) == 0;
        if (!root) {
            tw.a = static_cast<std::uint8_t>(a);
            tw.nu = static_cast<std::uint8_t>(nu);
        }
    }
    // A root theta of the AES polynomial x^8 + x^4 + x^3 + x + 1 in K; x^n -> theta^n is then
    // an isomorphism.
    for (unsigned c = 1; c < 256; ++c) {
        const Pair theta{static_cast<std::uint8_t>(c >> 4), static_cast<std::uint8_t>(c & 15)};
        std::array<Pair, 9> pw{};
        pw[0] = Pair{0, 1};
        for (int n = 1; n <= 8; ++n)
            pw[n] = tw.mul(pw[n - 1], theta);
        const Pair v = k_add(k_add(k_add(pw[8], pw[4]), k_add(pw[3], pw[1])), pw[0]);
        if (v == Pair{}) {
            for (int n = 0; n < 8; ++n)
                tw.basis[n] = pw[n];
            break;
        }
    }
    return tw;
}

constexpr Tower kTower = make_tower();

// The linear part of the S-box's affine map.
constexpr std::uint8_t affine_linear(unsigned q) {
    auto rot = [](unsigned v, unsigned n) { return ((v << n) | (v >> (8 - n))) & 0xFF; };
    return static_cast<std::uint8_t>(q ^ rot(q, 1) ^ rot(q, 2) ^ rot(q, 3) ^ rot(q, 4));
}

// What PSHUFB does to one byte.
constexpr std::uint8_t shuffle(const Nibbles& table, std::uint8_t index) {
    return (index & 0x80) ? 0 : table[index & 15];
}

// A byte in the tower basis is packed as i in the high nibble and k in the low one.
struct VectorTables {
    // Into the tower basis, from the low and the high nibble of a byte: the plain basis change
    // (encryption), and the inverse affine map of the S-box followed by it (decryption; its
    // constant sits in the low table).
    Nibbles pack_lo, pack_hi, dec_pack_lo, dec_pack_hi;
    Nibbles inv;     // 1/n in F, 0x80 for n = 0
    Nibbles a_over;  // a/n in F, 0x80 for n = 0
    // Out of the inversion: what io and what jo add to x^-1 (decryption), to the linear part of
    // S(x) (the last encryption round; the constant 0x63 goes in with the round key), and to
    // that and {02}·that packed in the tower basis (the other encryption rounds).
    Nibbles dec_io, dec_jo, enc_io, enc_jo, packed_io, packed_jo, packed2_io, packed2_jo;

    constexpr std::uint8_t pack(std::uint8_t b) const {
        return shuffle(pack_lo, b & 15) ^ shuffle(pack_hi, b >> 4);
    }
};

constexpr VectorTables make_tables() {
    const Tower& tw = kTower;
    const std::uint8_t a = tw.a, a_inv = f_inv(tw.a);
    const auto packed = [&](unsigned b) {
        const Pair p = tw.map(b);  // x = a·i·t + k
        return static_cast<std::uint8_t>(f_mul(p.h, a_inv) << 4 | p.l);
    };
    // The inverse of the S-box's affine map, as a byte map; its value at 0 is its constant.
    std::array<std::uint8_t, 256> aff_inv{};
    for (unsigned s = 0; s < 256; ++s)
        aff_inv[(affine_linear(s) ^ 0x63) & 0xFF] = static_cast<std::uint8_t>(s);
    VectorTables t{};
    for (unsigned n = 0; n < 16; ++n) {
        t.pack_lo[n] = packed(n);
        t.pack_hi[n] = packed(n << 4);
        t.dec_pack_lo[n] = packed(aff_inv[n]);
        t.dec_pack_hi[n] = packed(aff_inv[n << 4] ^ aff_inv[0]);
        t.inv[n] = n == 0 ? 0x80 : f_inv(n);
        t.a_over[n] = n == 0 ? 0x80 : f_mul(a, f_inv(n));
        if (n == 0) continue;  // io or jo of 0 stands for an infinite 1/0: it adds nothing
        const std::uint8_t r = f_inv(n);
        t.dec_io[n] = tw.unmap(Pair{f_mul(f_mul(1 ^ a, a_inv), r), r});
        t.dec_jo[n] = tw.unmap(Pair{f_mul(a_inv, r), 0});
        t.enc_io[n] = affine_linear(t.dec_io[n]);
        t.enc_jo[n] = affine_linear(t.dec_jo[n]);
        t.packed_io[n] = packed(t.enc_io[n]);
        t.packed_jo[n] = packed(t.enc_jo[n]);
        t.packed2_io[n] = packed(_xt(t.enc_io[n]));
        t.packed2_jo[n] = packed(_xt(t.enc_jo[n]));
    }
    return t;
}

constexpr VectorTables kTables = make_tables();

// The inversion on one packed byte, as the vector code does it on sixteen.
struct IoJo {
    std::uint8_t io, jo;
};
constexpr IoJo invert(std::uint8_t p) {
    const VectorTables& t = kTables;
    const std::uint8_t i = p >> 4, k = p & 15, j = i ^ k, ak = shuffle(t.a_over, k);
    const std::uint8_t iak = shuffle(t.inv, i) ^ ak, jak = shuffle(t.inv, j) ^ ak;
    return {static_cast<std::uint8_t>(shuffle(t.inv, iak) ^ j),
            static_cast<std::uint8_t>(shuffle(t.inv, jak) ^ i)};
}

constexpr bool tables_give_sbox_and_inverse() {
    const VectorTables& t = kTables;
    const auto out = [](const Nibbles& io, const Nibbles& jo, IoJo v) {
        return static_cast<std::uint8_t>(shuffle(io, v.io) ^ shuffle(jo, v.jo));
    };
    for (unsigned x = 0; x < 256; ++x) {
        const IoJo e = invert(t.pack(static_cast<std::uint8_t>(x)));
        const std::uint8_t s = SBOX[x] ^ 0x63;  // what the tables give: S(x) without constant
        if (out(t.enc_io, t.enc_jo, e) != s || out(t.packed_io, t.packed_jo, e) != t.pack(s) ||
            out(t.packed2_io, t.packed2_jo, e) != t.pack(_xt(s)))
            return false;
        const IoJo d = invert(shuffle(t.dec_pack_lo, x & 15) ^ shuffle(t.dec_pack_hi, x >> 4));
        if (out(t.dec_io, t.dec_jo, d) != INV[x]) return false;
    }
    return true;
}

// Byte index 4c + r of the register is row r of column c, as in the block's memory order.
constexpr Nibbles kShiftRows = [] {
    Nibbles p{};
    for (unsigned c = 0; c < 4; ++c)
        for (unsigned r = 0; r < 4; ++r)
            p[4 * c + r] = static_cast<std::uint8_t>(4 * ((c + r) % 4) + r);
    return p;
}();
constexpr Nibbles kInvShiftRows = [] {
    Nibbles p{};
    for (unsigned i = 0; i < 16; ++i)
        p[kShiftRows[i]] = static_cast<std::uint8_t>(i);
    return p;
}();
// Row r of each column takes row r + n of the same column.
template <unsigned n>
constexpr Nibbles kColumnTurn = [] {
    Nibbles p{};
    for (unsigned c = 0; c < 4; ++c)
        for (unsigned r = 0; r < 4; ++r)
            p[4 * c + r] = static_cast<std::uint8_t>(4 * c + (r + n) % 4);
    return p;
}();

// Where the encryption keeps the state's bytes. Moving bytes costs shuffles, the instruction a
// round is made of, so ShiftRows is not done in place: after round r, register byte m
// holds state byte kLayout[r][m], the layout in which the {02}·S term of MixColumns needs no
// move. The other three terms and the round keys are shuffled into that layout instead (the keys
// once, when the key is prepared). Four rounds bring the layout back round.
constexpr std::array<Nibbles, 10> kLayout = [] {
    std::array<Nibbles, 10> l{};
    for (unsigned m = 0; m < 16; ++m)
        l[0][m] = static_cast<std::uint8_t>(m);
    for (unsigned r = 1; r < 10; ++r)
        for (unsigned m = 0; m < 16; ++m)
            l[r][m] = kInvShiftRows[l[r - 1][m]];
    return l;
}();

constexpr Nibbles inverse_of(const Nibbles& p) {
    Nibbles q{};
    for (unsigned m = 0; m < 16; ++m)
        q[p[m]] = static_cast<std::uint8_t>(m);
    return q;
}

// For round r (1..9): the shuffles that bring the terms of MixColumns with the column turned by
// 1, 2 and 3 rows from the layout of round r - 1 into that of round r.
constexpr std::array<std::array<Nibbles, 3>, 10> kRoundTurns = [] {
    std::array<std::array<Nibbles, 3>, 10> t{};
    for (unsigned r = 1; r < 10; ++r) {
        const Nibbles from = inverse_of(kLayout[r - 1]);
        for (unsigned n = 1; n <= 3; ++n)
            for (unsigned m = 0; m < 16; ++m) {
                const unsigned turned = 4 * (kLayout[r][m] / 4) + (kLayout[r][m] + n) % 4;
                t[r][n - 1][m] = from[kShiftRows[turned]];
            }
    }
    return t;
}();

// The last round: ShiftRows out of the layout of round 9 into the block's byte order.
constexpr Nibbles kFinalShift = [] {
    const Nibbles from = inverse_of(kLayout[9]);
    Nibbles p{};
    for (unsigned m = 0; m < 16; ++m)
        p[m] = from[kShiftRows[m]];
    return p;
}();

static_assert(kTower.a != 0 && kTower.basis[0] == (Pair{0, 1}),
              "no tower field representation found");
static_assert(tables_give_sbox_and_inverse(), "vector S-box tables do not reproduce the S-box");

#ifdef TM_AES_VECTOR

#define TM_SSSE3 __attribute__((target("ssse3"), always_inline)) inline

TM_SSSE3 __m128i load(const Nibbles& n) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(n.data()));
}
TM_SSSE3 __m128i load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
TM_SSSE3 __m128i shuf(__m128i table, __m128i index) {
    return _mm_shuffle_epi8(table, index);
}
// a ^ b, kept as written: the compiler otherwise regroups chains of XORs into one long serial
// chain, which lengthens the round's critical path.
TM_SSSE3 __m128i xor_(__m128i a, __m128i b) {
    __m128i r = _mm_xor_si128(a, b);
    asm("" : "+x"(r));
    return r;
}
TM_SSSE3 __m128i xor3(__m128i a, __m128i b, __m128i c) {
    return _mm_xor_si128(_mm_xor_si128(a, b), c);
}

// The constants both directions hold in registers.
struct Common {
    __m128i mask, inv, a_over;
};
TM_SSSE3 Common common() {
    return {_mm_set1_epi8(0x0F), load(kTables.inv), load(kTables.a_over)};
}

// Bytes given by a low-nibble and a high-nibble table.
TM_SSSE3 __m128i by_nibbles(const Common& c, __m128i lo_table, __m128i hi_table, __m128i b) {
    return _mm_xor_si128(shuf(lo_table, _mm_and_si128(b, c.mask)),
                         shuf(hi_table, _mm_and_si128(_mm_srli_epi16(b, 4), c.mask)));
}

// The inversion of every packed byte of p, up to the io and jo nibbles.
TM_SSSE3 void invert(const Common& c, __m128i p, __m128i& io, __m128i& jo) {
    const __m128i i = _mm_and_si128(_mm_srli_epi16(p, 4), c.mask), k = _mm_and_si128(p, c.mask);
    const __m128i j = _mm_xor_si128(i, k), ak = shuf(c.a_over, k);
    const __m128i iak = _mm_xor_si128(shuf(c.inv, i), ak);
    const __m128i jak = _mm_xor_si128(shuf(c.inv, j), ak);
    io = _mm_xor_si128(shuf(c.inv, iak), j);
    jo = _mm_xor_si128(shuf(c.inv, jak), i);
}

// {02}·b for every byte: the same reduction as _xt, on sixteen bytes without a branch.
TM_SSSE3 __m128i xtime16(__m128i b) {
    const __m128i top = _mm_cmplt_epi8(b, _mm_setzero_si128());
    return _mm_xor_si128(_mm_add_epi8(b, b), _mm_and_si128(top, _mm_set1_epi8(0x1B)));
}

// N independent blocks at once, in registers: one block's round is a chain of dependent steps, so
// blocks side by side fill the gaps (the payload cipher has up to four blocks a frame; CMAC
// chains its blocks and takes N = 1).
template <int N>
TM_SSSE3 void encrypt_regs(const RoundKeys& ek, __m128i (&s)[N]) {
    const VectorTables& t = kTables;
    const Common c = common();
    const __m128i out1_io = load(t.packed_io), out1_jo = load(t.packed_jo),
                  out2_io = load(t.packed2_io), out2_jo = load(t.packed2_jo);
    // Between rounds the state stays packed in the tower basis: every step but the inversion is
    // linear over GF(2), so it commutes with the basis change.
    for (int b = 0; b < N; ++b)
        s[b] = by_nibbles(c, load(t.pack_lo), load(t.pack_hi),
                          _mm_xor_si128(s[b], load(ek[0].data())));
#pragma GCC unroll 9
    for (int r = 1; r < 10; ++r) {
        const auto& turn = kRoundTurns[r];
        for (int b = 0; b < N; ++b) {
            __m128i io, jo;
            invert(c, s[b], io, jo);
            const __m128i a1 = xor_(shuf(out1_io, io), shuf(out1_jo, jo));
            const __m128i a2 = xor_(shuf(out2_io, io), shuf(out2_jo, jo));
            // MixColumns after ShiftRows: row r gets {02}a(r) ^ {03}a(r+1) ^ a(r+2) ^ a(r+3).
            s[b] = xor_(xor_(xor_(a2, load(ek[r].data())), shuf(xor_(a2, a1), load(turn[0]))),
                        xor_(shuf(a1, load(turn[1])), shuf(a1, load(turn[2]))));
        }
    }
    for (int b = 0; b < N; ++b) {
        __m128i io, jo;
        invert(c, s[b], io, jo);
        const __m128i a1 = _mm_xor_si128(shuf(load(t.enc_io), io), shuf(load(t.enc_jo), jo));
        s[b] = _mm_xor_si128(shuf(a1, load(kFinalShift)), load(ek[10].data()));
    }
}

template <int N>
TM_SSSE3 void encrypt_n(const RoundKeys& ek, const std::uint8_t* in, std::uint8_t* out) {
    __m128i s[N];
    for (int b = 0; b < N; ++b)
        s[b] = load(in + 16 * b);
    encrypt_regs<N>(ek, s);
    for (int b = 0; b < N; ++b)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), s[b]);
}

bool cpu_has_ssse3() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
}

#endif  // TM_AES_VECTOR

}  // namespace

void vector_engine_keys(const RoundKeys& rk, RoundKeys& ek) {
    // Round 0 is added before the basis change; rounds 1..9 come packed, in their round's
    // layout and with the S-box constant 0x63 (MixColumns maps a state of equal bytes to itself,
    // since {02} ^ {03} ^ {01} ^ {01} = {01}, so the constant can join after it); round 10 is
    // added in the block's byte order.
    ek[0] = rk[0];
    for (unsigned r = 1; r < 10; ++r)
        for (unsigned m = 0; m < 16; ++m)
            ek[r][m] = kTables.pack(rk[r][kLayout[r][m]] ^ 0x63);
    for (unsigned m = 0; m < 16; ++m)
        ek[10][m] = rk[10][m] ^ 0x63;
}

bool aes_engine_available(AesEngine engine) {
    if (engine == AesEngine::table) return true;
#ifdef TM_AES_VECTOR
    static const bool available = cpu_has_ssse3();
    return available;
#else
    return false;
#endif
}

#ifdef TM_AES_VECTOR

__attribute__((target("ssse3"))) void encrypt_block_vector(const RoundKeys& ek,
                                                           const std::uint8_t* in,
                                                           std::uint8_t* out) {
    encrypt_n<1>(ek, in, out);
}

__attribute__((target("ssse3"))) void encrypt_blocks_vector(const RoundKeys& ek,
                                                            const std::uint8_t* in,
                                                            std::uint8_t* out, std::size_t n) {
    for (; n >= 4; n -= 4, in += 64, out += 64)
        encrypt_n<4>(ek, in, out);
    if (n >= 2) {
        encrypt_n<2>(ek, in, out);
        n -= 2, in += 32, out += 32;
    }
    if (n == 1) encrypt_n<1>(ek, in, out);
}

// The chaining value stays in a register from block to block.
__attribute__((target("ssse3"))) void encrypt_chain_vector(const RoundKeys& ek, std::uint8_t* x,
                                                           const std::uint8_t* msg, std::size_t n) {
    __m128i s[1] = {load(x)};
    for (std::size_t i = 0; i < n; ++i) {
        s[0] = _mm_xor_si128(s[0], load(msg + 16 * i));
        encrypt_regs<1>(ek, s);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(x), s[0]);
}

__attribute__((target("ssse3"))) void decrypt_block_vector(const RoundKeys& rk,
                                                           const std::uint8_t* in,
                                                           std::uint8_t* out) {
    const VectorTables& t = kTables;
    const Common c = common();
    const __m128i pack_lo = load(t.dec_pack_lo), pack_hi = load(t.dec_pack_hi);
    const __m128i out_io = load(t.dec_io), out_jo = load(t.dec_jo);
    const __m128i inv_shift_rows = load(kInvShiftRows), turn1 = load(kColumnTurn<1>),
                  turn2 = load(kColumnTurn<2>), turn3 = load(kColumnTurn<3>);
    // Decryption is not on a hot path: the state goes into the tower basis and back every round.
    __m128i s = _mm_xor_si128(load(in), load(rk[10].data()));
    for (int r = 9; r >= 0; --r) {
        __m128i io, jo;
        invert(c, by_nibbles(c, pack_lo, pack_hi, shuf(s, inv_shift_rows)), io, jo);
        s = xor3(shuf(out_io, io), shuf(out_jo, jo), load(rk[r].data()));
        if (r == 0) break;
        // InvMixColumns = MixColumns after the matrix with rows ({05} 0 {04} 0): row r gets
        // {04}·(a(r) ^ a(r+2)), which is the same for rows r and r+2.
        s = _mm_xor_si128(s, xtime16(xtime16(_mm_xor_si128(s, shuf(s, turn2)))));
        const __m128i s2 = xtime16(s);
        s = xor3(s2, shuf(_mm_xor_si128(s2, s), turn1),
                 _mm_xor_si128(shuf(s, turn2), shuf(s, turn3)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), s);
}

#else

// Never called: aes_engine_available(AesEngine::vector) is false in this build.
void encrypt_block_vector(const RoundKeys&, const std::uint8_t*, std::uint8_t*) {
    std::abort();
}
void encrypt_blocks_vector(const RoundKeys&, const std::uint8_t*, std::uint8_t*, std::size_t) {
    std::abort();
}
void encrypt_chain_vector(const RoundKeys&, std::uint8_t*, const std::uint8_t*, std::size_t) {
    std::abort();
}
void decrypt_block_vector(const RoundKeys&, const std::uint8_t*, std::uint8_t*) {
    std::abort();
}

#endif  // TM_AES_VECTOR

}  // namespace tollamere::lorawan
