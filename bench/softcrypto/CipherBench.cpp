/*
 * Times each block cipher in ECB encryption, CBC encryption and CBC decryption. Each runs once
 * through the one-shot SoftSymm entry points and once through OpenSSL's EVP, with the same key,
 * zero IV and input. RegisterCipherBenchmarks crosses kCiphers with kModes and hands each pair to
 * RegisterSized, so a name such as "SM4-CBC-dec" runs at 16 B, 1 KiB and 1 MiB and becomes a row
 * of the ratio table. A portable-code variant is added only for the ciphers flagged with a
 * hardware path.
 */
#include <openssl/evp.h>

#include <string>

#include "BenchSupport.h"
#include "softcrypto/SoftSymm.h"

namespace {

struct CipherCase {
    const char* name;
    STDALGID id;
    std::uint32_t keyLength;
    std::uint32_t blockSize;
    const char* openSslEcb;
    const char* openSslCbc;
    bool hasHardwarePath;
};

constexpr CipherCase kCiphers[] = {
    {"3DES", STD_ALG_3DES, 24, 8, "DES-EDE3-ECB", "DES-EDE3-CBC", false},
    {"AES-128", STD_ALG_AES_128, 16, 16, "AES-128-ECB", "AES-128-CBC", true},
    {"AES-256", STD_ALG_AES_256, 32, 16, "AES-256-ECB", "AES-256-CBC", true},
    {"SM4", STD_ALG_SM4, 16, 16, "SM4-ECB", "SM4-CBC", false},
};

enum class Mode { EcbEncrypt, CbcEncrypt, CbcDecrypt };

struct ModeCase {
    const char* name;
    Mode mode;
};

constexpr ModeCase kModes[] = {
    {"ECB-enc", Mode::EcbEncrypt},
    {"CBC-enc", Mode::CbcEncrypt},
    {"CBC-dec", Mode::CbcDecrypt},
};

// Each call sets up its key, as every call of the one-shot entry points does.
void OursCipher(benchmark::State& state, std::size_t size, const CipherCase& cipher, Mode mode) {
    const auto key = BenchInput(cipher.keyLength);
    const auto input = BenchInput(size);
    std::vector<std::uint8_t> output(size);
    std::uint8_t iv[16] = {};
    // ECB and CBC encryption share SoftSymmEncrypt. The call tells them apart only by the IV
    // argument, which is null for ECB.
    auto* function = mode == Mode::CbcDecrypt ? SoftSymmDecrypt : SoftSymmEncrypt;
    for (auto _ : state) {
        function(cipher.id, key.data(), cipher.keyLength, input.data(),
                 static_cast<std::uint32_t>(size), output.data(),
                 mode == Mode::EcbEncrypt ? nullptr : iv);
        // Keeps the compiler from dropping the writes into output.
        benchmark::DoNotOptimize(output.data());
    }
}

void OpenSslCipher(benchmark::State& state, std::size_t size, const CipherCase& cipher, Mode mode) {
    const auto key = BenchInput(cipher.keyLength);
    const auto input = BenchInput(size);
    // Headroom past the input, since EVP_CipherUpdate may write up to a block more than it is
    // given.
    std::vector<std::uint8_t> output(size + 32);
    std::uint8_t iv[16] = {};
    EVP_CIPHER* evp = EVP_CIPHER_fetch(
        nullptr, mode == Mode::EcbEncrypt ? cipher.openSslEcb : cipher.openSslCbc, nullptr);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    const int encrypt = mode == Mode::CbcDecrypt ? 0 : 1;
    int length = 0;
    for (auto _ : state) {
        // Set up inside the loop, so OpenSSL pays key setup and an IV reset on every iteration, as
        // ours does.
        EVP_CipherInit_ex2(context, evp, key.data(), mode == Mode::EcbEncrypt ? nullptr : iv,
                           encrypt, nullptr);
        // No padding: every benchmarked size is a whole number of 8- and 16-byte blocks, so the
        // output matches the input length.
        EVP_CIPHER_CTX_set_padding(context, 0);
        EVP_CipherUpdate(context, output.data(), &length, input.data(), static_cast<int>(size));
        benchmark::DoNotOptimize(output.data());
    }
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(evp);
}

}  // namespace

void RegisterCipherBenchmarks() {
    for (const auto& cipher : kCiphers) {
        for (const auto& mode : kModes) {
            const std::string name = std::string(cipher.name) + "-" + mode.name;
            // The lambdas run later, from RunSpecifiedBenchmarks; pointing into the static
            // kCiphers keeps the case alive until then.
            const CipherCase* c = &cipher;
            const Mode m = mode.mode;
            auto ours = [c, m](benchmark::State& state, std::size_t size) {
                OursCipher(state, size, *c, m);
            };
            RegisterSized(name, kOurs, ours);
            if (cipher.hasHardwarePath) RegisterSized(name, kPortable, OnPortableCode(ours));
            RegisterSized(name, kOpenSsl, [c, m](benchmark::State& state, std::size_t size) {
                OpenSslCipher(state, size, *c, m);
            });
        }
    }
}
