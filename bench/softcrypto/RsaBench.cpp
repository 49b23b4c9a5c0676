// RSA private (CRT) and public block operations and 2048-bit key generation, ours next to
// OpenSSL's on the same keys; the reporter turns the operation rates into ratios.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <map>
#include <string>

#include "BenchSupport.h"
#include "softcrypto/AsymCrypt.h"
#include "softcrypto/SoftCrypto.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One RSA key per size, shared by ours and OpenSSL so both work on the same modulus and input.
// privateTlv repeats publicTlv and adds the CRT items.
struct BenchKey {
    EVP_PKEY* pkey = nullptr;  // kept for the whole run
    Bytes privateTlv;
    Bytes publicTlv;
    Bytes input;  // a block below the modulus
};

// One key parameter as big-endian bytes without leading zeros, BN_num_bytes long, as BN_bn2bin
// writes it.
Bytes Item(EVP_PKEY* pkey, const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(pkey, name, &bn);
    Bytes bytes(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, bytes.data());
    BN_clear_free(bn);
    return bytes;
}

// A tag byte, a two-byte big-endian length, then the value: a 256-byte modulus starts 'n', 0x01,
// 0x00.
void AppendItem(Bytes& tlv, std::uint8_t tag, const Bytes& value) {
    tlv.insert(tlv.end(), {tag, static_cast<std::uint8_t>(value.size() >> 8),
                           static_cast<std::uint8_t>(value.size())});
    tlv.insert(tlv.end(), value.begin(), value.end());
}

// One OpenSSL key per size, made on first use with p > q, the order of the key records.
const BenchKey& Key(std::size_t bits) {
    // Static, so the keys outlive the benchmarks that use them and each size is generated only
    // once.
    static std::map<std::size_t, BenchKey> keys;
    BenchKey& key = keys[bits];
    if (key.pkey) return key;
    // Regenerates until factor1 is the larger, so p and q in the key records keep that order.
    for (;;) {
        // Frees the key rejected on the previous try; on the first pass pkey is still null.
        EVP_PKEY_free(key.pkey);
        key.pkey = EVP_RSA_gen(static_cast<unsigned>(bits));
        BIGNUM* p = nullptr;
        BIGNUM* q = nullptr;
        EVP_PKEY_get_bn_param(key.pkey, OSSL_PKEY_PARAM_RSA_FACTOR1, &p);
        EVP_PKEY_get_bn_param(key.pkey, OSSL_PKEY_PARAM_RSA_FACTOR2, &q);
        const bool ordered = BN_cmp(p, q) > 0;
        BN_clear_free(p);
        BN_clear_free(q);
        if (ordered) break;
    }
    const Bytes n = Item(key.pkey, OSSL_PKEY_PARAM_RSA_N);
    AppendItem(key.publicTlv, 'n', n);
    AppendItem(key.publicTlv, 'e', Item(key.pkey, OSSL_PKEY_PARAM_RSA_E));
    // The private record copies the public items first, so it carries n and e, then p, q, the two
    // CRT exponents and the coefficient.
    key.privateTlv = key.publicTlv;
    AppendItem(key.privateTlv, 'p', Item(key.pkey, OSSL_PKEY_PARAM_RSA_FACTOR1));
    AppendItem(key.privateTlv, 'q', Item(key.pkey, OSSL_PKEY_PARAM_RSA_FACTOR2));
    AppendItem(key.privateTlv, 'P', Item(key.pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1));
    AppendItem(key.privateTlv, 'Q', Item(key.pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2));
    AppendItem(key.privateTlv, 'I', Item(key.pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1));
    // Zeroing the first byte keeps the block below the modulus, since the modulus has the same
    // length and a nonzero leading byte.
    key.input = BenchInput(n.size());
    key.input[0] = 0x00;
    return key;
}

void OursOperation(benchmark::State& state, std::size_t bits, bool privateOperation) {
    const BenchKey& key = Key(bits);
    ISoftAsymCrypt* engine = nullptr;
    // Any size other than 1024 is taken as 2048.
    CreateIAsymCrypt(bits == 1024 ? STD_ALG_RSA_1024 : STD_ALG_RSA_2048, &engine);
    const Bytes& tlv = privateOperation ? key.privateTlv : key.publicTlv;
    engine->ImportKey(tlv.data(), static_cast<std::uint32_t>(tlv.size()));
    Bytes output(key.input.size());
    const auto length = static_cast<std::uint32_t>(key.input.size());
    for (auto _ : state) {
        const QXR status = privateOperation
                               ? engine->PriKeyOperation(key.input.data(), length, output.data())
                               : engine->PubKeyOperation(key.input.data(), length, output.data());
        // SkipWithError marks the run as errored, which keeps it out of the ratio tables.
        if (status != QXR_OK) state.SkipWithError("operation failed");
        benchmark::DoNotOptimize(output.data());
    }
    engine->Release();
}

void OpenSslOperation(benchmark::State& state, std::size_t bits, bool privateOperation) {
    const BenchKey& key = Key(bits);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, key.pkey, nullptr);
    // Decrypt and encrypt without padding are the raw private and public block operations,
    // matching ours.
    privateOperation ? EVP_PKEY_decrypt_init(context) : EVP_PKEY_encrypt_init(context);
    EVP_PKEY_CTX_set_rsa_padding(context, RSA_NO_PADDING);
    Bytes output(key.input.size());
    for (auto _ : state) {
        // Reset on each pass, as the call overwrites it with the length written.
        std::size_t length = output.size();
        const int ok = privateOperation ? EVP_PKEY_decrypt(context, output.data(), &length,
                                                           key.input.data(), key.input.size())
                                        : EVP_PKEY_encrypt(context, output.data(), &length,
                                                           key.input.data(), key.input.size());
        if (ok <= 0) state.SkipWithError("operation failed");
        benchmark::DoNotOptimize(output.data());
    }
    EVP_PKEY_CTX_free(context);
}

void OursKeyGeneration(benchmark::State& state, std::size_t bits) {
    for (auto _ : state) {
        // A fresh engine per iteration, so construction is timed along with generation.
        CAsymCrypt engine(STD_ALG_RSA_2048);
        if (engine.GenKeyPair(static_cast<std::uint16_t>(bits)) != QXR_OK)
            state.SkipWithError("generation failed");
    }
}

void OpenSslKeyGeneration(benchmark::State& state, std::size_t bits) {
    for (auto _ : state) EVP_PKEY_free(EVP_RSA_gen(static_cast<unsigned>(bits)));
}

// Registers "<algorithm>/<implementation>" for each key size; the reporter takes the
// operation rate from the items processed.
template <class Body>
benchmark::internal::Benchmark* RegisterKeySizes(const std::string& algorithm,
                                                 const char* implementation, Body body,
                                                 std::initializer_list<long> sizes) {
    // Unlike RegisterSized, this adds no fastest statistic and does not enter the name in
    // RegisteredAlgorithms.
    auto* registered = benchmark::RegisterBenchmark(
        (algorithm + "/" + implementation).c_str(), [body](benchmark::State& state) {
            body(state, static_cast<std::size_t>(state.range(0)));
            // Items processed make the reporter file these runs under operation rates, keyed by
            // key bits.
            state.SetItemsProcessed(state.iterations());
        });
    for (long bits : sizes) registered->Arg(bits);
    return registered;
}

}  // namespace

void RegisterRsaBenchmarks() {
    for (bool privateOperation : {true, false}) {
        // The algorithm name labels the table row; "RSA private/ours" runs at 1024 and 2048 bits.
        const std::string algorithm = privateOperation ? "RSA private" : "RSA public";
        auto ours = [privateOperation](benchmark::State& state, std::size_t bits) {
            OursOperation(state, bits, privateOperation);
        };
        RegisterKeySizes(algorithm, kOurs, ours, {1024, 2048});
        // Unlike hashes and ciphers, RSA registers the portable variant for every case.
        RegisterKeySizes(algorithm, kPortable, OnPortableCode(ours), {1024, 2048});
        RegisterKeySizes(algorithm, kOpenSsl,
                         [privateOperation](benchmark::State& state, std::size_t bits) {
                             OpenSslOperation(state, bits, privateOperation);
                         },
                         {1024, 2048});
    }
    // A key takes tens of milliseconds, and varies with where the primes fall.
    RegisterKeySizes("RSA key generation", kOurs, OursKeyGeneration, {2048})
        ->Unit(benchmark::kMillisecond)
        ->Iterations(20);
    // The same fixed count of 20 gives both sides the same number of fresh keys and bounds the
    // run.
    RegisterKeySizes("RSA key generation", kOpenSsl, OpenSslKeyGeneration, {2048})
        ->Unit(benchmark::kMillisecond)
        ->Iterations(20);
}
