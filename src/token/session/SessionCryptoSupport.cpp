#include "token/session/SessionCryptoSupport.h"

#include "token/keys/IHash.h"
#include "token/objects/IObject.h"

namespace {

constexpr CK_ULONG kHashPiece = 0x40000000;

template <typename Value>
CK_RV ReadAttribute(IObject* object, CK_ATTRIBUTE_TYPE type, Value* value) {
    CK_ATTRIBUTE attribute = {type, value, sizeof(Value)};
    const CK_RV rv = object->GetAttributeValue(&attribute, 1);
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
