/*
 * Holds the library's process-wide token manager, log channel and device-event choice in atomics,
 * which SKFLibraryAttach sets and SKFLibraryDetach clears. Attach configures the log first so
 * every later step can write. It stores the token manager before FinishSKFLibraryStart reads it
 * and ignores that call's result, so a later call can finish the start. Detach tears down in
 * reverse order and clears the log channel before the logger goes, so log lines see null rather
 * than a destroyed channel.
 */
#include "skf/frame/SKFLibrary.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "platform/InProcessLock.h"
#include "platform/Log.h"
#include "skf/application/ProcessUserLogins.h"
#include "skf/device/KeyDevStateManager.h"
#include "skf/device/ShortDevNameManager.h"
#include "skf/frame/KeyObjectManager.h"
#include "token/manager/ITokenMgr.h"
#include "token/manager/LibraryAttach.h"

namespace {

constexpr char kLogConfigKey[] = "SOFTWARE\\Tavrimon\\QXK40652\\LOG_CONFIG\\GM";
constexpr char kLogModuleName[] = "QXK40652_GM";
constexpr int kLogFolderUnderTemp = 1;
constexpr int kWithoutDeviceMonitoring = 0;

std::atomic<ITokenMgr*> g_pTokenMgr{nullptr};
std::atomic<bool> g_bDeviceEvents{false};
std::atomic<CLogChannel*> g_pLogChannel{nullptr};

// The library's load address stands for its module handle.
void* ModuleHandle() {
    Dl_info info{};
    // dladdr on a function of this library gives the base address of the object it was loaded
    // from; the result is null if the lookup fails.
    return ::dladdr(reinterpret_cast<void*>(&SKFLibraryAttach), &info) ? info.dli_fbase : nullptr;
}

}  // namespace

ITokenMgr* SKFTokenMgr() { return g_pTokenMgr.load(); }

QXR FinishSKFLibraryStart() {
    ITokenMgr* tokenMgr = g_pTokenMgr.load();
    if (!tokenMgr) return QXR_NOT_INITIALIZED;
    // The function-local mutex serialises concurrent finishers, so Initialize runs once; a call
    // after success only calls the device state manager's Init again.
    static CInProcessMutex s_starting;
    std::lock_guard lock(s_starting);
    if (!tokenMgr->IsInitialized()) {
        if (QXR status = tokenMgr->Initialize(kWithoutDeviceMonitoring)) return status;
    }
    return g_bDeviceEvents.load() ? CKeyDevStateManager::CUse()->Init() : QXR_OK;
}

CLogChannel* SKFLogChannel() { return g_pLogChannel.load(std::memory_order_relaxed); }

void SKFLibraryAttach(SKFDeviceEvents events) {
    InitLogFromRegistry(RegHive::LocalMachine, kLogConfigKey, kLogFolderUnderTemp, kLogModuleName);
    g_pLogChannel = CLogger::GetInstance()->GetChannel("");
    WriteStartBanner();
    LibraryAttachDetach(ModuleHandle(), LIBRARY_ATTACH, nullptr);

    g_pTokenMgr = GetITokenMgr();
    g_bDeviceEvents = events == SKFDeviceEvents::Monitored;
    FinishSKFLibraryStart();
    CKeyObjectManager::GetInstance();
}

void SKFLibraryDetach() {
    CKeyDevStateManager::DestroyInstance();
    // The objects' destructors release their keys' device objects and log: before the
    // device layer and the logger go.
    CKeyObjectManager::DestroyInstance();
    CProcessUserLogins::DestroyInstance();
    CShortDevNameManager::DestroyInstance();
    LibraryAttachDetach(ModuleHandle(), LIBRARY_DETACH, nullptr);
    g_pTokenMgr = nullptr;
    g_bDeviceEvents = false;
    g_pLogChannel = nullptr;
    CLogger::DestroyInstance();
}
