// An RSA-1024 or RSA-2048 key pair of a container, or an imported RSA public key: the
// private-key operations run on the card, the public-key operations in software.
#pragma once

#include <cstdint>

#include "softcrypto/ISoftAsymCrypt.h"
#include "token/keys/AsymKey.h"

class CKeyRSA final : public CAsymKey {
public:
    // algId is STD_ALG_RSA_1024 or STD_ALG_RSA_2048.
    CKeyRSA(IDevice* device, STDALGID algId, std::int16_t containerIndex, std::int16_t pairIndex,
            std::uint32_t keySpec);

    QXR Duplicate(IKey** key) override;
    // STD_KP_PADDING (non-zero: PKCS#1 padding on); other parameters are accepted and
    // ignored.
    QXR SetParam(std::uint32_t param, const std::uint8_t* data) override;
    // Generates the pair on the card, creating the pair's key files when they are missing.
    QXR GenKey(std::uint32_t flags) override;
    // Signs a PKCS#1 type 1 block of the data, or the data of the modulus length as they
    // are with padding off.
    QXR Sign(const std::uint8_t* data, std::uint32_t length, std::uint8_t* out,
             std::uint32_t* outLength) override;
    QXR Verify(const std::uint8_t* data, std::uint32_t length, const std::uint8_t* signature,
               std::uint32_t signatureLength) override;
    QXR VerifyRecover(const std::uint8_t* signature, std::uint32_t signatureLength,
                      std::uint8_t* out, std::uint32_t* outLength, std::uint32_t decode) override;
    QXR AsymEncrypt(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                    std::uint32_t* outLength, std::uint32_t padding) override;
    QXR AsymDecrypt(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                    std::uint32_t* outLength, std::uint32_t padding) override;

private:
    std::uint32_t _CryptoApiAlgId() const override;
    std::uint32_t _KeyBits() const override;
    QXR _ReadPublicKeyFile() override;

    std::uint32_t _ModulusLength() const { return _KeyBits() / 8; }
    // The block a signature of the data covers, of the modulus length.
    QXR _SignatureBlock(const std::uint8_t* data, std::uint32_t length, std::uint8_t* block) const;
    // A software engine holding the public key, which must have the modulus length.
    QXR _MakePublicEngine(SoftAsymCryptPtr* engine);

    std::uint32_t m_dwPadding = 1;
};
