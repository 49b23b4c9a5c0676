// The shell's exports: the implementation's key storage interface, and the provider's
// registration with the CNG configuration under the shell's own file name.
#include <cstdint>

#include "ksp/KeyStorageProvider.h"
#include "ksp/KspLog.h"
#include "ksp/KspRegistration.h"
#include "ksp/KspShell.h"

namespace {

// Gives a negative status its unsigned bit pattern for %08x, e.g. -1 prints as ffffffff.
std::uint32_t LogStatus(NTSTATUS status) { return static_cast<std::uint32_t>(status); }

}  // namespace

NTSTATUS GetKeyStorageInterface(const char16_t* pszProviderName,
                                NCRYPT_KEY_STORAGE_FUNCTION_TABLE** ppFunctionTable,
                                std::uint32_t dwFlags) {
    // These are C exports, so any exception is caught here and answered as STATUS_UNSUCCESSFUL.
    try {
        // The call is passed on unchanged, so the caller gets the implementation's status and
        // table.
        if (GetKeyStorageInterfaceFn implementation = KspImplementation())
            return implementation(pszProviderName, ppFunctionTable, dwFlags);
        KSP_LOG(LOG_ERR,
                "!!!KSPShell : GetKeyStorageInterface ERROR. g_pIGetKeyStorageInterface == NULL");
        return ERROR_CALL_NOT_IMPLEMENTED;
    } catch (...) {
        return STATUS_UNSUCCESSFUL;
    }
}

HRESULT DllRegisterServer() {
    try {
        const char* fileName = KspFileName();
        // An empty name means the shell's own file is unknown, and nothing is registered.
        if (!*fileName) {
            KSP_LOG(LOG_ERR, "!!!KSPShell : KspFileName is incorrect.!!!");
            return ERROR_INVALID_NAME;
        }
        const KspRegistrationSteps steps = RegisterKeyStorageProvider(fileName);
        // A negative status from a step is only logged; none of them ends the function early.
        if (steps.registerProvider < 0) {
            KSP_LOG(LOG_WRN,
                    "KSPShell : BCryptRegisterProvider（%s) failed with error code 0x%08x\n",
                    kKspProviderName, LogStatus(steps.registerProvider));
        }
        if (steps.addContextFunction < 0) {
            KSP_LOG(LOG_WRN, "KSPShell : BCryptAddContextFunction failed with error code 0x%08x\n",
                    LogStatus(steps.addContextFunction));
        }
        if (steps.addContextFunctionProvider < 0) {
            KSP_LOG(LOG_WRN,
                    "KSPShell : BCryptAddContextFunctionProvider failed with error code 0x%08x\n",
                    LogStatus(steps.addContextFunctionProvider));
        }
        // Only the last step's status is returned, so an earlier step's failure is not reported
        // when the last one succeeds.
        return steps.addContextFunctionProvider;
    } catch (...) {
        return STATUS_UNSUCCESSFUL;
    }
}

HRESULT DllUnregisterServer() {
    try {
        // Unregistration goes by the provider name, so unlike registration it needs no file name.
        const KspUnregistrationSteps steps = UnregisterKeyStorageProvider(kKspProviderName);
        if (steps.removeContextFunctionProvider < 0) {
            KSP_LOG(LOG_WRN,
                    "KSPShell : BCryptRemoveContextFunctionProvider failed with error code. "
                    "ntStatus = 0x%08x",
                    LogStatus(steps.removeContextFunctionProvider));
        }
        if (steps.unregisterProvider < 0) {
            KSP_LOG(LOG_ERR,
                    "KSPShell : BCryptUnregisterProvider failed with error code. ntStatus = 0x%08x",
                    LogStatus(steps.unregisterProvider));
        }
        // The status of removing the context function provider is only logged, not returned.
        return steps.unregisterProvider;
    } catch (...) {
        return STATUS_UNSUCCESSFUL;
    }
}
