/*
 * Reads single attributes through GetAttributeValue with a one-record template, and turns a
 * refusal into a fixed answer so each query gives a plain value instead of a return code.
 * IsContainerObject combines the class and label queries. FindListedObject searches a list of
 * object pointers.
 */
#include "token/objects/ObjectQueries.h"

#include <algorithm>

namespace {

// Compared without its terminator: sizeof - 1 gives the 9 characters.
constexpr char kContainerLabel[] = "CONTAINER";

}  // namespace

CK_OBJECT_CLASS ObjectClassOf(const IObject& object) {
    CK_OBJECT_CLASS objectClass = CKO_VENDOR_DEFINED;
    CK_ATTRIBUTE attribute{CKA_CLASS, &objectClass, sizeof objectClass};
    return object.GetAttributeValue(&attribute, 1) == CKR_OK ? objectClass : CKO_VENDOR_DEFINED;
}

bool IsPrivateObject(const IObject& object) {
    CK_BBOOL isPrivate = CK_FALSE;
    CK_ATTRIBUTE attribute{CKA_PRIVATE, &isPrivate, sizeof isPrivate};
    return object.GetAttributeValue(&attribute, 1) == CKR_OK && isPrivate;
}

bool IsTokenObject(const IObject& object) {
    CK_BBOOL isToken = CK_FALSE;
    CK_ATTRIBUTE attribute{CKA_TOKEN, &isToken, sizeof isToken};
    return object.GetAttributeValue(&attribute, 1) == CKR_OK && isToken;
}

bool ReadObjectFileId(const IObject& object, std::uint16_t* fileId) {
    std::uint16_t read = 0;
    CK_ATTRIBUTE attribute{CKA_QXFID, &read, sizeof read};
    if (object.GetAttributeValue(&attribute, 1) != CKR_OK) return false;
    *fileId = read;
    return true;
}

ObjectLabel ObjectLabelOf(const IObject& object) {
    ObjectLabel label;
    CK_ATTRIBUTE attribute{CKA_LABEL, label.text.data(), label.text.size()};
    // The length set by the read is taken only on success; otherwise it stays 0.
    if (object.GetAttributeValue(&attribute, 1) == CKR_OK) label.length = attribute.ulValueLen;
    return label;
}

bool IsContainerObject(const IObject& object) {
    if (ObjectClassOf(object) != CKO_DATA) return false;
    const ObjectLabel label = ObjectLabelOf(object);
    // The match is exact and case-sensitive, so a label "CONTAINER1" has length 10 and fails.
    return label.length == sizeof kContainerLabel - 1 &&
           std::equal(label.text.begin(), label.text.begin() + label.length, kContainerLabel);
}

std::list<IObject*>::iterator FindListedObject(std::list<IObject*>& list, const IObject* object,
                                               CK_OBJECT_HANDLE handle) {
    return std::find_if(list.begin(), list.end(), [object, handle](const IObject* listed) {
        return listed == object && listed->GetHandle() == handle;
    });
}
