/*
 * Maps the device cache's field ids onto byte ranges of a record's 512-byte value and reads them.
 * A record's fields are handed out only once its 4-byte valid flag at the start of the value is
 * nonzero; the flag itself can always be read. GetInfoEx reads through an offset that Find gave,
 * while holding the shared lock.
 */
#include <cstring>

#include "device/cache/CacheTable.h"
#include "platform/ScopedLock.h"

bool CCacheDev::_Field(std::uint32_t fieldId, FieldSpan* span) const {
    switch (fieldId) {
        case QX_CACHE_INFO_VALID:
            *span = {0, 4};
            return true;
        case QX_CACHE_INFO_APPID:
            *span = {4, 2};
            return true;
        case QX_CACHE_INFO_SESSION_COUNT:
            *span = {8, 4};
            return true;
        case QX_CACHE_INFO_RW_SESSION_COUNT:
            *span = {12, 4};
            return true;
        // Spans both 4-byte counts at 8 and 12, so a single read returns the session count
        // followed by the read-write count.
        case QX_CACHE_INFO_SESSION_COUNTS:
            *span = {8, 8};
            return true;
        case QX_CACHE_INFO_FORMAT:
            *span = {16, kCachedFormatSize};
            return true;
        // Starts at 56, which is 16 plus the 40-byte format; 56 + 352 = 408 stays inside the
        // 512-byte value.
        case QX_CACHE_INFO_FILEATTRIBUTES:
            *span = {56, kCachedFileAttributesSize};
            return true;
        default:
            return false;
    }
}

QXR CCacheDev::GetInfoEx(std::uint32_t offset, void* out, std::uint32_t fieldId) {
    FieldSpan span{};
    // Arguments are checked before the lock is taken.
    if (!out || offset == kCacheNoRecord || !_Field(fieldId, &span)) return QXR_INVALID_PARAM;
    CScopedLock lock(this);
    if (!lock.Held()) return QXR_FAILED;
    const std::uint8_t* record = _RecordAt(offset);
    // _RecordAt gives null for an offset that is not on a record boundary, or for a record that
    // failed its check and was freed.
    return record ? _ReadRecord(record, out, fieldId) : QXR_INVALID_PARAM;
}

// The fields of a record that was never filled are not handed out; its valid flag is.
QXR CCacheDev::_ReadRecord(const std::uint8_t* record, void* out, std::uint32_t fieldId) {
    FieldSpan span{};
    if (!_Field(fieldId, &span)) return QXR_INVALID_PARAM;
    const std::uint8_t* value = record + kCacheValueOffset;
    std::uint32_t valid = 0;
    std::memcpy(&valid, value, sizeof(valid));
    if (fieldId != QX_CACHE_INFO_VALID && valid == 0) return QXR_KEY_OPERATION_NOT_INITIALIZED;
    std::memcpy(out, value + span.offset, span.size);
    return QXR_OK;
}
