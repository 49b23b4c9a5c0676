/*
 * Holds the record helpers the container classes share, and the base's token reference: the
 * constructor adds one reference to a non-null token, the destructor drops it, and Release deletes
 * the object.
 */
#include "token/container/ContainerBase.h"

#include <algorithm>
#include <cstring>

bool RecordHasName(const ContainerInfoRecord& record, const char* name) {
    // strncmp stops at a terminator, so a 64-byte name without one still compares over all 64
    // bytes.
    return std::strncmp(record.name, name, kContainerNameSize) == 0;
}

void ResetRecord(ContainerInfoRecord* record, const char* name) {
    *record = ContainerInfoRecord{};
    // A name of 64 bytes fills the field without a terminator.
    std::memcpy(record->name, name, strnlen(name, kContainerNameSize));
}

bool IsUnfinishedRecord(const ContainerInfoRecord& record) {
    if (record.status != CONTAINER_FREE || record.rootCertificate ||
        record.certificate[KEY_PAIR_EXCHANGE] || record.certificate[KEY_PAIR_SIGNATURE])
        return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
    // A free record with no certificate counts as unfinished when any byte is nonzero, such as a
    // leftover name.
    return std::any_of(bytes, bytes + sizeof record, [](std::uint8_t byte) { return byte != 0; });
}

CContainerBase::CContainerBase(IToken* token) : m_pIToken(token) {
    if (m_pIToken) m_pIToken->AddRef();
}

CContainerBase::~CContainerBase() {
    if (m_pIToken) m_pIToken->Release();
}

void CContainerBase::Release() { delete this; }

std::uint32_t CContainerBase::IsKeysetContext(std::uint32_t any) {
    if (any) return 1;
    return _ExaminedFlags() == CRYPT_VERIFYCONTEXT ? 0 : 1;
}

QXR CContainerBase::SM2ZHash(IHash*, IKey*, const std::uint8_t*, std::uint32_t) {
    return QXR_DEVICE_REMOVED;
}
