// Speed of our AES-128, AES-CMAC and the uplink path (MIC check, then FRMPayload decryption)
// beside OpenSSL's AES-128-ECB and CMAC on the same data. OpenSSL is the yardstick here only.
// Targets: at most 100 ns a block, at most 1.5 us for the 51-byte uplink.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lorawan/aes.h"
#include "lorawan/frame_crypto.h"

namespace lw = tollamere::lorawan;

namespace {

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(seed + 31 * i + (i >> 3));
    return v;
}

const auto kKey = pattern(16, 0x2B);
const auto kAppKey = pattern(16, 0x91);
constexpr std::uint32_t kDevAddr = 0x26011BDA;
constexpr std::uint32_t kFcnt = 0x0001002A;

// A 51-byte-payload uplink: MHDR, FHDR without FOpts, FPort, FRMPayload, MIC.
struct Uplink {
    std::vector<std::uint8_t> frame;  // without the MIC
    std::array<std::uint8_t, 4> mic;
    static constexpr std::size_t kPayloadAt = 9;
    static constexpr std::size_t kPayloadLen = 51;
};

Uplink make_uplink() {
    Uplink u;
    u.frame = {0x40, 0xDA, 0x1B, 0x01, 0x26, 0x00, 0x2A, 0x00, 0x02};
    const auto plain = pattern(Uplink::kPayloadLen, 0x55);
    const auto enc = lw::crypt_payload(kAppKey, kDevAddr, kFcnt, true, plain);
    u.frame.insert(u.frame.end(), enc.begin(), enc.end());
    u.mic = lw::mic_data(kKey, kDevAddr, kFcnt, true, u.frame);
    return u;
}

const Uplink kUplink = make_uplink();

class OsslEcb {
public:
    explicit OsslEcb(const std::vector<std::uint8_t>& key) : ctx_(EVP_CIPHER_CTX_new()) {
        EVP_EncryptInit_ex(ctx_, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
        EVP_CIPHER_CTX_set_padding(ctx_, 0);
    }
    ~OsslEcb() { EVP_CIPHER_CTX_free(ctx_); }
    void run(const std::uint8_t* in, std::uint8_t* out, int len) {
        int n = 0;
        EVP_EncryptUpdate(ctx_, out, &n, in, len);
    }

private:
    EVP_CIPHER_CTX* ctx_;
};

// The key is set once; each tag re-inits with the kept key, as a server with a cached context
// would do.
class OsslCmac {
public:
    explicit OsslCmac(const std::vector<std::uint8_t>& key) {
        mac_ = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
        ctx_ = EVP_MAC_CTX_new(mac_);
        char cipher[] = "AES-128-CBC";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("cipher", cipher, 0),
                               OSSL_PARAM_construct_end()};
        EVP_MAC_init(ctx_, key.data(), key.size(), params);
    }
    ~OsslCmac() {
        EVP_MAC_CTX_free(ctx_);
        EVP_MAC_free(mac_);
    }
    void tag(const std::uint8_t* msg, std::size_t len, std::uint8_t* out) {
        std::size_t n = 0;
        EVP_MAC_init(ctx_, nullptr, 0, nullptr);
        EVP_MAC_update(ctx_, msg, len);
        EVP_MAC_final(ctx_, out, &n, 16);
    }

private:
    EVP_MAC* mac_;
    EVP_MAC_CTX* ctx_;
};

void BM_AesEncryptBlock(benchmark::State& state) {
    lw::Block block{};
    std::memcpy(block.data(), pattern(16, 7).data(), 16);
    for (auto _ : state) {
        block = lw::aes_encrypt(kKey, block);
        benchmark::DoNotOptimize(block);
    }
}
BENCHMARK(BM_AesEncryptBlock);

// The cipher alone, round keys already at hand (what CMAC and the payload cipher run per block).
void BM_AesEncryptBlockKeysAtHand(benchmark::State& state) {
    const lw::CachedKey rk = lw::prepare_key(kKey);
    lw::Block block{};
    for (auto _ : state) {
        lw::encrypt_block(rk, block.data(), block.data());
        benchmark::DoNotOptimize(block);
    }
}
BENCHMARK(BM_AesEncryptBlockKeysAtHand);

// Each engine on its own: the byte-wise table form and the SSSE3 vector form.
void BM_AesEngine(benchmark::State& state) {
    const auto engine = static_cast<lw::AesEngine>(state.range(0));
    if (!lw::aes_engine_available(engine)) {
        state.SkipWithError("engine not available on this CPU");
        return;
    }
    state.SetLabel(engine == lw::AesEngine::vector ? "vector" : "table");
    const lw::CachedKey rk = lw::prepare_key(kKey);
    lw::Block block{};
    for (auto _ : state) {
        lw::encrypt_block_with(engine, rk, block.data(), block.data());
        benchmark::DoNotOptimize(block);
    }
}
BENCHMARK(BM_AesEngine)
    ->Arg(static_cast<int>(lw::AesEngine::table))
    ->Arg(static_cast<int>(lw::AesEngine::vector));

void BM_OpenSslAes128EcbBlock(benchmark::State& state) {
    OsslEcb ecb(kKey);
    std::uint8_t block[16] = {};
    for (auto _ : state) {
        ecb.run(block, block, 16);
        benchmark::DoNotOptimize(block);
    }
}
BENCHMARK(BM_OpenSslAes128EcbBlock);

void BM_Cmac64(benchmark::State& state) {
    const auto msg = pattern(64, 3);
    for (auto _ : state)
        benchmark::DoNotOptimize(lw::cmac(kKey, msg));
}
BENCHMARK(BM_Cmac64);

void BM_OpenSslCmac64(benchmark::State& state) {
    const auto msg = pattern(64, 3);
    OsslCmac cmac(kKey);
    std::uint8_t tag[16];
    for (auto _ : state) {
        cmac.tag(msg.data(), msg.size(), tag);
        benchmark::DoNotOptimize(tag);
    }
}
BENCHMARK(BM_OpenSslCmac64);

// MIC check of the whole frame under the NwkSKey, then decryption of the 51-byte FRMPayload
// under the AppSKey: the work the network server does for each uplink.
void BM_Uplink51MicAndDecrypt(benchmark::State& state) {
    const lw::ByteView payload(kUplink.frame.data() + Uplink::kPayloadAt, Uplink::kPayloadLen);
    for (auto _ : state) {
        const lw::Mic mic = lw::mic_data(kKey, kDevAddr, kFcnt, true, kUplink.frame);
        if (!lw::mic_equal(mic, kUplink.mic)) state.SkipWithError("MIC mismatch");
        auto plain = lw::crypt_payload(kAppKey, kDevAddr, kFcnt, true, payload);
        benchmark::DoNotOptimize(plain.data());
    }
}
BENCHMARK(BM_Uplink51MicAndDecrypt);

// The two halves of the uplink path on their own.
void BM_Uplink51MicOnly(benchmark::State& state) {
    for (auto _ : state) {
        const lw::Mic mic = lw::mic_data(kKey, kDevAddr, kFcnt, true, kUplink.frame);
        benchmark::DoNotOptimize(mic);
    }
}
BENCHMARK(BM_Uplink51MicOnly);

void BM_Uplink51DecryptOnly(benchmark::State& state) {
    const lw::ByteView payload(kUplink.frame.data() + Uplink::kPayloadAt, Uplink::kPayloadLen);
    for (auto _ : state) {
        auto plain = lw::crypt_payload(kAppKey, kDevAddr, kFcnt, true, payload);
        benchmark::DoNotOptimize(plain.data());
    }
}
BENCHMARK(BM_Uplink51DecryptOnly);

// Four independent blocks in one call, as the payload cipher runs them.
void BM_AesEncrypt4Blocks(benchmark::State& state) {
    const lw::CachedKey ck = lw::prepare_key(kKey);
    std::uint8_t blocks[64] = {};
    for (auto _ : state) {
        lw::encrypt_blocks(ck, blocks, blocks, 4);
        benchmark::DoNotOptimize(blocks);
    }
}
BENCHMARK(BM_AesEncrypt4Blocks);

void BM_OpenSslUplink51MicAndDecrypt(benchmark::State& state) {
    OsslCmac cmac(kKey);
    OsslEcb ecb(kAppKey);
    const std::uint8_t* payload = kUplink.frame.data() + Uplink::kPayloadAt;
    for (auto _ : state) {
        std::uint8_t msg[16 + 255];
        const std::uint8_t b0[16] = {
            0x49, 0,    0,    0,
            0,    0,    0xDA, 0x1B,
            0x01, 0x26, 0x2A, 0x00,
            0x01, 0x00, 0,    static_cast<std::uint8_t>(kUplink.frame.size())};
        std::memcpy(msg, b0, 16);
        std::memcpy(msg + 16, kUplink.frame.data(), kUplink.frame.size());
        std::uint8_t tag[16];
        cmac.tag(msg, 16 + kUplink.frame.size(), tag);
        if (CRYPTO_memcmp(tag, kUplink.mic.data(), 4) != 0) state.SkipWithError("MIC mismatch");
        std::uint8_t a[64], s[64];
        for (int i = 0; i < 4; ++i) {
            const std::uint8_t ai[16] = {
                0x01, 0,    0,    0,    0,    0,    0xDA, 0x1B,
                0x01, 0x26, 0x2A, 0x00, 0x01, 0x00, 0,    static_cast<std::uint8_t>(i + 1)};
            std::memcpy(a + 16 * i, ai, 16);
        }
        ecb.run(a, s, 64);
        std::vector<std::uint8_t> plain(payload, payload + Uplink::kPayloadLen);
        for (std::size_t j = 0; j < plain.size(); ++j)
            plain[j] ^= s[j];
        benchmark::DoNotOptimize(plain.data());
    }
}
BENCHMARK(BM_OpenSslUplink51MicAndDecrypt);

}  // namespace

BENCHMARK_MAIN();
