/*
 * Looks up the configuration export in a library only if it is already loaded, lets it fill an
 * 8-byte record, and keeps the record's first value in an atomic that ProductionConfigValue reads
 * from any thread.
 */
#include "token/manager/ProductionConfig.h"

#include <dlfcn.h>

#include <atomic>

namespace {

using GetProductionConfigFunction = void (*)(void* record);

std::uint32_t g_productionConfig[2] = {};
std::atomic<std::uint32_t> g_dwFirstValue{0};

}  // namespace

void ReadProductionConfig() {
    // RTLD_NOLOAD gives a handle only when the library is already in the process; otherwise
    // nothing is read and the value stays 0.
    void* library = ::dlopen(kConfigLibraryName, RTLD_NOLOAD | RTLD_NOW);
    if (!library) return;
    auto getConfig =
        reinterpret_cast<GetProductionConfigFunction>(::dlsym(library, kConfigExportName));
    if (getConfig) {
        getConfig(g_productionConfig);
        g_dwFirstValue = g_productionConfig[0];
    }
    // Only the reference taken by the look-up is given back.
    ::dlclose(library);
}

std::uint32_t ProductionConfigValue() { return g_dwFirstValue.load(); }
