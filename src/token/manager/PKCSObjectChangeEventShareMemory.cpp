/*
 * Keeps, in one shared table, each key's last change tick and a ring of its last
 * kObjectChangeRecordCount change records, numbered by an ever-growing generation. Every public
 * call holds the table's mutex for its scope through CLockedTable and then finds or makes the
 * key's entry by serial. Writers move the tick forward and append a record. Readers compare a mark
 * they kept with the entry's mark, and ChangesSince replays the records after a seen generation or
 * fails so that the caller reads every object again.
 */
#include "token/manager/PKCSObjectChangeEventShareMemory.h"

#include "token/manager/SharedText.h"

ObjectChangeEntry* CPKCSObjectChangeEventShareMemory::_Find(ObjectChangeTable* table,
                                                            const char* serial) {
    if (!serial) return nullptr;
    for (ObjectChangeEntry& entry : table->entries)
        if (entry.used && BoundedText(entry.serial) == serial) return &entry;
    return nullptr;
}

ObjectChangeEntry* CPKCSObjectChangeEventShareMemory::_FindOrMake(ObjectChangeTable* table,
                                                                  const char* serial) {
    if (ObjectChangeEntry* entry = _Find(table, serial)) return entry;
    for (ObjectChangeEntry& entry : table->entries) {
        if (entry.used) continue;
        ObjectChangeEntry made{};
        // The serial is stored in a local entry first, so a serial too long for the field leaves
        // the free slot untouched and gives null without trying a later slot.
        if (!StoreText(serial, made.serial)) return nullptr;
        made.used = 1;
        entry = made;
        return &entry;
    }
    return nullptr;
}

void CPKCSObjectChangeEventShareMemory::_Append(ObjectChangeEntry* entry,
                                                ObjectChangeRecord change) {
    // A new entry starts at generation 0, so the first record is generation 1; generation 17 lands
    // in slot 17 % 16 = 1 and overwrites generation 1.
    change.generation = ++entry->generation;
    entry->records[change.generation % kObjectChangeRecordCount] = change;
}

void CPKCSObjectChangeEventShareMemory::SetChangeEvent(const char* serial, std::uint32_t tick) {
    CLockedTable table(this);
    if (!table || !serial) return;
    // Known is decided before _FindOrMake, so a newly made entry only gets its tick; an existing
    // entry whose tick changes gets a zeroed record, kind kAnyObjectChanged.
    const bool known = _Find(table.Get(), serial) != nullptr;
    ObjectChangeEntry* entry = _FindOrMake(table.Get(), serial);
    if (!entry) return;
    if (known && entry->tick != tick) _Append(entry, ObjectChangeRecord{});
    entry->tick = tick;
}

bool CPKCSObjectChangeEventShareMemory::RecordChange(const char* serial, std::uint32_t tick,
                                                     const ObjectChangeRecord& change,
                                                     ObjectChangeMark* mark) {
    CLockedTable table(this);
    if (!table || !serial) return false;
    ObjectChangeEntry* entry = _FindOrMake(table.Get(), serial);
    if (!entry) return false;
    // Ticks wrap around: "later" is a positive distance.
    if (static_cast<std::int32_t>(tick - entry->tick) <= 0) tick = entry->tick + 1;
    entry->tick = tick;
    _Append(entry, change);
    if (mark) *mark = {entry->tick, entry->generation};
    return true;
}

std::uint32_t CPKCSObjectChangeEventShareMemory::StampChangeEvent(const char* serial,
                                                                  std::uint32_t tick) {
    ObjectChangeMark mark;
    // When nothing can be recorded, the tick given comes back unchanged.
    return RecordChange(serial, tick, ObjectChangeRecord{}, &mark) ? mark.tick : tick;
}

bool CPKCSObjectChangeEventShareMemory::GetChangeEvent(const char* serial, std::uint32_t* tick) {
    ObjectChangeMark mark;
    if (!tick || !GetChangeMark(serial, &mark)) return false;
    *tick = mark.tick;
    return true;
}

bool CPKCSObjectChangeEventShareMemory::GetChangeMark(const char* serial, ObjectChangeMark* mark) {
    CLockedTable table(this);
    if (!table || !mark) return false;
    const ObjectChangeEntry* entry = _Find(table.Get(), serial);
    if (!entry) return false;
    *mark = {entry->tick, entry->generation};
    return true;
}

bool CPKCSObjectChangeEventShareMemory::ChangesSince(const char* serial, std::uint32_t seen,
                                                     std::vector<ObjectChangeRecord>* changes,
                                                     ObjectChangeMark* mark) {
    changes->clear();
    *mark = {};
    CLockedTable table(this);
    if (!table) return false;
    const ObjectChangeEntry* entry = _Find(table.Get(), serial);
    if (!entry) return false;
    *mark = {entry->tick, entry->generation};
    // Unsigned distance: at generation 20, seen 4 gives 16 and is replayed, seen 3 gives 17 and
    // fails, and a seen of 25 wraps to a huge value and fails.
    const std::uint32_t missed = entry->generation - seen;
    if (missed > kObjectChangeRecordCount) return false;
    // The loop ends on inequality, not on less-than, so it still runs across a wrap of the
    // generation; seen equal to the entry's generation gives an empty list and true.
    for (std::uint32_t generation = seen + 1; generation != entry->generation + 1; ++generation) {
        const ObjectChangeRecord& change = entry->records[generation % kObjectChangeRecordCount];
        // A slot holding another generation was overwritten, or never written after the entry was
        // cleared and made again.
        if (change.generation != generation) return false;
        changes->push_back(change);
    }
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
