/*
 * Backs the session's operations with helpers that keep no state: HashInput feeds a CK_ULONG
 * length to a hash's 32-bit Update in pieces, the attribute readers take one value of exactly the
 * caller's size, and CheckIsKeyObject sorts objects by the CKA_CLASS those readers give.
 */
#include "token/session/SessionCryptoSupport.h"

#include "token/keys/IHash.h"
#include "token/objects/IObject.h"

namespace {

// Largest piece per Update; a length of 0x50000000 goes in as 0x40000000, then 0x10000000.
constexpr CK_ULONG kHashPiece = 0x40000000;

template <typename Value>
CK_RV ReadAttribute(IObject* object, CK_ATTRIBUTE_TYPE type, Value* value) {
    CK_ATTRIBUTE attribute = {type, value, sizeof(Value)};
    const CK_RV rv = object->GetAttributeValue(&attribute, 1);
    // A value stored at another size is refused, not half read.
    if (rv == CKR_OK && attribute.ulValueLen != sizeof(Value)) return CKR_ATTRIBUTE_VALUE_INVALID;
    return rv;
}

}  // namespace

QXR HashInput(IHash* hash, const CK_BYTE* data, CK_ULONG length) {
    while (length) {
        const CK_ULONG piece = length < kHashPiece ? length : kHashPiece;
        const QXR status = hash->Update(data, static_cast<std::uint32_t>(piece));
        if (status != QXR_OK) return status;
        data += piece;
        length -= piece;
    }
    return QXR_OK;
}

CK_RV ReadBoolAttribute(IObject* object, CK_ATTRIBUTE_TYPE type, CK_BBOOL* value) {
    return ReadAttribute(object, type, value);
}

CK_RV ReadUlongAttribute(IObject* object, CK_ATTRIBUTE_TYPE type, CK_ULONG* value) {
    return ReadAttribute(object, type, value);
}

CK_RV CheckIsKeyObject(IObject* object) {
    CK_OBJECT_CLASS objectClass = 0;
    const CK_RV rv = ReadUlongAttribute(object, CKA_CLASS, &objectClass);
    if (rv != CKR_OK) return rv;
    switch (objectClass) {
        case CKO_PUBLIC_KEY:
        case CKO_PRIVATE_KEY:
        case CKO_SECRET_KEY:
            return CKR_OK;
        default:
            return objectClass >= CKO_VENDOR_DEFINED ? CKR_OK : CKR_KEY_HANDLE_INVALID;
    }
}
