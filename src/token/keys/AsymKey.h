// What the RSA and SM2 key pairs share: the pair's key files on the card, the public key
// read from its file or imported into a key of no container, and the checks and key
// parameters of both.
#pragma once

#include <cstdint>

#include "token/keys/Key.h"

class CAsymKey : public CKey {
public:
    QXR GetParam(std::uint32_t param, std::uint8_t* out, std::uint32_t* length) override;
    // A public key blob (KEY_BLOB_PUBLIC) into a key of no container.
    QXR Import(std::uint32_t blobType, const std::uint8_t* blob, std::uint32_t length,
               std::uint32_t flags) override;
    // The public key blob, read from the card at the first use.
    QXR Export(std::uint32_t blobType, std::uint8_t* out, std::uint32_t* length) override;
    // Nothing to prepare: the one-shot AsymEncrypt and AsymDecrypt do the work.
    QXR EncryptInit(std::uint32_t forCSP) override;
    QXR DecryptInit(std::uint32_t forCSP) override;

protected:
    static constexpr std::uint32_t kPublicKeyBufferSize = 1024;

    // A buffer the device hands out, freed by the device when the holder goes.
    struct DeviceBuffer {
        IDevice* device;
        std::uint8_t* bytes = nullptr;
        ~DeviceBuffer();
    };

    // containerIndex kNoContainer makes an external key without a pair.
    CAsymKey(IDevice* device, STDALGID algId, std::int16_t containerIndex, std::int16_t pairIndex,
             std::uint32_t keySpec);

    // The CryptoAPI ALG_ID of the key (parameter STD_KP_ALGID) and its length in bits.
    virtual std::uint32_t _CryptoApiAlgId() const = 0;
    virtual std::uint32_t _KeyBits() const = 0;
    // Puts an imported blob, already copied to the public key buffer, into the stored form.
    virtual void _StoreImportedKey() {}
    // Reads the pair's public key file into the public key buffer and sets its length.
    virtual QXR _ReadPublicKeyFile() = 0;

    // QXR_INVALID_KEY_BLOB for a key without key files, QXR_KEY_NOT_FOUND for an
    // external key, QXR_INVALID_HANDLE without a device: the operations that need the
    // card's key files start with it.
    QXR _CheckKeyFiles() const;
    // Reads the public key from the card unless one is loaded.
    QXR _LoadPublicKey();
    std::uint16_t _PrivateKeyFile() const;
    std::uint16_t _PublicKeyFile() const;
    // Gives a duplicate the public key loaded so far.
    void _CopyPublicKeyTo(CAsymKey* copy) const;

    std::int16_t m_nPairIndex;
    bool m_bExternal;
    std::uint8_t m_publicKey[kPublicKeyBufferSize] = {};
    std::uint32_t m_dwPublicKeyLength = 0;  // 0: not loaded yet
};
