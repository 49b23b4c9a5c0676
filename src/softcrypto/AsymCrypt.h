// The software RSA engine behind ISoftAsymCrypt.
#pragma once

#include <cstdint>

#include "softcrypto/ISoftAsymCrypt.h"
#include "softcrypto/MontgomeryCache.h"
#include "softcrypto/RsaBlinding.h"
#include "softcrypto/SoftRsaKey.h"
#include "softcrypto/SystemRandom.h"

class CAsymCrypt final : public ISoftAsymCrypt {
public:
    // algId is STD_ALG_RSA_1024 or STD_ALG_RSA_2048; key generation and the blinding of
    // private operations draw from random.
    explicit CAsymCrypt(STDALGID algId, RandomSource random = FillSystemRandom);
    ~CAsymCrypt() override;
    CAsymCrypt(const CAsymCrypt&) = delete;
    CAsymCrypt& operator=(const CAsymCrypt&) = delete;

    void Release() override;
    QXR ImportKey(const std::uint8_t* blob, std::uint32_t length) override;
    QXR GenKeyPair(std::uint16_t bits) override;
    QXR PriKeyOperation(const std::uint8_t* input, std::uint32_t inputLength,
                        std::uint8_t* output) override;
    QXR Verify(const std::uint8_t* expected, std::uint32_t expectedLength,
               const std::uint8_t* signature, std::uint32_t signatureLength) override;
    QXR PubKeyOperation(const std::uint8_t* input, std::uint32_t inputLength,
                        std::uint8_t* output) override;
    QXR PriKeyOperationEx(const std::uint8_t* input, std::uint32_t inputLength,
                          std::uint8_t* output) override;

    const SoftRSAPublicKey& PublicKey() const { return m_publicKey; }
    const SoftRSAPrivateKey& PrivateKey() const { return m_privateKey; }

private:
    // Both records zero but for their bits fields, which get the key size.
    void _ClearKeys();

    std::int32_t m_nKeyCount = 0;  // items loaded; 0 while the engine holds no key
    std::uint16_t m_wKeyBits;
    SoftRSAPrivateKey m_privateKey;
    SoftRSAPublicKey m_publicKey;
    RandomSource m_pfnRandom;
    CRsaBlinding m_blinding;
    CMontgomeryCache m_publicArithmetic;  // of the public key's modulus
};
