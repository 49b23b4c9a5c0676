/*
 * Times each hash as one whole message per iteration, through ours and through OpenSSL's EVP
 * digests, at the three sizes RegisterSized gives. kHashes maps each algorithm id to OpenSSL's
 * digest name. SSL3-SHAMD5 is compared with OpenSSL's MD5-SHA1 and has no portable variant; every
 * other hash also runs forced onto the portable code.
 */
#include <openssl/evp.h>

#include "BenchSupport.h"
#include "softcrypto/SoftHash.h"

namespace {

struct HashCase {
    const char* name;
    STDALGID id;
    const char* openSslName;
    bool hasHardwarePath;
};

constexpr HashCase kHashes[] = {
    {"SM3", STD_ALG_SM3, "SM3", true},
    {"SHA-1", STD_ALG_SHA1, "SHA1", true},
    {"SHA-256", STD_ALG_SHA256, "SHA256", true},
    {"SHA-512", STD_ALG_SHA512, "SHA512", true},
    {"MD5", STD_ALG_MD5, "MD5", true},
    {"SSL3-SHAMD5", STD_ALG_SSL3_SHAMD5, "MD5-SHA1", false},
};

// One whole message per iteration: Init, Update, Final.
void OursHash(benchmark::State& state, std::size_t size, STDALGID id) {
    const auto data = BenchInput(size);
    ISoftHash* created = nullptr;
    CreateISoftHash(id, &created);
    SoftHashPtr hash(created);
    // 64 bytes holds the longest digest here, SHA-512's.
    std::uint8_t digest[64];
    for (auto _ : state) {
        hash->Init();
        hash->Update(data.data(), static_cast<std::uint32_t>(size));
        hash->Final(digest);
        benchmark::DoNotOptimize(digest);
    }
}

void OpenSslHash(benchmark::State& state, std::size_t size, const char* name) {
    const auto data = BenchInput(size);
    // Fetched once outside the loop, so the loop measures only init, update and final.
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        // Init resets the context on each iteration, so one context serves every message.
        EVP_DigestInit_ex(context, md, nullptr);
        EVP_DigestUpdate(context, data.data(), size);
        EVP_DigestFinal_ex(context, digest, &length);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(context);
    EVP_MD_free(md);
}

}  // namespace

void RegisterHashBenchmarks() {
    for (const auto& hash : kHashes) {
        const STDALGID id = hash.id;
        const char* openSslName = hash.openSslName;
        auto ours = [id](benchmark::State& state, std::size_t size) { OursHash(state, size, id); };
        RegisterSized(hash.name, kOurs, ours);
        if (hash.hasHardwarePath) RegisterSized(hash.name, kPortable, OnPortableCode(ours));
        RegisterSized(hash.name, kOpenSsl,
                      [openSslName](benchmark::State& state, std::size_t size) {
                          OpenSslHash(state, size, openSslName);
                      });
    }
}
