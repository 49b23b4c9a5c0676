// Key generation, wrapping and derivation, random numbers and the parallel-function
// queries.
#include <algorithm>
#include <cstdint>

#include "device/Device.h"
#include "pkcs11/InputTemplate.h"
#include "pkcs11/PKCSImplOnSession.h"
#include "pkcs11/StatusMap.h"
#include "token/token/IToken.h"

namespace {

// The most random bytes the key hands out in one command.
constexpr CK_ULONG kRandomChunk = 240;
constexpr CK_ULONG kDeviceRemovedError = 1;

}  // namespace

QXR CPKCSImpl::GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                           CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                           CK_OBJECT_HANDLE_PTR phKey) {
    return _OnSession(hSession, [&](ISession& session) -> QXR {
        const CK_RV rv = CheckInputTemplate(pTemplate, ulCount);
        if (rv != CKR_OK) return rv;
        return session.GenerateKey(pMechanism, pTemplate, ulCount, phKey);
    });
}

QXR CPKCSImpl::GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                               CK_ULONG ulPublicKeyAttributeCount,
                               CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                               CK_ULONG ulPrivateKeyAttributeCount,
                               CK_OBJECT_HANDLE_PTR phPublicKey,
                               CK_OBJECT_HANDLE_PTR phPrivateKey) {
    return _OnSession(hSession, [&](ISession& session) -> QXR {
        CK_RV rv = CheckInputTemplate(pPublicKeyTemplate, ulPublicKeyAttributeCount);
        if (rv == CKR_OK) rv = CheckInputTemplate(pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
        if (rv != CKR_OK) return rv;
        return session.GenerateKeyPair(pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                                       pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPublicKey,
                                       phPrivateKey);
    });
}

QXR CPKCSImpl::WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                       CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,
                       CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
    return _OnSession(
        hSession,
        [&](ISession& session, IObject* wrappingKey, IObject* key) {
            return session.WrapKey(pMechanism, wrappingKey, key, pWrappedKey, pulWrappedKeyLen);
        },
        HandleArgument{hWrappingKey, CKR_WRAPPING_KEY_HANDLE_INVALID}, KeyHandle(hKey));
}

QXR CPKCSImpl::UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                         CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                         CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                         CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
    return _OnSession(
        hSession,
        [&](ISession& session, IObject* unwrappingKey) -> QXR {
            const CK_RV rv = CheckInputTemplate(pTemplate, ulAttributeCount);
            if (rv != CKR_OK) return rv;
            return ConvertWrappedKeyStatus(session.UnwrapKey(pMechanism, unwrappingKey, pWrappedKey,
                                                             ulWrappedKeyLen, pTemplate,
                                                             ulAttributeCount, phKey));
        },
        HandleArgument{hUnwrappingKey, CKR_UNWRAPPING_KEY_HANDLE_INVALID});
}

QXR CPKCSImpl::DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                         CK_OBJECT_HANDLE hBaseKey, CK_ATTRIBUTE_PTR pTemplate,
                         CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
    return _OnSession(
        hSession,
        [&](ISession& session, IObject* baseKey) -> QXR {
            const CK_RV rv = CheckInputTemplate(pTemplate, ulAttributeCount);
            if (rv != CKR_OK) return rv;
            return session.DeriveKey(pMechanism, baseKey, pTemplate, ulAttributeCount, phKey);
        },
        KeyHandle(hBaseKey));
}

// The seed is not used: random numbers come from the key. So the call leaves the key alone,
// whatever application another process left current.
QXR CPKCSImpl::SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
    return _OnSessionOffKey(hSession, [&](ISession&) -> QXR {
        return pSeed && ulSeedLen != 0 ? CKR_OK : CKR_ARGUMENTS_BAD;
    });
}

// Checks no initialisation of its own: its session lookup refuses the call when nothing
// was opened. Random bytes rely on no application or login and change none, so the
// session's application is not checked, and each GET CHALLENGE holds the key by itself.
// The key writes its chunks front to back; those written before a failing one stay in the
// buffer.
QXR CPKCSImpl::GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData,
                              CK_ULONG ulRandomLen) {
    ISession* session = nullptr;
    QXR status = _FindSession(hSession, &session);
    if (status != QXR_OK) return status;
    // No bytes asked for is a request like any other, which nothing needs to fill.
    if (!pRandomData && ulRandomLen != 0) return CKR_ARGUMENTS_BAD;

    CK_SESSION_INFO info{};
    session->GetSessionInfo(&info);
    if (info.ulDeviceError == kDeviceRemovedError) return CKR_DEVICE_REMOVED;
    IToken* token = session->GetIToken();
    if (!token || token->IsRemoved()) return QXR_DEVICE_REMOVED;
    IDevice* device = token->GetIDevice();
    if (!device) return QXR_DEVICE_REMOVED;
    for (CK_ULONG offset = 0; offset < ulRandomLen;) {
        const CK_ULONG chunk = std::min(ulRandomLen - offset, kRandomChunk);
        status = device->GetChallenge(pRandomData + offset, static_cast<std::uint32_t>(chunk));
        if (status != QXR_OK) return status;
        offset += chunk;
    }
    return CKR_OK;
}

// Nothing runs in parallel with its caller; the session handle is not looked at.
QXR CPKCSImpl::GetFunctionStatus(CK_SESSION_HANDLE) {
    QXR status = _CheckInitialized();
    return status != QXR_OK ? status : CKR_FUNCTION_NOT_PARALLEL;
}

QXR CPKCSImpl::CancelFunction(CK_SESSION_HANDLE) {
    QXR status = _CheckInitialized();
    return status != QXR_OK ? status : CKR_FUNCTION_NOT_PARALLEL;
}
