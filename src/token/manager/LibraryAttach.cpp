/*
 * Drives the load and unload of the token library. LibraryAttachDetach attaches the device layer
 * before the token layer and detaches them in reverse order. TokenLayerAttachDetach sets up the
 * shared slot and object-change tables and records the module handle. At detach it finalises any
 * live manager before destroying the monitor, the tables and the caches.
 */
#include "token/manager/LibraryAttach.h"

#include <atomic>

#include "device/DeviceLayer.h"
#include "platform/InProcessSharedPreference.h"
#include "token/manager/MonitorDev.h"
#include "token/manager/PKCSObjectChangeEventShareMemory.h"
#include "token/manager/ProductionConfig.h"
#include "token/manager/SlotInfoShareMemory.h"
#include "token/manager/TokenMgr.h"
#include "token/token/CallKeyHold.h"
#include "token/token/TokenCaches.h"

namespace {

// Written at attach and read by TokenLayerModule, possibly from another thread.
std::atomic<void*> g_pModule{nullptr};

}  // namespace

int LibraryAttachDetach(void* module, std::uint32_t reason, void* reserved) {
    if (reason == LIBRARY_ATTACH) {
        const int device = DeviceLayerAttachDetach(DEVICE_LAYER_ATTACH);
        // Both layers are attached even when the device layer fails; the two results are combined
        // only afterwards.
        const int token = TokenLayerAttachDetach(module, LIBRARY_ATTACH, reserved);
        ReadProductionConfig();
        return device && token ? 1 : 0;
    }
    if (reason == LIBRARY_DETACH) {
        const int token = TokenLayerAttachDetach(module, LIBRARY_DETACH, reserved);
        const int device = DeviceLayerAttachDetach(DEVICE_LAYER_DETACH);
        return device && token ? 1 : 0;
    }
    return 1;
}

QXR MapTokenLayerTables() {
    // The object-change table is mapped only once the slot table has mapped; otherwise the slot
    // table's failure status is returned.
    if (QXR status = CSlotInfoShareMemory::GetInstance()->Map()) return status;
    return CPKCSObjectChangeEventShareMemory::GetInstance()->Map();
}

// A table that cannot be mapped answers every later operation negatively; the attach
// goes on, and the token manager's initialisation tries again.
int TokenLayerAttachDetach(void* module, std::uint32_t reason, void*) {
    if (reason == LIBRARY_ATTACH) {
        CSlotInfoShareMemory::GetInstance()->Init();
        CPKCSObjectChangeEventShareMemory::GetInstance()->Init();
        g_pModule = module;
        // The argument 1 makes the store; the removal path asks with 0 and handles a null answer.
        GetIInProcessSharedPreference(1);
    } else if (reason == LIBRARY_DETACH) {
        // The process's manager may be gone already when the detach comes at exit.
        if (ITokenMgr* manager = GetLiveITokenMgr()) manager->Finalize();
        CMonitorDev::DestroyInstance();
        CSlotInfoShareMemory::DestroyInstance();
        CPKCSObjectChangeEventShareMemory::DestroyInstance();
        ReleaseTokenCaches();
    }
    return 1;
}

void* TokenLayerModule() { return g_pModule.load(); }
