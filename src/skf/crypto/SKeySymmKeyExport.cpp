// New session keys: their length by algorithm, and a key drawn from the token and handed out
// wrapped under a caller's RSA public key.
#include <cstring>

#include "device/Device.h"
#include "skf/crypto/RSAKeyWrap.h"
#include "skf/crypto/SKeySymmKey.h"
#include "skf/frame/SKFLog.h"
#include "skf/frame/SKFMethodLines.h"

namespace {

// Every algorithm that can be generated takes this many key bytes, and the key buffer below is
// sized by the same value.
constexpr std::uint32_t kNewKeyLength = 16;

// The generated IDs are the cipher IDs of the engine table without its three MAC IDs.
constexpr ULONG kGeneratedAlgorithms[] = {SGD_SM1_ECB, SGD_SM1_CBC, SGD_SSF33_ECB, SGD_SSF33_CBC,
                                          SGD_SM4_ECB, SGD_SM4_CBC, SGD_SM4_OFB,   SGD_3DES_16_CBC};

}  // namespace

QXR GetSymmAlgLen(ULONG ulAlgID, std::uint32_t* length) {
    for (const ULONG generated : kGeneratedAlgorithms) {
        if (generated == ulAlgID) {
            *length = kNewKeyLength;
            return QXR_OK;
        }
    }
    return QXR_ALG_NOT_SUPPORTED;
}

QXR CSKeySymmKey::RSAGenSymmKey(const RSAPUBLICKEYBLOB* publicKey, BYTE* out, ULONG* length) {
    QXR usrv = QXR_OK;
    const CSKFMethodLines lines("CSKeySymmKey::RSAGenSymmKey", &usrv);
    // A public key that RSAWrapLength does not accept gives 0, which, like a null key, becomes
    // QXR_INVALID_PARAM.
    const std::uint32_t modulusLength = publicKey ? RSAWrapLength(*publicKey) : 0;
    if (modulusLength == 0 || !length) return usrv = QXR_INVALID_PARAM;
    // The length query comes before the algorithm check, so it gets an answer even from a key that
    // could not generate.
    if (!out) {
        *length = modulusLength;
        return usrv;
    }
    std::uint32_t keyLength = 0;
    usrv = GetSymmAlgLen(m_ulAlgID, &keyLength);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "GetSymmAlgLen Failed! usrv = 0x%08x", usrv);
        return usrv;
    }
    if (*length < modulusLength) {
        *length = modulusLength;
        return usrv = QXR_BUFFER_TOO_SMALL;
    }
    CSecretBytes<kNewKeyLength> key;
    // The random key bytes are drawn from the token's challenge.
    usrv = m_pSKDevice->GetIDevice()->GetChallenge(key.Data(), keyLength);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "GetChallenge failed. usrv = 0x%08x", usrv);
        return usrv;
    }
    std::uint8_t wrapped[MAX_RSA_MODULUS_LEN];
    usrv = RSAWrapKey(publicKey, key.Data(), keyLength, wrapped);
    // The key is wrapped before it is set, so a failed wrap leaves the engine's key unchanged; out
    // is written only when both steps succeed.
    if (usrv == QXR_OK) usrv = SetSymKey(key.Data());
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "Encrypt Failed! usrv = 0x%08x", usrv);
        return usrv;
    }
    std::memcpy(out, wrapped, modulusLength);
    *length = modulusLength;
    return usrv;
}
