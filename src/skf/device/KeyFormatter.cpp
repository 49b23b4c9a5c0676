/*
 * Formats a key and drops what the process cached about it. FormatKey runs three steps in order:
 * ClearOldFileSystem erases the old file system as far as the key allows, reads the serial and
 * writes the label; LayOutNewMF builds the new MF; ClearDeviceShareMem removes the shared-cache
 * entries filed under that serial. If the clearing step fails, FormatKey returns before anything
 * new is created and before any cache is touched. LayOutNewMF rewrites the app-size field of the
 * caller's record in place and then stores a trimmed copy of that record on the key.
 * IsFormatRecordUsable checks the record's fields that these steps read.
 */
#include "skf/device/KeyFormatter.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "skf/frame/SKFLog.h"
#include "token/Token.h"

namespace {

constexpr std::uint32_t kMaxRetryCount = 15;
constexpr std::uint8_t kClassicModel = 1;
constexpr std::uint32_t kAtrTextSize = 260;
constexpr std::uint32_t kMinSerialLength = 8;
constexpr std::uint32_t kMaxSerialLength = 32;
constexpr std::uint32_t kAppSizeReserve = 32;
constexpr std::uint32_t kSerialModeDefault = 0;
constexpr std::uint32_t kTransferPlain = 1;
constexpr std::uint32_t kTimeModeDefault = 1;
constexpr std::uint32_t kStoredFormatSize = 256;
constexpr std::uint32_t kClearedTailOffset = 152;
constexpr std::uint32_t kAppDirectorySize = 768;
constexpr std::uint8_t kEraseFileSystem[] = {0x80, 0x0E, 0x00, 0x00, 0x00};

constexpr std::uint16_t kClassKeyFileId = 0x0000;
constexpr std::uint32_t kClassKeyFileSize = 0x300;

// Stores the value little-endian, so 0x01020304 becomes the bytes 04 03 02 01.
void WriteU32(std::uint8_t* bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Every MF file gets the same fixed access and trailing bytes; only the class, size, second access
// byte and number vary from file to file.
FileCreateParams MFFile(std::int32_t fileClass, std::uint32_t size, std::uint8_t access2,
                        std::uint8_t number) {
    FileCreateParams params;
    params.fileClass = fileClass;
    params.size = size;
    params.accessByte1 = 0xF0;
    params.accessByte2 = access2;
    params.byte3 = number;
    params.byte4 = 0x00;
    params.byte5 = 0xFF;
    params.byte6 = 0xFF;
    params.byte7 = 0x00;
    return params;
}

// Builds the file's CREATE FILE with the key's command builder and sends it.
QXR CreateMFFile(IDevice* device, std::uint16_t fileId, const FileCreateParams& params) {
    ICommandBuilder* builder = device->GetCommandBuilder();
    // Without a builder, nothing is sent to the key.
    if (!builder) return QXR_INVALID_HANDLE;
    std::uint8_t command[kMaxBuiltCommandLength];
    std::uint32_t length = sizeof command;
    std::uint32_t timeMode = 0;
    // The builder fills in the command's real length and the time mode that the send must use.
    QXR usrv = builder->QXCreateFile(command, &length, &timeMode, fileId, params);
    if (usrv != QXR_OK) return usrv;
    std::uint8_t reply[kDefaultReplyCapacity];
    std::uint32_t replyLength = sizeof reply;
    // The reply is discarded; only the status comes back.
    return device->SendAPDU(command, length, reply, &replyLength, timeMode);
}

QXR SendCommand(IDevice* device, const std::uint8_t* command, std::uint32_t length) {
    std::uint8_t reply[kDefaultReplyCapacity];
    std::uint32_t replyLength = sizeof reply;
    return device->SendAPDU(command, length, reply, &replyLength, kTimeModeDefault);
}

// The old file system goes as far as the key lets it: an erase right away, then one after
// the label was written and the MF selected. A failure returns before the key is changed
// further.
QXR ClearOldFileSystem(IDevice* device, const std::uint8_t* record, const MFKeys& keys,
                       char* serial) {
    // The ATR text itself is never used; only whether the key answered counts.
    char atr[kAtrTextSize] = {};
    QXR usrv = device->GetATR(atr);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "GetATR failed! usrv = 0x%08x", usrv);
        return usrv;
    }
    // This authentication and the first erase are best effort: a failure is logged and the steps
    // go on.
    usrv = ExternalAuthToClear(device, keys.formatAuthKey);
    if (usrv != QXR_OK) SKF_LOG(LOG_WRN, "ExAuth to clear failed! usrv = 0x%08x", usrv);
    usrv = SendCommand(device, kEraseFileSystem, sizeof kEraseFileSystem);
    if (usrv != QXR_OK) SKF_LOG(LOG_WRN, "First Erase MF failed! usrv = 0x%08x", usrv);

    // A failed read leaves an empty serial, so no cache entries are removed after the format.
    if (device->GetSN(serial, kSerialModeDefault) != QXR_OK) serial[0] = '\0';
    const std::size_t serialLength = ::strnlen(serial, kSerialTextSize);
    // The length is only logged: 1 when it lies between 8 and 32 characters, else 0.
    SKF_LOG(LOG_DBG, "Check bDevInfoInitialized:%d",
            serialLength >= kMinSerialLength && serialLength <= kMaxSerialLength ? 1 : 0);

    // The label is read up to its NUL; IsFormatRecordUsable requires that NUL within
    // kFormatLabelCapacity.
    usrv = device->SetLabel(reinterpret_cast<const char*>(record + kFormatLabelOffset));
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "SetLabel Failed. usrv = 0x%08x", usrv);
        return usrv;
    }
    usrv = device->GetATR(atr);
    if (usrv != QXR_OK) {
        SKF_LOG(LOG_ERR, "GetATR failed! usrv = 0x%08x", usrv);
        return usrv;
    }
    // Each step of this chain runs only if the one before it succeeded, and a failure is only
    // logged, so this function returns QXR_OK once the label and the second ATR read have
    // succeeded.
    usrv = device->SelectFile(FID_MF);
    if (usrv == QXR_OK) usrv = ExternalAuth(device, keys.formatAuthKey);
    if (usrv == QXR_OK) usrv = SendCommand(device, kEraseFileSystem, sizeof kEraseFileSystem);
    if (usrv != QXR_OK) SKF_LOG(LOG_WRN, "EraseMF Failed. usrv = 0x%08x", usrv);
    return QXR_OK;
}

// The stored copy: the record without the device authentication key and the bytes from
// 152 on, in a 256-byte file.
QXR WriteFormatRecord(IDevice* device, const std::uint8_t* record) {
    // The first kFormatRecordSize bytes of the record are copied; the whole buffer of
    // stored.Size() bytes is then written.
    CSecretBytes<kStoredFormatSize> stored;
    std::copy_n(record, kFormatRecordSize, stored.Data());
    // This zeroes the range from the retry-count offset up to the label, and then everything from
    // byte 152 to the end of the record.
    std::fill(stored.Data() + kFormatRetryCountOffset, stored.Data() + kFormatLabelOffset, 0);
    std::fill(stored.Data() + kClearedTailOffset, stored.Data() + kFormatRecordSize, 0);
    return device->WriteFile(FID_FORMAT_INFO, 0, stored.Data(), stored.Size(), kTransferPlain);
}

// Whether a step of the new MF's lay-out failed; its line when it did.
bool Failed(const char* szFormat, QXR usrv) {
    if (usrv == QXR_OK) return false;
    SKF_LOG(LOG_ERR, szFormat, usrv);
    return true;
}

// The new MF: its key file and keys, the empty application directory and the format record.
QXR LayOutNewMF(IDevice* device, std::uint8_t* record, const MFKeys& keys) {
    QXR usrv = CreateMF(device);
    // An MF that already exists counts as created, so a key that kept its MF after the erase can
    // still be formatted.
    if (usrv == QXR_SW_FILE_EXISTS) usrv = QXR_OK;
    if (Failed("CreateMF Failed. usrv = 0x%08x", usrv)) return usrv;
    if (Failed("SelectFile Failed. usrv = 0x%08x", usrv = device->SelectFile(FID_MF))) return usrv;
    usrv =
        CreateMFFile(device, kClassKeyFileId, MFFile(FILE_CLASS_KEY, kClassKeyFileSize, 0xF0, 0));
    if (Failed("Create ClassKey Failed. usrv = 0x%08x", usrv)) return usrv;
    // The keys load into the class key file made just above, with the MF still selected.
    if (Failed("LoadMFKeys Failed. usrv = 0x%08x", usrv = LoadMFKeys(device, keys, record)))
        return usrv;

    usrv =
        CreateMFFile(device, FID_APP_INFO, MFFile(FILE_CLASS_BINARY, kAppDirectorySize, 0x33, 2));
    if (Failed("Create AppInfo Failed. usrv = 0x%08x", usrv)) return usrv;
    if (Failed("Select AppInfo Failed. usrv = 0x%08x", usrv = device->SelectFile(FID_APP_INFO)))
        return usrv;
    // The application directory starts as 768 zero bytes.
    const std::array<std::uint8_t, kAppDirectorySize> emptyDirectory{};
    usrv = device->WriteFile(FID_APP_INFO, 0, emptyDirectory.data(), emptyDirectory.size(),
                             kTransferPlain);
    if (Failed("Write AppInfo Failed. usrv = 0x%08x", usrv)) return usrv;

    usrv = CreateMFFile(device, FID_FORMAT_INFO,
                        MFFile(FILE_CLASS_BINARY, kStoredFormatSize, 0x33, 3));
    if (Failed("Create FormatInfo Failed. usrv = 0x%08x", usrv)) return usrv;
    usrv = device->SelectFile(FID_FORMAT_INFO);
    if (Failed("Select FormatInfo Failed. usrv = 0x%08x", usrv)) return usrv;
    std::uint32_t room = 0;
    if (Failed("GetAvailableRoom Failed. usrv = 0x%08x", usrv = device->GetAvailableRoom(&room)))
        return usrv;
    // As formatting tools have always computed it: a room below 32 per application wraps.
    const std::uint32_t divisor = FormatRecordU32(record, kFormatAppSizeOffset);
    // With room 64000 and divisor 4 the result is 16000 - 32 = 15968. With room 100 and divisor 4
    // it is 25 - 32, which wraps to 4294967289. Either value is written back into the caller's
    // record before the copy is stored.
    WriteU32(record + kFormatAppSizeOffset, room / divisor - kAppSizeReserve);
    // The write's status becomes the function's result.
    Failed("Write FormatInfo Failed. usrv = 0x%08x", usrv = WriteFormatRecord(device, record));
    return usrv;
}

}  // namespace

bool IsFormatRecordUsable(const std::uint8_t* record) {
    if (!record) return false;
    const std::uint32_t keyLength = FormatRecordU32(record, kFormatAuthKeyLengthOffset);
    const auto* label = reinterpret_cast<const char*>(record + kFormatLabelOffset);
    const std::size_t labelLength = ::strnlen(label, kFormatLabelCapacity);
    // This rejects a record whose byte 3 and byte 4 are both 1. The key length must lie between 1
    // and kFormatAuthKeyCapacity. The label must hold 1 to kFormatLabelCapacity - 1 characters, so
    // its NUL falls inside the field.
    return !(record[3] == kClassicModel && record[4] == 1) &&
           FormatRecordU32(record, kFormatRetryCountOffset) <= kMaxRetryCount && keyLength >= 1 &&
           keyLength <= kFormatAuthKeyCapacity && labelLength >= 1 &&
           labelLength < kFormatLabelCapacity && FormatRecordU32(record, kFormatAppSizeOffset) >= 1;
}

QXR FormatKey(IDevice* device, std::uint8_t* record, const MFKeys& keys) {
    char serial[kSerialTextSize] = {};
    QXR usrv = ClearOldFileSystem(device, record, keys, serial);
    if (usrv != QXR_OK) return usrv;
    usrv = LayOutNewMF(device, record, keys);
    // The caches are cleared even when the lay-out failed, because the old file system may already
    // be gone by then.
    ClearDeviceShareMem(serial, static_cast<std::uint32_t>(::strnlen(serial, kSerialTextSize)));
    return usrv;
}

void ClearDeviceShareMem(const char* serial, std::uint32_t serialLength) {
    // An empty serial would match no key's records, so the function returns without doing
    // anything.
    if (serialLength == 0) return;
    const auto* key = reinterpret_cast<const std::uint8_t*>(serial);
    struct Cache {
        const char* name;
        CacheType type;
    };
    for (const Cache& c : {Cache{kSessionKeyCacheName, CACHE_TYPE_SESSION_KEY},
                           Cache{kFormatInfoCacheName, CACHE_TYPE_FORMAT_INFO},
                           Cache{kDevCacheName, CACHE_TYPE_DEV}}) {
        ICache* cache = nullptr;
        ICache::CreateCache(&cache, c.name, c.type);
        // A cache that could not be opened is skipped; the other caches are still cleared.
        if (!cache) continue;
        // The key is the serial's bytes without the NUL that ends them.
        cache->Remove(key, serialLength);
        cache->Release();
    }
    // Failures here are logged at info level and do not change any result.
    if (CFileInAppShareMemory::GetInstance()->RemoveFileInApp(serial, serialLength, 0) != QXR_OK)
        SKF_LOG(LOG_INF, "Remove CacheFileInApp from ShareMemory failed.");
    if (CLargeFileInAppShareMemory::GetInstance()->Invalidate(serial, serialLength, 0) != QXR_OK)
        SKF_LOG(LOG_INF, "Remove LargeCacheFileInApp from ShareMemory failed.");
}
