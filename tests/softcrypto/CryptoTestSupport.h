// Helpers of the software cryptography tests: hex text, reproducible random data, OpenSSL
// as the oracle, and the choice between the hardware and the portable code.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "softcrypto/CpuFeatures.h"

using Bytes = std::vector<std::uint8_t>;

inline Bytes FromHex(std::string_view hex) {
    Bytes bytes;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (hex[i] == ' ') {
            --i;
            continue;
        }
        bytes.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return bytes;
}

inline std::string ToHex(const Bytes& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t b : bytes) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

inline Bytes RandomBytes(std::size_t length, std::uint32_t seed) {
    std::mt19937 generator(seed);
    Bytes bytes(length);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
    return bytes;
}

inline Bytes OpenSslDigest(const char* name, const Bytes& data) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    EXPECT_NE(md, nullptr) << name;
    if (!md) return {};
    Bytes digest(EVP_MD_get_size(md));
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &length, md, nullptr), 1);
    EVP_MD_free(md);
    return digest;
}

// Test parameter: run on the processor extensions (where present) or on the portable code.
enum class CryptoPath { Hardware, Portable };

inline std::string CryptoPathName(const testing::TestParamInfo<CryptoPath>& info) {
    return info.param == CryptoPath::Hardware ? "Hardware" : "Portable";
}

// Forces the portable code for the lifetime of the object when asked to.
class ScopedCryptoPath {
public:
    explicit ScopedCryptoPath(CryptoPath path) {
        ForcePortableCrypto(path == CryptoPath::Portable);
    }
    ~ScopedCryptoPath() { ForcePortableCrypto(false); }
    ScopedCryptoPath(const ScopedCryptoPath&) = delete;
    ScopedCryptoPath& operator=(const ScopedCryptoPath&) = delete;
};

// OpenSSL's cipher by name, without padding; iv empty for ECB.
inline Bytes OpenSslCipher(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in,
                           bool encrypt) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    Bytes out(in.size() + 32);
    int length = 0, last = 0;
    const bool ok =
        cipher && context &&
        EVP_CipherInit_ex2(context, cipher, key.data(), iv.empty() ? nullptr : iv.data(),
                           encrypt ? 1 : 0, nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
        EVP_CipherUpdate(context, out.data(), &length, in.data(), static_cast<int>(in.size())) ==
            1 &&
        EVP_CipherFinal_ex(context, out.data() + length, &last) == 1;
    EXPECT_TRUE(ok) << name;
    EVP_CIPHER_CTX_free(context);
    EVP_CIPHER_free(cipher);
    out.resize(ok ? static_cast<std::size_t>(length + last) : 0);
    return out;
}
