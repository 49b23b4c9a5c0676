// The session's signatures: RSA on the card through the key (raw, PKCS#1, or over the
// DigestInfo of a hash), and HMACs in software. The initialisation is shared with the
// verification.
#include <algorithm>
#include <cstring>
#include <new>

#include "token/keys/IHash.h"
#include "token/keys/IKey.h"
#include "token/objects/IObject.h"
#include "token/session/SessionCryptoSupport.h"
#include "token/session/SessionMechanisms.h"
#include "token/session/SessionSignature.h"
#include "token/token/IToken.h"

namespace {

// What a mechanism makes of a sign or verify operation.
enum class OperationKind { kRefused, kKeyPadded, kKeyRaw, kMac };

// The padded kind covers CKM_RSA_PKCS and every hash-and-sign mechanism, so the key is told to pad
// at init; raw RSA gets no padding, and an HMAC mechanism is worked in software through the
// context's hash.
OperationKind KindOf(CK_MECHANISM_TYPE type, bool signing) {
    if (type == CKM_RSA_PKCS || IsHashAndSignMechanism(type)) return OperationKind::kKeyPadded;
    if (type == CKM_RSA_X_509) return OperationKind::kKeyRaw;
    if (IsHmacMechanism(type)) return OperationKind::kMac;
    // A verification goes on as a key operation, which the key refuses when the data come.
    return signing ? OperationKind::kRefused : OperationKind::kKeyRaw;
}

}  // namespace

// The class and the key type must both be readable, or the key counts as inconsistent with any
// mechanism; only the key type then goes to CheckMechanismForKey.
CK_RV CSession::_IsMatchKeyObjAndMech(IObject* key, const CK_MECHANISM* mechanism) {
    CK_OBJECT_CLASS objectClass = 0;
    CK_KEY_TYPE keyType = 0;
    if (ReadUlongAttribute(key, CKA_CLASS, &objectClass) != CKR_OK ||
        ReadUlongAttribute(key, CKA_KEY_TYPE, &keyType) != CKR_OK)
        return CKR_KEY_TYPE_INCONSISTENT;
    return CheckMechanismForKey(*mechanism, keyType);
}

// The checks run in a fixed order before anything is kept: no operation already active in this
// context, the mechanism gate, access to the object, that it is a key, that its CKA_SIGN or
// CKA_VERIFY is true, and that the key type suits the mechanism. A recover operation gets no hash,
// so pHash stays null for it.
CK_RV CSession::_OperationInit(SessionOperationContext& context, const CK_MECHANISM* mechanism,
                               IObject* key, bool signing, bool recover) {
    if (context.bActive) return QXR_OPERATION_ACTIVE;
    CK_RV rv = CheckMechanismGate(mechanism);
    if (rv != CKR_OK) return rv;
    rv = CheckObjectAccess(key);
    if (rv == CKR_OK) rv = CheckIsKeyObject(key);
    if (rv != CKR_OK) return rv;
    CK_BBOOL permitted = CK_FALSE;
    if (ReadBoolAttribute(key, signing ? CKA_SIGN : CKA_VERIFY, &permitted) != CKR_OK ||
        permitted != CK_TRUE)
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    rv = _IsMatchKeyObjAndMech(key, mechanism);
    if (rv != CKR_OK) return rv;
    const OperationKind kind = KindOf(mechanism->mechanism, signing);
    if (kind == OperationKind::kRefused) return CKR_ARGUMENTS_BAD;

    // The mechanism's parameter is copied so the context no longer leans on the caller's buffer; a
    // general-length MAC later takes its length from this copy.
    std::vector<std::uint8_t> parameter;
    const auto* parameterBytes = static_cast<const std::uint8_t*>(mechanism->pParameter);
    try {
        parameter.assign(parameterBytes, parameterBytes + mechanism->ulParameterLen);
    } catch (const std::bad_alloc&) {
        return QXR_NO_MEMORY;
    }
    IKey* keyOfObject = nullptr;
    bool release = false;
    // release says whether the key must be Released when the operation ends; on a hash failure
    // just below it is released here, since nothing is in the context yet.
    rv = key->GetKey(&keyOfObject, &release);
    if (rv != CKR_OK) return rv;
    const STDALGID hashAlgId = MechanismHashAlgId(mechanism->mechanism);
    IHash* hash = nullptr;
    if (!recover) {
        const QXR status = IHash::CreateIHash(m_pIToken->GetIDevice(), hashAlgId, &hash);
        if (status != QXR_OK) {
            if (release) keyOfObject->Release();
            return status;
        }
    }
    // 1 asks the key for PKCS#1 padding, which both CKM_RSA_PKCS data and the DigestInfo of a
    // hash-and-sign mechanism take; raw RSA and MACs get 0.
    const std::uint32_t padding = kind == OperationKind::kKeyPadded ? 1 : 0;
    const QXR status =
        keyOfObject->SetParam(STD_KP_PADDING, reinterpret_cast<const std::uint8_t*>(&padding));

    // The context is filled before the padding status and the hash start are judged, so any
    // failure below goes through _EndOperation with the key and hash already in the context it
    // resets.
    context.pHash = hash;
    context.pKey = keyOfObject;
    context.keyObject = {key, key->GetHandle()};
    context.bReleaseKey = release;
    context.dwDataLength = 0;
    context.mechanism = mechanism->mechanism;
    context.parameter = std::move(parameter);
    context.bRecover = recover;
    context.bKeyOperation = kind != OperationKind::kMac;
    context.bUpdateStarted = false;
    context.bActive = true;
    // A MAC's key only gives its value: its padding does not matter.
    if (status != QXR_OK && context.bKeyOperation) return _EndOperation(context, status);
    // For a MAC the key's inner pad must be the first block hashed, so it goes in right after Init
    // and before any data.
    if (hash) {
        QXR initStatus = hash->Init(hashAlgId);
        if (initStatus == QXR_OK && kind == OperationKind::kMac)
            initStatus = StartContextMac(context);
        if (initStatus != QXR_OK) return _EndOperation(context, initStatus);
    }
    return CKR_OK;
}

CK_RV CSession::_OperationUpdate(SessionOperationContext& context, const CK_BYTE* part,
                                 CK_ULONG partLength) {
    // Without an active context nothing is reset; every later failure ends the operation.
    if (!context.bActive || context.bRecover) return CKR_OPERATION_NOT_INITIALIZED;
    if (!part && partLength) return _EndOperation(context, QXR_INVALID_PARAM);
    // A mechanism that signs in one part only says so, as PKCS#11 callers expect.
    if (!IsMultiPart(context)) return _EndOperation(context, CKR_FUNCTION_NOT_SUPPORTED);
    // Set even for an empty part, so from here a single-part Sign or Verify answers
    // QXR_OPERATION_ACTIVE.
    context.bUpdateStarted = true;
    if (!partLength) return CKR_OK;
    if (context.mechanism == CKM_RSA_X_509) {
        // Written as a subtraction from the room left, so a huge partLength cannot wrap a sum; raw
        // RSA collects at most kOperationDataSize bytes for the final call.
        if (partLength > kOperationDataSize - context.dwDataLength)
            return _EndOperation(context, QXR_INVALID_PARAM);
        std::memcpy(context.data + context.dwDataLength, part, partLength);
        context.dwDataLength += static_cast<std::uint32_t>(partLength);
        return CKR_OK;
    }
    const QXR status = HashInput(context.pHash, part, partLength);
    return status == QXR_OK ? CKR_OK : _EndOperation(context, status);
}

CK_RV CSession::_EndOperation(SessionOperationContext& context, CK_RV rv) {
    _ResetOperationContext(context);
    return rv;
}

CK_RV CSession::SignInit(const CK_MECHANISM* mechanism, IObject* key) {
    return _OperationInit(m_sign, mechanism, key, true, false);
}

CK_RV CSession::SignRecoverInit(const CK_MECHANISM* mechanism, IObject* key) {
    return _OperationInit(m_sign, mechanism, key, true, true);
}

CK_RV CSession::Sign(const CK_BYTE* data, CK_ULONG dataLength, CK_BYTE* signature,
                     CK_ULONG* signatureLength) {
    // The key check and the state checks return without ending the operation, as does the check
    // for a multi-part operation already under way.
    if (const CK_RV rv = _CheckOperationKey(m_sign); rv != CKR_OK) return rv;
    if (!m_sign.bActive || m_sign.bRecover) return CKR_OPERATION_NOT_INITIALIZED;
    if (m_sign.bUpdateStarted) return QXR_OPERATION_ACTIVE;
    if ((!data && dataLength) || !signatureLength) return _EndOperation(m_sign, QXR_INVALID_PARAM);
    // Empty data has a hash and a MAC; the card's raw key operations need some input.
    if (!dataLength && !IsHashed(m_sign)) return _EndOperation(m_sign, QXR_INVALID_PARAM);

    // needed is the MAC length or the modulus: 128 bytes for RSA-1024, 256 for RSA-2048. A key of
    // any other algorithm fails here while the operation stays active.
    std::uint32_t needed = 0;
    if (!m_sign.bKeyOperation) {
        needed = ContextMacLength(m_sign);
    } else if (!RsaModulusLength(m_sign.pKey, &needed)) {
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    }
    // A length query, and a buffer too small, leave the operation to be asked again.
    if (!signature || *signatureLength < needed) {
        *signatureLength = needed;
        // With RSA-2048 and a 100-byte buffer, *signatureLength becomes 256 and
        // QXR_BUFFER_TOO_SMALL is returned; a null signature gets 256 and CKR_OK.
        return signature ? QXR_BUFFER_TOO_SMALL : CKR_OK;
    }

    // Hashed data go into the context's hash and come out as a MAC or a signature over the
    // DigestInfo; other data go to the key as RsaKeyInput shapes them. Either way the operation
    // ends.
    if (IsHashed(m_sign)) {
        const QXR status = HashInput(m_sign.pHash, data, dataLength);
        if (status != QXR_OK) return _EndOperation(m_sign, status);
        return _EndOperation(m_sign, _SignHashed(signature, signatureLength));
    }
    return _EndOperation(m_sign, _SignKeyInput(data, dataLength, signature, signatureLength));
}

CK_RV CSession::SignUpdate(const CK_BYTE* part, CK_ULONG partLength) {
    if (const CK_RV rv = _CheckOperationKey(m_sign); rv != CKR_OK) return rv;
    return _OperationUpdate(m_sign, part, partLength);
}

CK_RV CSession::SignFinal(CK_BYTE* signature, CK_ULONG* signatureLength) {
    if (const CK_RV rv = _CheckOperationKey(m_sign); rv != CKR_OK) return rv;
    if (!m_sign.bActive || m_sign.bRecover) return CKR_OPERATION_NOT_INITIALIZED;
    // No prior SignUpdate is needed: a hashed operation then signs the hash of empty data.
    if (!signatureLength) return _EndOperation(m_sign, QXR_INVALID_PARAM);
    // CKM_RSA_PKCS is the one key mechanism that is not multi-part, and it ends here.
    if (!IsMultiPart(m_sign)) return _EndOperation(m_sign, CKR_MECHANISM_INVALID);
    std::uint32_t needed = 0;
    if (!m_sign.bKeyOperation)
        needed = ContextMacLength(m_sign);
    else if (!RsaModulusLength(m_sign.pKey, &needed))
        return _EndOperation(m_sign, CKR_KEY_FUNCTION_NOT_PERMITTED);
    if (!signature || *signatureLength < needed) {
        *signatureLength = needed;
        return signature ? QXR_BUFFER_TOO_SMALL : CKR_OK;
    }
    // Raw RSA signs the bytes that SignUpdate collected in m_sign.data.
    if (IsHashed(m_sign)) return _EndOperation(m_sign, _SignHashed(signature, signatureLength));
    return _EndOperation(
        m_sign, _SignKeyInput(m_sign.data, m_sign.dwDataLength, signature, signatureLength));
}

CK_RV CSession::SignRecover(const CK_BYTE* data, CK_ULONG dataLength, CK_BYTE* signature,
                            CK_ULONG* signatureLength) {
    if (const CK_RV rv = _CheckOperationKey(m_sign); rv != CKR_OK) return rv;
    if (!m_sign.bActive || !m_sign.bRecover) return CKR_OPERATION_NOT_INITIALIZED;
    // Recovery takes its data in one call and only under CKM_RSA_PKCS or CKM_RSA_X_509, whatever
    // mechanism the init accepted; the context has no hash to feed.
    if (!data || !signatureLength || !dataLength) return _EndOperation(m_sign, QXR_INVALID_PARAM);
    if (m_sign.mechanism != CKM_RSA_PKCS && m_sign.mechanism != CKM_RSA_X_509)
        return _EndOperation(m_sign, CKR_MECHANISM_INVALID);
    std::uint32_t needed = 0;
    if (!RsaModulusLength(m_sign.pKey, &needed)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if (!signature || *signatureLength < needed) {
        *signatureLength = needed;
        return signature ? QXR_BUFFER_TOO_SMALL : CKR_OK;
    }
    return _EndOperation(m_sign, _SignKeyInput(data, dataLength, signature, signatureLength));
}

// The caller's buffer holds the modulus.
QXR CSession::_SignKeyInput(const CK_BYTE* data, CK_ULONG dataLength, CK_BYTE* signature,
                            CK_ULONG* signatureLength) {
    // block gets a zero-padded copy when raw data are shorter than the modulus; input then points
    // to it, otherwise to the caller's data.
    std::uint8_t block[kMaxRsaModulusLength];
    const CK_BYTE* input = nullptr;
    std::uint32_t inputLength = 0;
    const CK_RV rv = RsaKeyInput(m_sign, data, dataLength, block, &input, &inputLength);
    if (rv != CKR_OK) return rv;
    // The signature length is written back only on success, so a failed call leaves the caller's
    // length as it was.
    std::uint32_t length = RoomOf(*signatureLength);
    const QXR status = m_sign.pKey->Sign(input, inputLength, signature, &length);
    if (status == QXR_OK) *signatureLength = length;
    return status;
}

// The caller's buffer holds the MAC or the modulus.
QXR CSession::_SignHashed(CK_BYTE* signature, CK_ULONG* signatureLength) {
    // The hash gives the full HMAC, up to kMaxMacLength bytes; only ContextMacLength bytes are
    // copied, which a general-length mechanism may make shorter.
    if (!m_sign.bKeyOperation) {
        std::uint8_t mac[kMaxMacLength];
        const QXR status = FinishContextMac(m_sign, mac);
        if (status != QXR_OK) return status;
        *signatureLength = ContextMacLength(m_sign);
        std::memcpy(signature, mac, *signatureLength);
        return QXR_OK;
    }
    // A hash-and-sign mechanism signs the DigestInfo of the finished hash, which the key pads as
    // set at init.
    std::uint8_t info[kMaxDigestInfoLength];
    std::uint32_t infoLength = 0;
    QXR status = FinishedDigestInfo(m_sign, info, &infoLength);
    if (status != QXR_OK) return status;
    std::uint32_t length = RoomOf(*signatureLength);
    status = m_sign.pKey->Sign(info, infoLength, signature, &length);
    if (status == QXR_OK) *signatureLength = length;
    return status;
}
