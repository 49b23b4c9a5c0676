/*
 * Keeps each store as a private folder under CertStoresFolder, with one serialised entry file per
 * certificate named by its thumbprint in hex. Add and Delete hold the folder's .lock file through
 * CFileWriteLock, and Add rewrites whole entry files. Find, Enum and FindByPublicKey read without
 * that lock. Errno values are mapped to the Windows error codes that callers compare against.
 */
#include "platform/CertStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "platform/ByteHelpers.h"
#include "platform/CertFolders.h"
#include "platform/FileReplace.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxStoreNameLength = 64;
// Entry files above 1 MiB are refused as ERROR_INVALID_DATA before any read.
constexpr off_t kMaxEntryFileSize = 1 << 20;

// Only letters, digits, '_' and '-' are allowed, so a store name cannot reach outside
// CertStoresFolder.
bool ValidStoreName(std::string_view name) {
    return !name.empty() && name.size() <= kMaxStoreNameLength &&
           std::all_of(name.begin(), name.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

long ErrnoToWinError(int error) {
    if (error == ENOENT) return CRYPT_E_NOT_FOUND;
    // ENOENT becomes CRYPT_E_NOT_FOUND, so a missing entry reads as an absent certificate; any
    // other unlisted errno becomes ERROR_INVALID_DATA.
    return error == EACCES || error == EPERM || error == EROFS ? ERROR_ACCESS_DENIED
                                                               : ERROR_INVALID_DATA;
}

std::string EntryFileName(const CertThumbprint& thumbprint) {
    char hex[2 * sizeof(CertThumbprint) + 1];
    return BytesToHexString(thumbprint.data(), thumbprint.size(), hex);
}

bool IsEntryFileName(const std::string& name) {
    // Only names of exactly that length made of digits and upper-case A-F count, which skips .lock
    // and every other name.
    return name.size() == 2 * sizeof(CertThumbprint) &&
           std::all_of(name.begin(), name.end(),
                       [](unsigned char c) { return std::isdigit(c) || (c >= 'A' && c <= 'F'); });
}

long ReadEntryFile(const fs::path& file, CertStoreEntry* entry) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ErrnoToWinError(errno);
    std::vector<std::uint8_t> bytes;
    struct stat status {};
    long result = ERROR_SUCCESS;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size > kMaxEntryFileSize) {
        result = ERROR_INVALID_DATA;
    } else {
        bytes.resize(static_cast<std::size_t>(status.st_size));
        // One pread must return the whole file; a short read answers ERROR_INVALID_DATA without
        // retrying.
        ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
        if (n != static_cast<ssize_t>(bytes.size())) result = ERROR_INVALID_DATA;
    }
    ::close(fd);
    if (result != ERROR_SUCCESS) return result;
    auto parsed = ParseCertStoreEntry(bytes);
    if (!parsed) return ERROR_INVALID_DATA;
    *entry = std::move(*parsed);
    return ERROR_SUCCESS;
}

// Writes a temporary file beside the entry and renames it over the entry.
long WriteEntryFile(const fs::path& file, const CertStoreEntry& entry) {
    const std::vector<std::uint8_t> bytes = SerialiseCertStoreEntry(entry);
    const int error = ReplaceFileContent(file, bytes.data(), bytes.size(), 0600);
    return error ? ErrnoToWinError(error) : ERROR_SUCCESS;
}

// The store's lock file: one writer at a time across processes and threads.
fs::path StoreLockFile(const fs::path& folder) { return folder / ".lock"; }

}  // namespace

long CCertStore::Open(std::string_view name, CCertStore* store) {
    if (!store || !ValidStoreName(name)) return ERROR_INVALID_PARAMETER;
    std::string folded(name);
    std::transform(folded.begin(), folded.end(), folded.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    fs::path folder = CertStoresFolder() / folded;
    // Opening creates the folder when it is absent, so the folder exists once Open succeeds.
    if (!MakePrivateFolder(folder)) return ERROR_ACCESS_DENIED;
    store->m_folder = std::move(folder);
    return ERROR_SUCCESS;
}

long CCertStore::Add(const CertStoreEntry& entry) const {
    X509CertInfo info;
    if (DecodeX509Certificate(entry.der.data(), entry.der.size(), &info) != QXR_OK)
        return CRYPT_E_ASN1_BADTAG;
    // Only the first info.encodedLength bytes are stored, and anything after the certificate is
    // dropped.
    CertStoreEntry added{{entry.der.begin(), entry.der.begin() + info.encodedLength},
                         entry.keyProvInfo};
    const fs::path file = m_folder / EntryFileName(info.thumbprint);
    CFileWriteLock lock(StoreLockFile(m_folder), 0600);
    if (lock.Error()) return ErrnoToWinError(lock.Error());
    CertStoreEntry existing;
    // Re-adding the same certificate without key provider information keeps the information
    // already stored; every other case overwrites the entry.
    if (ReadEntryFile(file, &existing) == ERROR_SUCCESS && existing.der == added.der &&
        !added.keyProvInfo)
        added.keyProvInfo = existing.keyProvInfo;
    return WriteEntryFile(file, added);
}

long CCertStore::Find(const CertThumbprint& thumbprint, CertStoreEntry* entry) const {
    CertStoreEntry found;
    // Takes no store lock; only Add and Delete do.
    long status = ReadEntryFile(m_folder / EntryFileName(thumbprint), &found);
    if (status == ERROR_SUCCESS && entry) *entry = std::move(found);
    return status;
}

long CCertStore::FindByPublicKey(const std::vector<std::uint8_t>& publicKey,
                                 CertThumbprint* thumbprint) const {
    if (!thumbprint) return ERROR_INVALID_PARAMETER;
    std::vector<CertStoreEntry> entries;
    // Enum returns entries in sorted file-name order, so the match found is the one whose
    // thumbprint hex sorts lowest.
    if (long status = Enum(&entries); status != ERROR_SUCCESS) return status;
    for (const auto& candidate : entries) {
        X509CertInfo info;
        if (DecodeX509Certificate(candidate.der.data(), candidate.der.size(), &info) == QXR_OK &&
            info.publicKey == publicKey) {
            *thumbprint = info.thumbprint;
            return ERROR_SUCCESS;
        }
    }
    return CRYPT_E_NOT_FOUND;
}

long CCertStore::Delete(const CertThumbprint& thumbprint) const {
    CFileWriteLock lock(StoreLockFile(m_folder), 0600);
    if (lock.Error()) return ErrnoToWinError(lock.Error());
    // A missing entry answers CRYPT_E_NOT_FOUND through ErrnoToWinError.
    if (::unlink((m_folder / EntryFileName(thumbprint)).c_str()) != 0)
        return ErrnoToWinError(errno);
    return ERROR_SUCCESS;
}

long CCertStore::Enum(std::vector<CertStoreEntry>* entries) const {
    if (!entries) return ERROR_INVALID_PARAMETER;
    std::error_code error;
    std::vector<std::string> names;
    for (fs::directory_iterator item(m_folder, error), end; !error && item != end;
         item.increment(error)) {
        std::string name = item->path().filename().string();
        if (IsEntryFileName(name)) names.push_back(std::move(name));
    }
    if (error) return ErrnoToWinError(error.value());
    // Sorting gives an order that does not depend on how the directory lists its files.
    std::sort(names.begin(), names.end());
    entries->clear();
    for (const auto& name : names) {
        CertStoreEntry entry;
        // An entry file that cannot be read or parsed is left out silently, and Enum still answers
        // ERROR_SUCCESS.
        if (ReadEntryFile(m_folder / name, &entry) == ERROR_SUCCESS)
            entries->push_back(std::move(entry));
    }
    return ERROR_SUCCESS;
}
