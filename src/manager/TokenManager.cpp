/*
 * Loads the PKCS#11 module by full path and holds the process's single token manager, whose
 * lookups copy shared pointers out under its lock. GetTokenManager makes the manager on first
 * request and DeleteTokenManager resets it, which runs the destructor. The destructor releases the
 * entries before C_Finalize and unloads the module last, once the function list inside it is no
 * longer used.
 */
#include "manager/TokenManager.h"

#include <dlfcn.h>

#include <memory>
#include <new>

#include "platform/Log.h"
#include "platform/ProgramFolder.h"
#include "platform/ScopedLock.h"

namespace {

constexpr const char* kModuleFileName = "libqxk40652_p11.so";

std::unique_ptr<CTokenManager>& TheTokenManager() {
    // A function-local static is made at first call, so it does not depend on the order in which
    // static objects start.
    static std::unique_ptr<CTokenManager> manager;
    return manager;
}

}  // namespace

CTokenManager::~CTokenManager() {
    m_tokens.clear();
    m_tokenMap.clear();
    m_certificateMap.clear();
    if (m_pFunctions) m_pFunctions->C_Finalize(nullptr);
    if (m_pModule) ::dlclose(m_pModule);
}

// Never by the bare name: the search path would let the environment choose the module.
CK_RV CTokenManager::LoadPkcs11Library(const std::string& programFolder) {
    std::string file;
    std::string errors;
    for (const std::string& folder :
         {programFolder, InstalledFolder(programFolder, QXK_PKCS11_MODULE_DIR)}) {
        if (folder.empty()) continue;
        file = folder + "/" + kModuleFileName;
        // RTLD_NOW resolves every symbol at load, so a module missing one fails here, and the next
        // folder is tried instead of a later call failing.
        m_pModule = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m_pModule) break;
        // The errors from both folders are joined with "; " into the one log line.
        errors += errors.empty() ? "" : "; ";
        errors += ::dlerror();
    }
    if (!m_pModule) {
        QXLOG_ERR("The PKCS#11 module cannot be loaded: %s", errors.c_str());
        return CKR_GENERAL_ERROR;
    }
    auto getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(::dlsym(m_pModule, "C_GetFunctionList"));
    if (!getFunctionList) {
        QXLOG_ERR("%s has no C_GetFunctionList.", file.c_str());
        return CKR_GENERAL_ERROR;
    }
    CK_FUNCTION_LIST* functions = nullptr;
    CK_RV rv = getFunctionList(&functions);
    // An OK with no list would leave m_pFunctions null, so it counts as a general error.
    if (rv == CKR_OK && !functions) rv = CKR_GENERAL_ERROR;
    if (rv != CKR_OK) {
        QXLOG_ERR("C_GetFunctionList of %s failed: 0x%08lX", file.c_str(), rv);
        return rv;
    }
    // The list and file are kept before C_Initialize, so a failed start leaves m_bLoaded false and
    // lets RefreshSlots try C_Initialize again.
    m_pFunctions = functions;
    m_strLibraryFile = file;
    rv = m_pFunctions->C_Initialize(nullptr);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        QXLOG_ERR("C_Initialize of %s failed: 0x%08lX", file.c_str(), rv);
        return rv;
    }
    m_bLoaded = true;
    return CKR_OK;
}

TokenEntryPtr CTokenManager::FindTokenById(EntryId id) {
    CScopedLock lock(&m_lock, INFINITE_WAIT);
    const auto found = m_tokenMap.find(id);
    return found == m_tokenMap.end() ? nullptr : found->second;
}

CertEntryPtr CTokenManager::FindCertificateById(EntryId id) {
    CScopedLock lock(&m_lock, INFINITE_WAIT);
    const auto found = m_certificateMap.find(id);
    return found == m_certificateMap.end() ? nullptr : found->second;
}

std::vector<TokenEntryPtr> CTokenManager::TokenList() {
    CScopedLock lock(&m_lock, INFINITE_WAIT);
    return m_tokens;
}

CTokenManager* GetTokenManager() {
    std::unique_ptr<CTokenManager>& manager = TheTokenManager();
    if (!manager) manager.reset(new (std::nothrow) CTokenManager);
    return manager.get();
}

void DeleteTokenManager() { TheTokenManager().reset(); }
