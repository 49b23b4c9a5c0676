/*
 * Implements the base object that every object class shares. Each object takes a handle from the
 * token manager while it is built and gives it back when destroyed. Every template operation
 * (create, generate, modify, set, copy) runs through _ApplyTemplate. That path first checks the
 * caller's raw records for the card-file attributes, then builds a working copy in which key types
 * are replaced by their canonical form, then calls IsValidateAttribute and SetAttrValue on that
 * copy. Validation, reading back and matching go one attribute at a time through
 * _ValidateAttribute, _GetAttribute and _MatchAttribute, and this base answers for whatever the
 * derived classes pass down.
 */
#include "token/objects/Object.h"

#include <new>
#include <vector>

#include "platform/Log.h"
#include "token/manager/ITokenMgr.h"
#include "token/objects/AttributeMap.h"
#include "token/objects/AttributeValue.h"

namespace {

// Registers the object with the token manager during construction and returns the handle it gets;
// the result is 0 when there is no manager.
std::uint32_t TakeHandle(IObject* object) {
    ITokenMgr* manager = GetITokenMgr();
    return manager ? manager->AddObject(object) : 0;
}

// Both ends are included, so InRange(0x2F7A, 0x2F71, 0x2F7A) is true.
bool InRange(CK_ULONG value, CK_ULONG first, CK_ULONG last) {
    return value >= first && value <= last;
}

// The card files an object of each class may stand for: the data-object files or a key
// container (1 to 10); a key pair's certificate or a container's root certificate; the
// public or private half of a key pair. Secret keys never live on the card.
bool IsCardFileOfClass(CK_OBJECT_CLASS objectClass, CK_ULONG fileId) {
    // Example: a data object bound to file 5 passes through the second range, while a private key
    // bound to 0x2F31 fails because that number lies in the public-key range.
    switch (objectClass) {
        case CKO_DATA:
            return InRange(fileId, 0xEF61, 0xEF74) || InRange(fileId, 1, 10);
        case CKO_CERTIFICATE:
            return InRange(fileId, 0x2F51, 0x2F64) || InRange(fileId, 0x2F71, 0x2F7A);
        case CKO_PUBLIC_KEY:
            return InRange(fileId, 0x2F31, 0x2F44);
        case CKO_PRIVATE_KEY:
            return InRange(fileId, 0x2F11, 0x2F24);
        default:
            return false;
    }
}

// The template as the object's classes see it: the caller's records, with every alias of
// a key type replaced by the type it stands for, so that the caller's array is never
// written.
class CWorkingTemplate {
public:
    // Copies the records, then points each CKA_KEY_TYPE record whose value reads as a CK_ULONG and
    // is not already canonical at a canonical value held here. A record that cannot be read is
    // left as given. A failed allocation becomes CKR_HOST_MEMORY.
    CK_RV Assign(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
        try {
            m_records.assign(attributes, attributes + count);
            // At most one value is pushed per record, so reserving count stops push_back from
            // reallocating and keeps every earlier pValue pointing into live storage.
            m_keyTypes.reserve(count);
        } catch (const std::bad_alloc&) {
            return CKR_HOST_MEMORY;
        }
        for (CK_ATTRIBUTE& record : m_records) {
            CK_ULONG keyType = 0;
            if (record.type != CKA_KEY_TYPE || !ReadTemplateULong(record, &keyType)) continue;
            if (CanonicalKeyType(keyType) == keyType) continue;
            m_keyTypes.push_back(CanonicalKeyType(keyType));
            // The working record now points into this object, so Data() is only usable while the
            // CWorkingTemplate lives.
            record.pValue = &m_keyTypes.back();
            record.ulValueLen = sizeof(CK_ULONG);
        }
        return CKR_OK;
    }

    const CK_ATTRIBUTE* Data() const { return m_records.data(); }
    CK_ULONG Count() const { return m_records.size(); }

private:
    std::vector<CK_ATTRIBUTE> m_records;
    std::vector<CK_KEY_TYPE> m_keyTypes;  // reserved up front: the records point into it
};

}  // namespace

namespace QXK310 {

// A handle of 0 is kept as it is; CreateIObject and Copy refuse objects that have one.
CObject::CObject(IToken* token) : m_pIToken(token), m_dwHandle(TakeHandle(this)) {}

// Copies only the token and the class. The copy registers under its own handle, so destroying
// either object never gives back the other's handle.
CObject::CObject(const CObject& source)
    : IObject(source),
      m_pIToken(source.m_pIToken),
      m_ulClass(source.m_ulClass),
      m_dwHandle(TakeHandle(this)) {}

// A handle of 0 was never registered, so there is nothing to remove for it.
CObject::~CObject() {
    ITokenMgr* manager = GetITokenMgr();
    if (m_dwHandle && manager) manager->RemoveObject(m_dwHandle);
}

// If removing the stored copy fails, the object stays alive and the error is returned. On success
// the object deletes itself, so the caller's pointer must not be used afterwards.
CK_RV CObject::Destroy() {
    CK_RV rv = _RemoveStoredCopy();
    if (rv != CKR_OK) return rv;
    delete this;
    return CKR_OK;
}

// Every record must match. An empty template (count 0) matches any object, while a non-zero count
// with a null array matches none.
bool CObject::IsMatch(const CK_ATTRIBUTE* attributes, CK_ULONG count) const {
    if (count && !attributes) return false;
    for (CK_ULONG i = 0; i < count; ++i)
        if (!_MatchAttribute(attributes[i])) return false;
    return true;
}

CK_RV CObject::GetKey(IKey** /*key*/, bool* /*release*/) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CObject::Create(const CK_ATTRIBUTE* attributes, CK_ULONG count, ContainerKeyBlock* keyBlock,
                      TemplateOrigin origin) {
    return _ApplyTemplate(SAFE_OBJ_ATTR_CREATE, origin, attributes, count, keyBlock);
}

CK_RV CObject::Generate(const CK_ATTRIBUTE* attributes, CK_ULONG count, TemplateOrigin origin) {
    return _ApplyTemplate(SAFE_OBJ_ATTR_GENERATE, origin, attributes, count, nullptr);
}

CK_RV CObject::Modify(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    return _ApplyTemplate(SAFE_OBJ_ATTR_MODIFY, TEMPLATE_FROM_CALLER, attributes, count, nullptr);
}

CK_RV CObject::SetAttributeValue(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    return _ApplyTemplate(SAFE_OBJ_ATTR_SET, TEMPLATE_FROM_CALLER, attributes, count, nullptr);
}

// Builds the copy with the class's Clone and refuses a clone that has no handle. It then applies
// the caller's changes as a copy operation. On any failure the clone is deleted and *copy stays
// null.
CK_RV CObject::Copy(const CK_ATTRIBUTE* attributes, CK_ULONG count, IObject** copy) {
    if (!copy) return CKR_ARGUMENTS_BAD;
    *copy = nullptr;
    CObject* clone = nullptr;
    CK_RV rv = Clone(&clone);
    if (rv != CKR_OK) return rv;
    // No attributes to change: the copy is the source's as it stands.
    if (!clone->GetHandle())
        rv = CKR_HOST_MEMORY;
    else if (count)
        rv = clone->_ApplyTemplate(SAFE_OBJ_ATTR_COPY, TEMPLATE_FROM_CALLER, attributes, count,
                                   nullptr);
    if (rv != CKR_OK) {
        delete clone;
        return rv;
    }
    // Only a copy that has fully succeeded is detached into the session before it is handed out.
    clone->_KeepCopyInSession();
    *copy = clone;
    return CKR_OK;
}

CK_RV CObject::GetObjectSize(CK_ULONG* /*size*/) const { return CKR_FUNCTION_NOT_SUPPORTED; }

// Every record is filled even after an earlier one fails, and the result is the first non-OK code.
// Example: for CKA_CLASS, an unknown type and CKA_CLASS again, both class records are filled and
// CKR_ATTRIBUTE_TYPE_INVALID is returned.
CK_RV CObject::GetAttributeValue(CK_ATTRIBUTE* attributes, CK_ULONG count) const {
    if (!attributes || !count) return CKR_ARGUMENTS_BAD;
    CK_RV first = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_RV rv = _GetAttribute(attributes[i]);
        if (first == CKR_OK) first = rv;
    }
    return first;
}

CK_RV CObject::Clone(CObject** /*clone*/) const { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV CObject::IsValidateAttribute(ObjectAttrOperation code, const CK_ATTRIBUTE* attributes,
                                   CK_ULONG count) const {
    // The check goes by the enum's order: any code outside SAFE_OBJ_ATTR_SET through
    // SAFE_OBJ_ATTR_MODIFY is refused before a single record is looked at.
    if (code < SAFE_OBJ_ATTR_SET || code > SAFE_OBJ_ATTR_MODIFY) return CKR_ARGUMENTS_BAD;
    if (count && !attributes) return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_RV rv = _ValidateAttribute(code, attributes[i]);
        if (rv != CKR_OK) return rv;
    }
    return CKR_OK;
}

CK_RV CObject::SetAttrValue(ObjectAttrOperation /*code*/, const CK_ATTRIBUTE* attributes,
                            CK_ULONG count, ContainerKeyBlock* /*keyBlock*/) {
    CAttributeMap map;
    CK_RV rv = map.Insert(attributes, count);
    if (rv != CKR_OK) return rv;
    // objectClass starts as the current class. If it is still kNoObjectClass after GetValue, then
    // neither the template nor an earlier call has given a class, and nothing is changed.
    CK_OBJECT_CLASS objectClass = m_ulClass;
    rv = map.GetValue(CKA_CLASS, &objectClass, sizeof(objectClass));
    if (rv != CKR_OK) return rv;
    if (objectClass == kNoObjectClass) return CKR_TEMPLATE_INCOMPLETE;
    m_ulClass = objectClass;
    return CKR_OK;
}

CK_RV CObject::_ValidateAttribute(ObjectAttrOperation code, const CK_ATTRIBUTE& attribute) const {
    // Derived classes pass unknown types down here, so any type that no class in the chain knows
    // ends as CKR_ATTRIBUTE_TYPE_INVALID.
    if (attribute.type != CKA_CLASS) return CKR_ATTRIBUTE_TYPE_INVALID;
    return code == SAFE_OBJ_ATTR_SET || code == SAFE_OBJ_ATTR_COPY ? CKR_ATTRIBUTE_READ_ONLY
                                                                   : CKR_OK;
}

CK_RV CObject::_GetAttribute(CK_ATTRIBUTE& attribute) const {
    if (attribute.type == CKA_CLASS) return ReadBackULong(attribute, m_ulClass);
    attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_ATTRIBUTE_TYPE_INVALID;
}

bool CObject::_MatchAttribute(const CK_ATTRIBUTE& attribute) const {
    // A class record matches only when its value reads as a CK_ULONG equal to the object's class.
    CK_ULONG objectClass = 0;
    return attribute.type == CKA_CLASS && ReadTemplateULong(attribute, &objectClass) &&
           objectClass == m_ulClass;
}

// Once the map accepts the records there are three outcomes. With no card-file attribute, the
// template passes. Any card-file attribute from outside the token is read-only. A binding from the
// token that carries CKA_QXFID must name a file that fits the class read. Example: a private key
// bound to 0x2F15 passes, while one bound to 0x2F35 gets CKR_ATTRIBUTE_VALUE_INVALID.
CK_RV CObject::_CheckTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count,
                              TemplateOrigin origin) const {
    CAttributeMap map;
    CK_RV rv = map.Insert(attributes, count);
    if (rv != CKR_OK) return rv;
    if (map.Get(CKA_QXFID, nullptr) != CKR_OK && map.Get(CKA_QXALGID, nullptr) != CKR_OK)
        return CKR_OK;
    if (origin != TEMPLATE_FROM_TOKEN) {
        QXLOG_ERR("CObject: a caller's template names the card file. rv = 0x%08lx",
                  CKR_ATTRIBUTE_READ_ONLY);
        return CKR_ATTRIBUTE_READ_ONLY;
    }
    // Only CKA_QXALGID was given, so there is no file to check.
    if (map.Get(CKA_QXFID, nullptr) != CKR_OK) return CKR_OK;
    CK_OBJECT_CLASS objectClass = m_ulClass;
    CK_ULONG fileId = 0;
    if (map.GetValue(CKA_CLASS, &objectClass, sizeof(objectClass)) != CKR_OK ||
        map.GetValue(CKA_QXFID, &fileId, sizeof(fileId)) != CKR_OK ||
        !IsCardFileOfClass(objectClass, fileId)) {
        QXLOG_ERR("CObject: file 0x%08lx is no file of class 0x%08lx. rv = 0x%08lx", fileId,
                  objectClass, CKR_ATTRIBUTE_VALUE_INVALID);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}

CK_RV CObject::_ApplyTemplate(ObjectAttrOperation code, TemplateOrigin origin,
                              const CK_ATTRIBUTE* attributes, CK_ULONG count,
                              ContainerKeyBlock* keyBlock) {
    // The check runs on the caller's own records, before any key-type alias is replaced.
    CK_RV rv = _CheckTemplate(attributes, count, origin);
    if (rv != CKR_OK) {
        // Only create and generate failures are logged; the other operations return the code
        // without logging.
        if (code == SAFE_OBJ_ATTR_CREATE)
            QXLOG_ERR("CObject::Create.attrMap.Insert failed. rv = 0x%08lx", rv);
        else if (code == SAFE_OBJ_ATTR_GENERATE)
            QXLOG_ERR("    CObject::Generate#CheckTemplate Failed. rv=0x%08lx", rv);
        return rv;
    }
    CWorkingTemplate working;
    rv = working.Assign(attributes, count);
    if (rv != CKR_OK) return rv;

    // Validation and application both see the working copy, so the derived classes only ever meet
    // canonical key types.
    rv = IsValidateAttribute(code, working.Data(), working.Count());
    if (rv != CKR_OK) {
        if (code == SAFE_OBJ_ATTR_CREATE)
            QXLOG_ERR("  CObject::Create.IsValidateAttribute failed. rv = 0x%08lx", rv);
        else if (code == SAFE_OBJ_ATTR_GENERATE)
            QXLOG_ERR("    CObject::Generate#IsValidateAttribute Failed. rv=0x%08lx", rv);
        return rv;
    }
    rv = SetAttrValue(code, working.Data(), working.Count(), keyBlock);
    if (rv != CKR_OK) {
        if (code == SAFE_OBJ_ATTR_CREATE)
            QXLOG_ERR("  CObject::Create. SetAttrValue-SAFE_OBJ_ATTR_CREATE failed. rv = 0x%08lx",
                      rv);
        else if (code == SAFE_OBJ_ATTR_GENERATE)
            QXLOG_ERR("    CObject::Generate#SetAttrValue Failed. rv=0x%08lx", rv);
    }
    return rv;
}

}  // namespace QXK310
