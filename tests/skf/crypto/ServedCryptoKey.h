// The built SKF library loaded by path, connected to a formatted virtual key served as
// /dev/hidraw0 that traces its commands, and OpenSSL as the oracle of what it computes.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pkcs11/LoadedModule.h"
#include "skf/SKF.h"
#include "skf/ServedSKFKeys.h"

using Bytes = std::vector<std::uint8_t>;

#define SKF_EXPORT(name) reinterpret_cast<decltype(&::name)>(m_pLibrary->Symbol(#name))

// The cipher over whole blocks, without padding, as OpenSSL computes it.
inline Bytes OpenSSLCipher(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv,
                           const Bytes& data, bool encrypt) {
    Bytes out(data.size() + 32);
    int length = 0, last = 0;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
    if (!context ||
        EVP_CipherInit_ex(context.get(), cipher, nullptr, key.data(),
                          iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
        EVP_CipherUpdate(context.get(), out.data(), &length, data.data(),
                         static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(context.get(), out.data() + length, &last) != 1) {
        ADD_FAILURE() << "OpenSSL cipher failed";
        return {};
    }
    out.resize(static_cast<std::size_t>(length + last));
    return out;
}

// data followed by n bytes of value n up to the next whole block.
inline Bytes Padded(Bytes data, std::size_t block) {
    const std::size_t count = block - data.size() % block;
    data.insert(data.end(), count, static_cast<std::uint8_t>(count));
    return data;
}

inline Bytes Counting(std::size_t length, std::uint8_t first) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(first + i * 7);
    return bytes;
}

// Opens the key's application "APP", which leaves its directory current: the card loads a
// session key under the key C record of its current directory, which a key laid out for
// PKCS#11 by the virtual key program has in its application only (an MF laid out by the
// SKF formatting has one too).
inline ULONG OpenApplication(decltype(&SKF_OpenApplication) openApplication, DEVHANDLE hDev) {
    HAPPLICATION hApplication = nullptr;
    return openApplication(hDev, const_cast<LPSTR>("APP"), &hApplication);
}

inline BLOCKCIPHERPARAM CipherParam(const Bytes& iv, ULONG padding) {
    BLOCKCIPHERPARAM param{};
    std::copy(iv.begin(), iv.end(), param.IV);
    param.IVLen = static_cast<ULONG>(iv.size());
    param.PaddingType = padding;
    return param;
}

class ServedCryptoKey : public ServedSKFKeys {
protected:
    void TearDown() override {
        m_pLibrary.reset();
        ServedSKFKeys::TearDown();
    }

    // Key 0 served, the library loaded and connected to it.
    void ConnectKey() {
        ASSERT_NO_FATAL_FAILURE(ServeKey(0, true));
        m_pLibrary = std::make_unique<LoadedModule>(QXK_GM_LIBRARY);
        ASSERT_TRUE(m_pLibrary->Loaded());
        ASSERT_EQ(SKF_EXPORT(SKF_ConnectDev)(const_cast<LPSTR>("/dev/hidraw0"), &m_hDev), SAR_OK);
    }

    void OpenApplication() {
        ASSERT_EQ(::OpenApplication(SKF_EXPORT(SKF_OpenApplication), m_hDev), SAR_OK);
    }

    HANDLE SetKey(ULONG ulAlgID, const Bytes& key) {
        HANDLE hKey = nullptr;
        EXPECT_EQ(SKF_EXPORT(SKF_SetSymmKey)(m_hDev, const_cast<BYTE*>(key.data()), ulAlgID, &hKey),
                  SAR_OK);
        return hKey;
    }

    // Single-part encryption after EncryptInit, the length asked first.
    Bytes Encrypt(HANDLE hKey, const BLOCKCIPHERPARAM& param, const Bytes& data) {
        EXPECT_EQ(SKF_EXPORT(SKF_EncryptInit)(hKey, param), SAR_OK);
        ULONG length = 0;
        EXPECT_EQ(SKF_EXPORT(SKF_Encrypt)(hKey, const_cast<BYTE*>(data.data()),
                                          static_cast<ULONG>(data.size()), nullptr, &length),
                  SAR_OK);
        Bytes out(length);
        EXPECT_EQ(SKF_EXPORT(SKF_Encrypt)(hKey, const_cast<BYTE*>(data.data()),
                                          static_cast<ULONG>(data.size()), out.data(), &length),
                  SAR_OK);
        out.resize(length);
        return out;
    }

    // The first five bytes of each command the key received from the mark on.
    std::vector<std::string> CommandsSince(std::size_t mark) const {
        std::ifstream trace(TraceFile(0));
        std::vector<std::string> commands;
        std::size_t n = 0;
        for (std::string line; std::getline(trace, line); ++n)
            if (n >= mark) commands.push_back(line);
        return commands;
    }

    std::unique_ptr<LoadedModule> m_pLibrary;
    DEVHANDLE m_hDev = nullptr;
};
