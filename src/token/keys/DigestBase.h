// The digest engine of hashes: one software digest at a time, bound to a key's device.
// The SKF library makes and drives engines of its own, which end through the destructor.
#pragma once

#include <cstdint>

#include "platform/StatusCode.h"
#include "softcrypto/SoftHash.h"

class IDevice;

// GetAlgId of an engine never initialised.
inline constexpr STDALGID kNoDigestAlgId = 0xFFFFFFFF;

// The order of the operations is the interface (the destructor stands second).
class IDigesBase {
public:
    virtual void SetDevice(IDevice* device) = 0;
    virtual ~IDigesBase() = default;
    virtual STDALGID GetAlgId() = 0;
    // 0 before the first initialisation and after a refused one.
    virtual std::uint32_t GetHashLen() = 0;
    // MD5, SSL3 SHA-MD5, SM3, SHA-1, SHA-256 or SHA-512; restarts at any time.
    virtual QXR Init(STDALGID algId) = 0;
    virtual QXR Update(const std::uint8_t* data, std::uint32_t length) = 0;
    // A null out answers the digest length. After the digest was written the engine needs
    // Init again.
    virtual QXR Final(std::uint8_t* out, std::uint32_t* length) = 0;
    // Update and Final in one: right after Init, or for SM3 also after Update (the SM2
    // signer's value Z hashed first).
    virtual QXR Digest(const std::uint8_t* data, std::uint32_t length, std::uint8_t* out,
                       std::uint32_t* outLength) = 0;
};

class CDigestBase final : public IDigesBase {
public:
    CDigestBase() = default;
    CDigestBase(const CDigestBase&) = delete;
    CDigestBase& operator=(const CDigestBase&) = delete;

    void SetDevice(IDevice* device) override { m_pIDevice = device; }
    ~CDigestBase() override = default;
    STDALGID GetAlgId() override { return m_dwAlgId; }
    std::uint32_t GetHashLen() override { return m_dwHashLen; }
    QXR Init(STDALGID algId) override;
    QXR Update(const std::uint8_t* data, std::uint32_t length) override;
    QXR Final(std::uint8_t* out, std::uint32_t* length) override;
    QXR Digest(const std::uint8_t* data, std::uint32_t length, std::uint8_t* out,
               std::uint32_t* outLength) override;

private:
    enum State : std::uint32_t { STATE_IDLE = 0, STATE_INITIALISED = 1, STATE_DATA_ADDED = 2 };

    // The digest length for a length query (null out) or a buffer too small for it.
    QXR _AnswerLength(const std::uint8_t* out, std::uint32_t* length) const;

    IDevice* m_pIDevice = nullptr;  // not owned; the digest itself is computed in software
    SoftHashPtr m_pSoftHash;
    STDALGID m_dwAlgId = kNoDigestAlgId;
    std::uint32_t m_dwState = STATE_IDLE;
    std::uint32_t m_dwHashLen = 0;
};
