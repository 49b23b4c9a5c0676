// An SM2 key pair of a container, or an imported SM2 public key: every operation runs on
// the card. The public key is kept as a GM/T 0016 ECCPUBLICKEYBLOB; signatures and
// ciphertexts leave the key in the forms of the CryptoAPI side (r and s each reversed;
// C1 || C3 || C2).
#pragma once

#include <cstdint>

#include "device/EccBlob.h"
#include "token/keys/AsymKey.h"

class CKeySM2 final : public CAsymKey {
public:
    CKeySM2(IDevice* device, std::int16_t containerIndex, std::int16_t pairIndex,
            std::uint32_t keySpec);

    QXR Duplicate(IKey** key) override;
    QXR GenKey(std::uint32_t flags) override;
    // Signs a 32-byte SM3 value; out receives r and s, each in reversed byte order.
    QXR Sign(const std::uint8_t* hash, std::uint32_t length, std::uint8_t* out,
             std::uint32_t* outLength) override;
    // A 32-byte SM3 value and a 64-byte signature as Sign gives it.
    QXR Verify(const std::uint8_t* hash, std::uint32_t length, const std::uint8_t* signature,
               std::uint32_t signatureLength) override;
    // The output is C1 (X || Y), C3, C2: 96 bytes more than the input.
    QXR AsymEncrypt(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                    std::uint32_t* outLength, std::uint32_t padding) override;
    // Takes C1 || C3 || C2, or C1 || C2 || C3 when the first order does not decrypt.
    QXR AsymDecrypt(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                    std::uint32_t* outLength, std::uint32_t padding) override;

private:
    std::uint32_t _CryptoApiAlgId() const override;
    std::uint32_t _KeyBits() const override;
    // Imported coordinates arrive least significant byte first.
    void _StoreImportedKey() override;
    QXR _ReadPublicKeyFile() override;

    // Keeps the key's public key as the card hands it out ('x' 00 20 X 'y' 00 20 Y).
    QXR _StoreCardPublicKey(const std::uint8_t* tlv, std::uint32_t length);
    ECCPUBLICKEYBLOB _PublicKeyBlob() const;
    // One decryption of a ciphertext in the given order into out.
    QXR _Decrypt(const std::uint8_t* in, std::uint32_t inLength, std::uint32_t order,
                 std::uint8_t* out, std::uint32_t* outLength);
};
