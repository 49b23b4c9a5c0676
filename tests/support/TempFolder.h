// A temporary folder removed with everything in it when the fixture ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qxk-test-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Points the registry stand-in at a fresh folder for the lifetime of the object.
class ScopedRegistryRoot {
public:
    ScopedRegistryRoot() { ::setenv("QXK_REGISTRY_ROOT", m_folder.Path().c_str(), 1); }
    ~ScopedRegistryRoot() { ::unsetenv("QXK_REGISTRY_ROOT"); }

    const std::filesystem::path& Path() const { return m_folder.Path(); }

private:
    TempFolder m_folder;
};

// Points the certificate stores and the certificate cache folder at a fresh folder for the
// lifetime of the object.
class ScopedCertRoot {
public:
    ScopedCertRoot() { ::setenv("QXK_CERT_ROOT", m_folder.Path().c_str(), 1); }
    ~ScopedCertRoot() { ::unsetenv("QXK_CERT_ROOT"); }

    const std::filesystem::path& Path() const { return m_folder.Path(); }

private:
    TempFolder m_folder;
};
