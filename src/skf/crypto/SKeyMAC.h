// The object behind a MAC handle: a CBC-MAC computed by the engine of a session key, which
// it keeps alive. The caller pads the data to whole blocks; the MAC is the last cipher
// block. The MAC drives the key's encryption: once anything else used the key's engine in
// between (an operation of the key's own handle, another MAC), the MAC has lost its chain
// and answers QXR_KEY_OPERATION_NOT_INITIALIZED instead of a MAC.
#pragma once

#include <cstdint>

#include "device/SecretBytes.h"
#include "platform/StatusCode.h"
#include "skf/SKF.h"
#include "skf/crypto/SKeySymmKey.h"
#include "skf/device/SKeyDevice.h"
#include "skf/frame/SKeyObject.h"

class CSKeyMAC final : public CSKeyObject {
public:
    explicit CSKeyMAC(CSKeySymmKey* key);

    CSKeySymmKey* GetSKeySymmKey() const { return m_pSKeySymmKey.Get(); }
    // The device of the session key.
    CSKeyDevice* GetRelatedDevice() override { return m_pSKDevice.Get(); }

    // A CBC or MAC key of SM1, SSF33 or SM4; the parameter's IV (or the key's last one
    // when IVLen is 0). Refused parameters answer SAR_INVALIDPARAMERR itself.
    QXR Init(const BLOCKCIPHERPARAM* pMacParam);
    QXR Update(const std::uint8_t* data, std::uint32_t length);
    // The data so far must be whole blocks, and some. A null out answers the block length
    // and the MAC goes on.
    QXR Final(std::uint8_t* out, std::uint32_t* outLength);
    // The single-part MAC, right after Init.
    QXR Calc(const std::uint8_t* data, std::uint32_t length, std::uint8_t* out,
             std::uint32_t* outLength);

private:
    enum MacFlag : int { MAC_IDLE = 0, MAC_INITIALISED = 1, MAC_DATA_ADDED = 2 };

    ~CSKeyMAC() override = default;

    // The block length to a length query (null out) or an out too small for it.
    QXR _AnswerLength(const std::uint8_t* out, std::uint32_t* outLength) const;
    // False, the MAC ended, when the key's engine ran anything since the MAC's last step.
    bool _StillHoldsEngine();

    CSKeyRef<CSKeySymmKey> m_pSKeySymmKey;
    CSecretBytes<32> m_abLastBlock;
    std::uint32_t m_ulBlockLen = 0;
    int m_nFlag = MAC_IDLE;
    std::uint64_t m_ulTotalIn = 0;
    std::uint64_t m_ulTotalOut = 0;
    std::uint64_t m_ulKeyEngineSteps = 0;  // the key's count after the MAC's last step
    CSKeyRef<CSKeyDevice> m_pSKDevice;
};
