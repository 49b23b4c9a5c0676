#include "device/HolderMark.h"

#include <array>
#include <cstring>
#include <mutex>

#include "device/DeviceMutexName.h"
#include "platform/InProcessLock.h"

namespace {

// Keys are told apart by the name of their device mutex, which folds the letter case.
constexpr std::size_t kKeyNameSize = 64;
constexpr std::size_t kMarkedKeys = 64;

struct KeyMark {
    char keyName[kKeyNameSize];
    std::atomic<bool> bStuck;
};

// Plain values: a device object closed by the exit handler still finds them after the
// statics with destructors are gone. A key's entry stays for the life of the process.
CInProcessMutex g_marksLock;
std::array<KeyMark, kMarkedKeys> g_marks;

}  // namespace

void CHolderMark::Join(const std::string& path) {
    const std::string keyName = DeviceMutexName(path);
    if (keyName.size() != kKeyNameSize) return;
    std::lock_guard lock(g_marksLock);
    for (KeyMark& mark : g_marks) {
        const bool bFree = mark.keyName[0] == '\0';
        if (!bFree && std::memcmp(mark.keyName, keyName.data(), kKeyNameSize) != 0) continue;
        if (bFree) std::memcpy(mark.keyName, keyName.data(), kKeyNameSize);
        m_pMark = &mark.bStuck;
        return;
    }
}
