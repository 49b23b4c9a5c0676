// What the object factory reads from a template before it chooses the class of a new
// object.
#pragma once

#include "token/objects/QXPkcs11Vendor.h"

enum class ObjectKind {
    Data,
    CertificateX509,
    CertificateAttr,
    PublicKeyRSA,
    PrivateKeyRSA,
    SecretKey,
};

struct ObjectTemplateScan {
    ObjectKind kind = ObjectKind::Data;
    CK_OBJECT_CLASS objectClass = 0;
    // The key type it stands for (CanonicalKeyType); CK_UNAVAILABLE_INFORMATION for
    // objects other than keys.
    CK_KEY_TYPE keyType = CK_UNAVAILABLE_INFORMATION;
    CK_BBOOL bToken = CK_FALSE;
    CK_BBOOL bPrivate = CK_FALSE;
    CK_BBOOL bModifiable = CK_TRUE;
};

// Reads CKA_CLASS, the certificate or key type and the three storage flags (a later
// occurrence replaces an earlier one) and chooses the kind of object. A template without a
// readable CKA_CLASS answers CKR_ATTRIBUTE_VALUE_INVALID, an unknown class or certificate
// type CKR_ATTRIBUTE_TYPE_INVALID, a key without key type CKR_TEMPLATE_INCOMPLETE and an
// unsupported key type CKR_ATTRIBUTE_VALUE_INVALID.
CK_RV ScanObjectTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count, ObjectTemplateScan* scan);
