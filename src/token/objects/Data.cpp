/*
 * Implements the data object's attribute handling on top of CStorage: it reads templates, holds
 * the application, object identifier and value as optional byte strings, and binds token objects
 * to card storage. SetAttrValue merges a template into a copy of the current values, lets the card
 * take them, and only then moves them into the object through _ApplyDataValues. The object's file
 * id selects its card binding: 1 to 10 is a key container, a data-object file id is a data-object
 * file, and 0 is none.
 */
#include "token/objects/Data.h"

#include <cstring>
#include <new>
#include <utility>

#include "platform/SecureMemory.h"
#include "token/objects/AttributeMap.h"
#include "token/objects/AttributeValue.h"
#include "token/objects/DataObjectCard.h"
#include "token/objects/TemplateBytes.h"
#include "token/token/IToken.h"

namespace {

// Container bindings are the container index plus one, as _CreateContainer returns them, so
// indices 0 to 9 map to 1 to 10.
constexpr std::uint16_t kFirstContainerBinding = 1;
constexpr std::uint16_t kLastContainerBinding = 10;

// A buffer no template named is read back as null with length 0; a named one gives its bytes, even
// when empty.
CK_RV ReadBackBuffer(CK_ATTRIBUTE& attribute, const std::optional<CChosenByteVector>& buffer) {
    if (!buffer) return ReadBackAttribute(attribute, nullptr, 0);
    return ReadBackAttribute(attribute, buffer->data(), buffer->size());
}

// An absent buffer never matches, not even a template with an empty value.
bool MatchBuffer(const CK_ATTRIBUTE& attribute, const std::optional<CChosenByteVector>& buffer) {
    return buffer && TemplateEquals(attribute, buffer->data(), buffer->size());
}

}  // namespace

CK_RV CData::GetObjectSize(CK_ULONG* size) const {
    if (!size) return CKR_ARGUMENTS_BAD;
    *size = m_value ? m_value->size() : 0;
    return CKR_OK;
}

CK_RV CData::Clone(QXK310::CObject** clone) const {
    if (!clone) return CKR_ARGUMENTS_BAD;
    *clone = nullptr;
    CData* copy = nullptr;
    try {
        copy = new CData(*this);
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    // With file id 0 the copy is neither a container nor a data-file object, so _RemoveStoredCopy
    // on it returns CKR_OK without touching the original's card file.
    copy->m_wObjectFID = 0;
    *clone = copy;
    return CKR_OK;
}

CK_RV CData::IsValidateAttribute(ObjectAttrOperation code, const CK_ATTRIBUTE* attributes,
                                 CK_ULONG count) const {
    // Every other operation code is refused before any attribute is looked at.
    if (code != SAFE_OBJ_ATTR_SET && code != SAFE_OBJ_ATTR_CREATE && code != SAFE_OBJ_ATTR_COPY)
        return CKR_ARGUMENTS_BAD;
    if (code == SAFE_OBJ_ATTR_SET && !m_bModifiable) return CKR_ATTRIBUTE_READ_ONLY;
    return CStorage::IsValidateAttribute(code, attributes, count);
}

CK_RV CData::SetAttrValue(ObjectAttrOperation code, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                          ContainerKeyBlock* /*keyBlock*/) {
    CAttributeMap map;
    CK_RV rv = map.Insert(attributes, count);
    if (rv != CKR_OK) return rv;
    DataValues values;
    try {
        // The merge starts from a copy of the current values, so attributes the template leaves
        // out keep what the object holds.
        values = _DataValues();
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    // Storage attributes are read before the buffers because _ReadBuffers picks each buffer's pool
    // from storage.bPrivate as the template leaves it.
    rv = _ReadStorageValues(map, &values.storage);
    if (rv == CKR_OK) rv = _ReadBuffers(attributes, count, &values);
    if (rv != CKR_OK) return rv;
    try {
        // Buffers copied from the object still sit in the pool of its old privacy; this moves them
        // when the template changed CKA_PRIVATE.
        _PlaceBuffers(&values);
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    if (values.storage.ulClass == QXK310::kNoObjectClass) return CKR_TEMPLATE_INCOMPLETE;

    std::uint16_t fileId = values.storage.wObjectFID;
    // Only a new token object with no binding is stored, and only a set on a data-file object is
    // rewritten; session objects, copies and container objects change in memory only, since ids 1
    // to 10 are never data-object file ids.
    if (code == SAFE_OBJ_ATTR_CREATE && values.storage.bToken && fileId == 0)
        rv = _StoreNew(values, &fileId);
    else if (code == SAFE_OBJ_ATTR_SET && _IsStoredInDataFile())
        rv = _Rewrite(values, &fileId);
    if (rv != CKR_OK) return rv;
    values.storage.wObjectFID = fileId;
    // Reached only after the card took the values, so any earlier failure leaves the object as it
    // was.
    _ApplyDataValues(std::move(values));
    return CKR_OK;
}

CK_RV CData::_RemoveStoredCopy() {
    // A container binding is checked first; an object with no card binding has nothing to remove.
    if (_IsContainerObject()) return _DeleteContainer();
    if (!_IsStoredInDataFile()) return CKR_OK;
    return RemoveDataObjectFile(m_pIToken->GetIDevice(), m_wObjectFID);
}

CK_RV CData::_ValidateAttribute(ObjectAttrOperation code, const CK_ATTRIBUTE& attribute) const {
    // On a set, a container object keeps its label and value, because the value names the
    // container.
    const bool renamesContainer = code == SAFE_OBJ_ATTR_SET && _IsContainerObject();
    switch (attribute.type) {
        case CKA_VALUE:
            return renamesContainer ? CKR_ATTRIBUTE_READ_ONLY : CKR_OK;
        case CKA_APPLICATION:
        case CKA_OBJECT_ID:
            // Application and object identifier pass without the base class's checks.
            return CKR_OK;
        case CKA_LABEL:
            if (renamesContainer) return CKR_ATTRIBUTE_READ_ONLY;
            return CStorage::_ValidateAttribute(code, attribute);
        default:
            return CStorage::_ValidateAttribute(code, attribute);
    }
}

CK_RV CData::_GetAttribute(CK_ATTRIBUTE& attribute) const {
    switch (attribute.type) {
        case CKA_APPLICATION:
            return ReadBackBuffer(attribute, m_application);
        case CKA_OBJECT_ID:
            return ReadBackBuffer(attribute, m_objectId);
        case CKA_VALUE:
            return ReadBackBuffer(attribute, m_value);
        default:
            return CStorage::_GetAttribute(attribute);
    }
}

bool CData::_MatchAttribute(const CK_ATTRIBUTE& attribute) const {
    switch (attribute.type) {
        case CKA_APPLICATION:
            return MatchBuffer(attribute, m_application);
        case CKA_OBJECT_ID:
            return MatchBuffer(attribute, m_objectId);
        case CKA_VALUE:
            return MatchBuffer(attribute, m_value);
        default:
            return CStorage::_MatchAttribute(attribute);
    }
}

void CData::TakeStoredValuesOf(CData&& rebuilt) {
    // The storage values come from rebuilt, its file id included, so this object is bound to the
    // rebuilt file.
    _ApplyDataValues({rebuilt._StorageValues(), std::move(rebuilt.m_application),
                      std::move(rebuilt.m_objectId), std::move(rebuilt.m_value)});
}

CData::DataValues CData::_DataValues() const {
    return {_StorageValues(), m_application, m_objectId, m_value};
}

CK_RV CData::_ReadBuffers(const CK_ATTRIBUTE* attributes, CK_ULONG count, DataValues* values) {
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& attribute = attributes[i];
        // Attributes other than these three are left to _ReadStorageValues.
        Buffer* target = attribute.type == CKA_APPLICATION ? &values->application
                         : attribute.type == CKA_OBJECT_ID ? &values->objectId
                         : attribute.type == CKA_VALUE     ? &values->value
                                                           : nullptr;
        if (!target) continue;
        std::vector<std::uint8_t> bytes;
        // A byte string over kMaxDataObjectBuffer (32767) is refused here, before the object
        // changes.
        const CK_RV rv = ReadTemplateBytes(attribute, kMaxDataObjectBuffer, &bytes);
        if (rv != CKR_OK) return rv;
        *target = CChosenByteVector(bytes.begin(), bytes.end(),
                                    CChosenPoolAllocator<std::uint8_t>(values->storage.bPrivate));
        // The plain vector may hold a secret value, so it is zeroed once copied into the chosen
        // pool.
        SecureZeroMemory(bytes.data(), bytes.size());
    }
    return CKR_OK;
}

void CData::_PlaceBuffers(DataValues* values) {
    const bool secret = values->storage.bPrivate;
    for (Buffer* buffer : {&values->application, &values->objectId, &values->value}) {
        // Absent buffers and ones already in the pool the final privacy asks for are left alone.
        if (!*buffer || buffer->value().get_allocator().bSecret == secret) continue;
        CChosenByteVector moved(buffer->value().begin(), buffer->value().end(),
                                CChosenPoolAllocator<std::uint8_t>(secret));
        *buffer = std::move(moved);
    }
}

void CData::_ApplyDataValues(DataValues&& values) {
    _ApplyStorageValues(values.storage);
    m_application = std::move(values.application);
    m_objectId = std::move(values.objectId);
    m_value = std::move(values.value);
}

bool CData::_IsContainerObject() const {
    // For example, file id 3 binds container index 2; a data-object file id such as 0xEF61 lies
    // far outside 1 to 10.
    return m_bToken && m_wObjectFID >= kFirstContainerBinding &&
           m_wObjectFID <= kLastContainerBinding;
}

bool CData::_IsStoredInDataFile() const { return m_bToken && IsDataObjectFileId(m_wObjectFID); }
