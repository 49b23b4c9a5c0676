/*
 * Holds an RSA public key object's numbers in a fixed SoftRSAPublicKey record and routes attribute
 * work for them. SetAttrValue reads a template into a copy of the current values, checks it,
 * applies it to the members, then hands the operation to the card-side routines for set, create or
 * generate. The modulus, bit count and exponent are answered and matched here, and every other
 * attribute goes to CPublicKey. The modulus sits right-aligned in its field, and its byte length
 * is taken from m_key.bits.
 */
#include "token/objects/PublicKeyRSA.h"

#include <new>

#include "platform/Log.h"
#include "token/objects/AttributeMap.h"
#include "token/objects/AttributeValue.h"
#include "token/objects/RSAKeyPairs.h"
#include "token/token/IToken.h"

CPublicKeyRSA::CPublicKeyRSA(IToken* token) : CPublicKey(token) {
    // Writes 0x01 into the last and the third-last byte of the exponent field, so with zeros
    // elsewhere it reads 01 00 01, the value 65537 that creation and generation insist on.
    m_key.exponent[sizeof m_key.exponent - 3] = 0x01;
    m_key.exponent[sizeof m_key.exponent - 1] = 0x01;
}

const std::uint8_t* CPublicKeyRSA::_Modulus() const {
    // Points at the last bits/8 bytes of the right-aligned field: a 1024-bit key gives 128 bytes
    // ending at the field's end.
    return m_key.modulus + sizeof m_key.modulus - _ModulusLength();
}

CK_RV CPublicKeyRSA::GetObjectSize(CK_ULONG* size) const {
    if (!size) return CKR_ARGUMENTS_BAD;
    *size = sizeof(SoftRSAPublicKey);
    return CKR_OK;
}

CK_RV CPublicKeyRSA::Clone(QXK310::CObject** clone) const {
    if (!clone) return CKR_ARGUMENTS_BAD;
    *clone = new (std::nothrow) CPublicKeyRSA(*this);
    return *clone ? CKR_OK : CKR_HOST_MEMORY;
}

CK_RV CPublicKeyRSA::IsValidateAttribute(ObjectAttrOperation code, const CK_ATTRIBUTE* attributes,
                                         CK_ULONG count) const {
    // A non-empty set on an unmodifiable object is refused as a whole, before any attribute is
    // checked one by one.
    if (code == SAFE_OBJ_ATTR_SET && count && !m_bModifiable) return CKR_ATTRIBUTE_READ_ONLY;
    return CPublicKey::IsValidateAttribute(code, attributes, count);
}

CK_RV CPublicKeyRSA::SetAttrValue(ObjectAttrOperation code, const CK_ATTRIBUTE* attributes,
                                  CK_ULONG count, ContainerKeyBlock* keyBlock) {
    if (!attributes || !count) return CKR_ARGUMENTS_BAD;
    CAttributeMap map;
    CK_RV rv = map.Insert(attributes, count);
    if (rv != CKR_OK) return rv;
    // Template values are laid over the current ones, so attributes the template leaves out keep
    // their present values.
    PublicValues values = _PublicValues();
    rv = _ReadPublicValues(map, &values);
    if (rv != CKR_OK) return rv;
    if (values.key.storage.ulClass == QXK310::kNoObjectClass ||
        values.key.ulKeyType == CK_UNAVAILABLE_INFORMATION)
        return CKR_TEMPLATE_INCOMPLETE;
    // Verify-recover is accepted only together with verify.
    if (values.bVerifyRecover && !values.bVerify) return CKR_TEMPLATE_INCONSISTENT;
    if (values.key.storage.bToken && values.key.id[0] > kMaxTokenKeyIdLength)
        return CKR_ATTRIBUTE_VALUE_INVALID;

    // Saved so that a failed card update can put the object back as it was; only the set branch
    // uses it.
    const PublicValues before = _PublicValues();
    _ApplyPublicValues(values);
    switch (code) {
        case SAFE_OBJ_ATTR_SET:
            rv = _UpdateAttrToSCard(map);
            // The object says what the card keeps.
            if (rv != CKR_OK) _ApplyPublicValues(before);
            return rv;
        case SAFE_OBJ_ATTR_CREATE:
            // A token object that already has a file is rebuilt from the card: its modulus and its
            // key block are read back, and it is marked trusted only when both reads succeed.
            if (m_bToken && m_wObjectFID) {
                rv = _ReadModulusFromSCard();
                if (rv == CKR_OK) rv = _ReadKeyAttrFromSCard(keyBlock);
                m_bTrusted = rv == CKR_OK ? CK_TRUE : CK_FALSE;
                return rv;
            }
            return _SetAttrValueForCreate(map);
        case SAFE_OBJ_ATTR_GENERATE:
            rv = _SetAttrValueForGen(map);
            // After generation the uses and identity are read back from the record just written,
            // with no key block given.
            return rv == CKR_OK ? _ReadKeyAttrFromSCard(nullptr) : rv;
        case SAFE_OBJ_ATTR_COPY:
            // Copy needs nothing from the card: the values are already applied.
            return CKR_OK;
        default:
            return CKR_ARGUMENTS_BAD;
    }
}

CK_RV CPublicKeyRSA::_ValidateAttribute(ObjectAttrOperation code,
                                        const CK_ATTRIBUTE& attribute) const {
    const CK_ATTRIBUTE_TYPE type = attribute.type;
    // Only the three RSA numbers are judged here. They are fixed once the key exists, so set and
    // copy refuse them.
    if (type != CKA_MODULUS && type != CKA_MODULUS_BITS && type != CKA_PUBLIC_EXPONENT)
        return CPublicKey::_ValidateAttribute(code, attribute);
    switch (code) {
        case SAFE_OBJ_ATTR_SET:
        case SAFE_OBJ_ATTR_COPY:
            return CKR_ATTRIBUTE_READ_ONLY;
        case SAFE_OBJ_ATTR_CREATE:
            return type == CKA_MODULUS_BITS ? CKR_TEMPLATE_INCONSISTENT : CKR_OK;
        case SAFE_OBJ_ATTR_GENERATE:
            return type == CKA_MODULUS ? CKR_TEMPLATE_INCONSISTENT : CKR_OK;
        default:
            return CKR_TEMPLATE_INCONSISTENT;
    }
}

CK_RV CPublicKeyRSA::_GetAttribute(CK_ATTRIBUTE& attribute) const {
    switch (attribute.type) {
        case CKA_MODULUS:
            // Returns exactly bits/8 bytes, leading zeros included.
            return ReadBackAttribute(attribute, _Modulus(), _ModulusLength());
        case CKA_MODULUS_BITS:
            return ReadBackULong(attribute, m_key.bits);
        case CKA_PUBLIC_EXPONENT:
            // The exponent is returned without its leading zero bytes.
            return ReadBackNumber(attribute, m_key.exponent, sizeof m_key.exponent);
        default:
            return CPublicKey::_GetAttribute(attribute);
    }
}

bool CPublicKeyRSA::_MatchAttribute(const CK_ATTRIBUTE& attribute) const {
    CK_ULONG bits = 0;
    switch (attribute.type) {
        case CKA_MODULUS:
            // Numbers match by value, so leading zeros on either side are ignored.
            return MatchNumber(attribute, _Modulus(), _ModulusLength());
        case CKA_MODULUS_BITS:
            return ReadTemplateULong(attribute, &bits) && bits == m_key.bits;
        case CKA_PUBLIC_EXPONENT:
            return MatchNumber(attribute, m_key.exponent, sizeof m_key.exponent);
        default:
            return CPublicKey::_MatchAttribute(attribute);
    }
}
