// Caches of card file contents shared by every process of the user, keyed by a key's
// serial number, an application and a file.
//
// The small-file cache keeps whole files of up to kFileInAppMaxLength bytes (above all the
// container record file of an application), so the processes that use a key read them from
// the card once. A copy is used only while it is known current: it carries the count of the
// key's file changes at which it was read or written (IDevice::FileCopyStamp), and a reader
// that finds the count moved on, or no count it may trust, reads the card. A file it cannot keep
// (too long, a full table, a serial number longer than its key field) is read and written on the
// card all the same. The large-file cache has the same kind of interface for certificates and
// configuration files, but reads and writes them on the card every time; its shared index is only
// ever cleared.
//
// Both are process-wide objects made at first use; a process whose mutex or shared memory
// could not be had gets QXR_NOT_INITIALIZED from their operations.
#pragma once

#include <cstdint>
#include <functional>

#include "device/DeviceInterface.h"
#include "device/cache/SharedFileTable.h"
#include "platform/StatusCode.h"

inline constexpr char kFileInAppCacheName[] =
    "QXEC2C7B2ED3-3645-4631-9CDB-E9FD45F2416EFILEINAPPShareMemory";
inline constexpr char kFileInAppMutexName[] =
    "QXEC2C7B2ED3-3645-4631-9CDB-E9FD45F2416EFILEINAPPShareMemoryMutex";
inline constexpr char kLargeFileInAppCacheName[] =
    "QXEC2C7B2ED3-3645-4631-9CDB-E9FD45F2416ELARGEFILEINAPPShareMemory";
inline constexpr char kLargeFileInAppMutexName[] =
    "QXEC2C7B2ED3-3645-4631-9CDB-E9FD45F2416ELARGEFILEINAPPShareMemoryMutex";

inline constexpr std::uint32_t kFileInAppEntryCount = 64;
inline constexpr std::uint32_t kFileInAppMaxLength = 2650;
inline constexpr std::uint32_t kLargeFileInAppEntryCount = 256;

struct FileInAppEntry {
    FileEntryKey id;
    // The device's FileCopyStamp as the content was read from the card or written there: the
    // copy is current while the stamp still answers the same.
    std::uint64_t fileChanges;
    std::uint32_t fileLength;
    std::uint8_t content[kFileInAppMaxLength];
    std::uint16_t reserved;
};
static_assert(sizeof(FileInAppEntry) == 2712);

struct LargeFileInAppEntry {
    FileEntryKey id;
    std::uint8_t reserved[20];
};
static_assert(sizeof(LargeFileInAppEntry) == 68);

// Reads a file from the card into content, which holds *length bytes; *length becomes the
// number of bytes of the file content stands for.
using CardFileReader = std::function<QXR(std::uint8_t* content, std::uint32_t* length)>;

// Callers may hold Lock around a read-modify-write of a card file, so that other processes
// see either the old content or the new one.
class IFileInAppShareMemory {
public:
    virtual ~IFileInAppShareMemory() = default;
    // Copies *length bytes of the file from offset into out: from the cached copy while it
    // is current, or else the first fullLength bytes of the file are read from the card, kept
    // when they fit, and the part asked for is copied from them.
    QXR GetFileInApp(IDevice* device, const char* serial, std::uint32_t serialLength,
                     std::uint16_t appId, std::uint16_t fileId, std::uint8_t* out,
                     std::uint32_t offset, std::uint32_t* length, std::uint32_t fullLength);
    // The same with the card read by readFile, which may leave out what its caller never
    // uses: the bytes it leaves are zero.
    virtual QXR GetFileInApp(IDevice* device, const char* serial, std::uint32_t serialLength,
                             std::uint16_t appId, std::uint16_t fileId, std::uint8_t* out,
                             std::uint32_t offset, std::uint32_t* length, std::uint32_t fullLength,
                             const CardFileReader& readFile) = 0;
    // Writes to the card, then brings the cached copy in step: updated when it was current
    // and holds the bytes written, and no other device object changed a file meanwhile;
    // dropped otherwise. A file that is not cached stays so. A copy left as it was because
    // another process keeps the table's lock is older than the card, and its stamp says so.
    virtual QXR WriteFileInApp(IDevice* device, const char* serial, std::uint32_t serialLength,
                               std::uint16_t appId, std::uint16_t fileId, const std::uint8_t* data,
                               std::uint32_t offset, std::uint32_t length) = 0;
    // Drops the cached files of a key in one application, or in all for appId 0.
    virtual QXR RemoveFileInApp(const char* serial, std::uint32_t serialLength,
                                std::uint16_t appId) = 0;
    virtual QXR Lock() = 0;
    virtual void Unlock() = 0;
};

class ILargeFileInAppShareMemory {
public:
    virtual ~ILargeFileInAppShareMemory() = default;
    // The content of a file that begins with its 2-byte big-endian length. A null out
    // answers the length; a smaller *length gives QXR_BUFFER_TOO_SMALL and the length. A
    // length of 0, or a file shorter than its length, is QXR_INVALID_DATA.
    virtual QXR ReadLengthPrefixedFile(IDevice* device, const char* serial,
                                       std::uint32_t serialLength, std::uint16_t appId,
                                       std::uint16_t fileId, std::uint8_t* out,
                                       std::uint32_t* length) = 0;
    virtual QXR WriteFile(IDevice* device, const char* serial, std::uint32_t serialLength,
                          std::uint16_t appId, std::uint16_t fileId, const std::uint8_t* data,
                          std::uint32_t length) = 0;
    virtual QXR WriteFileAt(IDevice* device, const char* serial, std::uint32_t serialLength,
                            std::uint16_t appId, std::uint16_t fileId, const std::uint8_t* data,
                            std::uint32_t offset, std::uint32_t length) = 0;
    // The first *length bytes of the file; *length becomes the number read.
    virtual QXR ReadFile(IDevice* device, const char* serial, std::uint32_t serialLength,
                         std::uint16_t appId, std::uint16_t fileId, std::uint8_t* out,
                         std::uint32_t* length) = 0;
    // Drops the index entries of a key in one application, or in all for appId 0.
    virtual QXR Invalidate(const char* serial, std::uint32_t serialLength, std::uint16_t appId) = 0;
    // Deletes the card file and its index entry.
    virtual QXR DeleteFile(IDevice* device, const char* serial, std::uint32_t serialLength,
                           std::uint16_t appId, std::uint16_t fileId) = 0;
    // QXR_OK once the shared index is had, so that no file operation can fail for want of it;
    // else QXR_NO_MEMORY when the user's objects have no room for it, QXR_NOT_INITIALIZED.
    virtual QXR EnsureMapped() = 0;
    virtual QXR Lock() = 0;
    virtual void Unlock() = 0;
};

class CFileInAppShareMemory final : public IFileInAppShareMemory {
public:
    // Made, complete, at the first call; never null.
    static IFileInAppShareMemory* GetInstance();
    // The cache when this process has made it, else null.
    static IFileInAppShareMemory* InstanceIfMade();
    static void ReleaseInstance();

    using IFileInAppShareMemory::GetFileInApp;
    QXR GetFileInApp(IDevice* device, const char* serial, std::uint32_t serialLength,
                     std::uint16_t appId, std::uint16_t fileId, std::uint8_t* out,
                     std::uint32_t offset, std::uint32_t* length, std::uint32_t fullLength,
                     const CardFileReader& readFile) override;
    QXR WriteFileInApp(IDevice* device, const char* serial, std::uint32_t serialLength,
                       std::uint16_t appId, std::uint16_t fileId, const std::uint8_t* data,
                       std::uint32_t offset, std::uint32_t length) override;
    QXR RemoveFileInApp(const char* serial, std::uint32_t serialLength,
                        std::uint16_t appId) override;
    QXR Lock() override { return m_table.Lock(); }
    void Unlock() override { m_table.Unlock(); }

private:
    CFileInAppShareMemory();

    // The cached copy of a file, or null; under the lock.
    FileInAppEntry* _Lookup(const FileKey& key);
    // The cached copy of a file when it was read or written at stamp, which is not 0.
    FileInAppEntry* _LookupCurrent(const FileKey& key, std::uint64_t stamp);
    // Copies a part of a cached file; under the lock.
    static QXR _CopyOut(const FileInAppEntry* entry, std::uint32_t offset, std::uint32_t length,
                        std::uint8_t* out);
    // Keeps a file read from the card at stamp, unless the cache changed since generation was
    // taken, the file does not fit or no stamp can be trusted.
    QXR _Store(const FileKey& key, const std::uint8_t* content, std::uint32_t length,
               std::uint32_t generation, std::uint64_t stamp);
    // Brings the cached copy in step with a card write of that status, made between the
    // stamps before and after; after is 0 when other commands than the write's may have
    // changed a file meanwhile.
    QXR _AfterWrite(const FileKey& key, QXR writeStatus, const std::uint8_t* data,
                    std::uint32_t offset, std::uint32_t length, std::uint64_t before,
                    std::uint64_t after);

    CSharedFileTable m_table;
};

class CLargeFileInAppShareMemory final : public ILargeFileInAppShareMemory {
public:
    // Made, complete, at the first call; never null.
    static ILargeFileInAppShareMemory* GetInstance();
    // The cache when this process has made it, else null.
    static ILargeFileInAppShareMemory* InstanceIfMade();
    static void ReleaseInstance();

    QXR ReadLengthPrefixedFile(IDevice* device, const char* serial, std::uint32_t serialLength,
                               std::uint16_t appId, std::uint16_t fileId, std::uint8_t* out,
                               std::uint32_t* length) override;
    QXR WriteFile(IDevice* device, const char* serial, std::uint32_t serialLength,
                  std::uint16_t appId, std::uint16_t fileId, const std::uint8_t* data,
                  std::uint32_t length) override;
    QXR WriteFileAt(IDevice* device, const char* serial, std::uint32_t serialLength,
                    std::uint16_t appId, std::uint16_t fileId, const std::uint8_t* data,
                    std::uint32_t offset, std::uint32_t length) override;
    QXR ReadFile(IDevice* device, const char* serial, std::uint32_t serialLength,
                 std::uint16_t appId, std::uint16_t fileId, std::uint8_t* out,
                 std::uint32_t* length) override;
    QXR Invalidate(const char* serial, std::uint32_t serialLength, std::uint16_t appId) override;
    QXR DeleteFile(IDevice* device, const char* serial, std::uint32_t serialLength,
                   std::uint16_t appId, std::uint16_t fileId) override;
    QXR EnsureMapped() override { return m_table.EnsureMapped(); }
    QXR Lock() override { return m_table.Lock(); }
    void Unlock() override { m_table.Unlock(); }

private:
    CLargeFileInAppShareMemory();

    CSharedFileTable m_table;
};
