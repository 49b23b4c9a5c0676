// The session's verifications: RSA signatures in software through the key, HMACs computed
// again and compared, and the data recovered from a signature.
#include <cstring>

#include "token/keys/IHash.h"
#include "token/keys/IKey.h"
#include "token/session/SessionCryptoSupport.h"
#include "token/session/SessionMechanisms.h"
#include "token/session/SessionSignature.h"

namespace {

// The recovered block of the largest key, with room to spare.
constexpr std::uint32_t kRecoverSize = 512;

// Compares every byte, whatever the first difference, so that the time taken tells nothing
// about the MAC.
bool SameBytes(const std::uint8_t* left, const std::uint8_t* right, std::uint32_t length) {
    std::uint8_t difference = 0;
    for (std::uint32_t i = 0; i < length; ++i) difference |= left[i] ^ right[i];
    return difference == 0;
}

// A signature not below the key's modulus is no signature of that key.
QXR SignatureCheck(QXR status) {
    return status == QXR_RSA_INPUT_TOO_LARGE ? QXR_SIGNATURE_INVALID : status;
}

// Whether the signature has the length of every signature of the operation's key: one
// modulus of an RSA key, the mechanism's MAC length. A key of no modulus known here judges
// the signature itself.
bool IsSignatureLength(const SessionOperationContext& context, CK_ULONG length) {
    if (!context.bKeyOperation) return length == ContextMacLength(context);
    std::uint32_t modulusLength = 0;
    if (!RsaModulusLength(context.pKey, &modulusLength)) return IsKeyInputLength(length);
    return length == modulusLength;
}

}  // namespace

CK_RV CSession::VerifyInit(const CK_MECHANISM* mechanism, IObject* key) {
    return _OperationInit(m_verify, mechanism, key, false, false);
}

CK_RV CSession::VerifyRecoverInit(const CK_MECHANISM* mechanism, IObject* key) {
    return _OperationInit(m_verify, mechanism, key, false, true);
}

CK_RV CSession::Verify(const CK_BYTE* data, CK_ULONG dataLength, const CK_BYTE* signature,
                       CK_ULONG signatureLength) {
    if (const CK_RV rv = _CheckOperationKey(m_verify); rv != CKR_OK) return rv;
    if (!m_verify.bActive || m_verify.bRecover) return CKR_OPERATION_NOT_INITIALIZED;
    if (m_verify.bUpdateStarted) return QXR_OPERATION_ACTIVE;
    if (!data && dataLength) return _EndOperation(m_verify, QXR_INVALID_PARAM);
    if (!signature || !signatureLength) return _EndOperation(m_verify, CKR_SIGNATURE_LEN_RANGE);

    if (IsHashed(m_verify)) {
        const QXR status = HashInput(m_verify.pHash, data, dataLength);
        if (status != QXR_OK) return _EndOperation(m_verify, status);
        return _EndOperation(m_verify, _VerifyHashed(signature, signatureLength));
    }
    return _EndOperation(m_verify, _VerifyKeyInput(data, dataLength, signature, signatureLength));
}

CK_RV CSession::VerifyUpdate(const CK_BYTE* part, CK_ULONG partLength) {
    if (const CK_RV rv = _CheckOperationKey(m_verify); rv != CKR_OK) return rv;
    return _OperationUpdate(m_verify, part, partLength);
}

CK_RV CSession::VerifyFinal(const CK_BYTE* signature, CK_ULONG signatureLength) {
    if (const CK_RV rv = _CheckOperationKey(m_verify); rv != CKR_OK) return rv;
    if (!m_verify.bActive || m_verify.bRecover) return CKR_OPERATION_NOT_INITIALIZED;
    if (!signature || !signatureLength) return _EndOperation(m_verify, CKR_SIGNATURE_LEN_RANGE);
    if (IsHashed(m_verify))
        return _EndOperation(m_verify, _VerifyHashed(signature, signatureLength));
    if (m_verify.mechanism != CKM_RSA_X_509) return _EndOperation(m_verify, CKR_MECHANISM_INVALID);
    return _EndOperation(m_verify, _VerifyKeyInput(m_verify.data, m_verify.dwDataLength, signature,
                                                   signatureLength));
}

QXR CSession::_VerifyKeyInput(const CK_BYTE* data, CK_ULONG dataLength, const CK_BYTE* signature,
                              CK_ULONG signatureLength) {
    if (!IsSignatureLength(m_verify, signatureLength)) return CKR_SIGNATURE_LEN_RANGE;
    std::uint8_t block[kMaxRsaModulusLength];
    const CK_BYTE* input = nullptr;
    std::uint32_t inputLength = 0;
    const CK_RV rv = RsaKeyInput(m_verify, data, dataLength, block, &input, &inputLength);
    if (rv != CKR_OK) return rv;
    return SignatureCheck(m_verify.pKey->Verify(input, inputLength, signature,
                                                static_cast<std::uint32_t>(signatureLength)));
}

// CKM_RSA_PKCS gives the data under the PKCS#1 padding, CKM_RSA_X_509 the whole block.
CK_RV CSession::VerifyRecover(const CK_BYTE* signature, CK_ULONG signatureLength, CK_BYTE* data,
                              CK_ULONG* dataLength) {
    if (const CK_RV rv = _CheckOperationKey(m_verify); rv != CKR_OK) return rv;
    if (!m_verify.bActive || !m_verify.bRecover) return CKR_OPERATION_NOT_INITIALIZED;
    if (!dataLength) return _EndOperation(m_verify, QXR_SIGNATURE_INVALID);
    if (!signature || !signatureLength || !IsSignatureLength(m_verify, signatureLength))
        return _EndOperation(m_verify, CKR_SIGNATURE_LEN_RANGE);
    std::uint32_t blockBits = 0;
    std::uint32_t blockBitsLength = sizeof blockBits;
    if (m_verify.pKey->GetParam(STD_KP_BLOCKLEN, reinterpret_cast<std::uint8_t*>(&blockBits),
                                &blockBitsLength) != QXR_OK)
        return _EndOperation(m_verify, QXR_SIGNATURE_INVALID);
    if (m_verify.mechanism != CKM_RSA_PKCS && m_verify.mechanism != CKM_RSA_X_509)
        return _EndOperation(m_verify, QXR_INVALID_PARAM);

    std::uint8_t recovered[kRecoverSize];
    std::uint32_t recoveredLength = sizeof recovered;
    const QXR status = SignatureCheck(m_verify.pKey->VerifyRecover(
        signature, static_cast<std::uint32_t>(signatureLength), recovered, &recoveredLength,
        m_verify.mechanism == CKM_RSA_PKCS ? 1 : 0));
    if (status != QXR_OK) return _EndOperation(m_verify, status);
    // A length query, and a buffer too small for the recovered data, leave the operation to
    // be asked again.
    if (!data || *dataLength < recoveredLength) {
        *dataLength = recoveredLength;
        return data ? QXR_BUFFER_TOO_SMALL : CKR_OK;
    }
    std::memcpy(data, recovered, recoveredLength);
    *dataLength = recoveredLength;
    return _EndOperation(m_verify, CKR_OK);
}

QXR CSession::_VerifyHashed(const CK_BYTE* signature, CK_ULONG signatureLength) {
    if (!IsSignatureLength(m_verify, signatureLength)) return CKR_SIGNATURE_LEN_RANGE;
    if (!m_verify.bKeyOperation) {
        std::uint8_t mac[kMaxMacLength];
        const QXR status = FinishContextMac(m_verify, mac);
        if (status != QXR_OK) return status;
        const std::uint32_t macLength = ContextMacLength(m_verify);
        return SameBytes(mac, signature, macLength) ? QXR_OK : QXR_SIGNATURE_INVALID;
    }
    std::uint8_t info[kMaxDigestInfoLength];
    std::uint32_t infoLength = 0;
    const QXR status = FinishedDigestInfo(m_verify, info, &infoLength);
    if (status != QXR_OK) return status;
    return SignatureCheck(m_verify.pKey->Verify(info, infoLength, signature,
                                                static_cast<std::uint32_t>(signatureLength)));
}
