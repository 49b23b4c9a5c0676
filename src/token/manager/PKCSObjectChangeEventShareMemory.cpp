#include "token/manager/PKCSObjectChangeEventShareMemory.h"

#include "token/manager/SharedText.h"

ObjectChangeEntry* CPKCSObjectChangeEventShareMemory::_Find(ObjectChangeTable* table,
                                                            const char* serial) {
    if (!serial) return nullptr;
    for (ObjectChangeEntry& entry : table->entries)
        if (entry.used && BoundedText(entry.serial) == serial) return &entry;
    return nullptr;
}

void CPKCSObjectChangeEventShareMemory::_Record(ObjectChangeTable* table, const char* serial,
                                                std::uint32_t tick) {
    if (ObjectChangeEntry* entry = _Find(table, serial)) {
        entry->tick = tick;
        return;
    }
    for (ObjectChangeEntry& entry : table->entries) {
        if (entry.used) continue;
        ObjectChangeEntry made{};
        if (!StoreText(serial, made.serial)) return;
        made.used = 1;
        made.tick = tick;
        entry = made;
        return;
    }
}

void CPKCSObjectChangeEventShareMemory::SetChangeEvent(const char* serial, std::uint32_t tick) {
    CLockedTable table(this);
    if (!table || !serial) return;
    _Record(table.Get(), serial, tick);
}

std::uint32_t CPKCSObjectChangeEventShareMemory::StampChangeEvent(const char* serial,
                                                                  std::uint32_t tick) {
    CLockedTable table(this);
    if (!table || !serial) return tick;
    if (const ObjectChangeEntry* entry = _Find(table.Get(), serial)) {
        // Ticks wrap around: "later" is a positive distance.
        if (static_cast<std::int32_t>(tick - entry->tick) <= 0) tick = entry->tick + 1;
    }
    _Record(table.Get(), serial, tick);
    return tick;
}

bool CPKCSObjectChangeEventShareMemory::GetChangeEvent(const char* serial, std::uint32_t* tick) {
    CLockedTable table(this);
    if (!table || !tick) return false;
    const ObjectChangeEntry* entry = _Find(table.Get(), serial);
    if (!entry) return false;
    *tick = entry->tick;
    return true;
}

bool CPKCSObjectChangeEventShareMemory::HasChangeEvent(const char* serial) {
    CLockedTable table(this);
    return table && _Find(table.Get(), serial);
}

int CPKCSObjectChangeEventShareMemory::ClearChangeEvent(const char* serial) {
    CLockedTable table(this);
    if (!table) return 0;
    // Every entry of the key goes, also a second one another process left.
    while (ObjectChangeEntry* entry = _Find(table.Get(), serial)) *entry = ObjectChangeEntry{};
    return 1;
}
