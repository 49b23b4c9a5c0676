// Built into a test copy of the PKCS#11 module: a token manager whose lock is a named POSIX
// semaphore shared by every process of the test, installed before the library's load runs.
// Closing the semaphore does not release it, as closing the real manager's mutex does not:
// a process that finalised before unlocking would keep the others out.
#include <fcntl.h>
#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include "token/manager/ITokenMgr.h"

namespace {

// Set when the manager is destroyed at exit or unload; the library must not call it then.
std::atomic<bool> g_bDestroyed{false};

void RequireAlive() {
    if (g_bDestroyed) std::abort();
}

// Long enough for any machine, short enough that a test that keeps the lock fails soon.
constexpr std::uint32_t kLongestWaitMs = 10000;

std::string SemaphoreName() {
    const char* prefix = std::getenv("QXK_NAME_PREFIX");
    return std::string("/") + (prefix ? prefix : "qxk_") + "p11_token_lock";
}

class CSemaphoreTokenMgr final : public ITokenMgr {
public:
    ~CSemaphoreTokenMgr() override {
        g_bDestroyed = true;
        if (m_pLock) sem_close(m_pLock);
    }

    QXR Initialize(int) override {
        RequireAlive();
        if (m_nInitCount++ == 0) {
            m_pLock = sem_open(SemaphoreName().c_str(), O_CREAT, 0600, 1);
            if (m_pLock == SEM_FAILED) m_pLock = nullptr;
        }
        return QXR_OK;
    }

    QXR Finalize() override {
        RequireAlive();
        if (m_nInitCount == 0) return QXR_TOKENMGR_NOT_INITIALIZED;
        if (--m_nInitCount == 0 && m_pLock) {
            sem_close(m_pLock);
            m_pLock = nullptr;
        }
        return QXR_OK;
    }

    QXR Lock(std::uint32_t timeoutMs) override {
        RequireAlive();
        if (!m_pLock) return QXR_INVALID_HANDLE;
        if (timeoutMs > kLongestWaitMs) timeoutMs = kLongestWaitMs;
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += timeoutMs / 1000;
        deadline.tv_nsec += long(timeoutMs % 1000) * 1000000;
        if (deadline.tv_nsec >= 1000000000) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000;
        }
        int result = 0;
        while ((result = sem_timedwait(m_pLock, &deadline)) != 0 && errno == EINTR) {
        }
        return result == 0 ? QXR_OK : QXR_FAILED;
    }

    QXR Unlock() override {
        RequireAlive();
        if (!m_pLock) return QXR_INVALID_HANDLE;
        return sem_post(m_pLock) == 0 ? QXR_OK : QXR_FAILED;
    }

    QXR GetDevList(int, std::uint32_t, std::uint32_t, char*, std::uint32_t*) override {
        return QXR_NOT_SUPPORTED;
    }
    QXR GetSlotList(std::uint32_t, std::uint32_t, std::uint32_t*, std::uint32_t*) override {
        return QXR_NOT_SUPPORTED;
    }
    QXR GetToken(const void*, int, IToken**) override { return QXR_FAILED; }
    QXR GetSlotStatus(std::uint32_t, int*) override { return QXR_NOT_SUPPORTED; }
    QXR ReleaseTokenBySlot(std::uint32_t) override { return QXR_INVALID_HANDLE; }
    QXR ReleaseToken(IToken*) override { return QXR_INVALID_HANDLE; }
    int IsSupportedDevice(const char*, int) override { return 0; }
    QXR AddDevChangeListener(IDevChangeListener*) override { return QXR_NOT_SUPPORTED; }
    QXR RemoveDevChangeListener(IDevChangeListener*) override { return QXR_NOT_SUPPORTED; }
    QXR RegisterDevNotify(void*, DevNotifyEntry*, std::uint32_t*) override {
        return QXR_NOT_SUPPORTED;
    }
    QXR UnregisterDevNotify(DevNotifyEntry*, std::uint32_t) override { return QXR_NOT_SUPPORTED; }
    QXR WaitForSlotEvent(std::uint32_t, std::uint32_t*) override { return QXR_FAILED; }
    QXR IsTokenInUse(IToken*) override { return QXR_INVALID_HANDLE; }
    int IsInitialized() override { return m_nInitCount > 0; }
    std::uint32_t AddSession(ISession*) override { return 0; }
    ISession* GetSession(std::uint32_t) override { return nullptr; }
    QXR RemoveSession(std::uint32_t) override { return QXR_FAILED; }
    std::uint32_t AddObject(IObject*) override { return 0; }
    IObject* GetObject(std::uint32_t) override { return nullptr; }
    QXR RemoveObject(std::uint32_t) override { return QXR_FAILED; }
    QXR SetObjectChangeEvent(const char*, std::uint32_t) override { return QXR_OK; }
    int ClearObjectChangeEvent(const char*) override { return 0; }
    QXR Destroy() override { return QXR_OK; }

private:
    int m_nInitCount = 0;
    sem_t* m_pLock = nullptr;
};

// Runs before the library's own load (constructors without a priority come later).
__attribute__((constructor(101))) void InstallFakeTokenMgr() {
    static CSemaphoreTokenMgr tokenMgr;
    SetITokenMgrOverride(&tokenMgr);
}

}  // namespace
