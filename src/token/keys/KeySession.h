// The symmetric key of the token model: one symmetric engine (in software, or on the token
// for SM1, SM4 and SSF33) and what a key object needs around it: generation from the
// token's random numbers, import and export of the value, the key parameters, and the
// encryption and decryption of sessions in the PKCS#11 and the CryptoAPI flavour.
#pragma once

#include <memory>

#include "platform/ReleasePtr.h"
#include "token/keys/ISymmBase.h"
#include "token/keys/Key.h"

class CKeySession final : public CKey {
public:
    // A key of DES, triple DES, AES, SM1, SM4 or SSF33 on the token's device. Another
    // algorithm, or a token whose serial number cannot be read, gives a key that is not
    // initialised and answers QXR_KEY_OPERATION_NOT_INITIALIZED.
    CKeySession(IDevice* device, STDALGID algId);

    QXR Duplicate(IKey** key) override;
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

private:
    using EnginePtr = ReleasePtr<ISymmBase>;

    // Gives the engine the device and its record in the session-key cache, which the
    // first key of a token since the cache was made creates.
    bool _Bind(ISymmBase* engine);
    bool _FreeSlotsOfNewToken(ICache* cache, const std::uint8_t* key, std::uint32_t keyLength);
    // The key's value, mode, padding and IV into another key's engine.
    QXR _CopyInto(CKeySession* copy);
    QXR _EncryptRest(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                     std::uint32_t* outLength);
    QXR _DecryptUpdateForCSP(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                             std::uint32_t* outLength);
    QXR _DecryptUpdateForP11(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                             std::uint32_t* outLength);
    QXR _DecryptFinalForCSP(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                            std::uint32_t* outLength);
    QXR _DecryptFinalForP11(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                            std::uint32_t* outLength);

    bool m_bExportable = false;
    std::uint32_t m_dwImportPadding = SYMM_PADDING_BLOCK;
    std::uint32_t m_dwPermissions = 0;
    bool m_bEncryptStarted = false;
    bool m_bDecryptStarted = false;
    EnginePtr m_pEngine;
    bool m_bInit = false;
};
