/*
 * Holds the library's process-wide state in three atomics: the library object, the log channel and
 * a one-shot banner flag. On load, logging is configured first so the later steps can log. The
 * token layer is then started and the banner armed, and the library object is created only when a
 * token manager exists. On unload, the object is released first, then the token layer is stopped,
 * then the channel is dropped and the logger destroyed.
 */
#include "pkcs11/Library.h"

#include <dlfcn.h>

#include <atomic>
#include <new>

#include "pkcs11/PKCSImpl.h"
#include "platform/InProcessSharedPreference.h"
#include "platform/Log.h"
#include "token/manager/LibraryAttach.h"

namespace {

constexpr char kLogConfigKey[] = "SOFTWARE\\Tavrimon\\QXK40652\\LOG_CONFIG\\PKCS11";
constexpr char kLogModuleName[] = "QXK40652_P11";
constexpr int kLogFolderUnderTemp = 1;

std::atomic<CPKCSImpl*> g_pImpl{nullptr};
std::atomic<CLogChannel*> g_pLogChannel{nullptr};
std::atomic<bool> g_bStartBannerDue{false};

// The library's load address stands for its module handle.
void* ModuleHandle() {
    Dl_info info{};
    return ::dladdr(reinterpret_cast<void*>(&PKCSLibraryAttach), &info) ? info.dli_fbase : nullptr;
}

}  // namespace

CPKCSImpl* GetPKCSImpl() { return g_pImpl.load(); }

CLogChannel* PKCSLogChannel() { return g_pLogChannel.load(std::memory_order_relaxed); }

void PKCSLibraryAttach() {
    InitLogFromRegistry(RegHive::LocalMachine, kLogConfigKey, kLogFolderUnderTemp, kLogModuleName);
    g_pLogChannel = CLogger::GetInstance()->GetChannel("");
    GetIInProcessSharedPreference(1);
    LibraryAttachDetach(ModuleHandle(), LIBRARY_ATTACH, nullptr);
    g_bStartBannerDue = true;

    ITokenMgr* tokenMgr = GetITokenMgr();
    if (!tokenMgr) return;
    // new (std::nothrow) leaves g_pImpl null if allocation fails, and every export then answers
    // its rvWithoutLibrary.
    g_pImpl = new (std::nothrow) CPKCSImpl(tokenMgr);
}

void PKCSLibraryDetach() {
    // exchange clears the pointer and takes its old value in one step, so a second detach finds
    // null and releases nothing.
    if (CPKCSImpl* impl = g_pImpl.exchange(nullptr)) impl->Release();
    // Before the logger goes, so that what the token layer logs on its way out is written.
    LibraryAttachDetach(ModuleHandle(), LIBRARY_DETACH, nullptr);
    g_pLogChannel = nullptr;
    CLogger::DestroyInstance();
}

void WriteStartBannerOnce() {
    if (g_bStartBannerDue.exchange(false)) WriteStartBanner();
}
