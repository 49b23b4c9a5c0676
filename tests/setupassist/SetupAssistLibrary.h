// The installer helper loaded by path, as an installer loads it, for the lifetime of the
// object.
#pragma once

#include <dlfcn.h>

class SetupAssistLibrary {
public:
    using Export = int (*)(const char*);

    // RTLD_NOW resolves every symbol at load, so an unresolved import fails here rather than at
    // the first call; RTLD_LOCAL keeps the library's symbols out of later lookups.
    SetupAssistLibrary() : m_handle(dlopen(QXK_SETUPASSIST_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {
        // On failure both pointers stay null and Loaded is false; dlerror then holds the reason
        // that the fixtures print.
        if (!m_handle) return;
        m_killProcess = reinterpret_cast<Export>(dlsym(m_handle, "SXA_KillProcess"));
        m_cleanPendingRenames =
            reinterpret_cast<Export>(dlsym(m_handle, "SXA_CleanPendingFileRenameOperations"));
    }
    ~SetupAssistLibrary() {
        if (m_handle) dlclose(m_handle);
    }
    // Not copyable, so the handle is closed exactly once.
    SetupAssistLibrary(const SetupAssistLibrary&) = delete;
    SetupAssistLibrary& operator=(const SetupAssistLibrary&) = delete;

    // Each fixture's SetUp asserts this, because the two calls below go through the pointers
    // without checking them.
    bool Loaded() const { return m_killProcess && m_cleanPendingRenames; }

    int KillProcess(const char* names) const { return m_killProcess(names); }
    int CleanPendingFileRenameOperations(const char* patterns) const {
        return m_cleanPendingRenames(patterns);
    }

private:
    void* m_handle;
    Export m_killProcess = nullptr;
    Export m_cleanPendingRenames = nullptr;
};
