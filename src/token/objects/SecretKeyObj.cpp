/*
 * Answers PKCS#11 attribute calls for a secret key object. Validation decides, per operation,
 * which of the key's own attributes a template may carry. Reads return the flags and, when the
 * flags allow it, the exported value. Matching compares template flags with the stored ones.
 * Attributes it does not handle go to CObjKey in each of these paths. The object holds one IKey:
 * GetKey lends it, Clone duplicates it, and the destructor releases it.
 */
#include "token/objects/SecretKeyObj.h"

#include <new>

#include "device/SecretBytes.h"
#include "platform/Log.h"
#include "token/keys/IKey.h"
#include "token/objects/AttributeMap.h"
#include "token/objects/AttributeValue.h"
#include "token/objects/SecretKeyRules.h"

namespace {

// The six usage attributes, which this class keeps as plain Boolean flags.
bool IsUsageFlag(CK_ATTRIBUTE_TYPE type) {
    switch (type) {
        case CKA_ENCRYPT:
        case CKA_DECRYPT:
        case CKA_WRAP:
        case CKA_UNWRAP:
        case CKA_SIGN:
        case CKA_VERIFY:
            return true;
        default:
            return false;
    }
}

// Whether a Boolean of the template is given and true (false) as its first byte says.
bool GivenAs(const CK_ATTRIBUTE& attribute, bool wanted) {
    // An entry whose byte cannot be read counts as not given as wanted, so the check fails.
    std::uint8_t value = 0;
    return ReadTemplateByte(attribute, &value) && (value != 0) == wanted;
}

}  // namespace

// Copies every attribute but not m_pIKey, which stays null here; Clone then gives the copy a key
// of its own.
CSecretKeyObj::CSecretKeyObj(const CSecretKeyObj& source)
    : CObjKey(source),
      m_bSensitive(source.m_bSensitive),
      m_bEncrypt(source.m_bEncrypt),
      m_bDecrypt(source.m_bDecrypt),
      m_bSign(source.m_bSign),
      m_bVerify(source.m_bVerify),
      m_bWrap(source.m_bWrap),
      m_bUnwrap(source.m_bUnwrap),
      m_bExtractable(source.m_bExtractable),
      m_bAlwaysSensitive(source.m_bAlwaysSensitive),
      m_bNeverExtractable(source.m_bNeverExtractable),
      m_ulValueLen(source.m_ulValueLen) {}

CSecretKeyObj::~CSecretKeyObj() {
    if (m_pIKey) m_pIKey->Release();
}

CK_RV CSecretKeyObj::GetKey(IKey** key, bool* release) {
    if (!key || !release) {
        QXLOG_ERR("ppIKey is NULL!");
        return CKR_ARGUMENTS_BAD;
    }
    // Without a key there is nothing to lend, as for an object whose create or generate failed
    // before a key was made.
    if (!m_pIKey) {
        QXLOG_ERR("m_pIKey is NULL!");
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    *key = m_pIKey;
    *release = false;
    return CKR_OK;
}

// Reports the value length, which stays 0 until a key has been imported or generated.
CK_RV CSecretKeyObj::GetObjectSize(CK_ULONG* size) const {
    if (!size) return CKR_ARGUMENTS_BAD;
    *size = m_ulValueLen;
    return CKR_OK;
}

CK_RV CSecretKeyObj::Clone(QXK310::CObject** clone) const {
    if (!clone) return CKR_ARGUMENTS_BAD;
    *clone = nullptr;
    // The copy starts without a key. When this object has one, the copy gets its own duplicate
    // rather than the same pointer, since each destructor releases its key.
    auto* copy = new (std::nothrow) CSecretKeyObj(*this);
    if (!copy) return CKR_HOST_MEMORY;
    if (m_pIKey) {
        const QXR status = m_pIKey->Duplicate(&copy->m_pIKey);
        if (status != QXR_OK) {
            QXLOG_ERR("CSecretKeyObj::Clone#Duplicate failed. rv=0x%08x", status);
            delete copy;
            // Only an out-of-memory failure maps to CKR_HOST_MEMORY; any other Duplicate failure
            // is reported as a device error.
            return status == QXR_NO_MEMORY ? CKR_HOST_MEMORY : CKR_DEVICE_ERROR;
        }
    }
    *clone = copy;
    return CKR_OK;
}

CK_RV CSecretKeyObj::IsValidateAttribute(ObjectAttrOperation code, const CK_ATTRIBUTE* attributes,
                                         CK_ULONG count) const {
    // SET with at least one attribute on an unmodifiable object fails before any attribute is
    // looked at; an empty template still goes to CObjKey.
    if (code == SAFE_OBJ_ATTR_SET && count && !m_bModifiable) return CKR_ATTRIBUTE_READ_ONLY;
    return CObjKey::IsValidateAttribute(code, attributes, count);
}

CK_RV CSecretKeyObj::_ValidateAttribute(ObjectAttrOperation code,
                                        const CK_ATTRIBUTE& attribute) const {
    const CK_ATTRIBUTE_TYPE type = attribute.type;
    // These are the attributes this class owns; any other goes up to CObjKey unchanged.
    const bool handled = IsUsageFlag(type) || type == CKA_VALUE || type == CKA_VALUE_LEN ||
                         type == CKA_SENSITIVE || type == CKA_EXTRACTABLE ||
                         type == CKA_ALWAYS_SENSITIVE || type == CKA_NEVER_EXTRACTABLE;
    if (!handled) return CObjKey::_ValidateAttribute(code, attribute);
    switch (code) {
        case SAFE_OBJ_ATTR_SET:
            // The two history flags say what the key has been since it was made.
            if (type == CKA_VALUE || type == CKA_VALUE_LEN || type == CKA_ALWAYS_SENSITIVE ||
                type == CKA_NEVER_EXTRACTABLE)
                return CKR_ATTRIBUTE_READ_ONLY;
            // Under SET, sensitivity may only be turned on and extractability only turned off.
            // CKA_SENSITIVE false, CKA_EXTRACTABLE true, or either with an unreadable byte is
            // read-only.
            if (type == CKA_SENSITIVE && !GivenAs(attribute, true)) return CKR_ATTRIBUTE_READ_ONLY;
            if (type == CKA_EXTRACTABLE && !GivenAs(attribute, false))
                return CKR_ATTRIBUTE_READ_ONLY;
            return CKR_OK;
        case SAFE_OBJ_ATTR_CREATE:
            // A created key takes its length from CKA_VALUE, and SetAttrValue derives both history
            // flags, so none of these may be given.
            if (type == CKA_VALUE_LEN || type == CKA_ALWAYS_SENSITIVE ||
                type == CKA_NEVER_EXTRACTABLE)
                return CKR_TEMPLATE_INCONSISTENT;
            return CKR_OK;
        case SAFE_OBJ_ATTR_GENERATE:
            // A generated key has no value to give; its length may come from CKA_VALUE_LEN
            // instead.
            if (type == CKA_VALUE || type == CKA_ALWAYS_SENSITIVE || type == CKA_NEVER_EXTRACTABLE)
                return CKR_TEMPLATE_INCONSISTENT;
            return CKR_OK;
        case SAFE_OBJ_ATTR_COPY:
        case SAFE_OBJ_ATTR_MODIFY:
            // The key material and its length stay fixed once the key is made.
            if (type == CKA_VALUE || type == CKA_VALUE_LEN) return CKR_ATTRIBUTE_READ_ONLY;
            if ((type == CKA_SENSITIVE || type == CKA_ALWAYS_SENSITIVE ||
                 type == CKA_NEVER_EXTRACTABLE) &&
                GivenAs(attribute, true))
                return CKR_ATTRIBUTE_READ_ONLY;
            if (type == CKA_EXTRACTABLE && GivenAs(attribute, false))
                return CKR_ATTRIBUTE_READ_ONLY;
            return CKR_OK;
        default:
            return CKR_ARGUMENTS_BAD;
    }
}

CK_RV CSecretKeyObj::_GetAttribute(CK_ATTRIBUTE& attribute) const {
    switch (attribute.type) {
        case CKA_VALUE: {
            // Either flag hides the value, and ulValueLen is set to CK_UNAVAILABLE_INFORMATION as
            // PKCS#11 asks for a sensitive attribute.
            if (m_bSensitive || !m_bExtractable) {
                attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                return CKR_ATTRIBUTE_SENSITIVE;
            }
            // Without a buffer this is a length query that answers m_ulValueLen; without a key the
            // length answered is 0.
            if (!attribute.pValue || !m_pIKey)
                return ReadBackAttribute(attribute, nullptr, m_pIKey ? m_ulValueLen : 0);
            // The value is exported into a kMaxSecretKeyLength buffer, the longest any secret key
            // may be, and only the length Export reports is handed back.
            CSecretBytes<kMaxSecretKeyLength> value;
            std::uint32_t length = value.Size();
            const QXR status = m_pIKey->Export(0, value.Data(), &length);
            if (status != QXR_OK) {
                QXLOG_ERR("CSecretKeyObj::GetAttributeValue#Export failed. rv=0x%08x", status);
                // A failed export marks the attribute unavailable instead of leaving a length for
                // it.
                attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                return CKR_DEVICE_ERROR;
            }
            return ReadBackAttribute(attribute, value.Data(), length);
        }
        case CKA_VALUE_LEN:
            // The remaining attributes read back stored fields and need no key.
            return ReadBackULong(attribute, m_ulValueLen);
        case CKA_SENSITIVE:
            return ReadBackByte(attribute, m_bSensitive);
        case CKA_ENCRYPT:
            return ReadBackByte(attribute, m_bEncrypt);
        case CKA_DECRYPT:
            return ReadBackByte(attribute, m_bDecrypt);
        case CKA_SIGN:
            return ReadBackByte(attribute, m_bSign);
        case CKA_VERIFY:
            return ReadBackByte(attribute, m_bVerify);
        case CKA_WRAP:
            return ReadBackByte(attribute, m_bWrap);
        case CKA_UNWRAP:
            return ReadBackByte(attribute, m_bUnwrap);
        case CKA_EXTRACTABLE:
            return ReadBackByte(attribute, m_bExtractable);
        case CKA_ALWAYS_SENSITIVE:
            return ReadBackByte(attribute, m_bAlwaysSensitive);
        case CKA_NEVER_EXTRACTABLE:
            return ReadBackByte(attribute, m_bNeverExtractable);
        default:
            return CObjKey::_GetAttribute(attribute);
    }
}

bool CSecretKeyObj::_MatchAttribute(const CK_ATTRIBUTE& attribute) const {
    CK_ULONG length = 0;
    switch (attribute.type) {
        case CKA_VALUE_LEN:
            // The template's length must read as a CK_ULONG and equal the stored byte count; for
            // example, 16 matches a 16-byte AES key and nothing else.
            return ReadTemplateULong(attribute, &length) && length == m_ulValueLen;
        case CKA_SENSITIVE:
            return MatchBoolValue(attribute, m_bSensitive);
        case CKA_ENCRYPT:
            return MatchBoolValue(attribute, m_bEncrypt);
        case CKA_DECRYPT:
            return MatchBoolValue(attribute, m_bDecrypt);
        case CKA_SIGN:
            return MatchBoolValue(attribute, m_bSign);
        case CKA_VERIFY:
            return MatchBoolValue(attribute, m_bVerify);
        case CKA_WRAP:
            return MatchBoolValue(attribute, m_bWrap);
        case CKA_UNWRAP:
            return MatchBoolValue(attribute, m_bUnwrap);
        case CKA_EXTRACTABLE:
            return MatchBoolValue(attribute, m_bExtractable);
        case CKA_ALWAYS_SENSITIVE:
            return MatchBoolValue(attribute, m_bAlwaysSensitive);
        case CKA_NEVER_EXTRACTABLE:
            return MatchBoolValue(attribute, m_bNeverExtractable);
        default:
            return CObjKey::_MatchAttribute(attribute);
    }
}
