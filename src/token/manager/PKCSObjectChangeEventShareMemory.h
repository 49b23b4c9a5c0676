// The object-change table: for each key, by serial number, when its objects were last
// changed by any process of the user, and what the last changes were. The bytes behind the
// layout header are a fixed format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "token/manager/ShareMemoryBase.h"

inline constexpr std::uint32_t kObjectChangeEntryCount = 8;
inline constexpr std::size_t kObjectChangeSerialSize = 36;  // with the terminator
// The changes an entry remembers; a process that missed more reads every object again.
inline constexpr std::uint32_t kObjectChangeRecordCount = 16;

enum ObjectChangeKind : std::uint16_t {
    kAnyObjectChanged = 0,   // what changed is not told: every object is read again
    kObjectFileWritten = 1,  // the object of the file is new or written again
    kObjectFileRemoved = 2,  // the file's object is gone
    kObjectFileMoved = 3,    // the object of movedFrom now lives, changed, in the file
};

// One change, with the key's count of file-changing commands before and after it (0 when
// the key keeps no count), by which a reader tells whether another user's commands came
// between the changes it knows of.
struct ObjectChangeRecord {
    std::uint32_t generation;
    std::uint16_t kind;
    std::uint16_t fileId;
    std::uint16_t movedFrom;
    std::uint16_t reserved[3];
    std::uint64_t fileChangesBefore;
    std::uint64_t fileChangesAfter;
};
static_assert(sizeof(ObjectChangeRecord) == 32);

struct ObjectChangeEntry {
    std::uint32_t used;
    char serial[kObjectChangeSerialSize];
    std::uint32_t tick;        // of the last change
    std::uint32_t generation;  // counts the changes; the last record carries it
    std::uint32_t reserved;
    ObjectChangeRecord records[kObjectChangeRecordCount];  // by generation modulo the count
};
static_assert(sizeof(ObjectChangeEntry) == 568 && offsetof(ObjectChangeEntry, tick) == 40 &&
              offsetof(ObjectChangeEntry, records) == 56);

struct ObjectChangeTable {
    ObjectChangeEntry entries[kObjectChangeEntryCount];
};
static_assert(sizeof(ObjectChangeTable) == 4544);

// Where a process stands in a key's changes.
struct ObjectChangeMark {
    std::uint32_t tick = 0;
    std::uint32_t generation = 0;
};

class CPKCSObjectChangeEventShareMemory
    : public CShareMemoryBase<CPKCSObjectChangeEventShareMemory> {
public:
    using Layout = ObjectChangeTable;

    std::uint32_t GetSize() const override { return sizeof(Layout); }
    const char* GetName() const override {
        return "QXEC2C7B2ED3-81F3BDA5284PKCSObjectChangeEventShareMemory";
    }
    const char* GetMutexName() const override {
        return "QXEC2C7B2ED3-721964D695C5PKCSObjectChangeEventShareMemoryMutex";
    }

    // Records the tick in the key's entry, or in the first free one; nothing is recorded
    // when all entries belong to other keys or the serial is longer than 35 characters.
    // A new tick in an entry present counts as a change of any object.
    void SetChangeEvent(const char* serial, std::uint32_t tick);
    // Records a change made now: the tick, or one past the entry's present mark when the
    // tick is not later, so that two changes within one millisecond still differ for the
    // processes that saw the first. Answers the mark recorded.
    std::uint32_t StampChangeEvent(const char* serial, std::uint32_t tick);
    // As StampChangeEvent, telling what changed; *mark is where the entry stands after it.
    // False when nothing could be recorded.
    bool RecordChange(const char* serial, std::uint32_t tick, const ObjectChangeRecord& change,
                      ObjectChangeMark* mark);
    bool GetChangeEvent(const char* serial, std::uint32_t* tick);
    bool GetChangeMark(const char* serial, ObjectChangeMark* mark);
    // The changes after generation seen, oldest first, with where the entry stands; false
    // when the entry is missing or no longer holds every one of them.
    bool ChangesSince(const char* serial, std::uint32_t seen,
                      std::vector<ObjectChangeRecord>* changes, ObjectChangeMark* mark);
    bool HasChangeEvent(const char* serial);
    // 1, also when the key has no entry; 0 without a table.
    int ClearChangeEvent(const char* serial);

private:
    // The key's entry, or null.
    static ObjectChangeEntry* _Find(ObjectChangeTable* table, const char* serial);
    // The key's entry, made in the first free place when missing; null when none is free.
    static ObjectChangeEntry* _FindOrMake(ObjectChangeTable* table, const char* serial);
    static void _Append(ObjectChangeEntry* entry, ObjectChangeRecord change);
};
