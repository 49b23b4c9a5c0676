// The object-change table: for each key, by serial number, when its objects were last
// changed by any process of the user. The bytes behind the layout header are a fixed
// format.
#pragma once

#include <cstddef>
#include <cstdint>

#include "token/manager/ShareMemoryBase.h"

inline constexpr std::uint32_t kObjectChangeEntryCount = 8;
inline constexpr std::size_t kObjectChangeSerialSize = 36;  // with the terminator

struct ObjectChangeEntry {
    std::uint32_t used;
    char serial[kObjectChangeSerialSize];
    std::uint32_t tick;  // of the last change
};
static_assert(sizeof(ObjectChangeEntry) == 44 && offsetof(ObjectChangeEntry, tick) == 40);

struct ObjectChangeTable {
    ObjectChangeEntry entries[kObjectChangeEntryCount];
};
static_assert(sizeof(ObjectChangeTable) == 352);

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
    void SetChangeEvent(const char* serial, std::uint32_t tick);
    // Records a change made now: the tick, or one past the entry's present mark when the
    // tick is not later, so that two changes within one millisecond still differ for the
    // processes that saw the first. Answers the mark recorded.
    std::uint32_t StampChangeEvent(const char* serial, std::uint32_t tick);
    bool GetChangeEvent(const char* serial, std::uint32_t* tick);
    bool HasChangeEvent(const char* serial);
    // 1, also when the key has no entry; 0 without a table.
    int ClearChangeEvent(const char* serial);

private:
    // The key's entry, or null.
    static ObjectChangeEntry* _Find(ObjectChangeTable* table, const char* serial);
    static void _Record(ObjectChangeTable* table, const char* serial, std::uint32_t tick);
};
