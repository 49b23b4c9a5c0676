// The session's encryption and decryption: RSA in one shot through the key (encryption in
// software, decryption on the card), secret keys single- or multi-part through their
// engines; and the dual-function updates.
#include <cstring>

#include "device/SecretBytes.h"
#include "platform/Log.h"
#include "token/keys/IKey.h"
#include "token/keys/ISymmBase.h"
#include "token/objects/IObject.h"
#include "token/session/SessionCryptoSupport.h"
#include "token/session/SessionMechanisms.h"
#include "token/session/SessionSignature.h"

namespace {

// The largest RSA block.
constexpr std::uint32_t kMaxRsaBlock = 256;

// The least PKCS#1 v1.5 encryption padding: 00 02, eight random bytes, 00.
constexpr std::uint32_t kPkcs1EncryptionOverhead = 11;

bool IsRsaKey(IKey* key) {
    std::uint32_t modulusLength = 0;
    return RsaModulusLength(key, &modulusLength);
}

// Whether an RSA key takes the input: one block of the modulus' length whole, or what
// the padding leaves room for.
bool FitsRsaBlock(IKey* key, std::uint32_t length, bool padded) {
    std::uint32_t modulusLength = 0;
    if (!RsaModulusLength(key, &modulusLength)) return false;
    const std::uint32_t overhead = padded ? kPkcs1EncryptionOverhead : 0;
    return std::uint64_t{length} + overhead <= modulusLength;
}

// The IV of a CBC or OFB mechanism: its length is checked against the table, and here
// against the key's own IV, which the key reads from the parameter.
QXR SetKeyIV(IKey* key, const CK_MECHANISM& mechanism) {
    std::uint32_t ivLength = 0;
    const QXR status = key->GetParam(STD_KP_IV, nullptr, &ivLength);
    if (status != QXR_OK) return status;
    if (mechanism.ulParameterLen < ivLength) return CKR_MECHANISM_PARAM_INVALID;
    return key->SetParam(STD_KP_IV, static_cast<const std::uint8_t*>(mechanism.pParameter));
}

QXR SetKeyNumber(IKey* key, std::uint32_t param, std::uint32_t value) {
    return key->SetParam(param, reinterpret_cast<const std::uint8_t*>(&value));
}

}  // namespace

// The key is asked for the length first: its engine ends the operation on any failure,
// a buffer too small among them, and the caller may ask again with a larger one.
template <typename Cipher>
CK_RV CSession::_CipherOnce(SessionCipherContext& context, CK_BYTE* out, CK_ULONG* outLength,
                            Cipher cipher) {
    std::uint32_t needed = 0;
    QXR status = cipher(nullptr, &needed);
    if (status != QXR_OK) return _EndCipher(context, status);
    if (!out || *outLength < needed) {
        *outLength = needed;
        return out ? QXR_BUFFER_TOO_SMALL : CKR_OK;
    }
    std::uint32_t room = RoomOf(*outLength);
    status = cipher(out, &room);
    if (status == QXR_OK) *outLength = room;
    return _EndCipher(context, status);
}

CK_RV CSession::EncryptInit(const CK_MECHANISM* mechanism, IObject* key) {
    return _CipherInit(m_encrypt, mechanism, key, true);
}

CK_RV CSession::DecryptInit(const CK_MECHANISM* mechanism, IObject* key) {
    return _CipherInit(m_decrypt, mechanism, key, false);
}

CK_RV CSession::_CipherInit(SessionCipherContext& context, const CK_MECHANISM* mechanism,
                            IObject* key, bool encrypting) {
    if (context.bActive) return CKR_OPERATION_ACTIVE;
    CK_RV rv = CheckMechanismGate(mechanism);
    if (rv != CKR_OK) return rv;
    rv = CheckObjectAccess(key);
    if (rv == CKR_OK) rv = CheckIsKeyObject(key);
    if (rv != CKR_OK) return rv;
    CK_BBOOL permitted = CK_FALSE;
    rv = ReadBoolAttribute(key, encrypting ? CKA_ENCRYPT : CKA_DECRYPT, &permitted);
    if (rv != CKR_OK || permitted != CK_TRUE) {
        if (encrypting)
            QXLOG_ERR("CSession::EncryptInit#GetAttributeValue CKA_ENCRYPT failed. rv=0x%08x",
                      static_cast<unsigned>(rv));
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    }
    rv = _IsMatchKeyObjAndMech(key, mechanism);
    if (rv != CKR_OK) {
        if (encrypting)
            QXLOG_ERR("CSession::EncryptInit#_IsMatchKeyObjAndMech failed. rv=0x%08x",
                      static_cast<unsigned>(rv));
        return rv;
    }
    IKey* keyOfObject = nullptr;
    bool release = false;
    rv = key->GetKey(&keyOfObject, &release);
    if (rv != CKR_OK) {
        if (encrypting)
            QXLOG_ERR("CSession::EncryptInit#GetKey failed. rv=0x%08x", static_cast<unsigned>(rv));
        else
            QXLOG_ERR("GetKey Error!");
        return rv;
    }
    MechanismCipherMode mode{};
    rv = ConvertMechanismType(mechanism->mechanism, &mode);
    if (rv == CKR_OK) rv = _StartKey(keyOfObject, *mechanism, mode, encrypting);
    if (rv != CKR_OK) {
        if (release) keyOfObject->Release();
        return rv;
    }
    context.pKey = keyOfObject;
    context.keyObject = {key, key->GetHandle()};
    context.bReleaseKey = release;
    context.dwPadding = mode.dwPaddingFlag;
    context.dwBlockPaddingType = mode.dwPaddingType;
    context.bUpdateStarted = false;
    context.bActive = true;
    return CKR_OK;
}

// An RSA key only starts; a secret key takes the IV, the mode and the padding first.
CK_RV CSession::_StartKey(IKey* key, const CK_MECHANISM& mechanism, const MechanismCipherMode& mode,
                          bool encrypting) {
    if (!IsRsaKey(key)) {
        if (mode.dwMode == SYMM_MODE_CBC || mode.dwMode == SYMM_MODE_STREAM) {
            const QXR status = SetKeyIV(key, mechanism);
            if (status != QXR_OK) return status;
        }
        QXR status = SetKeyNumber(key, STD_KP_MODE, mode.dwMode);
        if (status != QXR_OK) {
            if (encrypting)
                QXLOG_ERR("CSession::EncryptInit#Set STD_KP_MODE failed. rv=0x%08x", status);
            return status;
        }
        status = SetKeyNumber(key, STD_KP_PADDING, mode.dwPaddingType);
        if (status != QXR_OK) {
            if (encrypting)
                QXLOG_ERR("CSession::EncryptInit#Set STD_KP_PADDING failed. rv=0x%08x", status);
            return status;
        }
    }
    const QXR status = encrypting ? key->EncryptInit(0) : key->DecryptInit(0);
    if (status != QXR_OK) {
        if (!encrypting)
            QXLOG_ERR("DecryptInit Error!");
        else if (IsRsaKey(key))
            QXLOG_ERR("CSession::EncryptInit#EncryptInit failed. rv=0x%08x", status);
        else
            QXLOG_ERR("CSession::EncryptInit#pIKey->EncryptInit failed. rv=0x%08x", status);
    }
    return status;
}

CK_RV CSession::Encrypt(const CK_BYTE* data, CK_ULONG dataLength, CK_BYTE* out,
                        CK_ULONG* outLength) {
    if (const CK_RV rv = _CheckOperationKey(m_encrypt); rv != CKR_OK) return rv;
    if (!m_encrypt.bActive) return QXR_KEY_OPERATION_NOT_INITIALIZED;
    if (m_encrypt.bUpdateStarted) return QXR_OPERATION_ACTIVE;
    if ((!data && dataLength) || !outLength) return _EndCipher(m_encrypt, QXR_INVALID_PARAM);
    if (!IsKeyInputLength(dataLength)) return _EndCipher(m_encrypt, CKR_DATA_LEN_RANGE);
    IKey* key = m_encrypt.pKey;
    const auto length = static_cast<std::uint32_t>(dataLength);
    const std::uint32_t padding = m_encrypt.dwPadding;
    const bool rsa = IsRsaKey(key);
    // No data is a whole message for a block mode and for PKCS#1 padding; raw RSA has no
    // block to make of it.
    if (rsa && ((!length && !padding) || !FitsRsaBlock(key, length, padding != 0)))
        return _EndCipher(m_encrypt, CKR_DATA_LEN_RANGE);
    static constexpr CK_BYTE kNoData[1] = {};
    const CK_BYTE* message = length ? data : kNoData;
    return _CipherOnce(m_encrypt, out, outLength, [&](std::uint8_t* to, std::uint32_t* room) {
        return rsa ? key->AsymEncrypt(message, length, to, room, padding)
                   : key->EncryptFinal(data, length, to, room, 0);
    });
}

CK_RV CSession::Decrypt(const CK_BYTE* encrypted, CK_ULONG encryptedLength, CK_BYTE* out,
                        CK_ULONG* outLength) {
    if (const CK_RV rv = _CheckOperationKey(m_decrypt); rv != CKR_OK) return rv;
    if (!m_decrypt.bActive) return CKR_OPERATION_NOT_INITIALIZED;
    if (m_decrypt.bUpdateStarted) return CKR_OPERATION_ACTIVE;
    if ((!encrypted && encryptedLength) || !outLength)
        return _EndCipher(m_decrypt, CKR_ARGUMENTS_BAD);
    if (!IsKeyInputLength(encryptedLength)) return _EndCipher(m_decrypt, CKR_DATA_LEN_RANGE);
    IKey* key = m_decrypt.pKey;
    const auto length = static_cast<std::uint32_t>(encryptedLength);
    if (IsRsaKey(key)) return _RsaDecrypt(encrypted, length, out, outLength);
    // No ciphertext is no plaintext, except under a padding, which takes a block.
    if (!length) {
        if (m_decrypt.dwBlockPaddingType != SYMM_PADDING_NONE)
            return _EndCipher(m_decrypt, CKR_DATA_LEN_RANGE);
        *outLength = 0;
        return out ? _EndCipher(m_decrypt, CKR_OK) : CKR_OK;
    }
    return _CipherOnce(m_decrypt, out, outLength, [&](std::uint8_t* to, std::uint32_t* room) {
        return key->DecryptFinal(encrypted, length, to, room, 0);
    });
}

CK_RV CSession::EncryptUpdate(const CK_BYTE* part, CK_ULONG partLength, CK_BYTE* out,
                              CK_ULONG* outLength) {
    if (const CK_RV rv = _CheckOperationKey(m_encrypt); rv != CKR_OK) return rv;
    return _CipherUpdate(m_encrypt, true, part, partLength, out, outLength);
}

CK_RV CSession::DecryptUpdate(const CK_BYTE* part, CK_ULONG partLength, CK_BYTE* out,
                              CK_ULONG* outLength) {
    if (const CK_RV rv = _CheckOperationKey(m_decrypt); rv != CKR_OK) return rv;
    return _CipherUpdate(m_decrypt, false, part, partLength, out, outLength);
}

CK_RV CSession::EncryptFinal(CK_BYTE* out, CK_ULONG* outLength) {
    if (const CK_RV rv = _CheckOperationKey(m_encrypt); rv != CKR_OK) return rv;
    return _CipherFinal(m_encrypt, true, out, outLength);
}

CK_RV CSession::DecryptFinal(CK_BYTE* out, CK_ULONG* outLength) {
    if (const CK_RV rv = _CheckOperationKey(m_decrypt); rv != CKR_OK) return rv;
    return _CipherFinal(m_decrypt, false, out, outLength);
}

CK_RV CSession::_CipherUpdate(SessionCipherContext& context, bool encrypting, const CK_BYTE* part,
                              CK_ULONG partLength, CK_BYTE* out, CK_ULONG* outLength) {
    if (!context.bActive) return CKR_OPERATION_NOT_INITIALIZED;
    if ((!part && partLength) || !outLength) return _EndCipher(context, CKR_ARGUMENTS_BAD);
    if (!IsKeyInputLength(partLength)) return _EndCipher(context, CKR_DATA_LEN_RANGE);
    context.bUpdateStarted = true;
    // An empty part adds nothing and gives nothing; the operation goes on.
    if (!partLength) {
        *outLength = 0;
        return CKR_OK;
    }
    const auto length = static_cast<std::uint32_t>(partLength);
    const auto run = [&](std::uint8_t* to, std::uint32_t* room) {
        return encrypting ? context.pKey->EncryptUpdate(part, length, to, room, 0)
                          : context.pKey->DecryptUpdate(part, length, to, room, 0);
    };
    // A buffer too small is told the length it needs, and the operation goes on: the length
    // is asked first, which takes nothing of the part.
    std::uint32_t needed = 0;
    QXR status = run(nullptr, &needed);
    if (status != QXR_OK) return _EndCipher(context, status);
    if (!out || *outLength < needed) {
        *outLength = needed;
        return out ? QXR_BUFFER_TOO_SMALL : QXR_OK;
    }
    std::uint32_t room = RoomOf(*outLength);
    status = run(out, &room);
    if (status != QXR_OK) return _EndCipher(context, status);
    *outLength = room;
    return CKR_OK;
}

CK_RV CSession::_CipherFinal(SessionCipherContext& context, bool encrypting, CK_BYTE* out,
                             CK_ULONG* outLength) {
    if (!context.bActive) return CKR_OPERATION_NOT_INITIALIZED;
    if (!context.bUpdateStarted) return _EndCipher(context, CKR_DATA_INVALID);
    if (!outLength) return _EndCipher(context, CKR_ARGUMENTS_BAD);
    IKey* key = context.pKey;
    return _CipherOnce(context, out, outLength, [&](std::uint8_t* to, std::uint32_t* room) {
        return encrypting ? key->EncryptFinal(nullptr, 0, to, room, 0)
                          : key->DecryptFinal(nullptr, 0, to, room, 0);
    });
}

// The card deciphers into a buffer of the session's, so that a buffer too small for the
// data under the padding is told the length they need.
CK_RV CSession::_RsaDecrypt(const CK_BYTE* encrypted, std::uint32_t length, CK_BYTE* out,
                            CK_ULONG* outLength) {
    IKey* key = m_decrypt.pKey;
    // A ciphertext is one block of the modulus' length.
    std::uint32_t modulusLength = 0;
    if (!RsaModulusLength(key, &modulusLength) || length != modulusLength)
        return _EndCipher(m_decrypt, CKR_DATA_LEN_RANGE);
    if (!out) {
        std::uint32_t needed = 0;
        const QXR status =
            key->AsymDecrypt(encrypted, length, nullptr, &needed, m_decrypt.dwPadding);
        if (status != QXR_OK) return _EndCipher(m_decrypt, status);
        *outLength = needed;
        return CKR_OK;
    }
    CSecretBytes<kMaxRsaBlock> plain;
    std::uint32_t plainLength = plain.Size();
    const QXR status =
        key->AsymDecrypt(encrypted, length, plain.Data(), &plainLength, m_decrypt.dwPadding);
    if (status != QXR_OK) return _EndCipher(m_decrypt, status);
    if (*outLength < plainLength) {
        *outLength = plainLength;
        return QXR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, plain.Data(), plainLength);
    *outLength = plainLength;
    return _EndCipher(m_decrypt, CKR_OK);
}

CK_RV CSession::_EndCipher(SessionCipherContext& context, CK_RV rv) {
    _ResetCipherContext(context);
    return rv;
}

// The dual-function updates run the second operation on the plain part once the first
// gave it; a length query runs only the first. A decryption that holds its output back
// gives the digest or verification nothing to take.
CK_RV CSession::DigestEncryptUpdate(const CK_BYTE* part, CK_ULONG partLength, CK_BYTE* out,
                                    CK_ULONG* outLength) {
    const CK_RV rv = EncryptUpdate(part, partLength, out, outLength);
    if (rv != CKR_OK || !out) return rv;
    return DigestUpdate(part, partLength);
}

CK_RV CSession::DecryptDigestUpdate(const CK_BYTE* part, CK_ULONG partLength, CK_BYTE* out,
                                    CK_ULONG* outLength) {
    const CK_RV rv = DecryptUpdate(part, partLength, out, outLength);
    if (rv != CKR_OK || !out || !*outLength) return rv;
    return DigestUpdate(out, *outLength);
}

CK_RV CSession::SignEncryptUpdate(const CK_BYTE* part, CK_ULONG partLength, CK_BYTE* out,
                                  CK_ULONG* outLength) {
    const CK_RV rv = EncryptUpdate(part, partLength, out, outLength);
    if (rv != CKR_OK || !out) return rv;
    return SignUpdate(part, partLength);
}

CK_RV CSession::DecryptVerifyUpdate(const CK_BYTE* part, CK_ULONG partLength, CK_BYTE* out,
                                    CK_ULONG* outLength) {
    const CK_RV rv = DecryptUpdate(part, partLength, out, outLength);
    if (rv != CKR_OK || !out || !*outLength) return rv;
    return VerifyUpdate(out, *outLength);
}
