#include "pkcs11/Library.h"

#include <atomic>
#include <new>

#include "pkcs11/PKCSImpl.h"
#include "platform/InProcessSharedPreference.h"
#include "platform/Log.h"

namespace {

constexpr char kLogConfigKey[] = "SOFTWARE\\Tavrimon\\QXK40652\\LOG_CONFIG\\PKCS11";
constexpr char kLogModuleName[] = "QXK40652_P11";
constexpr int kLogFolderUnderTemp = 1;

std::atomic<CPKCSImpl*> g_pImpl{nullptr};
std::atomic<CLogChannel*> g_pLogChannel{nullptr};
std::atomic<bool> g_bStartBannerDue{false};

}  // namespace

CPKCSImpl* GetPKCSImpl() { return g_pImpl.load(); }

CLogChannel* PKCSLogChannel() { return g_pLogChannel.load(std::memory_order_relaxed); }

void PKCSLibraryAttach() {
    InitLogFromRegistry(RegHive::LocalMachine, kLogConfigKey, kLogFolderUnderTemp, kLogModuleName);
    g_pLogChannel = CLogger::GetInstance()->GetChannel("");
    GetIInProcessSharedPreference(1);
    g_bStartBannerDue = true;

    ITokenMgr* tokenMgr = GetITokenMgr();
    if (!tokenMgr) return;
    g_pImpl = new (std::nothrow) CPKCSImpl(tokenMgr);
}

void PKCSLibraryDetach() {
    if (CPKCSImpl* impl = g_pImpl.exchange(nullptr)) impl->Release();
    g_pLogChannel = nullptr;
    CLogger::DestroyInstance();
}

void WriteStartBannerOnce() {
    if (g_bStartBannerDue.exchange(false)) WriteStartBanner();
}
