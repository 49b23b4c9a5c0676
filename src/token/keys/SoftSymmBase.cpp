/*
 * Software symmetric engine under CSymmBase's buffering: SetKey finds the algorithm's key and
 * block lengths in a table, keys the cipher and keeps the key bytes, and each Init copies the set
 * IV into a working chain value. _RunBlocks then sends whole blocks to the cipher's ECB or CBC
 * call or to the OFB loop here. DestroyKey ends any operation, drops the schedule and wipes the
 * key.
 */
#include "token/keys/SoftSymmBase.h"

#include <cstring>

namespace {

struct SoftSymmAlgorithm {
    STDALGID algId;
    std::uint32_t keyLength;
    std::uint32_t blockLength;
};

// An algorithm not listed gets QXR_ALG_NOT_SUPPORTED from SetKey; STD_ALG_3DES_112, for one, takes
// 16 key bytes and 8-byte blocks.
constexpr SoftSymmAlgorithm kSoftSymmAlgorithms[] = {
    {STD_ALG_DES, 8, 8},       {STD_ALG_3DES_112, 16, 8}, {STD_ALG_3DES, 24, 8},
    {STD_ALG_AES_128, 16, 16}, {STD_ALG_AES_192, 24, 16}, {STD_ALG_AES_256, 32, 16},
    {STD_ALG_SM4, 16, 16},
};

}  // namespace

// Every block length in the table divides the 4096-byte work buffer.
CSoftSymmBase::CSoftSymmBase() { _SetWork(m_work.Data(), kChunkSize); }

QXR CSoftSymmBase::DestroyKey() {
    _EndOperation();
    m_cipher.SetKey(0, nullptr, 0);  // no algorithm: the key schedule is dropped
    _ForgetKey();
    return QXR_OK;
}

bool CSoftSymmBase::IsSymmKeyReady() { return m_dwKeyLen != kSymmNoValue; }

QXR CSoftSymmBase::SetKey(STDALGID algId, const std::uint8_t* key) {
    if (!key) return QXR_INVALID_PARAM;
    for (const SoftSymmAlgorithm& algorithm : kSoftSymmAlgorithms) {
        if (algorithm.algId != algId) continue;
        const QXR status = m_cipher.SetKey(algId, key, algorithm.keyLength);
        if (status != QXR_OK) return status;
        // The stored key bytes and lengths change only after the cipher has accepted the key.
        std::memcpy(m_key.Data(), key, algorithm.keyLength);
        m_dwAlgId = algId;
        m_dwKeyLen = algorithm.keyLength;
        m_dwBlockLen = algorithm.blockLength;
        // The IV length is set to the block length, whatever length SetIV gave before.
        m_dwIVLen = algorithm.blockLength;
        return QXR_OK;
    }
    return QXR_ALG_NOT_SUPPORTED;
}

QXR CSoftSymmBase::_Begin(State state) {
    if (!IsSymmKeyReady()) return _Fail(QXR_KEY_OPERATION_NOT_INITIALIZED);
    // CBC and OFB advance only the working copy, so every Init starts again from the set IV.
    std::memcpy(m_workIV.Data(), m_iv.Data(), m_iv.Size());
    _Start(state);
    return QXR_OK;
}

QXR CSoftSymmBase::EncryptInit() { return _Begin(STATE_ENCRYPT_STARTED); }

QXR CSoftSymmBase::DecryptInit() { return _Begin(STATE_DECRYPT_STARTED); }

QXR CSoftSymmBase::_RunBlocks(bool encrypt, const std::uint8_t* in, std::uint32_t length,
                              std::uint8_t* out) {
    switch (m_dwMode) {
        case SYMM_MODE_ECB:
            return encrypt ? m_cipher.Encrypt(in, length, out, nullptr)
                           : m_cipher.Decrypt(in, length, out, nullptr);
        case SYMM_MODE_CBC:
            return encrypt ? m_cipher.Encrypt(in, length, out, m_workIV.Data())
                           : m_cipher.Decrypt(in, length, out, m_workIV.Data());
        // Any mode other than ECB and CBC runs as OFB.
        default:
            return _RunOfb(in, length, out);
    }
}

// The register is enciphered once per block and its output XORed with the data, the same
// both ways.
QXR CSoftSymmBase::_RunOfb(const std::uint8_t* in, std::uint32_t length, std::uint8_t* out) {
    const std::uint32_t block = m_dwBlockLen;
    // A partial block is refused as the cipher refuses it in the other modes.
    if (length % block) return m_cipher.Encrypt(in, length, out, nullptr);
    std::uint8_t* reg = m_workIV.Data();
    for (std::uint32_t at = 0; at < length; at += block) {
        // The register is enciphered in place and keeps the last keystream block, so the next call
        // continues the stream.
        const QXR status = m_cipher.Encrypt(reg, block, reg, nullptr);
        if (status != QXR_OK) return status;
        for (std::uint32_t i = 0; i < block; ++i) out[at + i] = in[at + i] ^ reg[i];
    }
    return QXR_OK;
}

QXR CSoftSymmBase::_PartialBlockStatus() const { return kSymmDataLenRange; }
