/*
 * Reads CKA_SUBJECT into a local buffer first, so *subject changes only when the template names a
 * subject and it fits.
 */
#include "token/objects/KeySubject.h"

#include "token/objects/ObjKey.h"

CK_RV ReadKeySubject(const CAttributeMap& map, KeySubject* subject) {
    KeySubject read;
    bool present = false;
    const CK_RV rv = ReadBytesValue(map, CKA_SUBJECT, read.bytes.data(), read.bytes.size(),
                                    &read.length, &present);
    if (rv == CKR_OK && present) *subject = read;
    return rv;
}
