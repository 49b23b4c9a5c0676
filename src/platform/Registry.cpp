/*
 * Keeps the registry hives as text files and gives CRegKey its operations over them. Every write
 * goes through ModifyHive: it creates the hive folder, takes a lock file beside the hive, reloads
 * the whole file, applies a change callback and stores the whole file again. Reads go through
 * ReadKey or LoadHive, which load the file without taking the lock. A CRegKey holds only its hive
 * and normalised path, so each call reads the file afresh, and a key deleted by another process
 * shows up as an error on the next call.
 */
#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "platform/EnvironmentPath.h"
#include "platform/FileReplace.h"
#include "platform/PrivateFolder.h"
#include "platform/RegistryHive.h"
#include "platform/UserObjectFolder.h"

namespace {

namespace fs = std::filesystem;

// The user's configuration folder; without a home, the user's object folder, which lasts
// until the machine stops.
fs::path UserConfigFolder() {
    if (std::string config = UserBaseFolder("XDG_CONFIG_HOME", ".config"); !config.empty())
        return config;
    if (std::string objects; UserObjectFolder(&objects) == QXR_OK) return objects;
    return {};
}

long ErrnoToWinError(int error) {
    // Permission-like failures, ELOOP among them, become ERROR_ACCESS_DENIED; every other errno
    // becomes ERROR_INVALID_DATA.
    return error == EACCES || error == EPERM || error == EROFS || error == ELOOP
               ? ERROR_ACCESS_DENIED
               : ERROR_INVALID_DATA;
}

// Reads the hive file; a missing file is an empty hive.
long LoadHive(const fs::path& file, CRegHive* hive) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Any other open failure, such as a permission error, is reported instead of being treated
        // as an empty hive.
        if (errno != ENOENT) return ErrnoToWinError(errno);
        *hive = CRegHive();
        return ERROR_SUCCESS;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // An interrupted read is retried. A return of 0 means end of file and a negative one means
        // an error; both close the descriptor before leaving the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno is saved before close, which may overwrite it.
            int error = n < 0 ? errno : 0;
            ::close(fd);
            if (n < 0) return ErrnoToWinError(error);
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    auto parsed = CRegHive::Parse(text);
    // Text that is not a valid hive is refused, so a write to a damaged hive fails at this load
    // instead of overwriting the file.
    if (!parsed) return ERROR_BADDB;
    *hive = std::move(*parsed);
    return ERROR_SUCCESS;
}

long StoreHive(const fs::path& file, const CRegHive& hive, mode_t mode) {
    const std::string text = hive.Serialise();
    const int error = ReplaceFileContent(file, text.data(), text.size(), mode);
    // A nonzero answer from ReplaceFileContent is mapped through ErrnoToWinError, the same way as
    // a read error.
    return error ? ErrnoToWinError(error) : ERROR_SUCCESS;
}

// The machine hive is readable by everybody and the user hive only by its owner; the lock file
// gets the same mode.
mode_t HiveFileMode(RegHive hive) { return hive == RegHive::LocalMachine ? 0644 : 0600; }

// Not for a privileged process: its caller must not choose what it reads as the machine's
// settings (the folder a provider is loaded from among them).
const char* MovedRoot() { return EnvironmentPath("QXK_REGISTRY_ROOT"); }

// Makes the hive's folder. The current user's hive lives in a folder closed to everybody
// else, which in its own place must be the user's.
long MakeHiveFolder(const fs::path& file, RegHive hive) {
    // An empty file name means the user has no configuration folder, so there is nowhere to write.
    if (file.empty()) return ERROR_ACCESS_DENIED;
    std::error_code error;
    fs::create_directories(file.parent_path(), error);
    if (hive == RegHive::LocalMachine) return ERROR_SUCCESS;
    if (MovedRoot()) {
        // Under a moved root the folder is only narrowed to the owner, without the ownership check
        // that PrivateFolder makes.
        fs::permissions(file.parent_path(), fs::perms::owner_all, error);
        return ERROR_SUCCESS;
    }
    // PrivateFolder refuses a link, a non-folder or another user's folder, and removes group and
    // other access from the user's own.
    return PrivateFolder(file.parent_path(), true) == QXR_OK ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Loads the hive under the write lock (a lock file beside it: one writer at a time across
// processes and threads), lets change edit it and stores it when change answers
// ERROR_SUCCESS.
long ModifyHive(RegHive hive, const std::function<long(CRegHive&)>& change) {
    const fs::path file = RegistryHiveFile(hive);
    if (long status = MakeHiveFolder(file, hive); status != ERROR_SUCCESS) return status;
    // The folder must exist before this step because the lock file lives in it. The lock object
    // stays alive until the function returns, so it spans the load, the change and the store.
    CFileWriteLock lock(file.string() + ".lock", HiveFileMode(hive));
    if (lock.Error()) return ErrnoToWinError(lock.Error());
    CRegHive contents;
    // The hive is reloaded under the lock, so changes another writer stored in the meantime are
    // kept and not overwritten.
    if (long status = LoadHive(file, &contents); status != ERROR_SUCCESS) return status;
    // A change that answers an error leaves the file untouched.
    if (long status = change(contents); status != ERROR_SUCCESS) return status;
    return StoreHive(file, contents, HiveFileMode(hive));
}

long ReadKey(RegHive hive, const std::string& path, const std::function<void(RegHiveKey&)>& read) {
    CRegHive contents;
    if (long status = LoadHive(RegistryHiveFile(hive), &contents); status != ERROR_SUCCESS)
        return status;
    RegHiveKey* key = contents.Find(path);
    // A missing key and a missing hive file both end here; the second reaches this point because
    // an absent file loads as an empty hive.
    if (!key) return ERROR_FILE_NOT_FOUND;
    read(*key);
    return ERROR_SUCCESS;
}

}  // namespace

std::string RegistryHiveFile(RegHive hive) {
    const char* fileName = hive == RegHive::LocalMachine ? "HKLM.reg" : "HKCU.reg";
    // A moved root holds both hive files directly, with no qxk40652 subfolder.
    if (const char* root = MovedRoot()) return (fs::path(root) / fileName).string();
    if (hive == RegHive::LocalMachine) return (fs::path("/etc/qxk40652") / fileName).string();
    const fs::path config = UserConfigFolder();
    // Without a configuration folder the answer is empty. MakeHiveFolder turns that into
    // ERROR_ACCESS_DENIED, and LoadHive sees it as an absent file, because open("") fails with
    // ENOENT.
    return config.empty() ? std::string() : (config / "qxk40652" / fileName).string();
}

long CRegKey::Open(RegHive hive, std::string_view path, CRegKey* key) {
    if (!key) return ERROR_INVALID_PARAMETER;
    const std::string normal = RegNormalisePath(path);
    // The empty path is the hive root, which opens without touching the file. Any other path is
    // read once, only to confirm the key exists.
    if (!normal.empty()) {
        long status = ReadKey(hive, normal, [](RegHiveKey&) {});
        if (status != ERROR_SUCCESS) return status;
    }
    key->m_hive = hive;
    key->m_path = normal;
    return ERROR_SUCCESS;
}

long CRegKey::Create(RegHive hive, std::string_view path, CRegKey* key) {
    if (!key) return ERROR_INVALID_PARAMETER;
    const std::string normal = RegNormalisePath(path);
    if (!normal.empty()) {
        long status = ModifyHive(hive, [&](CRegHive& contents) {
            // CRegHive::Create also adds every missing parent; an existing key keeps its stored
            // spelling.
            if (!contents.Find(normal)) contents.Create(normal);
            return ERROR_SUCCESS;
        });
        if (status != ERROR_SUCCESS) return status;
    }
    key->m_hive = hive;
    key->m_path = normal;
    return ERROR_SUCCESS;
}

long CRegKey::QueryValue(std::string_view name, RegValue* value) const {
    if (!value) return ERROR_INVALID_PARAMETER;
    bool found = false;
    long status = ReadKey(m_hive, m_path, [&](RegHiveKey& key) {
        if (auto* named = key.Find(name)) {
            *value = named->value;
            found = true;
        }
    });
    if (status != ERROR_SUCCESS) return status;
    // A missing key and a missing value both answer ERROR_FILE_NOT_FOUND.
    return found ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

long CRegKey::QueryString(std::string_view name, std::string* text) const {
    RegValue value;
    if (long status = QueryValue(name, &value); status != ERROR_SUCCESS) return status;
    // A value of the wrong type gives ERROR_INVALID_DATA, which is distinct from a missing value.
    return value.AsString(text) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

long CRegKey::QueryDword(std::string_view name, std::uint32_t* number) const {
    RegValue value;
    if (long status = QueryValue(name, &value); status != ERROR_SUCCESS) return status;
    return value.AsDword(number) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

long CRegKey::SetValue(std::string_view name, const RegValue& value) const {
    return ModifyHive(m_hive, [&](CRegHive& contents) {
        // The root entry is created on demand for writing. Any other key that is missing at write
        // time answers ERROR_KEY_DELETED.
        RegHiveKey* key = m_path.empty() ? &contents.Create("") : contents.Find(m_path);
        if (!key) return ERROR_KEY_DELETED;
        // Replacing a value keeps the name as it was first stored; only its RegValue changes.
        if (auto* named = key->Find(name))
            named->value = value;
        else
            key->values.push_back({std::string(name), value});
        return ERROR_SUCCESS;
    });
}

long CRegKey::DeleteValue(std::string_view name) const {
    return ModifyHive(m_hive, [&](CRegHive& contents) {
        RegHiveKey* key = contents.Find(m_path);
        if (!key) return ERROR_FILE_NOT_FOUND;
        const std::string folded = RegFoldCase(name);
        // Every value whose name folds to the same text is removed.
        auto removed = std::erase_if(
            key->values, [&](const RegNamedValue& v) { return RegFoldCase(v.name) == folded; });
        return removed ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
}

long CRegKey::EnumValues(std::vector<RegNamedValue>* values) const {
    if (!values) return ERROR_INVALID_PARAMETER;
    // The copy holds each value's stored name and bytes, in stored order.
    return ReadKey(m_hive, m_path, [&](RegHiveKey& key) { *values = key.values; });
}

long CRegKey::EnumSubKeys(std::vector<std::string>* names) const {
    if (!names) return ERROR_INVALID_PARAMETER;
    CRegHive contents;
    if (long status = LoadHive(RegistryHiveFile(m_hive), &contents); status != ERROR_SUCCESS)
        return status;
    // The root needs no key entry of its own; any other path must exist as a key.
    if (!m_path.empty() && !contents.Find(m_path)) return ERROR_FILE_NOT_FOUND;
    *names = contents.SubKeyNames(m_path);
    return ERROR_SUCCESS;
}

long CRegKey::DeleteSubKeyTree(std::string_view subKey) const {
    const std::string normal = RegNormalisePath(subKey);
    // An empty subkey would name this key itself, so it is refused.
    if (normal.empty()) return ERROR_INVALID_PARAMETER;
    // For example, on key Software\App the subKey Old/ deletes Software\App\Old and every key
    // below it.
    const std::string full = m_path.empty() ? normal : m_path + "\\" + normal;
    return ModifyHive(m_hive, [&](CRegHive& contents) {
        return contents.DeleteTree(full) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
}
