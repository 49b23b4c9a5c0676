/*
 * Loads a module with dlopen, takes its function list, and finds the slot whose token carries the
 * wanted label. FindTokenSlot uses m_pFunctions without checking it, so Load must have succeeded
 * first. The handle stays open until destruction, which keeps the function pointers valid.
 */
#include "P11Module.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <vector>

CP11Module::~CP11Module() {
    if (m_pHandle) ::dlclose(m_pHandle);
}

bool CP11Module::Load(std::string* fault) {
    // RTLD_NOW makes unresolved symbols fail here rather than mid-benchmark; RTLD_LOCAL keeps each
    // module's symbols apart when two are loaded side by side.
    m_pHandle = ::dlopen(m_strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_pHandle) {
        *fault = ::dlerror();
        return false;
    }
    auto getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(::dlsym(m_pHandle, "C_GetFunctionList"));
    if (!getFunctionList || getFunctionList(&m_pFunctions) != CKR_OK || !m_pFunctions) {
        *fault = "no function list";
        return false;
    }
    return true;
}

bool CP11Module::FindTokenSlot(std::string* fault) {
    CK_FUNCTION_LIST* f = m_pFunctions;
    if (f->C_Initialize(nullptr) != CKR_OK) {
        *fault = "C_Initialize failed";
        return false;
    }
    CK_ULONG count = 0;
    std::vector<CK_SLOT_ID> slots;
    // Asks for the count first, then fills; if the second call fails the list is emptied and no
    // slot matches.
    if (f->C_GetSlotList(CK_TRUE, nullptr, &count) == CKR_OK) {
        slots.resize(count);
        if (f->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) count = 0;
        slots.resize(count);
    }
    // Token labels are 32 bytes padded with spaces and not terminated: "demo" is compared as
    // "demo" and 28 spaces, and a longer label is cut at 32.
    char wanted[32];
    std::memset(wanted, ' ', sizeof wanted);
    std::memcpy(wanted, m_strTokenLabel.data(), std::min(m_strTokenLabel.size(), sizeof wanted));
    bool bFound = false;
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info{};
        if (f->C_GetTokenInfo(slot, &info) == CKR_OK &&
            std::memcmp(info.label, wanted, sizeof wanted) == 0) {
            m_slotID = slot;
            bFound = true;
            break;
        }
    }
    // The module is left uninitialised, so PrepareObjects must call C_Initialize again.
    f->C_Finalize(nullptr);
    if (!bFound) *fault = "no token labelled \"" + m_strTokenLabel + "\"";
    return bFound;
}
