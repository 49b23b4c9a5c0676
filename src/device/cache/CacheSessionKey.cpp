/*
 * The session-key cache keeps three 16-byte SessionKeyEntry slots at the start of each record's
 * value, one per on-card session-key slot. A read copies all three slots. An update writes one
 * slot while holding the shared lock, either unconditionally or after comparing the chosen fields.
 * Each write sits between _BeginChange and _EndChange, so a record whose writer stops partway
 * fails its check and is dropped.
 */
#include <cstring>

#include "device/cache/CacheTable.h"
#include "platform/ScopedLock.h"

// The three entries, whatever field is asked for.
bool CCacheSessionKey::_Field(std::uint32_t, FieldSpan* span) const {
    *span = {0, kSessionKeyEntriesSize};
    return true;
}

// The field id is ignored, because every read returns the three entries.
QXR CCacheSessionKey::GetInfoEx(std::uint32_t offset, void* out, std::uint32_t) {
    if (!out || offset == kCacheNoRecord) return QXR_INVALID_PARAM;
    CScopedLock lock(this);
    if (!lock.Held()) return QXR_FAILED;
    const std::uint8_t* record = _RecordAt(offset);
    return record ? _ReadRecord(record, out, 0) : QXR_INVALID_PARAM;
}

QXR CCacheSessionKey::_ReadRecord(const std::uint8_t* record, void* out, std::uint32_t) {
    std::memcpy(out, record + kCacheValueOffset, kSessionKeyEntriesSize);
    return QXR_OK;
}

QXR CCacheSessionKey::UpdateSessionKeyEntry(std::uint32_t offset, std::uint32_t operation,
                                            const SessionKeyEntry* entry,
                                            std::uint32_t compareFlags, std::uint32_t setFlags,
                                            std::uint32_t index) {
    if (operation != SESSION_KEY_SET && operation != SESSION_KEY_COMPARE_AND_SET) {
        return QXR_INVALID_PARAM;
    }
    // Without a mapped table there is no record to update.
    if (!entry || offset == kCacheNoRecord || !_Mapped()) return QXR_INVALID_PARAM;
    CScopedLock lock(this);
    if (!lock.Held()) return QXR_FAILED;
    std::uint8_t* record = _RecordAt(offset);
    if (!record) return QXR_OBJECT_ERROR;
    // The index is checked only after the lock is held and the record found. The slot starts at
    // value + index * 16; index 2 starts 32 bytes into the value.
    if (index >= kSessionKeyEntryCount) return QXR_KEY_NOT_FOUND;

    std::uint8_t* slot = record + kCacheValueOffset + index * sizeof(SessionKeyEntry);
    // A set overwrites the whole entry, whatever compareFlags and setFlags hold.
    if (operation == SESSION_KEY_SET) {
        _BeginChange(record);
        std::memcpy(slot, entry, sizeof(SessionKeyEntry));
        _EndChange(record);
        return QXR_OK;
    }
    SessionKeyEntry stored;
    std::memcpy(&stored, slot, sizeof(stored));
    // Only the fields whose flags are set are compared. Any mismatch answers QXR_OBJECT_ERROR and
    // writes nothing, which lets a process take a slot only if it still holds the expected owner.
    if (((compareFlags & SESSION_KEY_MATCH_PROCESS) && stored.processId != entry->processId) ||
        ((compareFlags & SESSION_KEY_MATCH_OWNER) && stored.ownerTag != entry->ownerTag) ||
        ((compareFlags & SESSION_KEY_MATCH_SLOT) && stored.keySlotId != entry->keySlotId)) {
        return QXR_OBJECT_ERROR;
    }
    // Only the state is taken from entry, and the stored process, owner and slot ids are kept.
    // Without SESSION_KEY_SET_STATE, a matching compare writes nothing and answers QXR_OK.
    if (setFlags & SESSION_KEY_SET_STATE) {
        stored.state = entry->state;
        _BeginChange(record);
        std::memcpy(slot, &stored, sizeof(stored));
        _EndChange(record);
    }
    return QXR_OK;
}
