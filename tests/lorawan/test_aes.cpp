#include "lorawan/aes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "oracle.h"

namespace lw = tollamere::lorawan;
using tmtest::hex;
using tmtest::to_hex;

namespace {

TEST(GaloisField, XtimeAndMultiplyMatchFips197Examples) {
    // FIPS-197 section 4.2 (and 4.2.1 for xtime); 0x80 shows the reduction alone.
    struct Case {
        std::uint8_t a, b, product;
    };
    for (Case c : {Case{0x57, 0x83, 0xC1}, Case{0x57, 0x13, 0xFE}, Case{0x57, 0x02, 0xAE},
                   Case{0x57, 0x04, 0x47}, Case{0x57, 0x08, 0x8E}, Case{0x57, 0x10, 0x07},
                   Case{0x00, 0x0E, 0x00}, Case{0x01, 0x0B, 0x0B}})
        EXPECT_EQ(lw::_mul(c.a, c.b), c.product) << int(c.a) << "*" << int(c.b);
    for (Case c : {Case{0x57, 0, 0xAE}, Case{0xAE, 0, 0x47}, Case{0x47, 0, 0x8E},
                   Case{0x8E, 0, 0x07}, Case{0x80, 0, 0x1B}})
        EXPECT_EQ(lw::_xt(c.a), c.product) << int(c.a);
}

TEST(Sbox, KnownEntriesAndInverse) {
    // FIPS-197 Figures 7 and 14.
    EXPECT_EQ(lw::SBOX[0x00], 0x63);
    EXPECT_EQ(lw::SBOX[0x01], 0x7C);
    EXPECT_EQ(lw::SBOX[0x53], 0xED);
    EXPECT_EQ(lw::SBOX[0xFF], 0x16);
    EXPECT_EQ(lw::INV[0x63], 0x00);
    EXPECT_EQ(lw::INV[0xED], 0x53);
    for (int x = 0; x < 256; ++x)
        EXPECT_EQ(lw::INV[lw::SBOX[x]], x);
}

TEST(KeyExpansion, Fips197AppendixA1) {
    const auto key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    // w0 .. w43, four words a round key.
    const char* words[11] = {
        "2b7e1516 28aed2a6 abf71588 09cf4f3c", "a0fafe17 88542cb1 23a33939 2a6c7605",
        "f2c295f2 7a96b943 5935807a 7359f67f", "3d80477d 4716fe3e 1e237e44 6d7a883b",
        "ef44a541 a8525b7f b671253b db0bad00", "d4d1c6f8 7c839d87 caf2b8bc 11f915bc",
        "6d88a37a 110b3efd dbf98641 ca0093fd", "4e54f70e 5f5fc9f3 84a64fb2 4ea6dc4f",
        "ead27321 b58dbad2 312bf560 7f8d292f", "ac7766f3 19fadc21 28d12941 575c006e",
        "d014f9a8 c9ee2589 e13f0cc8 b6630ca6"};
    const lw::RoundKeys rk = lw::_expand(key);
    for (int r = 0; r < 11; ++r)
        EXPECT_EQ(to_hex(rk[r]), to_hex(hex(words[r]))) << "round " << r;
}

TEST(KeyExpansion, RoundConstantsAreThePowersOfTwo) {
    // Of an all-zero key, w(4i) = SubWord(RotWord(w(4i-1))) ^ Rcon(i) ^ w(4i-4): recover Rcon.
    const lw::RoundKeys rk = lw::_expand(lw::Bytes(16, 0));
    const std::uint8_t expected[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1B, 0x36};
    for (int i = 1; i <= 10; ++i) {
        std::uint8_t rcon = rk[i][0] ^ rk[i - 1][0] ^ lw::SBOX[rk[i - 1][13]];
        EXPECT_EQ(rcon, expected[i - 1]) << "round " << i;
    }
}

TEST(Aes, Fips197AppendixC1) {
    const auto key = hex("000102030405060708090a0b0c0d0e0f");
    const auto plain = hex("00112233445566778899aabbccddeeff");
    const auto cipher = hex("69c4e0d86a7b0430d8cdb78070b4c55a");
    EXPECT_EQ(to_hex(lw::aes_encrypt(key, plain)), to_hex(cipher));
    EXPECT_EQ(to_hex(lw::aes_decrypt(key, cipher)), to_hex(plain));
}

TEST(Aes, RandomKeysAndBlocksMatchOpenSsl) {
    for (int i = 0; i < 2000; ++i) {
        const auto key = tmtest::random_bytes(16);
        const auto block = tmtest::random_bytes(16);
        const lw::Block enc = lw::aes_encrypt(key, block);
        const lw::Block dec = lw::aes_decrypt(key, block);
        ASSERT_EQ(to_hex(enc), to_hex(tmtest::ossl_aes(key, block, true))) << to_hex(key);
        ASSERT_EQ(to_hex(dec), to_hex(tmtest::ossl_aes(key, block, false))) << to_hex(key);
        // Both directions invert each other; the join accept relies on encrypt(decrypt(x)).
        ASSERT_EQ(to_hex(lw::aes_decrypt(key, enc)), to_hex(block));
        ASSERT_EQ(to_hex(lw::aes_encrypt(key, dec)), to_hex(block));
    }
}

// Both block engines, wherever they run: the one aes_encrypt picks must not hide a fault in the
// other, which another CPU would run.
std::vector<lw::AesEngine> engines_here() {
    std::vector<lw::AesEngine> out;
    for (auto e : {lw::AesEngine::table, lw::AesEngine::vector})
        if (lw::aes_engine_available(e)) out.push_back(e);
    return out;
}

const char* name_of(lw::AesEngine e) {
    return e == lw::AesEngine::vector ? "vector" : "table";
}

TEST(AesEngines, EachEngineMatchesFips197AndOpenSsl) {
#if defined(__x86_64__)
    // Every x86-64 CPU this program is meant for has SSSE3: the fast engine must be the one used.
    EXPECT_TRUE(lw::aes_engine_available(lw::AesEngine::vector));
    EXPECT_EQ(lw::aes_engine(), lw::AesEngine::vector);
#endif
    const auto fips_key = hex("000102030405060708090a0b0c0d0e0f");
    const auto fips_plain = hex("00112233445566778899aabbccddeeff");
    const auto fips_cipher = hex("69c4e0d86a7b0430d8cdb78070b4c55a");
    for (lw::AesEngine engine : engines_here()) {
        SCOPED_TRACE(name_of(engine));
        lw::Block out;
        const lw::CachedKey fips_rk = lw::prepare_key(fips_key);
        lw::encrypt_block_with(engine, fips_rk, fips_plain.data(), out.data());
        EXPECT_EQ(to_hex(out), to_hex(fips_cipher));
        lw::decrypt_block_with(engine, fips_rk, fips_cipher.data(), out.data());
        EXPECT_EQ(to_hex(out), to_hex(fips_plain));
        // Random keys and blocks, plus the blocks of one repeated byte (all-zero included),
        // where the vector engine's zero-nibble cases meet in every byte at once.
        for (int n = 0; n < 1000 + 256; ++n) {
            const auto key = tmtest::random_bytes(16);
            const auto block = n < 1000 ? tmtest::random_bytes(16) : lw::Bytes(16, n - 1000);
            const lw::CachedKey rk = lw::prepare_key(key);
            lw::Block enc, dec, back;
            lw::encrypt_block_with(engine, rk, block.data(), enc.data());
            lw::decrypt_block_with(engine, rk, block.data(), dec.data());
            ASSERT_EQ(to_hex(enc), to_hex(tmtest::ossl_aes(key, block, true))) << to_hex(key);
            ASSERT_EQ(to_hex(dec), to_hex(tmtest::ossl_aes(key, block, false))) << to_hex(key);
            lw::decrypt_block_with(engine, rk, enc.data(), back.data());
            ASSERT_EQ(to_hex(back), to_hex(block));
        }
        // Many blocks side by side (counter mode) and chained (CMAC), for every count up to two
        // groups of four and a remainder, in place and not: block by block with OpenSSL.
        const auto key = tmtest::random_bytes(16);
        const lw::CachedKey ck = lw::prepare_key(key);
        for (std::size_t n = 0; n <= 11; ++n) {
            const auto in = tmtest::random_bytes(16 * n);
            lw::Bytes out(16 * n), inplace_out = in;
            lw::encrypt_blocks_with(engine, ck, in.data(), out.data(), n);
            lw::encrypt_blocks_with(engine, ck, inplace_out.data(), inplace_out.data(), n);
            lw::Block chained{}, expected_chain{};
            lw::encrypt_chain_with(engine, ck, chained.data(), in.data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                const lw::ByteView block(in.data() + 16 * i, 16);
                const auto expected = tmtest::ossl_aes(key, block, true);
                ASSERT_EQ(to_hex(lw::ByteView(out.data() + 16 * i, 16)), to_hex(expected)) << n;
                ASSERT_EQ(to_hex(lw::ByteView(inplace_out.data() + 16 * i, 16)), to_hex(expected));
                for (int j = 0; j < 16; ++j)
                    expected_chain[j] ^= block[j];
                const auto next = tmtest::ossl_aes(key, expected_chain, true);
                std::copy(next.begin(), next.begin() + 16, expected_chain.begin());
            }
            ASSERT_EQ(to_hex(chained), to_hex(expected_chain)) << n;
        }
        // In place, as CMAC and the payload cipher call it.
        lw::Block inplace;
        std::copy(fips_plain.begin(), fips_plain.end(), inplace.begin());
        lw::encrypt_block_with(engine, fips_rk, inplace.data(), inplace.data());
        EXPECT_EQ(to_hex(inplace), to_hex(fips_cipher));
    }
}

TEST(Aes, LongerArgumentsUseTheirFirst16Bytes) {
    const auto key32 = tmtest::random_bytes(32);
    const auto block32 = tmtest::random_bytes(32);
    const lw::ByteView key16(key32.data(), 16);
    for (std::size_t n : {17u, 32u}) {
        const lw::ByteView block(block32.data(), n);
        EXPECT_EQ(lw::aes_encrypt(key16, block), lw::aes_encrypt(key16, block.first(16)));
        EXPECT_EQ(lw::aes_decrypt(key16, block), lw::aes_decrypt(key16, block.first(16)));
    }
    EXPECT_EQ(lw::aes_encrypt(key32, block32), lw::aes_encrypt(key16, block32));
    // The long key is its own cache entry, filed under all its bytes.
    EXPECT_TRUE(lw::round_key_cache().contains(key32));
    EXPECT_TRUE(lw::round_key_cache().contains(key16));
}

TEST(Aes, ShortKeyOrBlockIsRefused) {
    const auto good = tmtest::random_bytes(16);
    for (std::size_t n = 0; n < 16; ++n) {
        const auto shorter = tmtest::random_bytes(n);
        EXPECT_THROW(lw::aes_encrypt(shorter, good), std::out_of_range) << n;
        EXPECT_THROW(lw::aes_decrypt(shorter, good), std::out_of_range) << n;
        EXPECT_THROW(lw::aes_encrypt(good, shorter), std::out_of_range) << n;
        EXPECT_THROW(lw::aes_decrypt(good, shorter), std::out_of_range) << n;
        EXPECT_THROW(lw::_expand(shorter), std::out_of_range) << n;
        EXPECT_FALSE(lw::round_key_cache().contains(shorter)) << n;
    }
}

TEST(RoundKeyCache, ExpandsEachKeyOnceAcrossOperations) {
    const auto key = tmtest::random_bytes(16);
    const auto block = tmtest::random_bytes(16);
    auto& cache = lw::round_key_cache();
    EXPECT_EQ(cache.capacity(), lw::kRoundKeyCacheCapacity);
    const auto before = cache.expansions();
    lw::aes_encrypt(key, block);
    lw::aes_decrypt(key, block);
    lw::aes_encrypt(key, block);
    EXPECT_EQ(cache.expansions(), before + 1);
    EXPECT_TRUE(cache.contains(key));
}

TEST(RoundKeyCache, EvictsTheLeastRecentlyUsedKeyAtCapacity) {
    lw::RoundKeyCache cache(3);
    std::vector<tmtest::Bytes> keys;
    for (int i = 0; i < 4; ++i)
        keys.push_back(tmtest::random_bytes(16));
    cache.get(keys[0]);
    cache.get(keys[1]);
    cache.get(keys[2]);
    EXPECT_EQ(to_hex(cache.get(keys[0])[10]), to_hex(lw::_expand(keys[0])[10]));  // now newest
    cache.get(keys[3]);  // evicts keys[1], the least recently used
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_TRUE(cache.contains(keys[0]));
    EXPECT_FALSE(cache.contains(keys[1]));
    EXPECT_TRUE(cache.contains(keys[2]));
    EXPECT_TRUE(cache.contains(keys[3]));
    EXPECT_EQ(cache.expansions(), 4u);
    cache.get(keys[1]);  // comes back by a fresh expansion
    EXPECT_EQ(cache.expansions(), 5u);
    EXPECT_EQ(cache.size(), 3u);
}

TEST(RoundKeyCache, AThreadsFrontDoesNotOutliveAnEviction) {
    // The key this thread used last is evicted (here by its own next key, or by another thread):
    // the next use must be a miss that expands it again, not a hit on the evicted entry.
    lw::RoundKeyCache cache(1);
    const auto k0 = tmtest::random_bytes(16), k1 = tmtest::random_bytes(16);
    EXPECT_EQ(cache.get(k0), lw::_expand(k0));
    EXPECT_EQ(cache.get(k0), lw::_expand(k0));  // a hit
    EXPECT_EQ(cache.expansions(), 1u);
    std::thread([&] { cache.get(k1); }).join();  // evicts k0 from another thread
    EXPECT_FALSE(cache.contains(k0));
    EXPECT_EQ(cache.get(k0), lw::_expand(k0));
    EXPECT_EQ(cache.expansions(), 3u);
    EXPECT_TRUE(cache.contains(k0));
    EXPECT_FALSE(cache.contains(k1));
    EXPECT_EQ(cache.size(), 1u);
}

TEST(RoundKeyCache, CachesDoNotShareEntriesAndHitsFromAnyThreadCountAsUse) {
    // Two caches: a key held in this thread's front for one is a miss for the other.
    auto a = std::make_unique<lw::RoundKeyCache>(2);
    const auto k0 = tmtest::random_bytes(16), k1 = tmtest::random_bytes(16),
               k2 = tmtest::random_bytes(16);
    a->get(k0);
    lw::RoundKeyCache b(2);
    b.get(k0);
    EXPECT_EQ(b.expansions(), 1u);
    // A cache made where a destroyed one lived does not see the old one's entries either.
    a.reset();
    a = std::make_unique<lw::RoundKeyCache>(2);
    EXPECT_FALSE(a->contains(k0));
    EXPECT_EQ(a->get(k0), lw::_expand(k0));
    EXPECT_EQ(a->expansions(), 1u);
    // k0 is used again only from another thread; the next eviction still spares it.
    b.get(k1);
    std::thread([&] { b.get(k0); }).join();
    b.get(k2);
    EXPECT_TRUE(b.contains(k0));
    EXPECT_FALSE(b.contains(k1));
    EXPECT_TRUE(b.contains(k2));
    EXPECT_EQ(b.expansions(), 3u);
}

TEST(RoundKeyCache, StaysBoundedAndCorrectUnderConcurrentChurn) {
    // More keys than room, from several threads at once: every answer must still be that key's
    // own round keys, and the cache never exceeds its capacity.
    lw::RoundKeyCache cache(8);
    std::vector<tmtest::Bytes> keys;
    std::vector<lw::RoundKeys> expected;
    for (int i = 0; i < 24; ++i) {
        keys.push_back(tmtest::random_bytes(16));
        expected.push_back(lw::_expand(keys.back()));
    }
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3000; ++i) {
                const std::size_t k = (i * 7 + t * 5) % keys.size();
                if (cache.get(keys[k]) != expected[k]) ++wrong[t];
            }
        });
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
    EXPECT_LE(cache.size(), 8u);
}

}  // namespace
