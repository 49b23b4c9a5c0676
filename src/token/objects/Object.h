// The common base of all objects: the owning token, the object class and the handle, and
// the template operations that every class shares. A class takes part through its
// validation, its SetAttrValue and the per-attribute steps below, each passing what it
// does not know to its base.
#pragma once

#include <cstdint>

#include "token/objects/IObject.h"

class CAttributeMap;

namespace QXK310 {

// The class of an object that no template has given one yet.
inline constexpr CK_OBJECT_CLASS kNoObjectClass = CK_UNAVAILABLE_INFORMATION;

class CObject : public IObject {
public:
    // Gives the handle back to the token manager; the card is not touched.
    ~CObject() override;
    CObject& operator=(const CObject&) = delete;

    CK_RV Destroy() final;
    bool IsMatch(const CK_ATTRIBUTE* attributes, CK_ULONG count) const final;
    CK_RV GetKey(IKey** key, bool* release) override;
    CK_RV Create(const CK_ATTRIBUTE* attributes, CK_ULONG count, ContainerKeyBlock* keyBlock,
                 TemplateOrigin origin) final;
    CK_RV Generate(const CK_ATTRIBUTE* attributes, CK_ULONG count, TemplateOrigin origin) final;
    CK_RV Modify(const CK_ATTRIBUTE* attributes, CK_ULONG count) final;
    CK_RV Copy(const CK_ATTRIBUTE* attributes, CK_ULONG count, IObject** copy) final;
    CK_RV GetObjectSize(CK_ULONG* size) const override;
    CK_RV GetAttributeValue(CK_ATTRIBUTE* attributes, CK_ULONG count) const final;
    CK_RV SetAttributeValue(const CK_ATTRIBUTE* attributes, CK_ULONG count) final;
    CK_OBJECT_HANDLE GetHandle() const final { return m_dwHandle; }

    // A new object of the same class with copies of all attributes and a fresh handle.
    virtual CK_RV Clone(CObject** clone) const;
    // The first attribute a class refuses for this operation ends the validation.
    virtual CK_RV IsValidateAttribute(ObjectAttrOperation code, const CK_ATTRIBUTE* attributes,
                                      CK_ULONG count) const;
    // Applies a validated template; the base takes only the class.
    virtual CK_RV SetAttrValue(ObjectAttrOperation code, const CK_ATTRIBUTE* attributes,
                               CK_ULONG count, ContainerKeyBlock* keyBlock);

protected:
    // Takes a handle from the token manager (0 when it has none left).
    explicit CObject(IToken* token);
    // The same token and class under a fresh handle.
    CObject(const CObject& source);

    // What Destroy removes before the object is deleted: its copy on the card.
    virtual CK_RV _RemoveStoredCopy() { return CKR_OK; }
    // A copy is kept in the session and bound to no card file: the file stays with the
    // object that owns it.
    virtual void _KeepCopyInSession() {}
    // One attribute of a template; the base accepts only CKA_CLASS, and only where a class
    // may be given.
    virtual CK_RV _ValidateAttribute(ObjectAttrOperation code, const CK_ATTRIBUTE& attribute) const;
    // Reads one attribute back; an unknown type gets CK_UNAVAILABLE_INFORMATION and
    // CKR_ATTRIBUTE_TYPE_INVALID.
    virtual CK_RV _GetAttribute(CK_ATTRIBUTE& attribute) const;
    // An attribute the object's classes do not know never matches.
    virtual bool _MatchAttribute(const CK_ATTRIBUTE& attribute) const;

    IToken* m_pIToken;
    CK_OBJECT_CLASS m_ulClass = kNoObjectClass;

private:
    // Refuses duplicate and unknown types and, from a caller, the card-file attributes;
    // a binding from the token must name a file of the object's class.
    CK_RV _CheckTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count,
                         TemplateOrigin origin) const;
    // The template operations: check, validate, apply.
    CK_RV _ApplyTemplate(ObjectAttrOperation code, TemplateOrigin origin,
                         const CK_ATTRIBUTE* attributes, CK_ULONG count,
                         ContainerKeyBlock* keyBlock);

    std::uint32_t m_dwHandle;
};

}  // namespace QXK310
