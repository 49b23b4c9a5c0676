// The provider shell as CNG would load it: the shell loads once per process, so each case
// loads a copy of it in a child process of its own, against a registry of the test's own,
// and reads the shell's log lines afterwards.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ksp/FakeKeyStorage.h"
#include "ksp/KeyStorageProvider.h"
#include "platform/Log.h"
#include "platform/Registry.h"
#include "support/ChildReport.h"
#include "support/TempFolder.h"

namespace fs = std::filesystem;

inline constexpr char kImplementationKey[] = "SOFTWARE\\Tavrimon\\KSP\\QXK40652";
inline constexpr char kImplementationFile[] = "libQX_CSPImpl.so";
inline constexpr char kProviderName[] = "Tavrimon QXK40652 Key Storage Provider";

// One call of GetKeyStorageInterface, as the child that made it saw it.
struct KeyStorageCall {
    bool loaded;  // the shell loaded and exports the function
    NTSTATUS status;
    bool tableWritten;
    bool argumentsPassedOn;         // the fake got the caller's three arguments
    char implementation[PATH_MAX];  // the file the table lives in
};

// Calls the function of a loaded shell the way CNG does.
inline KeyStorageCall CallKeyStorageInterface(void* shell) {
    static const char16_t kName[] = u"Tavrimon QXK40652 Key Storage Provider";
    constexpr std::uint32_t kFlags = 0x5A;
    KeyStorageCall call{};
    auto getInterface =
        shell ? reinterpret_cast<GetKeyStorageInterfaceFn>(::dlsym(shell, "GetKeyStorageInterface"))
              : nullptr;
    if (!getInterface) return call;
    call.loaded = true;
    auto* const untouched = reinterpret_cast<NCRYPT_KEY_STORAGE_FUNCTION_TABLE*>(&call);
    NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table = untouched;
    call.status = getInterface(kName, &table, kFlags);
    call.tableWritten = table != untouched;
    if (!call.tableWritten) return call;
    const auto* fake = reinterpret_cast<const FakeKeyStorageTable*>(table);
    call.argumentsPassedOn =
        fake->providerName == kName && fake->tableOut == &table && fake->flags == kFlags;
    Dl_info info{};
    if (::dladdr(table, &info) && info.dli_fname)
        std::strncpy(call.implementation, info.dli_fname, sizeof call.implementation - 1);
    return call;
}

class KspShellTest : public testing::Test {
protected:
    // Every line of the shell's log, with its source, in a folder of the test's own.
    KspShellTest() {
        fs::create_directory(LogFolder());
        CRegKey key;
        EXPECT_EQ(CRegKey::Create(RegHive::LocalMachine,
                                  "SOFTWARE\\Tavrimon\\QXK40652\\LOG_CONFIG\\CSP", &key),
                  ERROR_SUCCESS);
        key.SetValue("LogFolder", RegValue::String(LogFolder().string()));
        key.SetValue("MaxLogLevel", RegValue::Dword(LOG_DBG));
        key.SetValue("IsLogFileInfo", RegValue::Dword(1));
    }

    fs::path LogFolder() const { return m_folder.Path() / "log"; }

    // A folder of the test's own; with a source, a copy of it there under the
    // implementation's name.
    fs::path Folder(const char* name, const char* implementation = nullptr) const {
        const fs::path folder = m_folder.Path() / name;
        fs::create_directory(folder);
        if (implementation) fs::copy_file(implementation, folder / kImplementationFile);
        return folder;
    }

    // A copy of the shell in a folder of the test's own, beside a copy of implementation.
    fs::path ShellIn(const char* name, const char* implementation = nullptr,
                     const char* fileName = "libQXK_KSP.so") const {
        const fs::path shell = Folder(name, implementation) / fileName;
        fs::copy_file(QXK_KSP_SHELL, shell);
        return shell;
    }

    // Sets KSPImagePath; a value of type REG_NONE leaves the key without it, none removes
    // the key.
    static void SetImagePath(const std::optional<RegValue>& value) {
        CRegKey root;
        if (CRegKey::Open(RegHive::LocalMachine, "SOFTWARE\\Tavrimon", &root) == ERROR_SUCCESS)
            root.DeleteSubKeyTree("KSP");
        if (!value) return;
        CRegKey key;
        ASSERT_EQ(CRegKey::Create(RegHive::LocalMachine, kImplementationKey, &key), ERROR_SUCCESS);
        if (value->type != REG_NONE) {
            ASSERT_EQ(key.SetValue("KSPImagePath", *value), ERROR_SUCCESS);
        }
    }

    // Loads the shell in a child process and calls GetKeyStorageInterface there.
    static std::optional<KeyStorageCall> CallInChild(const fs::path& shell) {
        return RunInChild<KeyStorageCall>([&] {
            return CallKeyStorageInterface(::dlopen(shell.c_str(), RTLD_NOW | RTLD_LOCAL));
        });
    }

    // True when the shell logged text as a whole line at level ("ERR", "WRN", ...).
    bool Logged(const char* level, const std::string& text) const {
        const std::string prefix = std::string(" - ") + level + " -'QXKSPShell";
        const std::string ending = " - " + text;
        for (const std::string& line : LogLines()) {
            if (line.find(prefix) != std::string::npos && line.ends_with(ending)) return true;
        }
        return false;
    }

    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        for (const auto& entry : fs::directory_iterator(LogFolder())) {
            std::ifstream file(entry.path());
            for (std::string line; std::getline(file, line);) lines.push_back(line);
        }
        return lines;
    }

    void ClearLog() const {
        for (const auto& entry : fs::directory_iterator(LogFolder())) fs::remove(entry.path());
    }

    ScopedRegistryRoot m_registry;
    TempFolder m_folder;
};

inline bool SameFile(const fs::path& a, const fs::path& b) {
    std::error_code error;
    return fs::equivalent(a, b, error);
}
