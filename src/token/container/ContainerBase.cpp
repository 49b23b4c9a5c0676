#include "token/container/ContainerBase.h"

#include <cstring>

bool RecordHasName(const ContainerInfoRecord& record, const char* name) {
    return std::strncmp(record.name, name, kContainerNameSize) == 0;
}

void ResetRecord(ContainerInfoRecord* record, const char* name) {
    *record = ContainerInfoRecord{};
    // A name of 64 bytes fills the field without a terminator.
    std::memcpy(record->name, name, strnlen(name, kContainerNameSize));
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
