// AES-128 (the FIPS-197 Cipher and InvCipher on one 16-byte block), written here rather than taken
// from a library. Used by the frame cryptography (CMAC, payload cipher) and by the network
// server's join handling (session-key derivation, join-accept encryption).
//
// Round keys are expanded once per key and kept in a bounded, thread-safe LRU cache, so the many
// blocks of a frame and every later frame under the same session key cost no key expansion, while
// a device that rejoins for weeks cannot grow the cache without end. An evicted entry's key and
// round keys are wiped before their memory is released.
//
// Side channels: two engines compute the blocks (see AesEngine). The vector engine, used on every
// CPU with SSSE3, has no secret-dependent memory access or branch at all: SubBytes is computed
// with register shuffles of constants. The table engine, the fallback elsewhere, indexes the
// 256-byte S-box (four 64-byte cache lines) with secret bytes in SubBytes and InvSubBytes, so an
// attacker who shares the CPU cache with this process and can time it may learn which line a
// secret byte hit, as with any table-based AES; the gateway PC and gateway box run no untrusted
// code beside us, which is why that fallback is acceptable. The key expansion's SubWord indexes
// the S-box with key bytes in both cases, once per key (the round keys are cached). No branch
// depends on key or state bytes: xtime, MixColumns and the CMAC subkey step are branch-free, and
// the GF(2^8) multiply branches only on its second operand, which is always a public constant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tollamere::lorawan {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Block = std::array<std::uint8_t, 16>;
// Round key r lies over the state byte for byte: words w(4r) .. w(4r+3), one after the other.
using RoundKeys = std::array<Block, 11>;

struct SboxTables {
    std::array<std::uint8_t, 256> sbox{};
    std::array<std::uint8_t, 256> inv{};
};

// xtime: multiplication by x (that is {02}) in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
// Branch-free so that the reduction does not reveal bit 7 of a secret byte.
constexpr std::uint8_t _xt(std::uint8_t a) {
    return static_cast<std::uint8_t>((a << 1) ^ (0x1B & -(a >> 7)));
}

// Product a·b in GF(2^8), shift-and-add. Constant time in `a`; the loop runs once per bit of `b`
// up to its highest set bit, so `b` must be public (InvMixColumns passes 9, 11, 13 or 14).
constexpr std::uint8_t _mul(std::uint8_t a, std::uint8_t b) {
    std::uint8_t r = 0;
    while (b != 0) {
        r ^= static_cast<std::uint8_t>(a & -(b & 1));
        a = _xt(a);
        b >>= 1;
    }
    return r;
}

// The S-box and its inverse, computed (not typed in): p walks every non-zero element as powers
// of 3 while q stays its multiplicative inverse, and the affine transform of q is S(p).
constexpr SboxTables _init_sbox() {
    SboxTables t;
    unsigned p = 1, q = 1;
    do {
        p = p ^ ((p << 1) & 0xFF) ^ ((p & 0x80) ? 0x1B : 0);
        q ^= q << 1;
        q ^= q << 2;
        q ^= q << 4;
        q &= 0xFF;
        if (q & 0x80) q ^= 0x09;
        auto rot = [](unsigned v, unsigned n) { return (v << n) | (v >> (8 - n)); };
        unsigned x = q ^ rot(q, 1) ^ rot(q, 2) ^ rot(q, 3) ^ rot(q, 4);
        t.sbox[p] = static_cast<std::uint8_t>((x ^ 0x63) & 0xFF);
    } while (p != 1);
    t.sbox[0] = 0x63;
    for (unsigned i = 0; i < 256; ++i)
        t.inv[t.sbox[i]] = static_cast<std::uint8_t>(i);
    return t;
}

inline constexpr SboxTables kSboxTables = _init_sbox();
inline constexpr const std::array<std::uint8_t, 256>& SBOX = kSboxTables.sbox;
inline constexpr const std::array<std::uint8_t, 256>& INV = kSboxTables.inv;

// AES-128 key expansion of the first 16 bytes of `key` into 11 round keys.
// Throws std::out_of_range when `key` has fewer than 16 bytes.
RoundKeys _expand(ByteView key);

// Throws std::out_of_range unless `key` has at least 16 bytes.
void require_key_16(ByteView key);

// What the cache keeps for one key: its round keys, the same in the form the vector engine takes
// them (see AesEngine; left zero where that engine does not run) and E(key, 0^128), the block
// CMAC derives its subkeys from, so a tag costs no extra block. Immutable once built; wiped when
// the last holder lets go of it.
struct CachedKey {
    RoundKeys round_keys;
    RoundKeys engine_keys;
    Block zero_cipher;
};

// Everything kept for `key` (its first 16 bytes), built without the cache; wipe it when done.
// Throws std::out_of_range when `key` has fewer than 16 bytes.
CachedKey prepare_key(ByteView key);

// A bounded map from key bytes to their expanded form, evicting the least recently used key
// (second-chance clock: a hit only sets a bit, the evictor gives a marked key one more round).
// Thread-safe. Entries are wiped when they leave memory.
//
// Hits are cheap: each thread keeps a small direct-mapped front of the entries it used last
// (shared ownership, so an eviction never pulls them from under a caller); a front entry counts
// only while the cache has not evicted it. Front misses look the key up under a shared lock;
// only expansion and eviction take the lock exclusively. An evicted entry's memory is wiped once
// the last thread front holding it moves on (at its next look-up into that slot, or thread exit),
// so a thread that stops using the cache can keep up to kFrontSlots of its last keys until then.
class RoundKeyCache {
public:
    explicit RoundKeyCache(std::size_t capacity);
    ~RoundKeyCache();
    RoundKeyCache(const RoundKeyCache&) = delete;
    RoundKeyCache& operator=(const RoundKeyCache&) = delete;

    // Runs fn(everything kept for `key`), preparing the key on a miss; the entry is filed under
    // all bytes of `key`. The entry is used in place (no copy to wipe afterwards); fn must not
    // call back into the cache, which could drop this thread's hold on it.
    // Throws std::out_of_range when `key` has fewer than 16 bytes.
    template <class Fn>
    decltype(auto) with_entry(ByteView key, Fn&& fn) {
        return fn(lookup(key));
    }

    // A copy of the round keys of `key`, expanded on a miss (wipe the copy when done with it).
    RoundKeys get(ByteView key);

    bool contains(ByteView key) const;
    std::size_t size() const;
    std::size_t capacity() const { return capacity_; }
    // Number of key expansions done since construction (misses that expanded a key).
    std::uint64_t expansions() const;

    static constexpr std::size_t kFrontSlots = 16;

    struct Entry;  // key bytes, CachedKey, eviction and second-chance marks

private:
    const CachedKey& lookup(ByteView key);
    const CachedKey& lookup_slow(ByteView key, std::size_t slot);
    void evict_one_locked();

    const std::size_t capacity_;
    const std::uint64_t
        id_;  // never reused, so a thread front cannot mistake another cache's entry
    mutable std::shared_mutex mu_;
    std::list<std::shared_ptr<Entry>> clock_;  // newest first; eviction looks at the back
    std::unordered_map<std::string_view, std::list<std::shared_ptr<Entry>>::iterator> index_;
    std::uint64_t expansions_ = 0;
};

// Room for the AppKey, NwkSKey and AppSKey of each of 1,000 sensors, with headroom for rejoins;
// a session key that has not been used for that many other keys is expanded again if it returns.
inline constexpr std::size_t kRoundKeyCacheCapacity = 4096;

// The module-wide cache used by aes_encrypt and aes_decrypt.
RoundKeyCache& round_key_cache();

// The round keys of `key` from the module-wide cache (a copy; wipe it when done with it).
RoundKeys _keys(ByteView key);

// The AES-128 Cipher / InvCipher of the first 16 bytes of `block` under the first 16 bytes of
// `key`. Throws std::out_of_range when `key` or `block` has fewer than 16 bytes.
Block aes_encrypt(ByteView key, ByteView block);
Block aes_decrypt(ByteView key, ByteView block);

// The Cipher with the key already prepared, for callers that run many blocks under one key.
void encrypt_block(const CachedKey& key, const std::uint8_t* in, std::uint8_t* out);
// n independent blocks, in[16·i ..] to out[16·i ..] (counter mode); faster than n single calls.
// `in` and `out` are the same or do not overlap.
void encrypt_blocks(const CachedKey& key, const std::uint8_t* in, std::uint8_t* out, std::size_t n);
// Cipher-block chaining over n blocks of `msg`: x = E(x ^ m_i) for each block in turn (the body
// of CMAC). `x` is 16 bytes, read and written in place.
void encrypt_chain(const CachedKey& key, std::uint8_t* x, const std::uint8_t* msg, std::size_t n);

// Two engines compute the same blocks. `table` is the byte-wise Cipher over SBOX and INV and runs
// on any CPU. `vector` computes SubBytes for all sixteen bytes at once with SSSE3 register
// shuffles (no table in memory, so no cache-timing exposure) and is about twice as fast; it is
// used wherever the CPU has SSSE3 (every x86-64 CPU of the last decade) and the build is by GCC
// or Clang.
enum class AesEngine { table, vector };
bool aes_engine_available(AesEngine engine);
// The engine encrypt_block, aes_encrypt and aes_decrypt run on this CPU.
AesEngine aes_engine();
// One block on a chosen engine (tests and benchmarks compare the two). Throws std::logic_error
// when the engine is not available on this CPU.
void encrypt_block_with(AesEngine engine, const CachedKey& key, const std::uint8_t* in,
                        std::uint8_t* out);
void decrypt_block_with(AesEngine engine, const CachedKey& key, const std::uint8_t* in,
                        std::uint8_t* out);
void encrypt_blocks_with(AesEngine engine, const CachedKey& key, const std::uint8_t* in,
                         std::uint8_t* out, std::size_t n);
void encrypt_chain_with(AesEngine engine, const CachedKey& key, std::uint8_t* x,
                        const std::uint8_t* msg, std::size_t n);

// Overwrites memory that held key material, in a way the optimiser may not drop.
void secure_wipe(void* p, std::size_t n);

}  // namespace tollamere::lorawan
