/*
 * Keeps one owned copy of each PKCS#11 attribute in a map ordered by type, and copies values out
 * to callers. Insert and Set both pass new types through _Add, which rejects types outside the
 * accepted ranges and stores the bytes in a CValue. The CValue goes to the secure pool or the heap
 * as _IsPooled decides, from the type and from whether an inserted template described a public
 * object. GetValue fills a caller's buffer, while Get and GetAll replace a record's pValue with a
 * fresh heap copy that FreeAttributeArray later wipes and frees.
 */
#include "token/objects/AttributeMap.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <utility>

#include "platform/SecureMemory.h"
#include "platform/SecurePool.h"
#include "token/objects/AttributeValue.h"

namespace {

struct TypeRange {
    CK_ATTRIBUTE_TYPE first;
    CK_ATTRIBUTE_TYPE last;
};

// Searched one range after another by IsAcceptedAttributeType; a type is accepted when it lies
// inside any range, both bounds included.
constexpr auto kAcceptedTypes = std::to_array<TypeRange>({
    {0x000, 0x003},           {0x010, 0x012}, {0x080, 0x08B}, {0x090, 0x090},
    {0x100, 0x10C},           {0x110, 0x111}, {0x120, 0x128}, {0x130, 0x134},
    {0x160, 0x166},           {0x170, 0x170}, {0x180, 0x181}, {0x200, 0x202},
    {0x210, 0x210},           {0x220, 0x227}, {0x22A, 0x22F}, {0x300, 0x302},
    {0x400, 0x406},           {0x480, 0x482}, {0x500, 0x503}, {0x40000211, 0x40000212},
    {0x40000600, 0x40000600},
});

// An attribute failing this is stored as an entry without value, for which GetValue later answers
// CKR_ATTRIBUTE_VALUE_INVALID.
bool HasValue(const CK_ATTRIBUTE& attribute) {
    return attribute.pValue != nullptr && attribute.ulValueLen != 0;
}

// The values that may be secrets: a secret key's or a private object's value, the private
// numbers of a key, and whatever a vendor's attribute holds.
bool MayBeSecret(CK_ATTRIBUTE_TYPE type) {
    return type == CKA_VALUE || (type >= CKA_PRIVATE_EXPONENT && type <= CKA_COEFFICIENT) ||
           type >= CKA_VENDOR_DEFINED;
}

// A later CKA_CLASS or CKA_PRIVATE overwrites an earlier one. A class that cannot be read stays
// CK_UNAVAILABLE_INFORMATION and matches no public class. A data object whose CKA_PRIVATE is
// absent or unreadable counts as public, since isPrivate starts at 0.
bool IsPublicObjectTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    CK_ULONG objectClass = CK_UNAVAILABLE_INFORMATION;
    std::uint8_t isPrivate = 0;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (attributes[i].type == CKA_CLASS) ReadTemplateULong(attributes[i], &objectClass);
        if (attributes[i].type == CKA_PRIVATE) ReadTemplateByte(attributes[i], &isPrivate);
    }
    return objectClass == CKO_CERTIFICATE || objectClass == CKO_PUBLIC_KEY ||
           (objectClass == CKO_DATA && !isPrivate);
}

// The buffer must come from new[], as _CopyOut makes it. A length of CK_UNAVAILABLE_INFORMATION is
// no byte count, so such a buffer is freed without zeroing.
void WipeAndFree(void* value, CK_ULONG length) {
    if (!value) return;
    if (length != CK_UNAVAILABLE_INFORMATION) SecureZeroMemory(value, length);
    delete[] static_cast<std::uint8_t*>(value);
}

}  // namespace

bool IsAcceptedAttributeType(CK_ATTRIBUTE_TYPE type) {
    if (type >= CKA_VENDOR_DEFINED) return true;
    return std::any_of(kAcceptedTypes.begin(), kAcceptedTypes.end(),
                       [type](const TypeRange& r) { return type >= r.first && type <= r.last; });
}

CAttributeMap::CValue::~CValue() { _Wipe(); }

// The source keeps its pool flag but is left with a null pointer and length 0, so it no longer
// owns the buffer.
CAttributeMap::CValue::CValue(CValue&& other) noexcept
    : m_pbValue(std::exchange(other.m_pbValue, nullptr)),
      m_ulLength(std::exchange(other.m_ulLength, 0)),
      m_bInPool(other.m_bInPool) {}

CAttributeMap::CValue& CAttributeMap::CValue::operator=(CValue&& other) noexcept {
    if (this != &other) {
        _Wipe();
        m_pbValue = std::exchange(other.m_pbValue, nullptr);
        m_ulLength = std::exchange(other.m_ulLength, 0);
        m_bInPool = other.m_bInPool;
    }
    return *this;
}

// The new copy is made before the old value is released, so on CKR_HOST_MEMORY the entry keeps its
// previous value. A null value or a zero length leaves an entry without value.
CK_RV CAttributeMap::CValue::Assign(const void* value, CK_ULONG length, bool inPool) {
    std::uint8_t* copy = nullptr;
    if (value && length) {
        copy = inPool ? static_cast<std::uint8_t*>(SecurePoolAllocate(length))
                      : new (std::nothrow) std::uint8_t[length];
        if (!copy) return CKR_HOST_MEMORY;
        std::memcpy(copy, value, length);
    } else {
        length = 0;
    }
    _Wipe();
    m_pbValue = copy;
    m_ulLength = length;
    m_bInPool = inPool;
    return CKR_OK;
}

void CAttributeMap::CValue::_Wipe() {
    if (m_bInPool)
        SecurePoolFree(m_pbValue, m_ulLength);
    else
        delete[] m_pbValue;
    m_pbValue = nullptr;
    m_ulLength = 0;
}

CAttributeMap::CAttributeMap(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    m_constructionError = Insert(attributes, count);
}

CK_RV CAttributeMap::Insert(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    if (count && !attributes) return CKR_ARGUMENTS_BAD;
    // The flag is set before any value of this template is stored, so it decides where those
    // values go. It is never cleared, so later Set calls keep key material off the pool as well.
    if (IsPublicObjectTemplate(attributes, count)) m_bPublicObject = true;
    for (CK_ULONG i = 0; i < count; ++i) {
        // Example: a template holding CKA_LABEL twice stores the first one and stops at the second
        // with CKR_TEMPLATE_INCONSISTENT.
        if (m_entries.count(attributes[i].type)) return CKR_TEMPLATE_INCONSISTENT;
        CK_RV rv = _Add(attributes[i]);
        if (rv != CKR_OK) return rv;
    }
    return CKR_OK;
}

CK_RV CAttributeMap::Set(const CK_ATTRIBUTE& attribute) {
    auto entry = m_entries.find(attribute.type);
    if (entry == m_entries.end()) return _Add(attribute);
    return entry->second.Assign(attribute.pValue, attribute.ulValueLen, _IsPooled(attribute.type));
}

CK_RV CAttributeMap::SetIfAbsent(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) {
    if (m_entries.count(type)) return CKR_OK;
    return Set(CK_ATTRIBUTE{type, const_cast<void*>(value), length});
}

bool CAttributeMap::_IsPooled(CK_ATTRIBUTE_TYPE type) const {
    return MayBeSecret(type) && !m_bPublicObject;
}

// The value is copied before the map is touched, so a failed copy adds no entry. If emplace throws
// bad_alloc, the local CValue releases whatever it still holds.
CK_RV CAttributeMap::_Add(const CK_ATTRIBUTE& attribute) {
    if (!IsAcceptedAttributeType(attribute.type)) return CKR_ATTRIBUTE_TYPE_INVALID;
    CValue value;
    if (HasValue(attribute)) {
        CK_RV rv = value.Assign(attribute.pValue, attribute.ulValueLen, _IsPooled(attribute.type));
        if (rv != CKR_OK) return rv;
    }
    try {
        m_entries.emplace(attribute.type, std::move(value));
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    return CKR_OK;
}

CK_RV CAttributeMap::GetValue(CK_ATTRIBUTE_TYPE type, void* buffer, CK_ULONG bufferLength) const {
    auto entry = m_entries.find(type);
    if (entry == m_entries.end()) return CKR_OK;
    const CValue& value = entry->second;
    if (value.Length() == 0) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (!buffer || bufferLength < value.Length()) return CKR_BUFFER_TOO_SMALL;
    // Example: a stored 1-byte value read into an 8-byte buffer zeroes all 8 bytes, then copies
    // the one byte to the start.
    std::memset(buffer, 0, bufferLength);
    std::memcpy(buffer, value.Data(), value.Length());
    return CKR_OK;
}

CK_RV CAttributeMap::GetAttr(CK_ATTRIBUTE* attribute) const {
    if (!attribute) return CKR_ARGUMENTS_BAD;
    return Get(attribute->type, attribute);
}

CK_RV CAttributeMap::Get(CK_ATTRIBUTE_TYPE type, CK_ATTRIBUTE* attribute) const {
    auto entry = m_entries.find(type);
    if (entry == m_entries.end()) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (!attribute) return CKR_OK;
    return _CopyOut(type, entry->second, attribute);
}

CK_RV CAttributeMap::GetAll(CK_ATTRIBUTE* attributes, CK_ULONG* count) const {
    if (!count) return CKR_ARGUMENTS_BAD;
    // The count written is m_entries.size(), which includes entries without value.
    if (!attributes || *count == 0) {
        *count = m_entries.size();
        return CKR_OK;
    }
    if (*count < m_entries.size()) return CKR_BUFFER_TOO_SMALL;
    CK_ULONG i = 0;
    // A failed copy returns at once, leaving the records before it filled and *count unchanged.
    for (const auto& [type, value] : m_entries) {
        CK_RV rv = _CopyOut(type, value, &attributes[i++]);
        if (rv != CKR_OK) return rv;
    }
    *count = m_entries.size();
    return CKR_OK;
}

// The copy is made before the record's old buffer is freed, so on CKR_HOST_MEMORY the record is
// untouched. An entry without value gives a null pValue and length 0.
CK_RV CAttributeMap::_CopyOut(CK_ATTRIBUTE_TYPE type, const CValue& value,
                              CK_ATTRIBUTE* attribute) {
    std::uint8_t* copy = nullptr;
    if (value.Length()) {
        copy = new (std::nothrow) std::uint8_t[value.Length()];
        if (!copy) return CKR_HOST_MEMORY;
        std::memcpy(copy, value.Data(), value.Length());
    }
    WipeAndFree(attribute->pValue, attribute->ulValueLen);
    attribute->type = type;
    attribute->pValue = copy;
    attribute->ulValueLen = value.Length();
    return CKR_OK;
}

// The records are value-initialised, so each starts with a null pValue, which _CopyOut and
// FreeAttributeArray treat as nothing to free.
CK_RV AllocAttributeArray(CK_ATTRIBUTE** attributes, CK_ULONG count) {
    if (!attributes) return CKR_ARGUMENTS_BAD;
    *attributes = nullptr;
    if (count == 0) return CKR_BUFFER_TOO_SMALL;
    *attributes = new (std::nothrow) CK_ATTRIBUTE[count]();
    return *attributes ? CKR_OK : CKR_HOST_MEMORY;
}

void FreeAttributeArray(CK_ATTRIBUTE* attributes, CK_ULONG count) {
    if (!attributes) return;
    for (CK_ULONG i = 0; i < count; ++i)
        WipeAndFree(attributes[i].pValue, attributes[i].ulValueLen);
    delete[] attributes;
}
