// The storage of one table that all processes of the user share: named shared memory
// behind a layout header, and the table's named mutex, recursive per thread.
//
// Like a Windows mapping, a table lasts only while some process has it open: the first
// process to open it while no other has it starts it from zeros. A table left by a build
// with another layout is made anew.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/NamedObjects.h"
#include "platform/SharedLockWait.h"

struct ShareTableHeader {
    std::uint32_t layoutVersion;
    std::uint32_t layoutSize;  // header included
};
static_assert(sizeof(ShareTableHeader) == 8);

inline constexpr std::uint32_t kShareTableLayoutVersion = 0x51585401;

class CShareMemoryMapping {
public:
    CShareMemoryMapping() = default;
    CShareMemoryMapping(const CShareMemoryMapping&) = delete;
    CShareMemoryMapping& operator=(const CShareMemoryMapping&) = delete;

    // Makes the mutex, then maps the table of tableSize bytes under it. Without the mutex,
    // or while another process keeps it, nothing is mapped and a later Open tries again.
    // Opening an open mapping changes nothing.
    QXR Open(const char* name, const char* mutexName, std::uint32_t tableSize);
    bool IsOpen() const { return m_pMemory != nullptr; }

    // QXR_OK with the mutex held (also when its last owner died holding it), else
    // QXR_FAILED, also when another process keeps it (platform/SharedLockWait.h): the
    // operation finds no table.
    QXR Lock();
    QXR Unlock();

    // The table's bytes behind the header; null while not open.
    std::uint8_t* Table();

private:
    QXR _Attach(const char* name, std::uint32_t layoutSize);

    std::unique_ptr<CNamedSharedMemory> m_pMemory;
    std::unique_ptr<CNamedMutex> m_pMutex;
    CSharedLockWait m_lockWait;
};
