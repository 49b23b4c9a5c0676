// The object behind a session-key handle: one SKF symmetric algorithm bound to an engine of
// the token model, which computes in software (SM4, 3DES) or keeps the key in one of the
// token's session-key slots (SM1, SSF33). The key is made on a device, or bound to a
// container (and so to its application).
#pragma once

#include <cstdint>

#include "platform/StatusCode.h"
#include "skf/SKF.h"
#include "skf/application/SKeyApplication.h"
#include "skf/container/SKeyContainer.h"
#include "skf/device/SKeyDevice.h"
#include "skf/frame/SKeyObject.h"

class ISymmBase;

// The length of a new key of the SKF algorithm: 16 for every cipher a session key runs,
// QXR_ALG_NOT_SUPPORTED (SAR_KEYINFOTYPEERR) for the MAC algorithms and any other.
QXR GetSymmAlgLen(ULONG ulAlgID, std::uint32_t* length);

class CSKeySymmKey final : public CSKeyObject {
public:
    // An algorithm the key cannot run leaves it without engine: every operation then
    // answers QXR_KEY_OPERATION_NOT_INITIALIZED.
    CSKeySymmKey(CSKeyDevice* device, ULONG ulAlgID);
    CSKeySymmKey(CSKeyContainer* container, ULONG ulAlgID);

    CSKeyContainer* GetSKeyContainer() const { return m_pSKeyContainer.Get(); }
    CSKeyApplication* GetSKeyApplication() const { return m_pSKeyApplication.Get(); }
    CSKeyDevice* GetSKDevice() const { return m_pSKDevice.Get(); }
    CSKeyDevice* GetRelatedDevice() override { return GetSKDevice(); }
    // 0 while the key has no engine.
    ULONG GetAlgID() const { return m_ulAlgID; }
    // The engine's block length, 0 without engine.
    std::uint32_t GetBlockLen() const;
    // Counts the calls that set the key or drive the engine: a holder that saw the count
    // after its own call knows by a new count that someone else used the engine since.
    std::uint64_t GetEngineSteps() const { return m_ulEngineSteps; }

    // The 16 key bytes into the engine; a key on the token takes a session-key slot now.
    QXR SetSymKey(const std::uint8_t* key);
    // The key's bytes, for wrapping it under a caller's public key; *length holds the room
    // and gets the key's length.
    QXR GetKey(std::uint8_t* out, std::uint32_t* length);
    // A new key drawn from the token, set into the engine and handed out wrapped under the
    // caller's 1024- or 2048-bit RSA public key. A null out answers the wrapped length and
    // draws nothing.
    QXR RSAGenSymmKey(const RSAPUBLICKEYBLOB* publicKey, BYTE* out, ULONG* length);
    // IV (kept from the last Init when IVLen is 0), padding 0 or 1, and the start.
    QXR EncryptInit(const BLOCKCIPHERPARAM* param);
    QXR DecryptInit(const BLOCKCIPHERPARAM* param);
    // A null out asks for the length; a failure ends the operation.
    QXR EncryptUpdate(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                      std::uint32_t* outLength);
    QXR EncryptFinal(std::uint8_t* out, std::uint32_t* outLength);
    QXR Encrypt(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                std::uint32_t* outLength);
    // The last whole block stays back while padding is on, for DecryptFinal to check and
    // strip the padding.
    QXR DecryptUpdate(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                      std::uint32_t* outLength);
    QXR DecryptFinal(std::uint8_t* out, std::uint32_t* outLength);
    QXR Decrypt(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                std::uint32_t* outLength);

private:
    ~CSKeySymmKey() override;

    bool InitSymmBase(CSKeyDevice* device, ULONG ulAlgID);
    QXR _Init(const BLOCKCIPHERPARAM* param, bool encrypt);
    // Gives back the engine (and with it a slot held on the token) and the references.
    void Close();

    CSKeyRef<CSKeyContainer> m_pSKeyContainer;
    CSKeyRef<CSKeyApplication> m_pSKeyApplication;
    CSKeyRef<CSKeyDevice> m_pSKDevice;
    ISymmBase* m_pISymmBase = nullptr;
    // The key's IDevice when the engine was made: a key that outlives its device's
    // connection must not reach the card through it.
    IDevice* m_pBoundIDevice = nullptr;
    ULONG m_ulAlgID = 0;
    std::uint64_t m_ulEngineSteps = 0;
};
