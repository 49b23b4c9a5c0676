// Decryption with the private keys of the container's pairs, run on the key.
#include "device/Device.h"
#include "skf/container/SKeyContainer.h"
#include "skf/frame/SKFLog.h"
#include "skf/frame/SKFMethodLines.h"

namespace {

// The most SM2 ciphertext the key decrypts in one operation.
constexpr std::uint32_t kMaxEccCipherLength = 256;

}  // namespace

// Every argument check comes before the record is read again or the card is used, so a size query
// on a container since deleted still answers the length.
QXR CSKeyContainer::ECCDecrypt(const ECCCIPHERBLOB* cipher, BYTE* out, ULONG* length, bool bSign) {
    QXR usrv = QXR_OK;
    CSKFMethodLines lines("CSKeyContainer::ECCDecrypt", &usrv);
    if (!cipher) return usrv = QXR_INVALID_PARAM;
    const ULONG cipherLength = cipher->CipherLen;
    // A blob of more than 256 bytes is refused even for a size query, because this check runs
    // before the null out answer.
    if (cipherLength > kMaxEccCipherLength) {
        SKF_LOG(LOG_ERR, "pbEncData too Long. Len = 0x%08x", cipherLength);
        return usrv = QXR_INVALID_PARAM;
    }
    if (!length) {
        SKF_LOG(LOG_ERR, "pulPlainTextLen == NULL");
        return usrv = QXR_INVALID_PARAM;
    }
    if (!out) {
        *length = cipherLength;
        return usrv;
    }
    if (*length < cipherLength) {
        *length = cipherLength;
        return usrv = QXR_BUFFER_TOO_SMALL;
    }
    usrv = _ReloadContainInfo();
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "_ReloadContainInfo failed! usrv = 0x%08x, Container : %s", usrv,
                _Name().c_str());
        return usrv;
    }
    const std::uint32_t pair = bSign ? KEY_PAIR_SIGNATURE : KEY_PAIR_EXCHANGE;
    // Both presence bits must be set; a pair that holds only its public key counts as absent.
    if (m_containerInfo.presence[pair] != (KEY_PRESENT_PUBLIC | KEY_PRESENT_PRIVATE)) {
        SKF_LOG(LOG_ERR, "Encrypt PrivateKey Not Exist. bUseSignKey:%d", bSign ? 1 : 0);
        return usrv = QXR_KEYPAIR_NOT_EXISTS;
    }
    // The card works on a copy of the room, so *length keeps the caller's value when the
    // decryption fails.
    std::uint32_t outLength = *length;
    usrv = m_pSKDevice->GetIDevice()->EccDecrypt(GetPriKeyID(bSign), cipher, out, &outLength);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "EccDecrypt Failed. usrv = 0x%08x", usrv);
        return usrv;
    }
    *length = outLength;
    return usrv;
}
