// The tables of texts behind a layout header over bytes another process wrote: the
// object-change marks, the slot table and the short device names, each looked up by every
// text it holds, listed, changed and looked up again.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "skf/SharedTableReaders.h"
#include "skf/SharedTableWriter.h"
#include "skf/device/ShortDevNameManager.h"
#include "token/manager/PKCSObjectChangeEventShareMemory.h"
#include "token/manager/SharedText.h"
#include "token/manager/SlotInfoShareMemory.h"

namespace {

// The table's layout as the writer left it, behind the layout header.
template <typename Layout>
Layout WrittenLayout(const TableBytes& table) {
    Layout layout{};
    std::memcpy(&layout, table.data() + sizeof(ShareTableHeader), sizeof(layout));
    return layout;
}

// Opens the table over the writer's bytes, while the writer holds them.
template <typename Table>
class CWrittenTable {
public:
    CWrittenTable(const std::uint8_t* data, std::size_t size)
        : m_bytes(TableFromInput(data, size, sizeof(ShareTableHeader) + m_table.GetSize())),
          m_writer(m_table.GetName(), {m_table.GetMutexName()}, m_bytes) {}

    bool Open() { return m_writer.Holds() && m_table.Init() == 1; }
    Table& Reader() { return m_table; }
    typename Table::Layout Written() const {
        return WrittenLayout<typename Table::Layout>(m_bytes);
    }

private:
    Table m_table;
    const TableBytes m_bytes;
    CTableWriter m_writer;
};

bool HoldsOnObjectChanges(CPKCSObjectChangeEventShareMemory& changes,
                          const ObjectChangeTable& written) {
    // A mark read is one an entry of the serial holds.
    for (const ObjectChangeEntry& entry : written.entries) {
        const std::string serial(BoundedText(entry.serial));
        std::uint32_t tick = 0;
        if (changes.GetChangeEvent(serial.c_str(), &tick) &&
            std::none_of(std::begin(written.entries), std::end(written.entries), [&](auto& e) {
                return e.used && BoundedText(e.serial) == serial && e.tick == tick;
            }))
            return false;
    }
    // The changes told follow the generation asked for one by one, no more than an entry
    // keeps, up to the generation the mark gives.
    for (const ObjectChangeEntry& entry : written.entries) {
        const std::string serial(BoundedText(entry.serial));
        std::vector<ObjectChangeRecord> told;
        ObjectChangeMark mark;
        const std::uint32_t seen = entry.generation - entry.records[0].generation % 20;
        if (!changes.ChangesSince(serial.c_str(), seen, &told, &mark)) continue;
        if (told.size() > kObjectChangeRecordCount || mark.generation - seen != told.size())
            return false;
        for (std::size_t i = 0; i < told.size(); ++i)
            if (told[i].generation != seen + 1 + i) return false;
    }
    // A mark made is the one read, until the serial's marks are cleared.
    for (const ObjectChangeEntry& entry : written.entries) {
        const std::string serial(BoundedText(entry.serial));
        const std::uint32_t mark = changes.StampChangeEvent(serial.c_str(), entry.tick);
        std::uint32_t tick = 0;
        if (changes.GetChangeEvent(serial.c_str(), &tick) && tick != mark) return false;
        if (changes.ClearChangeEvent(serial.c_str()) != 1 || changes.HasChangeEvent(serial.c_str()))
            return false;
    }
    return true;
}

bool HoldsOnSlots(CSlotInfoShareMemory& slots) {
    std::vector<std::uint32_t> ids;
    std::vector<std::string> paths;
    std::vector<std::string> labelSNs;
    if (!slots.GetSlotIDs(&ids) || !slots.GetDevNames(&paths) || !slots.GetLabelSNs(&labelSNs))
        return false;
    if (!std::is_sorted(ids.begin(), ids.end()) ||
        std::adjacent_find(ids.begin(), ids.end()) != ids.end() || paths.size() != ids.size() ||
        labelSNs.size() != ids.size())
        return false;
    for (std::uint32_t id : {0u, kSlotCount + 1, 0xFFFFFFFFu}) {
        SlotInfoEntry entry{};
        if (slots.IsSlotIDUsed(id) != 0 || slots.GetSlotInfo(id, &entry)) return false;
    }
    for (std::size_t k = 0; k < ids.size(); ++k) {
        SlotInfoEntry entry{};
        if (ids[k] < 1 || ids[k] > kSlotCount || slots.IsSlotIDUsed(ids[k]) == 0 ||
            !slots.GetSlotInfo(ids[k], &entry) || BoundedText(entry.devicePath) != paths[k])
            return false;
        // The slot's own texts find a slot of that path.
        std::uint32_t found = 0;
        const std::string serial(BoundedText(entry.serial));
        if (!slots.FindSlotIDByDevName(paths[k].c_str(), serial.c_str(), &found) || found < 1 ||
            found > ids[k] || !slots.GetSlotInfo(found, &entry) ||
            BoundedText(entry.devicePath) != paths[k])
            return false;
        if (slots.FindSlotIDByLabelSN(labelSNs[k].c_str(), &found) &&
            (found < 1 || found > kSlotCount || slots.IsSlotIDUsed(found) == 0))
            return false;
    }
    if (ids.empty()) return true;
    return slots.FreeSlotID(ids.front()) && slots.IsSlotIDUsed(ids.front()) == 0;
}

bool HoldsOnShortNames(CShortDevNameManager& names, const ShortDevNameTable& written) {
    for (std::uint32_t i = 0; i < kShortDevNameSlots; ++i) {
        const std::string path(BoundedText(written.slots[i].path));
        const auto name = names.GetShortName(path);
        if (name && (name->size() > kShortDevNameSize || !names.GetDevPath(*name))) return false;
        names.RemoveDevice(path);
        if (names.HasDevice(path)) return false;
    }
    static const std::string kNewPath = "/dev/hidraw-records";
    const auto given = names.AddDevice(kNewPath);
    return !given || names.GetShortName(kNewPath) == given;
}

}  // namespace

bool ReadObjectChangeTable(const std::uint8_t* data, std::size_t size) {
    CWrittenTable<CPKCSObjectChangeEventShareMemory> table(data, size);
    return table.Open() && HoldsOnObjectChanges(table.Reader(), table.Written());
}

bool ReadSlotTable(const std::uint8_t* data, std::size_t size) {
    CWrittenTable<CSlotInfoShareMemory> table(data, size);
    return table.Open() && HoldsOnSlots(table.Reader());
}

bool ReadShortDevNameTable(const std::uint8_t* data, std::size_t size) {
    CWrittenTable<CShortDevNameManager> table(data, size);
    return table.Open() && HoldsOnShortNames(table.Reader(), table.Written());
}
