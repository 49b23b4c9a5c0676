// The PKCS#11 objects of sessions and tokens: data objects, certificates, public, private
// and secret keys. Objects take no lock: every caller holds the token manager's lock.
#pragma once

#include "token/objects/QXPkcs11Vendor.h"

class IToken;
class IKey;
struct ContainerKeyBlock;

// Why a template is applied; each class validates and applies attributes by it.
enum ObjectAttrOperation : int {
    SAFE_OBJ_ATTR_SET = 1,
    SAFE_OBJ_ATTR_CREATE = 2,
    SAFE_OBJ_ATTR_GENERATE = 3,
    SAFE_OBJ_ATTR_COPY = 4,
    SAFE_OBJ_ATTR_MODIFY = 5,
};

// Who wrote a template given to Create or Generate. Only the token's own templates (objects
// rebuilt from the card, the private half of a generated key pair) may bind an object to a
// card file through CKA_QXFID and CKA_QXALGID; in a caller's template those answer
// CKR_ATTRIBUTE_READ_ONLY.
enum TemplateOrigin : int {
    TEMPLATE_FROM_CALLER = 0,
    TEMPLATE_FROM_TOKEN = 1,
};

// Results are PKCS#11 values where the object finds the fault itself; status codes of the
// card and token layers pass through unchanged in the same CK_RV.
class IObject {
public:
    virtual ~IObject() = default;

    // Removes the object's stored copy, then deletes the object. When the removal fails its
    // result is returned and the object stays.
    virtual CK_RV Destroy() = 0;
    // An empty template matches; byte strings match only with the same length and bytes.
    virtual bool IsMatch(const CK_ATTRIBUTE* attributes, CK_ULONG count) const = 0;
    // The key that performs the object's operations; *release says whether the caller
    // releases it when done.
    virtual CK_RV GetKey(IKey** key, bool* release) = 0;
    // keyBlock: only when the token rebuilds an object from a card file; certificates and
    // keys fill it with what the container record is missing.
    virtual CK_RV Create(const CK_ATTRIBUTE* attributes, CK_ULONG count,
                         ContainerKeyBlock* keyBlock, TemplateOrigin origin) = 0;
    virtual CK_RV Generate(const CK_ATTRIBUTE* attributes, CK_ULONG count,
                           TemplateOrigin origin) = 0;
    virtual CK_RV Modify(const CK_ATTRIBUTE* attributes, CK_ULONG count) = 0;
    // A new object in memory only; on failure *copy is null and the source unchanged.
    virtual CK_RV Copy(const CK_ATTRIBUTE* attributes, CK_ULONG count, IObject** copy) = 0;
    virtual CK_RV GetObjectSize(CK_ULONG* size) const = 0;
    // Fills every attribute it can; returns the first failure.
    virtual CK_RV GetAttributeValue(CK_ATTRIBUTE* attributes, CK_ULONG count) const = 0;
    virtual CK_RV SetAttributeValue(const CK_ATTRIBUTE* attributes, CK_ULONG count) = 0;
    virtual CK_OBJECT_HANDLE GetHandle() const = 0;

    // Chooses the class from CKA_CLASS and the certificate or key type and makes an object
    // with the template's CKA_TOKEN, CKA_PRIVATE and CKA_MODIFIABLE; the caller goes on with
    // Create or Generate. The template is never written.
    static CK_RV CreateIObject(IToken* token, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                               IObject** object);
};
