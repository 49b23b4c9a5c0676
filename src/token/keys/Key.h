// What every key of the token model holds, and "not supported" for every operation that a
// kind of key does not have.
#pragma once

#include <cstdint>

#include "token/keys/IKey.h"

class IDevice;

class CKey : public IKey {
public:
    CKey(const CKey&) = delete;
    CKey& operator=(const CKey&) = delete;

    QXR Duplicate(IKey** key) override;
    void Release() override;
    STDALGID GetAlgId() override { return m_dwAlgId; }
    std::int16_t GetContainerIndex() override { return m_nContainerIndex; }
    std::uint32_t GetKeySpec() override { return m_dwKeySpec; }
    QXR SetParam(std::uint32_t param, const std::uint8_t* data) override;
    QXR GetParam(std::uint32_t param, std::uint8_t* out, std::uint32_t* length) override;
    QXR GenKey(std::uint32_t flags) override;
    QXR Import(std::uint32_t blobType, const std::uint8_t* blob, std::uint32_t length,
               std::uint32_t flags) override;
    QXR Export(std::uint32_t blobType, std::uint8_t* out, std::uint32_t* length) override;
    QXR GetInitState(std::uint32_t which, std::uint32_t* started) override;
    QXR EncryptInit(std::uint32_t forCSP) override;
    QXR EncryptUpdate(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                      std::uint32_t* outLength, std::uint32_t forCSP) override;
    QXR EncryptFinal(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                     std::uint32_t* outLength, std::uint32_t forCSP) override;
    QXR DecryptInit(std::uint32_t forCSP) override;
    QXR DecryptUpdate(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                      std::uint32_t* outLength, std::uint32_t forCSP) override;
    QXR DecryptFinal(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                     std::uint32_t* outLength, std::uint32_t forCSP) override;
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

protected:
    // device is the token's and not owned; it may be null.
    CKey(IDevice* device, STDALGID algId, std::int16_t containerIndex, std::uint32_t keySpec);

    // Kinds 0 and 4 (KEY_SPEC_NO_FILES) name keys without key files on the card.
    bool _HasKeyFiles() const;
    // A key made without a token has no device: QXR_INVALID_HANDLE for card operations.
    QXR _CheckDevice() const;

    IDevice* m_pIDevice;
    STDALGID m_dwAlgId;
    std::int16_t m_nContainerIndex;
    std::uint32_t m_dwKeySpec;
    std::uint32_t m_dwInitState = 0;
};
