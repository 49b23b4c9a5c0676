// How a secret key object gets its key: from the value of a template, or generated.
#include <algorithm>
#include <new>

#include "device/Device.h"
#include "device/SecretBytes.h"
#include "platform/Log.h"
#include "token/keys/IKey.h"
#include "token/keys/KeyValue.h"
#include "token/objects/AttributeMap.h"
#include "token/objects/SecretKeyObj.h"
#include "token/objects/SecretKeyRules.h"
#include "token/token/IToken.h"

namespace {

// The most random bytes one card command gives.
constexpr CK_ULONG kChallengeChunk = 128;

}  // namespace

// A snapshot of the present attributes, used as the starting point that _ReadSecretValues reads
// the template over.
CSecretKeyObj::SecretValues CSecretKeyObj::_SecretValues() const {
    return {_KeyValues(), m_bSensitive, m_bEncrypt, m_bDecrypt,    m_bSign,
            m_bVerify,    m_bWrap,      m_bUnwrap,  m_bExtractable};
}

// Reads stop at the first failure; the flags after it keep their starting values and that error is
// returned.
CK_RV CSecretKeyObj::_ReadSecretValues(const CAttributeMap& map, SecretValues* values) const {
    CK_RV rv = _ReadKeyValues(map, &values->key);
    const std::pair<CK_ATTRIBUTE_TYPE, CK_BBOOL*> flags[] = {
        {CKA_SENSITIVE, &values->bSensitive}, {CKA_ENCRYPT, &values->bEncrypt},
        {CKA_DECRYPT, &values->bDecrypt},     {CKA_SIGN, &values->bSign},
        {CKA_VERIFY, &values->bVerify},       {CKA_WRAP, &values->bWrap},
        {CKA_UNWRAP, &values->bUnwrap},       {CKA_EXTRACTABLE, &values->bExtractable},
    };
    for (const auto& [type, flag] : flags)
        if (rv == CKR_OK) rv = ReadBoolValue(map, type, flag);
    return rv;
}

void CSecretKeyObj::_ApplySecretValues(const SecretValues& values) {
    _ApplyKeyValues(values.key);
    m_bSensitive = values.bSensitive;
    m_bEncrypt = values.bEncrypt;
    m_bDecrypt = values.bDecrypt;
    m_bSign = values.bSign;
    m_bVerify = values.bVerify;
    m_bWrap = values.bWrap;
    m_bUnwrap = values.bUnwrap;
    m_bExtractable = values.bExtractable;
}

// Example: encrypt and sign true, with everything else false, passes, since encrypt covers one
// direction and sign the other. Wrap without encrypt fails, and so does a key with both encrypt
// and verify false.
bool CSecretKeyObj::_IsConsistent(const SecretValues& values) {
    if (values.bWrap && !values.bEncrypt) return false;
    if (values.bUnwrap && !values.bDecrypt) return false;
    return (values.bEncrypt || values.bVerify) && (values.bDecrypt || values.bSign);
}

CK_RV CSecretKeyObj::SetAttrValue(ObjectAttrOperation code, const CK_ATTRIBUTE* attributes,
                                  CK_ULONG count, ContainerKeyBlock* /*keyBlock*/) {
    // An empty template is rejected for every operation code.
    if (!attributes || !count) return CKR_ARGUMENTS_BAD;
    CAttributeMap map;
    CK_RV rv = map.Insert(attributes, count);
    if (rv != CKR_OK) return rv;
    SecretValues values = _SecretValues();
    // CKA_VALUE is read for every code, but only create uses it.
    rv = _ReadSecretValues(map, &values);
    CSecretBytes<kMaxSecretKeyLength> value;
    CK_ULONG valueLength = 0;
    bool hasValue = false;
    if (rv == CKR_OK)
        rv = ReadBytesValue(map, CKA_VALUE, value.Data(), value.Size(), &valueLength, &hasValue);
    if (rv != CKR_OK) return rv;

    // Class and key type must be known, either from the template or from the object already.
    if (values.key.storage.ulClass == QXK310::kNoObjectClass ||
        values.key.ulKeyType == CK_UNAVAILABLE_INFORMATION)
        return CKR_TEMPLATE_INCOMPLETE;
    if (!_IsConsistent(values)) return CKR_TEMPLATE_INCONSISTENT;
    // The comparison is with the values held before this template. Sensitivity may not be dropped
    // and extractability may not be regained, so a key that is sensitive once stays sensitive.
    if ((m_bSensitive && !values.bSensitive) || (!m_bExtractable && values.bExtractable))
        return CKR_ATTRIBUTE_READ_ONLY;

    // No card file takes a secret key: it lives in the session, whatever the template asks.
    values.key.storage.bToken = CK_FALSE;
    // The flags are applied before the key is made, so the history flags below are derived from
    // the new values.
    _ApplySecretValues(values);
    if (code == SAFE_OBJ_ATTR_CREATE || code == SAFE_OBJ_ATTR_GENERATE) {
        // These are fixed only when the key comes into being. A key created sensitive and
        // unextractable records both history flags true; copy and modify leave them as they are.
        m_bAlwaysSensitive = m_bSensitive;
        m_bNeverExtractable = m_bExtractable ? CK_FALSE : CK_TRUE;
    }
    if (code == SAFE_OBJ_ATTR_CREATE) {
        // Create needs CKA_VALUE; without it the template is incomplete.
        rv = hasValue ? _SetAttrValueForCreate(value.Data(), valueLength) : CKR_TEMPLATE_INCOMPLETE;
        if (rv != CKR_OK)
            QXLOG_ERR("CSecretKeyObj::SetAttrValue#_SetAttrValueForCreate failed. rv=0x%08lx", rv);
    } else if (code == SAFE_OBJ_ATTR_GENERATE) {
        rv = _SetAttrValueForGen(map, attributes, count);
        if (rv != CKR_OK)
            QXLOG_ERR("CSecretKeyObj::SetAttrValue#_SetAttrValueForGen failed. rv=0x%08lx", rv);
    }
    // For any other operation code only the flags change, and rv is still CKR_OK here.
    return rv;
}

CK_RV CSecretKeyObj::_MakeKey(STDALGID algId) {
    // Any earlier key is released before the new one is made, so a failure leaves the object with
    // no key at all.
    if (m_pIKey) m_pIKey->Release();
    m_pIKey = nullptr;
    // A generic secret has no cipher algorithm and gets a value-only key. Any other algorithm gets
    // a key of no container or pair, which stays off the card.
    if (algId == STD_ALG_NONE) {
        m_pIKey = new (std::nothrow) CKeyValue();
    } else if (IKey::CreateIKey(m_pIToken, algId, kNoContainer, kNoKeyPair, 0, &m_pIKey) !=
               QXR_OK) {
        m_pIKey = nullptr;
    }
    // Every failure, including a failing CreateIKey, is reported as CKR_HOST_MEMORY.
    return m_pIKey ? CKR_OK : CKR_HOST_MEMORY;
}

CK_RV CSecretKeyObj::_SetAttrValueForCreate(const std::uint8_t* value, CK_ULONG length) {
    STDALGID algId = STD_ALG_NONE;
    // The algorithm is found first. For example, a 20-byte AES value stops here with
    // CKR_KEY_SIZE_RANGE, while a 12-byte DES value passes here and fails the length check below.
    CK_RV rv = SecretKeyAlgorithm(m_ulKeyType, length, &algId);
    if (rv != CKR_OK) return rv;
    m_bAlgId = ConvertSTDAlgToCOSAlg(algId);
    // A 0-byte generic secret passes SecretKeyAlgorithm and is refused here.
    if (length == 0 || !IsSecretKeyLengthAllowed(m_ulKeyType, length))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    rv = _MakeKey(algId);
    if (rv != CKR_OK) return rv;
    // Exportable as a generated key is: the object's own flags decide what callers see.
    const QXR status = m_pIKey->Import(2, value, static_cast<std::uint32_t>(length), 1);
    if (status != QXR_OK) {
        QXLOG_ERR("CSecretKeyObj::_SetAttrValueForCreate#Import failed. rv=0x%08x", status);
        return CKR_DEVICE_ERROR;
    }
    // The length is recorded only once the key holds the value.
    m_ulValueLen = length;
    return CKR_OK;
}

CK_RV CSecretKeyObj::_SetAttrValueForGen(const CAttributeMap& map, const CK_ATTRIBUTE* attributes,
                                         CK_ULONG count) {
    CK_ULONG length = 0;
    // A given CKA_VALUE_LEN must be readable and allowed for the type; the position of the
    // offending entry in the template is logged.
    if (map.Get(CKA_VALUE_LEN, nullptr) == CKR_OK) {
        CK_RV rv = map.GetValue(CKA_VALUE_LEN, &length, sizeof(length));
        if (rv != CKR_OK || !IsSecretKeyLengthAllowed(m_ulKeyType, length)) {
            const CK_ATTRIBUTE* named = std::find_if(
                attributes, attributes + count,
                [](const CK_ATTRIBUTE& attribute) { return attribute.type == CKA_VALUE_LEN; });
            QXLOG_ERR(
                "CSecretKeyObj::_SetAttrValueForGen#Check CKA_VALUE_LEN failed. i=%d. "
                "rv=0x%08lx",
                static_cast<int>(named - attributes), CKR_ATTRIBUTE_VALUE_INVALID);
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
    } else if (m_ulKeyType == CKK_GENERIC_SECRET || m_ulKeyType == CKK_AES) {
        // Keys of more than one length: the template says which.
        return CKR_TEMPLATE_INCOMPLETE;
    }
    // Without CKA_VALUE_LEN the length stays 0, which the fixed-length types ignore. For example,
    // DES still gets STD_ALG_DES, and the key's own length is read back below.
    STDALGID algId = STD_ALG_NONE;
    CK_RV rv = SecretKeyAlgorithm(m_ulKeyType, length, &algId);
    if (rv != CKR_OK) return rv;
    m_bAlgId = ConvertSTDAlgToCOSAlg(algId);
    rv = _MakeKey(algId);
    if (rv != CKR_OK) return rv;
    // A generic secret has no algorithm to generate with, so its value comes from the card's
    // random numbers.
    if (algId == STD_ALG_NONE) return _GenerateValue(length);

    // A given length is checked but not passed on: the algorithm decides the size of the generated
    // key.
    QXR status = m_pIKey->GenKey(1);
    if (status != QXR_OK) {
        QXLOG_ERR("CSession::EncryptInit#GenKey-CRYPT_EXPORTABLE failed. rv=0x%08x", status);
        return status;
    }
    std::uint32_t keyLength = 0;
    // Export with no buffer yields only the length, which becomes CKA_VALUE_LEN.
    status = m_pIKey->Export(0, nullptr, &keyLength);
    if (status != QXR_OK) {
        QXLOG_ERR("CSession::EncryptInit#Export-Key failed. rv=0x%08x", status);
        return status;
    }
    m_ulValueLen = keyLength;
    return CKR_OK;
}

CK_RV CSecretKeyObj::_GenerateValue(CK_ULONG length) {
    IDevice* device = m_pIToken ? m_pIToken->GetIDevice() : nullptr;
    if (!device) return CKR_DEVICE_ERROR;
    CSecretBytes<kMaxSecretKeyLength> value;
    // IsSecretKeyLengthAllowed keeps the length within kMaxSecretKeyLength, so the buffer holds
    // it. It is filled in chunks of at most 128 bytes; for example, 200 bytes come as 128 and then
    // 72.
    for (CK_ULONG done = 0; done < length; done += kChallengeChunk) {
        const auto chunk = static_cast<std::uint32_t>(std::min(kChallengeChunk, length - done));
        const QXR status = device->GetChallenge(value.Data() + done, chunk);
        if (status != QXR_OK) {
            QXLOG_ERR("CSecretKeyObj::_GenerateValue#GetChallenge failed. rv=0x%08x", status);
            return status;
        }
    }
    // The random bytes become the key's value, and only after that is the length recorded.
    const QXR status = m_pIKey->Import(0, value.Data(), static_cast<std::uint32_t>(length), 1);
    if (status != QXR_OK) return CKR_DEVICE_ERROR;
    m_ulValueLen = length;
    return CKR_OK;
}
