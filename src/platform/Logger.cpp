/*
 * Keeps the one logger of the process, made on first use, its channels found by name, and the line
 * lock. The lock is "LogMutex" when it could be created at construction, or a lock of this process
 * otherwise. The list of threads inside a line keeps a log call made while a line is being started
 * or written from entering again.
 */
#include <algorithm>

#include "platform/InProcessLock.h"
#include "platform/Log.h"
#include "platform/NamedObjects.h"

namespace {

CInProcessMutex g_instanceMutex;
std::atomic<CLogger*> g_pInstance{nullptr};

}  // namespace

CLogger* CLogger::GetInstance() {
    // The acquire load pairs with the release store below, so a thread that sees the pointer sees
    // the whole object. The check under the mutex makes two first callers share one logger.
    CLogger* logger = g_pInstance.load(std::memory_order_acquire);
    if (logger) return logger;
    std::lock_guard lock(g_instanceMutex);
    logger = g_pInstance.load(std::memory_order_relaxed);
    if (!logger) {
        logger = new CLogger;
        g_pInstance.store(logger, std::memory_order_release);
    }
    return logger;
}

void CLogger::DestroyInstance() {
    std::lock_guard lock(g_instanceMutex);
    // Channels belong to the logger and are deleted with it; the next GetInstance makes a new
    // logger.
    delete g_pInstance.exchange(nullptr);
}

// A failed create leaves m_pLogMutex null, and _TakeLineLock then uses the lock of this process.
CLogger::CLogger() { CNamedMutex::Create("LogMutex", &m_pLogMutex); }

CLogger::~CLogger() = default;

CLogChannel* CLogger::GetChannel(const char* name) {
    const std::string wanted = name ? name : "";
    std::lock_guard lock(m_channelsMutex);
    for (const auto& channel : m_channels) {
        if (channel->m_name == wanted) return channel.get();
    }
    // A name not found adds a channel that copies the current settings; a null name means "".
    m_channels.push_back(std::unique_ptr<CLogChannel>(new CLogChannel(this, wanted, m_settings)));
    return m_channels.back().get();
}

void CLogger::Configure(const char* folder, const char* moduleName, std::int32_t maxFileSize,
                        std::int32_t maxFileNumber, std::int32_t maxLogLevel, bool isLogFileInfo) {
    // Taken under the channels' mutex, so a channel never copies settings only half updated.
    std::lock_guard lock(m_channelsMutex);
    if (folder) m_settings.folder = folder;
    if (moduleName) m_settings.moduleName = moduleName;
    m_settings.maxFileSize = maxFileSize;
    m_settings.maxFileNumber = maxFileNumber;
    m_settings.maxLogLevel = maxLogLevel;
    m_settings.isLogFileInfo = isLogFileInfo;
}

CNSMutex* CLogger::_TakeLineLock() {
    if (!m_pLogMutex)
        return IsLockHeld(m_processLineLock.Lock(INFINITE_WAIT)) ? &m_processLineLock : nullptr;
    const WaitResult wait = m_lineWait.Wait(m_pLogMutex.get());
    // An abandoned mutex is held all the same, so the line goes on after an owner that died.
    return wait == WaitResult::Acquired || wait == WaitResult::Abandoned ? m_pLogMutex.get()
                                                                         : nullptr;
}

bool CLogger::_EnterLine() {
    const std::thread::id self = std::this_thread::get_id();
    const std::lock_guard<CInProcessMutex> guard(m_lineThreadsMutex);
    // False when this thread is already in the list, that is, already inside a line.
    if (std::find(m_lineThreads.begin(), m_lineThreads.end(), self) != m_lineThreads.end())
        return false;
    m_lineThreads.push_back(self);
    return true;
}

void CLogger::_LeaveLine() {
    const std::lock_guard<CInProcessMutex> guard(m_lineThreadsMutex);
    std::erase(m_lineThreads, std::this_thread::get_id());
}
