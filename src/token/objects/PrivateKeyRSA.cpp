/*
 * Holds an RSA private key's public numbers in a software key record and, for a key given whole,
 * its secret numbers in the secure pool, and handles the key's attributes. SetAttrValue lays a
 * template over a snapshot of the current values and checks class, key type and protection. It
 * then applies the result and branches on the operation into the card code. _ValidateAttribute
 * decides which operations may name key components, _GetAttribute hands numbers back right-aligned
 * at the key's length, and _MatchAttribute compares them for searches.
 */
#include "token/objects/PrivateKeyRSA.h"

#include <new>

#include "platform/Log.h"
#include "token/objects/AttributeMap.h"
#include "token/objects/AttributeValue.h"
#include "token/objects/RSAKeyPairs.h"

namespace {

// Covers CKA_MODULUS and the PKCS #11 range from CKA_PUBLIC_EXPONENT to CKA_COEFFICIENT, which
// holds the private exponent, both primes, both prime exponents and the coefficient;
// CKA_MODULUS_BITS lies outside it.
bool IsKeyComponent(CK_ATTRIBUTE_TYPE type) {
    return type == CKA_MODULUS || (type >= CKA_PUBLIC_EXPONENT && type <= CKA_COEFFICIENT);
}

}  // namespace

CPrivateKeyRSA::CPrivateKeyRSA(IToken* token) : CPrivateKey(token) {
    // Defaults the public exponent to 65537: the field is big-endian and right-aligned, so its
    // last three bytes read 01 00 01.
    m_key.exponent[sizeof m_key.exponent - 3] = 0x01;
    m_key.exponent[sizeof m_key.exponent - 1] = 0x01;
}

CK_RV CPrivateKeyRSA::GetObjectSize(CK_ULONG* size) const {
    if (!size) return CKR_ARGUMENTS_BAD;
    *size = sizeof(SoftRSAPrivateKey);
    return CKR_OK;
}

CK_RV CPrivateKeyRSA::Clone(QXK310::CObject** clone) const {
    if (!clone) return CKR_ARGUMENTS_BAD;
    // The copy constructor copies the secret store into the secure pool and can throw
    // std::bad_alloc; that becomes CKR_HOST_MEMORY with *clone left null.
    try {
        *clone = new CPrivateKeyRSA(*this);
    } catch (const std::bad_alloc&) {
        *clone = nullptr;
        return CKR_HOST_MEMORY;
    }
    return CKR_OK;
}

CK_RV CPrivateKeyRSA::IsValidateAttribute(ObjectAttrOperation code, const CK_ATTRIBUTE* attributes,
                                          CK_ULONG count) const {
    // A non-empty set template on an unmodifiable key fails at once, before any attribute is
    // checked; an empty one still goes to the base check.
    if (code == SAFE_OBJ_ATTR_SET && count && !m_bModifiable) return CKR_ATTRIBUTE_READ_ONLY;
    return CPrivateKey::IsValidateAttribute(code, attributes, count);
}

CK_RV CPrivateKeyRSA::SetAttrValue(ObjectAttrOperation code, const CK_ATTRIBUTE* attributes,
                                   CK_ULONG count, ContainerKeyBlock* keyBlock) {
    if (!attributes || !count) return CKR_ARGUMENTS_BAD;
    CAttributeMap map;
    CK_RV rv = map.Insert(attributes, count);
    if (rv != CKR_OK) return rv;
    // The template is laid over a snapshot of the current values, so attributes it leaves out keep
    // what the key has.
    PrivateValues values = _PrivateValues();
    rv = _ReadPrivateValues(map, &values);
    if (rv != CKR_OK) return rv;
    if (values.key.storage.ulClass == QXK310::kNoObjectClass) {
        QXLOG_ERR("CPrivateKeyRSA::SetAttrValue#CKA_CLASS is invalid. rv=0x%08lx",
                  CKR_TEMPLATE_INCOMPLETE);
        return CKR_TEMPLATE_INCOMPLETE;
    }
    if (values.key.ulKeyType == CK_UNAVAILABLE_INFORMATION) {
        QXLOG_ERR("CPrivateKeyRSA::SetAttrValue#CKA_KEY_TYPE is invalid. rv=0x%08lx",
                  CKR_TEMPLATE_INCOMPLETE);
        return CKR_TEMPLATE_INCOMPLETE;
    }
    rv = _CheckProtection(values);
    if (rv != CKR_OK) return rv;
    // For a token key, the first byte of the id is held against kMaxTokenKeyIdLength.
    if (values.key.storage.bToken && values.key.id[0] > kMaxTokenKeyIdLength)
        return CKR_ATTRIBUTE_VALUE_INVALID;

    // Nothing is applied until every check above passes; this snapshot lets a failed card write
    // undo the change.
    const PrivateValues before = _PrivateValues();
    _ApplyPrivateValues(values);
    switch (code) {
        case SAFE_OBJ_ATTR_SET:
            rv = m_bToken ? WriteBack(map) : CKR_OK;
            // The object says what the card keeps.
            if (rv != CKR_OK) _ApplyPrivateValues(before);
            return rv;
        case SAFE_OBJ_ATTR_CREATE:
            // A token key that already has a file id is being rebuilt from the card; any other key
            // is imported from its components, and a token key then drops its secret numbers
            // whether or not the import succeeded.
            _FixHistory();
            if (m_bToken && m_wObjectFID) return _ReadKeyAttrFromSCard(keyBlock);
            rv = _SetAttrValueForCreate(map);
            if (m_bToken) _ForgetSecret();
            return rv;
        case SAFE_OBJ_ATTR_GENERATE:
            // Only the public half generates: this half joins the pair it made.
            if (!m_bToken || !m_wObjectFID) return CKR_FUNCTION_NOT_SUPPORTED;
            rv = _MakeGeneratedPairPresent();
            if (rv == CKR_OK) rv = _ReadKeyAttrFromSCard(nullptr);
            // _FixHistory runs even when making the pair present or reading it back failed.
            _FixHistory();
            return rv;
        case SAFE_OBJ_ATTR_COPY:
            // The merged values are already applied and nothing goes to the card.
            return CKR_OK;
        default:
            return CKR_ARGUMENTS_BAD;
    }
}

CK_RV CPrivateKeyRSA::_ValidateAttribute(ObjectAttrOperation code,
                                         const CK_ATTRIBUTE& attribute) const {
    // CKA_QXALGID is accepted on set and copy before any other check.
    if (attribute.type == CKA_QXALGID && (code == SAFE_OBJ_ATTR_SET || code == SAFE_OBJ_ATTR_COPY))
        return CKR_OK;
    if (!IsKeyComponent(attribute.type)) return CPrivateKey::_ValidateAttribute(code, attribute);
    // Key components may only be given at creation: set and copy find them read-only, and any
    // other operation, such as generation, rejects a template that names them.
    switch (code) {
        case SAFE_OBJ_ATTR_SET:
        case SAFE_OBJ_ATTR_COPY:
            return CKR_ATTRIBUTE_READ_ONLY;
        case SAFE_OBJ_ATTR_CREATE:
            return CKR_OK;
        default:
            return CKR_TEMPLATE_INCONSISTENT;
    }
}

// A token key's secret numbers are the card's alone: none is read back, whatever the flags.
CK_RV CPrivateKeyRSA::_GetAttribute(CK_ATTRIBUTE& attribute) const {
    // Lengths come from m_key.bits: a 2048-bit key gives 256 modulus bytes and 128 prime bytes,
    // taken from the ends of the right-aligned fields.
    const CK_ULONG modulusLength = _ModulusLength(), primeLength = _PrimeLength();
    switch (attribute.type) {
        case CKA_MODULUS:
            return ReadBackAttribute(
                attribute, m_key.modulus + sizeof m_key.modulus - modulusLength, modulusLength);
        case CKA_PUBLIC_EXPONENT:
            return ReadBackNumber(attribute, m_key.exponent, sizeof m_key.exponent);
        case CKA_PRIVATE_EXPONENT:
        case CKA_PRIME_1:
        case CKA_PRIME_2:
        case CKA_EXPONENT_1:
        case CKA_EXPONENT_2:
        case CKA_COEFFICIENT:
            break;
        default:
            return CPrivateKey::_GetAttribute(attribute);
    }
    // A token key has no secret numbers after creation and is marked sensitive and unextractable
    // when rebuilt from the card, so it lands here; ulValueLen becomes CK_UNAVAILABLE_INFORMATION.
    if (m_bSensitive || !m_bExtractable || m_secret.empty()) {
        attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_ATTRIBUTE_SENSITIVE;
    }
    const SecretComponents& secret = m_secret.front();
    const std::uint8_t* value = nullptr;
    CK_ULONG length = primeLength;
    switch (attribute.type) {
        case CKA_PRIVATE_EXPONENT:
            value = secret.exponent + sizeof secret.exponent - modulusLength;
            length = modulusLength;
            break;
        case CKA_PRIME_1:
        case CKA_PRIME_2:
            // The index relies on CKA_PRIME_2 following CKA_PRIME_1, so p takes index 0 and q
            // index 1; the two prime exponents are indexed the same way.
            value = secret.prime[attribute.type - CKA_PRIME_1] + kSoftRsaPrimeBytes - primeLength;
            break;
        case CKA_EXPONENT_1:
        case CKA_EXPONENT_2:
            value = secret.primeExponent[attribute.type - CKA_EXPONENT_1] + kSoftRsaPrimeBytes -
                    primeLength;
            break;
        default:
            // Only CKA_COEFFICIENT reaches this default, the first switch having let no other type
            // through.
            value = secret.coefficient + kSoftRsaPrimeBytes - primeLength;
            break;
    }
    return ReadBackAttribute(attribute, value, length);
}

bool CPrivateKeyRSA::_MatchAttribute(const CK_ATTRIBUTE& attribute) const {
    CK_ULONG bits = 0;
    switch (attribute.type) {
        case CKA_MODULUS:
            // Compares against the whole right-aligned modulus field rather than the key-length
            // tail that _GetAttribute returns.
            return MatchNumber(attribute, m_key.modulus, sizeof m_key.modulus);
        case CKA_MODULUS_BITS:
            // A template value that cannot be read as a CK_ULONG never matches.
            return ReadTemplateULong(attribute, &bits) && bits == m_key.bits;
        case CKA_PUBLIC_EXPONENT:
            return MatchNumber(attribute, m_key.exponent, sizeof m_key.exponent);
        default:
            return CPrivateKey::_MatchAttribute(attribute);
    }
}
