// Wrapping a secret key's value under another key, and unwrapping it into a new session
// key. RSA keys do both: PKCS#1 v1.5 encryption in software under the public key, or the
// value raw in a whole block for CKM_RSA_X_509, and the card's private-key operation.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "device/SecretBytes.h"
#include "platform/Log.h"
#include "token/keys/IKey.h"
#include "token/keys/ISymmBase.h"
#include "token/objects/IObject.h"
#include "token/session/MechanismTable.h"
#include "token/session/Session.h"
#include "token/session/SessionCryptoSupport.h"
#include "token/session/SessionKeyTemplate.h"
#include "token/session/SessionSignature.h"

namespace {

// The largest RSA block, and so the largest value an RSA key wraps.
constexpr std::uint32_t kMaxWrapBlock = 256;
// The PKCS#1 v1.5 and raw padding types the RSA mechanisms give the key.
constexpr std::uint32_t kPaddingRaw = 4;
constexpr std::uint32_t kPaddingPkcs1 = 5;

// A vendor class that, like CKO_PRIVATE_KEY, may leave its key type unread here.
constexpr CK_OBJECT_CLASS kVendorPrivateKeyClass = CKO_VENDOR_DEFINED | 0x202;

// How a mechanism the mechanism table lets wrap and unwrap does it: RSA keys only, a secret
// key's value in one block.
struct WrapRule {
    CK_MECHANISM_TYPE mechanism;
    std::uint32_t dwPadding;
};

constexpr WrapRule kWrapRules[] = {
    {CKM_RSA_PKCS, kPaddingPkcs1},
    {CKM_RSA_X_509, kPaddingRaw},
};

// The rule of a mechanism that claims the flag (CKF_WRAP or CKF_UNWRAP), else null.
const WrapRule* WrapRuleOf(CK_MECHANISM_TYPE mechanism, CK_FLAGS flag) {
    const MechanismInfo* info = FindMechanismInfo(mechanism);
    if (!info || !(info->flags & flag)) return nullptr;
    const auto* rule =
        std::find_if(std::begin(kWrapRules), std::end(kWrapRules),
                     [mechanism](const WrapRule& r) { return r.mechanism == mechanism; });
    return rule == std::end(kWrapRules) ? nullptr : rule;
}

bool IsRsaKeyOf(CK_OBJECT_CLASS keyClass, CK_OBJECT_CLASS wantedClass, CK_KEY_TYPE keyType) {
    return keyClass == wantedClass && keyType == CKK_RSA;
}

QXR SetKeyNumber(IKey* key, std::uint32_t param, std::uint32_t value) {
    return key->SetParam(param, reinterpret_cast<const std::uint8_t*>(&value));
}

// The key a session may hold only while the operation runs.
class CLentKey {
public:
    CLentKey() = default;
    ~CLentKey() {
        if (m_pKey && m_bRelease) m_pKey->Release();
    }
    CLentKey(const CLentKey&) = delete;
    CLentKey& operator=(const CLentKey&) = delete;

    CK_RV Take(IObject* object) { return object->GetKey(&m_pKey, &m_bRelease); }
    IKey* operator->() const { return m_pKey; }
    IKey* Get() const { return m_pKey; }

private:
    IKey* m_pKey = nullptr;
    bool m_bRelease = false;
};

// The value right-aligned in a zeroed block of the modulus, encrypted raw.
QXR WrapRaw(IKey* key, const std::uint8_t* value, std::uint32_t length, CK_BYTE* out,
            std::uint32_t* outLength) {
    std::uint32_t modulusLength = 0;
    QXR status = key->AsymEncrypt(value, length, nullptr, &modulusLength, 0);
    if (status != QXR_OK) return status;
    if (modulusLength == 0 || modulusLength > kMaxWrapBlock || length > modulusLength)
        return QXR_INVALID_PARAM;
    CSecretBytes<kMaxWrapBlock> block;
    std::memcpy(block.Data() + modulusLength - length, value, length);
    return key->AsymEncrypt(block.Data(), modulusLength, out, outLength, 0);
}

// The length of the key a raw block holds: the template's CKA_VALUE_LEN, or the one length
// of its key type.
CK_RV RawKeyLength(const CAttributeMap& map, CK_KEY_TYPE keyType, CK_ULONG* length) {
    if (HasAttribute(map, CKA_VALUE_LEN))
        return map.GetValue(CKA_VALUE_LEN, length, sizeof *length);
    switch (keyType) {
        case CKK_DES:
            *length = 8;
            return CKR_OK;
        case CKK_DES3:
            *length = 24;
            return CKR_OK;
        case CKK_SSF33:
        case CKK_SM1:
        case CKK_SM4:
            *length = 16;
            return CKR_OK;
        default:
            return CKR_TEMPLATE_INCOMPLETE;
    }
}

// A class or key type read from the template: absent reads as 0, an unreadable value is
// CKR_TEMPLATE_INCOMPLETE.
bool ReadTemplateNumber(const CAttributeMap& map, CK_ATTRIBUTE_TYPE type, CK_ULONG* value) {
    *value = 0;
    return map.GetValue(type, value, sizeof *value) == CKR_OK;
}

}  // namespace

CK_RV CSession::WrapKey(const CK_MECHANISM* mechanism, IObject* wrappingKey, IObject* key,
                        CK_BYTE* out, CK_ULONG* outLength) {
    if (!mechanism || !wrappingKey || !key || !outLength) return CKR_ARGUMENTS_BAD;
    const WrapRule* rule = WrapRuleOf(mechanism->mechanism, CKF_WRAP);
    if (!rule) return CKR_MECHANISM_INVALID;
    CK_RV rv = CheckObjectAccess(wrappingKey);
    if (rv == CKR_OK) rv = CheckObjectAccess(key);
    if (rv != CKR_OK) return rv;

    CK_OBJECT_CLASS keyClass = 0;
    CK_BBOOL wraps = CK_FALSE;
    CK_ATTRIBUTE read[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_WRAP, &wraps, 1}};
    rv = wrappingKey->GetAttributeValue(read, 2);
    if (rv != CKR_OK) return rv;
    if ((keyClass != CKO_PUBLIC_KEY && keyClass != CKO_SECRET_KEY) || !wraps)
        return CKR_KEY_NOT_WRAPPABLE;
    const CK_OBJECT_CLASS wrappingClass = keyClass;
    CK_KEY_TYPE wrappingType = 0;
    rv = ReadUlongAttribute(wrappingKey, CKA_KEY_TYPE, &wrappingType);
    if (rv != CKR_OK) return rv;
    read[0].ulValueLen = sizeof keyClass;
    read[1].ulValueLen = 1;
    rv = key->GetAttributeValue(read, 2);
    if (rv != CKR_OK) return rv;
    if (!wraps) return CKR_KEY_NOT_WRAPPABLE;

    if (keyClass != CKO_SECRET_KEY) return CKR_KEY_NOT_WRAPPABLE;
    if (!IsRsaKeyOf(wrappingClass, CKO_PUBLIC_KEY, wrappingType))
        return CKR_WRAPPING_KEY_TYPE_INCONSISTENT;

    CLentKey wrapper;
    rv = wrapper.Take(wrappingKey);
    if (rv != CKR_OK) return rv;
    SetKeyNumber(wrapper.Get(), STD_KP_MODE, SYMM_MODE_CBC);
    SetKeyNumber(wrapper.Get(), STD_KP_PADDING, rule->dwPadding);

    // The value only as the key object shows it: never that of a sensitive or
    // unextractable key.
    CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
    rv = key->GetAttributeValue(&value, 1);
    if (rv != CKR_OK) return rv;
    if (value.ulValueLen == 0 || value.ulValueLen > kMaxWrapBlock) return QXR_INVALID_PARAM;
    CSecretBytes<kMaxWrapBlock> bytes;
    value.pValue = bytes.Data();
    rv = key->GetAttributeValue(&value, 1);
    if (rv != CKR_OK) return rv;

    const auto valueLength = static_cast<std::uint32_t>(value.ulValueLen);
    std::uint32_t room = RoomOf(*outLength);
    const QXR status = mechanism->mechanism == CKM_RSA_X_509
                           ? WrapRaw(wrapper.Get(), bytes.Data(), valueLength, out, &room)
                           : wrapper->AsymEncrypt(bytes.Data(), valueLength, out, &room, 1);
    if (status == QXR_OK || status == QXR_BUFFER_TOO_SMALL) *outLength = room;
    return status;
}

CK_RV CSession::UnwrapKey(const CK_MECHANISM* mechanism, IObject* unwrappingKey,
                          const CK_BYTE* wrapped, CK_ULONG wrappedLength,
                          const CK_ATTRIBUTE* attributes, CK_ULONG count, CK_OBJECT_HANDLE* key) {
    if (!mechanism || !unwrappingKey || !wrapped || !wrappedLength || !attributes || !count || !key)
        return CKR_ARGUMENTS_BAD;
    *key = 0;
    if (!WrapRuleOf(mechanism->mechanism, CKF_UNWRAP)) return CKR_MECHANISM_INVALID;
    CK_RV rv = CheckObjectAccess(unwrappingKey);
    if (rv != CKR_OK) return rv;
    CK_BBOOL unwraps = CK_FALSE;
    rv = ReadBoolAttribute(unwrappingKey, CKA_UNWRAP, &unwraps);
    if (rv != CKR_OK) return rv;
    if (!unwraps) return CKR_KEY_NOT_WRAPPABLE;
    CLentKey unwrapper;
    rv = unwrapper.Take(unwrappingKey);
    if (rv != CKR_OK) return rv;

    // CKA_VALUE_LEN says how much of a raw block is the key; the new object takes its
    // length from the value.
    CAttributeMap map;
    rv = InsertTemplateWithout(&map, attributes, count, CKA_VALUE_LEN);
    if (rv != CKR_OK) return rv;
    CAttributeMap lengthMap;
    if (const CK_ATTRIBUTE* valueLength = FindTemplateAttribute(attributes, count, CKA_VALUE_LEN))
        rv = lengthMap.Insert(valueLength, 1);
    if (rv != CKR_OK) return rv;
    CK_OBJECT_CLASS keyClass = 0;
    CK_KEY_TYPE keyType = 0;
    if (!ReadTemplateNumber(map, CKA_CLASS, &keyClass)) return CKR_TEMPLATE_INCOMPLETE;
    if (!ReadTemplateNumber(map, CKA_KEY_TYPE, &keyType) && keyClass != CKO_PRIVATE_KEY &&
        keyClass != kVendorPrivateKeyClass)
        return CKR_TEMPLATE_INCOMPLETE;

    if (keyClass != CKO_SECRET_KEY) return CKR_TEMPLATE_INCONSISTENT;
    CK_OBJECT_CLASS unwrappingClass = 0;
    CK_KEY_TYPE unwrappingType = 0;
    rv = ReadUlongAttribute(unwrappingKey, CKA_CLASS, &unwrappingClass);
    if (rv == CKR_OK) rv = ReadUlongAttribute(unwrappingKey, CKA_KEY_TYPE, &unwrappingType);
    if (rv != CKR_OK) return rv;
    if (!IsRsaKeyOf(unwrappingClass, CKO_PRIVATE_KEY, unwrappingType))
        return CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT;
    if (!IsKeyInputLength(wrappedLength)) return CKR_WRAPPED_KEY_LEN_RANGE;
    // An RSA-wrapped key is one block of the modulus' length.
    std::uint32_t modulusLength = 0;
    if (!RsaModulusLength(unwrapper.Get(), &modulusLength) || wrappedLength != modulusLength)
        return CKR_WRAPPED_KEY_LEN_RANGE;

    SetKeyNumber(unwrapper.Get(), STD_KP_MODE, SYMM_MODE_CBC);
    QXR status = unwrapper->DecryptInit(1);
    if (status != QXR_OK) return status;
    const bool raw = mechanism->mechanism == CKM_RSA_X_509;
    const std::uint32_t padding = raw ? 0 : 1;
    const auto inLength = static_cast<std::uint32_t>(wrappedLength);
    std::uint32_t length = 0;
    status = unwrapper->AsymDecrypt(wrapped, inLength, nullptr, &length, padding);
    if (status != QXR_OK) return status;
    if (length > kMaxWrapBlock) return CKR_HOST_MEMORY;
    CSecretBytes<kMaxWrapBlock> block;
    status = unwrapper->AsymDecrypt(wrapped, inLength, block.Data(), &length, padding);
    if (status != QXR_OK) return status;

    const std::uint8_t* value = block.Data();
    CK_ULONG valueLength = length;
    if (raw) {
        rv = RawKeyLength(lengthMap, keyType, &valueLength);
        if (rv != CKR_OK) return rv;
        if (valueLength == 0 || valueLength > length) return CKR_ATTRIBUTE_VALUE_INVALID;
        // A block that is not the value behind zeros was made under another key.
        const std::uint8_t* start = block.Data() + length - valueLength;
        if (std::any_of(value, start, [](std::uint8_t byte) { return byte != 0; }))
            return CKR_WRAPPED_KEY_INVALID;
        value = start;
    } else if (HasAttribute(lengthMap, CKA_VALUE_LEN)) {
        CK_ULONG given = 0;
        rv = lengthMap.GetValue(CKA_VALUE_LEN, &given, sizeof given);
        if (rv != CKR_OK) return rv;
        if (given != valueLength) return CKR_TEMPLATE_INCONSISTENT;
    }

    rv = map.Set({CKA_VALUE, const_cast<std::uint8_t*>(value), valueLength});
    IObject* made = nullptr;
    if (rv == CKR_OK) rv = _CreateKeyObject(map, &made);
    if (rv != CKR_OK) return rv;
    m_sessionObjects.push_back(made);
    *key = made->GetHandle();
    return CKR_OK;
}

CK_RV CSession::_CreateKeyObject(const CAttributeMap& map, IObject** key) {
    *key = nullptr;
    CExportedTemplate exported;
    CK_RV rv = exported.Export(map);
    if (rv != CKR_OK) return rv;
    IObject* made = nullptr;
    rv = IObject::CreateIObject(m_pIToken, exported.Data(), exported.Count(), &made);
    if (rv != CKR_OK) return rv;
    rv = _IsMatchObjectAndSessionState(made);
    if (rv == CKR_OK)
        rv = made->Create(exported.Data(), exported.Count(), nullptr, TEMPLATE_FROM_CALLER);
    if (rv != CKR_OK) {
        delete made;
        return rv;
    }
    *key = made;
    return CKR_OK;
}
