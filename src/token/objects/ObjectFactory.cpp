/*
 * Turns a creation template into a new, empty object of the right concrete class.
 * ScanObjectTemplate picks out CKA_CLASS, the certificate and key types and the three storage
 * flags. ChooseKind maps the class and type to an ObjectKind, and MakeStorageObject builds an
 * object of that kind. CreateIObject runs these steps in order and sets only the storage flags on
 * the result.
 */
#include <algorithm>
#include <iterator>
#include <new>

#include "platform/Log.h"
#include "token/objects/AttributeValue.h"
#include "token/objects/CertificateX509.h"
#include "token/objects/Data.h"
#include "token/objects/ObjCertAttr.h"
#include "token/objects/ObjectTemplateScan.h"
#include "token/objects/PrivateKeyRSA.h"
#include "token/objects/PublicKeyRSA.h"
#include "token/objects/SecretKeyObj.h"
#include "token/objects/Storage.h"

namespace {

// The key types accepted for a secret key; the CKA_KEY_TYPE value is made canonical before it is
// looked up here.
constexpr CK_KEY_TYPE kSecretKeyTypes[] = {
    CKK_GENERIC_SECRET, CKK_RC2, CKK_RC4, CKK_DES, CKK_DES3, CKK_RC5, CKK_AES,
    CKK_SSF33,          CKK_SM1, CKK_SM4};

bool IsSecretKeyType(CK_KEY_TYPE keyType) {
    return std::find(std::begin(kSecretKeyTypes), std::end(kSecretKeyTypes), keyType) !=
           std::end(kSecretKeyTypes);
}

// A flag that is absent or cannot be read gives the fallback. Any non-zero byte counts as true, so
// a value of 2 reads as CK_TRUE.
CK_BBOOL ReadFlag(const CK_ATTRIBUTE* attribute, CK_BBOOL fallback) {
    std::uint8_t value = 0;
    if (!attribute || !ReadTemplateByte(*attribute, &value)) return fallback;
    return value ? CK_TRUE : CK_FALSE;
}

// A key without CKA_KEY_TYPE is incomplete, and a value that does not read as a CK_ULONG is
// invalid. Otherwise the canonical type is stored in *keyType.
CK_RV ScanKeyType(const CK_ATTRIBUTE* attribute, CK_KEY_TYPE* keyType) {
    if (!attribute) return CKR_TEMPLATE_INCOMPLETE;
    CK_ULONG value = 0;
    if (!ReadTemplateULong(*attribute, &value)) return CKR_ATTRIBUTE_VALUE_INVALID;
    *keyType = CanonicalKeyType(value);
    return CKR_OK;
}

// A data object is decided by its class alone. Certificates must be X.509 or attribute
// certificates, and a certificate type that is missing, unreadable or unknown gives
// CKR_ATTRIBUTE_TYPE_INVALID. Public and private keys must be RSA.
CK_RV ChooseKind(CK_OBJECT_CLASS objectClass, const CK_ATTRIBUTE* certificateType,
                 const CK_ATTRIBUTE* keyTypeAttribute, ObjectTemplateScan* scan) {
    CK_ULONG value = 0;
    CK_RV rv = CKR_OK;
    switch (objectClass) {
        case CKO_DATA:
            scan->kind = ObjectKind::Data;
            return CKR_OK;
        case CKO_CERTIFICATE:
            if (!certificateType || !ReadTemplateULong(*certificateType, &value))
                return CKR_ATTRIBUTE_TYPE_INVALID;
            if (value == CKC_X_509)
                scan->kind = ObjectKind::CertificateX509;
            else if (value == CKC_X_509_ATTR_CERT)
                scan->kind = ObjectKind::CertificateAttr;
            else
                return CKR_ATTRIBUTE_TYPE_INVALID;
            return CKR_OK;
        case CKO_PUBLIC_KEY:
        case CKO_PRIVATE_KEY:
            rv = ScanKeyType(keyTypeAttribute, &scan->keyType);
            if (rv != CKR_OK) return rv;
            if (scan->keyType != CKK_RSA) return CKR_ATTRIBUTE_VALUE_INVALID;
            scan->kind = objectClass == CKO_PUBLIC_KEY ? ObjectKind::PublicKeyRSA
                                                       : ObjectKind::PrivateKeyRSA;
            return CKR_OK;
        case CKO_SECRET_KEY:
            rv = ScanKeyType(keyTypeAttribute, &scan->keyType);
            if (rv != CKR_OK) return rv;
            if (!IsSecretKeyType(scan->keyType)) return CKR_ATTRIBUTE_VALUE_INVALID;
            scan->kind = ObjectKind::SecretKey;
            return CKR_OK;
        default:
            // A class the module does not keep (NSS's trust objects, say) answers the caller: no
            // fault.
            QXLOG_INF("    obj class is invalid. *pobjClass = 0x%08lx", objectClass);
            return CKR_ATTRIBUTE_VALUE_INVALID;
    }
}

// The concrete class of each kind.
CK_RV MakeStorageObject(ObjectKind kind, IToken* token, CStorage** object) {
    // A failed allocation leaves *object null and gives CKR_HOST_MEMORY. A kind not listed here
    // gives CKR_FUNCTION_NOT_SUPPORTED.
    switch (kind) {
        case ObjectKind::Data:
            *object = new (std::nothrow) CData(token);
            break;
        case ObjectKind::CertificateX509:
            *object = new (std::nothrow) CCerificateX509(token);
            break;
        case ObjectKind::CertificateAttr:
            *object = new (std::nothrow) CObjCertAttr(token);
            break;
        case ObjectKind::PublicKeyRSA:
            *object = new (std::nothrow) CPublicKeyRSA(token);
            break;
        case ObjectKind::PrivateKeyRSA:
            *object = new (std::nothrow) CPrivateKeyRSA(token);
            break;
        case ObjectKind::SecretKey:
            *object = new (std::nothrow) CSecretKeyObj(token);
            break;
        default:
            *object = nullptr;
            return CKR_FUNCTION_NOT_SUPPORTED;
    }
    return *object ? CKR_OK : CKR_HOST_MEMORY;
}

}  // namespace

CK_RV ScanObjectTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count, ObjectTemplateScan* scan) {
    if (!attributes || !count || !scan) return CKR_ARGUMENTS_BAD;
    const CK_ATTRIBUTE* objectClass = nullptr;
    const CK_ATTRIBUTE* certificateType = nullptr;
    const CK_ATTRIBUTE* keyType = nullptr;
    const CK_ATTRIBUTE* token = nullptr;
    const CK_ATTRIBUTE* isPrivate = nullptr;
    const CK_ATTRIBUTE* modifiable = nullptr;
    // A template names the kind of object once: a second class or type says two things.
    auto once = [](const CK_ATTRIBUTE& attribute, const CK_ATTRIBUTE** kept) {
        if (*kept) return false;
        *kept = &attribute;
        return true;
    };
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& attribute = attributes[i];
        // Only the class and the two type attributes are checked for repeats. A repeated storage
        // flag just replaces the earlier pointer, so the last one wins.
        bool single = true;
        if (attribute.type == CKA_CLASS)
            single = once(attribute, &objectClass);
        else if (attribute.type == CKA_CERTIFICATE_TYPE)
            single = once(attribute, &certificateType);
        else if (attribute.type == CKA_KEY_TYPE)
            single = once(attribute, &keyType);
        else if (attribute.type == CKA_TOKEN)
            token = &attribute;
        else if (attribute.type == CKA_PRIVATE)
            isPrivate = &attribute;
        else if (attribute.type == CKA_MODIFIABLE)
            modifiable = &attribute;
        // A repeat returns before *scan is reset, which leaves the caller's scan as it was.
        if (!single) return CKR_TEMPLATE_INCONSISTENT;
    }

    *scan = ObjectTemplateScan{};
    // The flags are filled before the class is checked, so they are set even when the scan then
    // fails. Without them the defaults make a session object that is public and modifiable.
    scan->bToken = ReadFlag(token, CK_FALSE);
    scan->bPrivate = ReadFlag(isPrivate, CK_FALSE);
    scan->bModifiable = ReadFlag(modifiable, CK_TRUE);
    // A missing class gives CKR_TEMPLATE_INCOMPLETE, and one that cannot be read gives
    // CKR_ATTRIBUTE_VALUE_INVALID.
    if (!objectClass) return CKR_TEMPLATE_INCOMPLETE;
    if (!ReadTemplateULong(*objectClass, &scan->objectClass)) return CKR_ATTRIBUTE_VALUE_INVALID;
    return ChooseKind(scan->objectClass, certificateType, keyType, scan);
}

CK_RV IObject::CreateIObject(IToken* token, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                             IObject** object) {
    if (!object) return CKR_ARGUMENTS_BAD;
    *object = nullptr;
    // *object is already null at this point, so every failure from here on leaves it null.
    if (!token || !attributes || !count) return CKR_ARGUMENTS_BAD;
    ObjectTemplateScan scan;
    CK_RV rv = ScanObjectTemplate(attributes, count, &scan);
    if (rv != CKR_OK) return rv;

    CStorage* made = nullptr;
    rv = MakeStorageObject(scan.kind, token, &made);
    if (rv != CKR_OK) return rv;
    // Without a handle the object could never be named.
    if (made->GetHandle() == 0) {
        delete made;
        return CKR_HOST_MEMORY;
    }
    // Only the storage flags are set here; the template's other attributes are not applied.
    made->m_bToken = scan.bToken;
    made->m_bPrivate = scan.bPrivate;
    made->m_bModifiable = scan.bModifiable;
    *object = made;
    return CKR_OK;
}
