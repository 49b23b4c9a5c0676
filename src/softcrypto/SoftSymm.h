// Block ciphers in software: DES, triple DES, AES and SM4, in ECB mode or, given an IV, in
// CBC mode. No padding: the caller hands in whole blocks and gets as many bytes back.
#pragma once

#include <cstdint>
#include <variant>

#include "platform/SecurePool.h"
#include "platform/StatusCode.h"
#include "softcrypto/Aes.h"
#include "softcrypto/AlgorithmId.h"
#include "softcrypto/Des.h"
#include "softcrypto/Sm4.h"

// A cipher with its key schedule, for an engine that holds its key; the round keys are
// wiped when the key is replaced or the object destroyed.
class CSoftSymmKey {
public:
    CSoftSymmKey() = default;
    CSoftSymmKey(const CSoftSymmKey&) = delete;
    CSoftSymmKey& operator=(const CSoftSymmKey&) = delete;

    // Key bytes read: DES 8, triple DES 16 (K1 K2 K1) or 24 (K1 K2 K3) under either
    // identifier, AES 16/24/32 for its size, SM4 16; a longer DES, AES or SM4 key gives its
    // first bytes. QXR_NOT_SUPPORTED for another identifier, QXR_INVALID_PARAM for a null
    // key or a length these don't allow; the object then holds no key.
    QXR SetKey(STDALGID algId, const std::uint8_t* key, std::uint32_t keyLength);

    // length is a whole number of blocks (else QXR_INVALID_PARAM, QXR_FAILED for SM4) and
    // 0 does nothing. With an IV (one block) the mode is CBC and the IV ends holding the
    // last ciphertext block, so the next call continues the chain. The output may be the
    // input buffer itself. QXR_NOT_INITIALIZED before a key is set.
    QXR Encrypt(const std::uint8_t* input, std::uint32_t length, std::uint8_t* output,
                std::uint8_t* iv) const;
    QXR Decrypt(const std::uint8_t* input, std::uint32_t length, std::uint8_t* output,
                std::uint8_t* iv) const;

    // 8 or 16; 0 while no key is set.
    std::uint32_t BlockSize() const;

private:
    template <bool Encrypt>
    QXR _Run(const std::uint8_t* input, std::uint32_t length, std::uint8_t* output,
             std::uint8_t* iv) const;

    STDALGID m_algId = 0;
    // In the secure pool: the round keys give the key away.
    CSecureObject<std::variant<std::monostate, CDesCipher, CAesCipher, CSm4Cipher>> m_cipher;
};

// One call with its own key schedule, built and wiped within the call; arguments and
// results as CSoftSymmKey::SetKey and Encrypt / Decrypt.
QXR SoftSymmEncrypt(STDALGID algId, const std::uint8_t* key, std::uint32_t keyLength,
                    const std::uint8_t* input, std::uint32_t inputLength, std::uint8_t* output,
                    std::uint8_t* iv);
QXR SoftSymmDecrypt(STDALGID algId, const std::uint8_t* key, std::uint32_t keyLength,
                    const std::uint8_t* input, std::uint32_t inputLength, std::uint8_t* output,
                    std::uint8_t* iv);
