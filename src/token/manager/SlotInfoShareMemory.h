// The slot table: which slot id (1 to 8) belongs to which key, the same for every process
// of the user. The bytes behind the layout header are a fixed format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "token/manager/ShareMemoryBase.h"

inline constexpr std::uint32_t kSlotCount = 8;
inline constexpr std::size_t kSlotDevicePathSize = 260;
inline constexpr std::size_t kSlotTextSize = 33;  // label and serial, with the terminator

// One slot; all zero while free.
struct SlotInfoEntry {
    char devicePath[kSlotDevicePathSize];
    char label[kSlotTextSize];   // upper case
    char serial[kSlotTextSize];  // upper case
    std::uint8_t zero[2];
    std::uint32_t inUse;
    std::uint32_t filled;  // set with inUse, read by nobody
};
static_assert(sizeof(SlotInfoEntry) == 336);
static_assert(offsetof(SlotInfoEntry, label) == 260 && offsetof(SlotInfoEntry, serial) == 293);
static_assert(offsetof(SlotInfoEntry, inUse) == 328 && offsetof(SlotInfoEntry, filled) == 332);

struct SlotInfoTable {
    std::uint32_t initialised;
    SlotInfoEntry entries[kSlotCount];  // entry k is slot id k + 1
};
static_assert(sizeof(SlotInfoTable) == 2692 && offsetof(SlotInfoTable, entries) == 4);

class CSlotInfoShareMemory : public CShareMemoryBase<CSlotInfoShareMemory> {
public:
    using Layout = SlotInfoTable;

    std::uint32_t GetSize() const override { return sizeof(Layout); }
    const char* GetName() const override {
        return "QXEC2C7B2ED3-3645-4631-9CDB-E9FD45F2416ESlotInfoShareMemory";
    }
    const char* GetMutexName() const override {
        return "QXEC2C7B2ED3-3645-4631-9CDB-E9FD45F2416ESlotInfoShareMemoryMutex";
    }

    std::uint32_t IsSlotInfosInited();
    // Gives the paths slots 1, 2, ... in order (at most 8); false when the table was
    // initialised already. Each key is opened to read its label and serial number before
    // the table is locked: the caller holds no lock of the table.
    bool InitSlotInfos(const std::vector<std::string>& devicePaths);
    // Gives the key the lowest free slot unless a slot holds it already; nothing happens
    // when all 8 are taken. The key is read as for InitSlotInfos.
    void AddDevice(const char* devicePath);
    bool FreeSlotID(std::uint32_t slotId);
    // The in-use value; 0 for an id outside 1 to 8 or an uninitialised table.
    std::uint32_t IsSlotIDUsed(std::uint32_t slotId);
    bool GetSlotInfo(std::uint32_t slotId, SlotInfoEntry* entry);
    // The first slot holding that exact path. With a serial, an entry holding another
    // serial is passed over: a device path may name another key by now.
    bool FindSlotIDByDevName(const char* devicePath, const char* serial, std::uint32_t* slotId);
    // The first slot whose text "label(serial)" begins with the given text.
    bool FindSlotIDByLabelSN(const char* text, std::uint32_t* slotId);
    // The slots in use, their paths and "label(serial)" texts, by slot id; none before the
    // table is initialised.
    bool GetSlotIDs(std::vector<std::uint32_t>* slotIds);
    bool GetDevNames(std::vector<std::string>* devicePaths);
    bool GetLabelSNs(std::vector<std::string>* labelSNs);
};
