/*
 * Keeps one cache file per serial number in a private folder. Each file is a run of fixed-size
 * slots, each either empty or holding one DER certificate and its class. When a key goes, its
 * listed certificates are unregistered from the certificate store. Paths come from
 * CertCacheFilePath. Each reader opens the file, checks it with ValidSlotCount and walks the slots
 * through ReadRecord. Adding a certificate reuses the first free slot before appending, and
 * removal clears slots in place. An authority certificate listed in another key's cache file stays
 * registered, which is why the other files in the folder are scanned.
 */
#include "platform/CertCache.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/CertCacheFile.h"
#include "platform/CertFolders.h"
#include "platform/CertRegistration.h"
#include "platform/Certificate.h"
#include "platform/Log.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFilePrefix = "QXEC2C7B2ED3-";
constexpr std::string_view kFileSuffix = ".certc";
constexpr std::size_t kMaxSerialLength = 200;

// The slot count of an open cache file; a file that is not whole slots is deleted.
QXR ValidSlotCount(CCertCacheFile* cache, const fs::path& file, std::size_t* count) {
    // Any status other than QXR_OK becomes QXR_FAILED for the caller. Only QXR_INVALID_DATA,
    // meaning a size that is not whole slots, deletes the file.
    QXR status = cache->SlotCount(count);
    if (status == QXR_INVALID_DATA) {
        QXLOG_ERR("Cert cache file %s is invalid and deleted.", file.c_str());
        cache->Delete();
    }
    return status == QXR_OK ? QXR_OK : QXR_FAILED;
}

// The record of a slot; nullopt for a slot that holds none or cannot be read whole.
std::optional<CertCacheRecord> ReadRecord(const CCertCacheFile& cache, std::size_t index,
                                          std::size_t* read) {
    CertCacheSlot slot{};
    // read receives how many bytes the slot gave, which a caller may log when the read was short.
    if (cache.ReadSlot(index, &slot, read) != QXR_OK) return std::nullopt;
    return DecodeCertCacheSlot(slot, cache.ReadClass(index));
}

// A slot of the file holds the certificate: of the record's class, or with anyClass of any.
bool Lists(const CCertCacheFile& cache, std::size_t count, const CertCacheRecord& wanted,
           bool anyClass) {
    // Scans every slot, skipping the empty and unreadable ones.
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t read = 0;
        auto record = ReadRecord(cache, i, &read);
        if (record && record->der == wanted.der &&
            (anyClass || record->certClass == wanted.certClass))
            return true;
    }
    return false;
}

// The first slot that holds no certificate; count when every slot holds one.
std::size_t FirstFreeSlot(const CCertCacheFile& cache, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t read = 0;
        // An empty or unreadable slot counts as free, and AddCertToCache overwrites it.
        if (!ReadRecord(cache, i, &read)) return i;
    }
    return count;
}

bool IsCacheFileName(const std::string& name) {
    // The length test requires at least one character between the prefix and the suffix.
    return name.size() > kFilePrefix.size() + kFileSuffix.size() && name.starts_with(kFilePrefix) &&
           name.ends_with(kFileSuffix);
}

bool FileLists(const fs::path& file, const CertCacheRecord& wanted) {
    CCertCacheFile cache;
    std::size_t count = 0;
    // The file is opened without being created, so a file removed meanwhile simply does not list
    // the certificate. A record of any class matches.
    return cache.Open(file, false) == QXR_OK && cache.SlotCount(&count) == QXR_OK &&
           Lists(cache, count, wanted, true);
}

// Another cache file of the folder lists the certificate.
bool ListedByOtherKey(const fs::path& ownFile, const CertCacheRecord& record) {
    std::error_code error;
    // A folder that cannot be read, or a failing step of the iteration, ends the scan as not
    // listed.
    for (fs::directory_iterator item(ownFile.parent_path(), error), end; !error && item != end;
         item.increment(error)) {
        const fs::path& other = item->path();
        // The key's own file is skipped by name, including after it has been deleted.
        if (other.filename() != ownFile.filename() && IsCacheFileName(other.filename().string()) &&
            FileLists(other, record))
            return true;
    }
    return false;
}

}  // namespace

QXR GetCertCacheFolder(fs::path* folder) {
    if (!folder) return QXR_INVALID_PARAM;
    *folder = CertCacheFolder();
    // The folder is made private on every call, so each path handed out lies in a prepared folder.
    return MakePrivateFolder(*folder) ? QXR_OK : QXR_FAILED;
}

QXR CertCacheFilePath(const char* serialNumber, fs::path* file) {
    // The serial number becomes part of the file name, so an empty one, one over 200 characters,
    // or one containing '/' is refused.
    if (!serialNumber || !*serialNumber || std::strlen(serialNumber) > kMaxSerialLength ||
        std::strchr(serialNumber, '/'))
        return QXR_INVALID_PARAM;
    fs::path folder;
    if (QXR status = GetCertCacheFolder(&folder); status != QXR_OK) return status;
    *file = folder / (std::string(kFilePrefix) + serialNumber + std::string(kFileSuffix));
    return QXR_OK;
}

QXR AddCertToCache(const char* serialNumber, const std::vector<std::uint8_t>& der,
                   std::uint32_t certClass) {
    // Only the user and authority classes can be cached, and the class is kept in a single byte.
    if (der.empty() || (certClass != CERT_CLASS_USER && certClass != CERT_CLASS_AUTHORITY))
        return QXR_INVALID_PARAM;
    CertCacheSlot slot{};
    // A DER that does not encode into one slot is refused and logged.
    if (QXR status = EncodeCertCacheSlot(der, &slot); status != QXR_OK) {
        QXLOG_ERR("Cert cannot be cached. length:%zu rv = 0x%08x", der.size(), status);
        return status;
    }
    fs::path file;
    if (QXR status = CertCacheFilePath(serialNumber, &file); status != QXR_OK) return status;
    CCertCacheFile cache;
    std::size_t count = 0;
    // Opened with create set, so the first certificate for a serial number makes its file.
    if (cache.Open(file, true) != QXR_OK) return QXR_FAILED;
    if (QXR status = ValidSlotCount(&cache, file, &count); status != QXR_OK) return status;
    const auto keptClass = static_cast<std::uint8_t>(certClass);
    // The wanted record is built the way a slot reads back, so it compares like the stored
    // records. The same certificate under the other class still gets a slot of its own.
    if (Lists(cache, count, *DecodeCertCacheSlot(slot, keptClass), false)) return QXR_OK;
    // A free slot is reused before the file grows.
    if (const std::size_t index = FirstFreeSlot(cache, count); index < count)
        return cache.WriteSlot(index, slot, keptClass);
    // Once kCertCacheMaxSlots slots are all in use, nothing more is added.
    if (count >= kCertCacheMaxSlots) {
        QXLOG_ERR("Cert cache file %s is full.", file.c_str());
        return QXR_DATA_LEN_RANGE;
    }
    return cache.AppendSlot(slot, keptClass);
}

QXR ReadCachedCerts(const char* serialNumber, std::vector<CertCacheRecord>* records) {
    if (!records) return QXR_INVALID_PARAM;
    records->clear();
    fs::path file;
    if (QXR status = CertCacheFilePath(serialNumber, &file); status != QXR_OK) return status;
    CCertCacheFile cache;
    std::size_t count = 0;
    // A missing file means no certificates and is answered as success with an empty list.
    if (QXR status = cache.Open(file, false); status != QXR_OK)
        return status == QXR_FILE_NOT_EXIST ? QXR_OK : QXR_FAILED;
    if (QXR status = ValidSlotCount(&cache, file, &count); status != QXR_OK) return status;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t read = 0;
        auto record = ReadRecord(cache, i, &read);
        // Identical records from several slots are listed once.
        if (record && std::find(records->begin(), records->end(), *record) == records->end())
            records->push_back(std::move(*record));
    }
    return QXR_OK;
}

QXR RemoveCertFromCache(const char* serialNumber, const std::vector<std::uint8_t>& der,
                        std::uint32_t certClass) {
    if (der.empty() || (certClass != CERT_CLASS_USER && certClass != CERT_CLASS_AUTHORITY))
        return QXR_INVALID_PARAM;
    CertCacheSlot slot{};
    if (EncodeCertCacheSlot(der, &slot) != QXR_OK) return QXR_OK;  // never cached
    const auto wanted = *DecodeCertCacheSlot(slot, static_cast<std::uint8_t>(certClass));
    fs::path file;
    if (QXR status = CertCacheFilePath(serialNumber, &file); status != QXR_OK) return status;
    CCertCacheFile cache;
    std::size_t count = 0;
    if (QXR status = cache.Open(file, false); status != QXR_OK)
        return status == QXR_FILE_NOT_EXIST ? QXR_OK : QXR_FAILED;
    if (QXR status = ValidSlotCount(&cache, file, &count); status != QXR_OK) return status;
    QXR result = QXR_OK;
    // Every matching slot is cleared, and one failed clear does not stop the rest. The answer is
    // QXR_FAILED if any clear failed.
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t read = 0;
        if (ReadRecord(cache, i, &read) == wanted && cache.ClearSlot(i) != QXR_OK)
            result = QXR_FAILED;
    }
    return result;
}

QXR UnRegisterGoneCert(const char* serialNumber, const std::vector<std::uint8_t>& der,
                       std::uint32_t certClass) {
    fs::path file;
    if (QXR status = CertCacheFilePath(serialNumber, &file); status != QXR_OK) return status;
    CertCacheSlot slot{};
    // Only authority certificates are looked up in other keys' files. A user certificate, or one
    // that does not encode, is always unregistered.
    const bool keptForAnotherKey =
        certClass == CERT_CLASS_AUTHORITY && EncodeCertCacheSlot(der, &slot) == QXR_OK &&
        ListedByOtherKey(file, *DecodeCertCacheSlot(slot, static_cast<std::uint8_t>(certClass)));
    if (!keptForAnotherKey) {
        const QXR removed = UnRegisterCertificate(der, certClass);
        // A certificate already missing from the store does not stop its removal from the cache.
        if (removed != QXR_OK && removed != QXR_CERT_NOT_EXISTS) return removed;
    }
    return RemoveCertFromCache(serialNumber, der, certClass);
}

QXR UnRegisterAndClearCertCache(const char* serialNumber) {
    fs::path file;
    if (QXR status = CertCacheFilePath(serialNumber, &file); status != QXR_OK) return status;
    return UnRegisterAndClearCertCacheByFileName(file);
}

QXR UnRegisterAndClearCertCacheByFileName(const fs::path& file) {
    std::vector<std::pair<std::size_t, CertCacheRecord>> records;
    {
        CCertCacheFile cache;
        std::size_t count = 0;
        if (QXR status = cache.Open(file, false); status != QXR_OK)
            return status == QXR_FILE_NOT_EXIST ? QXR_OK : QXR_FAILED;
        if (QXR status = ValidSlotCount(&cache, file, &count); status != QXR_OK) return status;
        for (std::size_t i = 0; i < count; ++i) {
            std::size_t read = 0;
            auto record = ReadRecord(cache, i, &read);
            // A slot read short is logged with its index, and its record, if one decoded, still
            // counts.
            if (read < kCertCacheSlotSize)
                QXLOG_ERR(
                    "  UnRegisterAndClearCertCacheByFileName failed.:Index:%d. "
                    "dwReadLen = %d",
                    static_cast<int>(i), static_cast<int>(read));
            // Each distinct record is kept once, together with the index of its first slot for the
            // log.
            if (record && std::none_of(records.begin(), records.end(),
                                       [&](const auto& known) { return known.second == *record; }))
                records.emplace_back(i, std::move(*record));
        }
        // If the file cannot be deleted, nothing is unregistered.
        if (cache.Delete() != QXR_OK) return QXR_FAILED;
    }
    // The file is gone before the stores are cleared, so that two keys leaving at once do
    // not each keep an authority certificate for the other.
    QXR result = QXR_OK;
    for (const auto& [index, record] : records) {
        // The deleted file no longer lists anything, so only another key's file can keep an
        // authority certificate registered.
        if (record.certClass == CERT_CLASS_AUTHORITY && ListedByOtherKey(file, record)) continue;
        const QXR removed = UnRegisterCertificate(record.der, record.certClass);
        if (removed == QXR_OK) continue;
        // A certificate cached but not registered (or removed by the user) is no fault.
        QXLOG(removed == QXR_CERT_NOT_EXISTS ? LOG_INF : LOG_ERR,
              "  UnRegisterAndClearCertCacheByFileName %d failed.:", static_cast<int>(index));
        result = QXR_FAILED;
    }
    return result;
}
