// The file caches over a table another process wrote: every file the table names is read
// whole and in part, written through and dropped; the large-file index drops its entries.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "device/FileStoreDevice.h"
#include "device/cache/FileInAppCache.h"
#include "skf/SharedTableReaders.h"
#include "skf/SharedTableWriter.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct WrittenFile {
    std::string serial;
    std::uint16_t appId;
    std::uint16_t fileId;
    std::uint32_t length;       // as the entry gives it
    std::uint64_t fileChanges;  // the count the entry was stamped with
};

RecordLayout FileTableLayout(std::uint32_t entries, std::uint32_t entrySize) {
    return {sizeof(FileTableHeader), entrySize, entries,
            static_cast<std::uint32_t>(sizeof(FileTableHeader)) + entries * entrySize};
}

bool EntryUsed(const std::uint8_t* entry) {
    FileEntryKey key{};
    std::memcpy(&key, entry, sizeof(key));
    return key.used != 0;
}

TableBytes WrittenTable(const RecordLayout& layout, const std::uint8_t* data, std::size_t size,
                        bool sealed) {
    TableBytes table = TableFromInput(data, size, layout.TableSize());
    if (sealed) layout.Seal(&table, EntryUsed);
    return table;
}

// The files of the entries in use, with a serial number a cache can be asked for.
std::vector<WrittenFile> WrittenFiles(const RecordLayout& layout, const TableBytes& table) {
    std::vector<WrittenFile> files;
    for (std::uint32_t i = 0; i < layout.count; ++i) {
        FileInAppEntry entry{};
        std::memcpy(&entry, layout.Record(table, i),
                    std::min<std::size_t>(sizeof(entry), layout.recordSize));
        const FileEntryKey& key = entry.id;
        if (!key.used || key.keyLength == 0 || key.keyLength > kFileCacheKeySize) continue;
        files.push_back({std::string(reinterpret_cast<const char*>(key.key), key.keyLength),
                         key.appId, key.fileId, entry.fileLength, entry.fileChanges});
    }
    return files;
}

// What the card holds in a file, distinct for each file.
Bytes CardFile(std::uint16_t fileId) {
    Bytes bytes(kFileInAppMaxLength);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(fileId * 31 + i * 7 + 1);
    return bytes;
}

class CFileCacheCheck {
public:
    CFileCacheCheck(IFileInAppShareMemory* cache, const RecordLayout& layout,
                    const TableBytes& written)
        : m_cache(cache), m_layout(layout), m_written(written) {}

    bool Run() {
        const std::vector<WrittenFile> files = WrittenFiles(m_layout, m_written);
        // The key's count stands where the first entry was stamped: its copy may be used.
        CFileStoreDevice::FileChanges() = files.empty() ? 1 : files.front().fileChanges;
        for (const WrittenFile& file : files) m_card.files[file.fileId] = CardFile(file.fileId);
        for (const WrittenFile& file : files) {
            const std::uint32_t length =
                std::clamp<std::uint32_t>(file.length, 1, kFileInAppMaxLength);
            if (!Reads(file, 0, length) || !Reads(file, length - 1, 1)) return false;
        }
        for (const WrittenFile& file : files)
            if (!WritesThrough(file) || !Forgets(file)) return false;
        return true;
    }

private:
    // The part read is the card's, or an intact written entry's of that file; a read is
    // refused only for a part beyond such an entry.
    bool Reads(const WrittenFile& file, std::uint32_t offset, std::uint32_t length) {
        Bytes read(length);
        if (Read(file, offset, &read) != QXR_OK)
            return WrittenEntryEndsBefore(file, offset + length);
        const Bytes& card = m_card.files[file.fileId];
        return std::equal(read.begin(), read.end(), card.begin() + offset) ||
               WrittenEntryHolds(file, offset, read);
    }

    QXR Read(const WrittenFile& file, std::uint32_t offset, Bytes* out) {
        std::uint32_t length = static_cast<std::uint32_t>(out->size());
        const QXR status = m_cache->GetFileInApp(
            &m_card, file.serial.data(), static_cast<std::uint32_t>(file.serial.size()), file.appId,
            file.fileId, out->data(), offset, &length, kFileInAppMaxLength);
        return status == QXR_OK && length != out->size() ? QXR_FAILED : status;
    }

    // The intact written entries of the file, as a cache may keep them.
    std::vector<FileInAppEntry> WrittenEntries(const WrittenFile& file) const {
        std::vector<FileInAppEntry> entries;
        for (std::uint32_t i = 0; i < m_layout.count; ++i) {
            if (!m_layout.Intact(m_written, i)) continue;
            FileInAppEntry entry{};
            std::memcpy(&entry, m_layout.Record(m_written, i), sizeof(entry));
            if (entry.id.used && entry.id.keyLength == file.serial.size() &&
                std::memcmp(entry.id.key, file.serial.data(), file.serial.size()) == 0 &&
                entry.id.appId == file.appId && entry.id.fileId == file.fileId &&
                entry.fileLength <= kFileInAppMaxLength)
                entries.push_back(entry);
        }
        return entries;
    }

    bool WrittenEntryHolds(const WrittenFile& file, std::uint32_t offset, const Bytes& part) const {
        for (const FileInAppEntry& entry : WrittenEntries(file))
            if (offset + part.size() <= entry.fileLength &&
                std::equal(part.begin(), part.end(), entry.content + offset))
                return true;
        return false;
    }

    bool WrittenEntryEndsBefore(const WrittenFile& file, std::uint32_t end) const {
        for (const FileInAppEntry& entry : WrittenEntries(file))
            if (end > entry.fileLength) return true;
        return false;
    }

    // Bytes written through the cache are what a read answers afterwards.
    bool WritesThrough(const WrittenFile& file) {
        const Bytes data = {0xDE, 0xAD, static_cast<std::uint8_t>(file.fileId), 0xEF};
        if (m_cache->WriteFileInApp(&m_card, file.serial.data(),
                                    static_cast<std::uint32_t>(file.serial.size()), file.appId,
                                    file.fileId, data.data(), 0,
                                    static_cast<std::uint32_t>(data.size())) != QXR_OK)
            return false;
        Bytes read(data.size());
        return Read(file, 0, &read) == QXR_OK && read == data;
    }

    // Once the key's files are dropped, a read goes to the card.
    bool Forgets(const WrittenFile& file) {
        if (m_cache->RemoveFileInApp(file.serial.data(),
                                     static_cast<std::uint32_t>(file.serial.size()), 0) != QXR_OK)
            return false;
        const int reads = m_card.reads;
        Bytes read(1);
        return Read(file, 0, &read) == QXR_OK && m_card.reads > reads;
    }

    IFileInAppShareMemory* m_cache;
    const RecordLayout& m_layout;
    const TableBytes& m_written;
    CFileStoreDevice m_card;
};

}  // namespace

bool ReadFileCacheTable(const std::uint8_t* data, std::size_t size, bool sealed) {
    const RecordLayout layout = FileTableLayout(kFileInAppEntryCount, sizeof(FileInAppEntry));
    const TableBytes table = WrittenTable(layout, data, size, sealed);
    CTableWriter writer(kFileInAppCacheName, {kFileInAppMutexName}, table);
    if (!writer.Holds()) return false;
    CFileInAppShareMemory::ReleaseInstance();
    const bool held = CFileCacheCheck(CFileInAppShareMemory::GetInstance(), layout, table).Run();
    CFileInAppShareMemory::ReleaseInstance();
    return held;
}

// The index is only ever cleared: its entries go with the files they name.
bool ReadLargeFileIndexTable(const std::uint8_t* data, std::size_t size, bool sealed) {
    const RecordLayout layout =
        FileTableLayout(kLargeFileInAppEntryCount, sizeof(LargeFileInAppEntry));
    const TableBytes table = WrittenTable(layout, data, size, sealed);
    CTableWriter writer(kLargeFileInAppCacheName, {kLargeFileInAppMutexName}, table);
    if (!writer.Holds()) return false;
    CLargeFileInAppShareMemory::ReleaseInstance();
    ILargeFileInAppShareMemory* index = CLargeFileInAppShareMemory::GetInstance();
    CFileStoreDevice card;
    bool held = true;
    for (const WrittenFile& file : WrittenFiles(layout, table)) {
        card.files[file.fileId] = CardFile(file.fileId);
        const auto serialLength = static_cast<std::uint32_t>(file.serial.size());
        held = held &&
               index->DeleteFile(&card, file.serial.data(), serialLength, file.appId,
                                 file.fileId) == QXR_OK &&
               index->Invalidate(file.serial.data(), serialLength, file.appId) == QXR_OK;
    }
    CLargeFileInAppShareMemory::ReleaseInstance();
    return held;
}
