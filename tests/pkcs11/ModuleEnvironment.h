// What the built module reads of its surroundings, made the test's own for the lifetime of
// the object: shared object names with a prefix of the test's own (what carries it is
// removed at the end), a registry and a temporary folder (the log's) of its own, and a HID
// device folder that holds no key unless the test serves one in /dev.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/ScopedVariable.h"
#include "support/TempFolder.h"
#include "support/TestNameTag.h"
#include "support/TestScope.h"

class ModuleEnvironment {
public:
    enum class HidKeys { None, InDev };

    explicit ModuleEnvironment(HidKeys keys)
        : m_hidFolder("QXK_HID_DEVICE_FOLDER",
                      keys == HidKeys::None ? (m_folder.Path() / "hid").string() : "") {
        std::filesystem::create_directory(m_folder.Path() / "hid");
        std::filesystem::create_directory(m_folder.Path() / "tmp");
    }

    ~ModuleEnvironment() { RemoveSharedObjectsNamedWith(m_strPrefix); }

    ModuleEnvironment(const ModuleEnvironment&) = delete;
    ModuleEnvironment& operator=(const ModuleEnvironment&) = delete;

    const std::filesystem::path& Folder() const { return m_folder.Path(); }

private:
    static std::string OwnPrefix() {
        const char* inherited = std::getenv("QXK_NAME_PREFIX");
        return std::string(inherited ? inherited : "") + TestNameTag() + "-" +
               std::to_string(::getpid()) + "_";
    }

    TempFolder m_folder;
    std::string m_strPrefix = OwnPrefix();
    ScopedVariable m_prefix{"QXK_NAME_PREFIX", m_strPrefix};
    ScopedVariable m_registry{"QXK_REGISTRY_ROOT", (m_folder.Path() / "registry").string()};
    ScopedVariable m_temporary{"TMPDIR", (m_folder.Path() / "tmp").string()};
    ScopedVariable m_hidFolder;
};
