#include "lorawan/aes.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>

namespace tollamere::lorawan {

namespace {

[[noreturn, gnu::cold, gnu::noinline]] void too_short(ByteView bytes, const char* what) {
    throw std::out_of_range(std::string("AES-128 ") + what + " must be 16 bytes, got " +
                            std::to_string(bytes.size()));
}

inline void require_16(ByteView bytes, const char* what) {
    if (bytes.size() < 16) [[unlikely]]
        too_short(bytes, what);
}

std::string_view as_text(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Where output byte i of InvShiftRows comes from: row n moves n columns to the right.
constexpr std::array<std::uint8_t, 16> kInvShiftRows = [] {
    std::array<std::uint8_t, 16> t{};
    for (unsigned i = 0; i < 16; ++i)
        t[i] = static_cast<std::uint8_t>((i + 16 - 4 * (i % 4)) % 16);
    return t;
}();

// xtime on the four bytes of a column at once: the same branch-free reduction as _xt.
inline std::uint32_t xt4(std::uint32_t w) {
    return ((w & 0x7F7F7F7Fu) << 1) ^ (((w >> 7) & 0x01010101u) * 0x1Bu);
}

inline std::uint32_t rotr(std::uint32_t w, unsigned n) {
    return (w >> n) | (w << (32 - n));
}

// Column held little-endian (byte 0 of the column in the low byte), so rotr(w, 8) has a(i+1)
// in byte i. The FIPS-197 matrix gives b(i) = 2·a(i) ^ 3·a(i+1) ^ a(i+2) ^ a(i+3)
// = xt(a(i) ^ a(i+1)) ^ a(i+1) ^ (a(i+2) ^ a(i+3)); with t(i) = a(i) ^ a(i+1) that is
// xt(t) ^ rotr(w, 8) ^ rotr(t, 16), which saves a rotation and an XOR per column.
inline std::uint32_t mix_column(std::uint32_t w) {
    const std::uint32_t r1 = rotr(w, 8);
    const std::uint32_t t = w ^ r1;
    return xt4(t) ^ r1 ^ rotr(t, 16);
}

inline std::uint32_t load32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

inline void store32(std::uint8_t* p, std::uint32_t w) {
    p[0] = static_cast<std::uint8_t>(w);
    p[1] = static_cast<std::uint8_t>(w >> 8);
    p[2] = static_cast<std::uint8_t>(w >> 16);
    p[3] = static_cast<std::uint8_t>(w >> 24);
}

void decrypt_block_table(const RoundKeys& rk, const std::uint8_t* in, std::uint8_t* out) {
    std::uint8_t s[16], t[16];
    for (int j = 0; j < 16; ++j)
        s[j] = in[j] ^ rk[10][j];
    for (int r = 9; r >= 0; --r) {
        for (int i = 0; i < 16; ++i)
            t[i] = INV[s[kInvShiftRows[i]]];
        for (int j = 0; j < 16; ++j)
            t[j] ^= rk[r][j];
        if (r != 0) {
            for (int c = 0; c < 16; c += 4) {
                std::uint8_t a0 = t[c], a1 = t[c + 1], a2 = t[c + 2], a3 = t[c + 3];
                t[c] = _mul(a0, 14) ^ _mul(a1, 11) ^ _mul(a2, 13) ^ _mul(a3, 9);
                t[c + 1] = _mul(a0, 9) ^ _mul(a1, 14) ^ _mul(a2, 11) ^ _mul(a3, 13);
                t[c + 2] = _mul(a0, 13) ^ _mul(a1, 9) ^ _mul(a2, 14) ^ _mul(a3, 11);
                t[c + 3] = _mul(a0, 11) ^ _mul(a1, 13) ^ _mul(a2, 9) ^ _mul(a3, 14);
            }
        }
        std::memcpy(s, t, 16);
    }
    std::memcpy(out, s, 16);
    secure_wipe(s, sizeof s);
    secure_wipe(t, sizeof t);
}

}  // namespace

void secure_wipe(void* p, std::size_t n) {
    std::memset(p, 0, n);
    // The compiler must now assume the zeroed memory is read, so it cannot drop the memset.
    asm volatile("" : : "r"(p) : "memory");
}

// Writes the round keys in place, so that no stray copy of them is left on the stack.
static void expand_into(ByteView key, RoundKeys& rk) {
    require_16(key, "key");
    std::uint8_t w[44][4];
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 4; ++b)
            w[i][b] = key[4 * i + b];
    std::uint8_t rc = 1;
    for (int i = 4; i < 44; ++i) {
        std::uint8_t t[4] = {w[i - 1][0], w[i - 1][1], w[i - 1][2], w[i - 1][3]};
        if (i % 4 == 0) {
            std::uint8_t t0 = t[0];
            t[0] = SBOX[t[1]] ^ rc;
            t[1] = SBOX[t[2]];
            t[2] = SBOX[t[3]];
            t[3] = SBOX[t0];
            rc = _xt(rc);
        }
        for (int b = 0; b < 4; ++b)
            w[i][b] = w[i - 4][b] ^ t[b];
    }
    for (int r = 0; r < 11; ++r)
        for (int j = 0; j < 16; ++j)
            rk[r][j] = w[4 * r + j / 4][j % 4];
    secure_wipe(w, sizeof w);
}

RoundKeys _expand(ByteView key) {
    RoundKeys rk;
    expand_into(key, rk);
    return rk;
}

// Defined with the vector engine; called only where aes_engine_available says it runs.
void encrypt_block_vector(const RoundKeys& ek, const std::uint8_t* in, std::uint8_t* out);
void decrypt_block_vector(const RoundKeys& rk, const std::uint8_t* in, std::uint8_t* out);
void vector_engine_keys(const RoundKeys& rk, RoundKeys& ek);
void encrypt_blocks_vector(const RoundKeys& ek, const std::uint8_t* in, std::uint8_t* out,
                           std::size_t n);
void encrypt_chain_vector(const RoundKeys& ek, std::uint8_t* x, const std::uint8_t* msg,
                          std::size_t n);

static void encrypt_block_table(const RoundKeys& rk, const std::uint8_t* in, std::uint8_t* out) {
    // The state lives in four column words kept in registers: byte n of a word is row n.
    // Going through a byte array instead costs a failed store-to-load forward for every column
    // of every round, which was most of the time of a block.
    const auto key_word = [&rk](int r, int c) { return load32(rk[r].data() + 4 * c); };
    // SubBytes and ShiftRows in one step (SubBytes works byte by byte, so they commute):
    // row n of the new column comes from the column n places to the right.
    const auto sub_shift = [](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
        return std::uint32_t(SBOX[a & 0xFF]) | std::uint32_t(SBOX[(b >> 8) & 0xFF]) << 8 |
               std::uint32_t(SBOX[(c >> 16) & 0xFF]) << 16 | std::uint32_t(SBOX[d >> 24]) << 24;
    };
    std::uint32_t w0 = load32(in) ^ key_word(0, 0), w1 = load32(in + 4) ^ key_word(0, 1),
                  w2 = load32(in + 8) ^ key_word(0, 2), w3 = load32(in + 12) ^ key_word(0, 3);
#pragma GCC unroll 9
    for (int r = 1; r < 10; ++r) {
        const std::uint32_t t0 = sub_shift(w0, w1, w2, w3), t1 = sub_shift(w1, w2, w3, w0),
                            t2 = sub_shift(w2, w3, w0, w1), t3 = sub_shift(w3, w0, w1, w2);
        w0 = mix_column(t0) ^ key_word(r, 0);
        w1 = mix_column(t1) ^ key_word(r, 1);
        w2 = mix_column(t2) ^ key_word(r, 2);
        w3 = mix_column(t3) ^ key_word(r, 3);
    }
    // The last round has no MixColumns.
    store32(out, sub_shift(w0, w1, w2, w3) ^ key_word(10, 0));
    store32(out + 4, sub_shift(w1, w2, w3, w0) ^ key_word(10, 1));
    store32(out + 8, sub_shift(w2, w3, w0, w1) ^ key_word(10, 2));
    store32(out + 12, sub_shift(w3, w0, w1, w2) ^ key_word(10, 3));
}

namespace {

const bool g_vector = aes_engine_available(AesEngine::vector);

void require_engine(AesEngine engine) {
    if (!aes_engine_available(engine))
        throw std::logic_error("the vector AES engine needs SSSE3, which this CPU lacks");
}

}  // namespace

AesEngine aes_engine() {
    return g_vector ? AesEngine::vector : AesEngine::table;
}

void encrypt_block(const CachedKey& key, const std::uint8_t* in, std::uint8_t* out) {
    if (g_vector)
        encrypt_block_vector(key.engine_keys, in, out);
    else
        encrypt_block_table(key.round_keys, in, out);
}

void encrypt_blocks_with(AesEngine engine, const CachedKey& key, const std::uint8_t* in,
                         std::uint8_t* out, std::size_t n) {
    require_engine(engine);
    if (engine == AesEngine::vector) {
        encrypt_blocks_vector(key.engine_keys, in, out, n);
    } else {
        for (std::size_t i = 0; i < n; ++i)
            encrypt_block_table(key.round_keys, in + 16 * i, out + 16 * i);
    }
}

void encrypt_chain_with(AesEngine engine, const CachedKey& key, std::uint8_t* x,
                        const std::uint8_t* msg, std::size_t n) {
    require_engine(engine);
    if (engine == AesEngine::vector) {
        encrypt_chain_vector(key.engine_keys, x, msg, n);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            for (int j = 0; j < 16; ++j)
                x[j] ^= msg[16 * i + j];
            encrypt_block_table(key.round_keys, x, x);
        }
    }
}

void encrypt_blocks(const CachedKey& key, const std::uint8_t* in, std::uint8_t* out,
                    std::size_t n) {
    encrypt_blocks_with(aes_engine(), key, in, out, n);
}

void encrypt_chain(const CachedKey& key, std::uint8_t* x, const std::uint8_t* msg, std::size_t n) {
    encrypt_chain_with(aes_engine(), key, x, msg, n);
}

static void decrypt_block(const CachedKey& key, const std::uint8_t* in, std::uint8_t* out) {
    if (g_vector)
        decrypt_block_vector(key.round_keys, in, out);
    else
        decrypt_block_table(key.round_keys, in, out);
}

void encrypt_block_with(AesEngine engine, const CachedKey& key, const std::uint8_t* in,
                        std::uint8_t* out) {
    require_engine(engine);
    if (engine == AesEngine::vector)
        encrypt_block_vector(key.engine_keys, in, out);
    else
        encrypt_block_table(key.round_keys, in, out);
}

void decrypt_block_with(AesEngine engine, const CachedKey& key, const std::uint8_t* in,
                        std::uint8_t* out) {
    require_engine(engine);
    if (engine == AesEngine::vector)
        decrypt_block_vector(key.round_keys, in, out);
    else
        decrypt_block_table(key.round_keys, in, out);
}

// Fills `ck` in place, so that no stray copy of key material is left on the stack.
static void prepare_into(ByteView key, CachedKey& ck) {
    expand_into(key, ck.round_keys);
    if (aes_engine_available(AesEngine::vector)) vector_engine_keys(ck.round_keys, ck.engine_keys);
    const Block zero{};
    encrypt_block(ck, zero.data(), ck.zero_cipher.data());
}

CachedKey prepare_key(ByteView key) {
    CachedKey ck{};
    prepare_into(key, ck);
    return ck;
}

struct RoundKeyCache::Entry {
    std::string key;
    CachedKey value;
    // Set (under the exclusive lock) when the entry leaves the cache; a thread front that still
    // holds it then treats it as a miss.
    mutable std::atomic<bool> evicted{false};
    // Second-chance mark: set by hits, cleared when the evictor passes the entry over.
    mutable std::atomic<bool> referenced{false};

    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() {
        secure_wipe(key.data(), key.size());
        secure_wipe(&value, sizeof value);
    }

    void mark_referenced() const {
        // Read first: hot keys are used from many threads, and a store on every hit would bounce
        // the entry's cache line between them.
        if (!referenced.load(std::memory_order_relaxed))
            referenced.store(true, std::memory_order_relaxed);
    }
};

namespace {

std::atomic<std::uint64_t> g_next_cache_id{1};

struct FrontSlot {
    std::uint64_t owner = 0;
    std::shared_ptr<const RoundKeyCache::Entry> entry;
};

thread_local std::array<FrontSlot, RoundKeyCache::kFrontSlots> t_front;

// Front slot of a key: its first 16 bytes folded by a multiply. Not secret-dependent in any way
// that matters beyond the cache itself: the slot only picks which of this thread's entries to
// compare, and the comparison below reads the whole key whatever its bytes.
std::size_t front_slot(ByteView key) {
    std::uint64_t a, b;
    std::memcpy(&a, key.data(), 8);
    std::memcpy(&b, key.data() + 8, 8);
    const std::uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15ull) ^ key.size()) * 0xD6E8FEB86659FD93ull;
    return static_cast<std::size_t>(h >> 60) % RoundKeyCache::kFrontSlots;
}

bool same_key(const std::string& stored, ByteView key) {
    if (stored.size() != key.size()) return false;
    if (key.size() != 16) return std::memcmp(stored.data(), key.data(), key.size()) == 0;
    // The usual 16-byte key: two word compares instead of a call.
    std::uint64_t a[2], b[2];
    std::memcpy(a, stored.data(), 16);
    std::memcpy(b, key.data(), 16);
    return ((a[0] ^ b[0]) | (a[1] ^ b[1])) == 0;
}

}  // namespace

RoundKeyCache::RoundKeyCache(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity),
      id_(g_next_cache_id.fetch_add(1, std::memory_order_relaxed)) {}

RoundKeyCache::~RoundKeyCache() {
    std::unique_lock lock(mu_);
    index_.clear();
    // Entries still held by a thread front are wiped when that front lets go of them; the rest
    // are wiped here. This cache's id is never reused, so no front will match them again.
    for (auto& e : clock_)
        e->evicted.store(true, std::memory_order_release);
    clock_.clear();
}

void RoundKeyCache::evict_one_locked() {
    // Second chance: a marked entry at the back moves to the front unmarked. Hits on other
    // threads may mark entries again meanwhile, so the sweep is capped at one turn of the list.
    for (std::size_t n = clock_.size();
         n > 1 && clock_.back()->referenced.load(std::memory_order_relaxed); --n) {
        clock_.back()->referenced.store(false, std::memory_order_relaxed);
        clock_.splice(clock_.begin(), clock_, std::prev(clock_.end()));
    }
    Entry& old = *clock_.back();
    index_.erase(std::string_view(old.key));
    old.evicted.store(true, std::memory_order_release);
    clock_.pop_back();  // wipes it now unless a thread front still holds it
}

const CachedKey& RoundKeyCache::lookup(ByteView key) {
    require_key_16(key);
    const std::size_t slot = front_slot(key);
    FrontSlot& f = t_front[slot];
    if (f.owner == id_ && f.entry && !f.entry->evicted.load(std::memory_order_acquire) &&
        same_key(f.entry->key, key)) {
        f.entry->mark_referenced();
        return f.entry->value;
    }
    return lookup_slow(key, slot);
}

const CachedKey& RoundKeyCache::lookup_slow(ByteView key, std::size_t slot) {
    FrontSlot& f = t_front[slot];
    std::shared_ptr<Entry> found;
    {
        std::shared_lock lock(mu_);
        auto it = index_.find(as_text(key));
        if (it != index_.end()) {
            found = *it->second;
            found->mark_referenced();
        }
    }
    if (!found) {
        auto fresh = std::make_shared<Entry>();
        fresh->key.assign(as_text(key));
        prepare_into(key, fresh->value);
        std::unique_lock lock(mu_);
        auto it = index_.find(as_text(key));
        if (it != index_.end()) {
            // Another thread filed it meanwhile; ours is wiped as it goes.
            found = *it->second;
            found->mark_referenced();
        } else {
            if (clock_.size() >= capacity_) evict_one_locked();
            clock_.push_front(fresh);
            try {
                index_.emplace(std::string_view(fresh->key), clock_.begin());
            } catch (...) {
                clock_.pop_front();
                throw;
            }
            ++expansions_;
            found = std::move(fresh);
        }
    }
    f.owner = id_;
    f.entry = std::move(found);  // releases (and so may wipe) what the slot held before
    return f.entry->value;
}

RoundKeys RoundKeyCache::get(ByteView key) {
    return lookup(key).round_keys;
}

bool RoundKeyCache::contains(ByteView key) const {
    std::shared_lock lock(mu_);
    return index_.count(as_text(key)) != 0;
}

std::size_t RoundKeyCache::size() const {
    std::shared_lock lock(mu_);
    return clock_.size();
}

std::uint64_t RoundKeyCache::expansions() const {
    std::shared_lock lock(mu_);
    return expansions_;
}

RoundKeyCache& round_key_cache() {
    static RoundKeyCache cache(kRoundKeyCacheCapacity);
    return cache;
}

RoundKeys _keys(ByteView key) {
    return round_key_cache().get(key);
}

void require_key_16(ByteView key) {
    require_16(key, "key");
}

Block aes_encrypt(ByteView key, ByteView block) {
    require_16(key, "key");
    require_16(block, "block");
    Block out;
    round_key_cache().with_entry(
        key, [&](const CachedKey& ck) { encrypt_block(ck, block.data(), out.data()); });
    return out;
}

Block aes_decrypt(ByteView key, ByteView block) {
    require_16(key, "key");
    require_16(block, "block");
    Block out;
    round_key_cache().with_entry(
        key, [&](const CachedKey& ck) { decrypt_block(ck, block.data(), out.data()); });
    return out;
}

}  // namespace tollamere::lorawan
