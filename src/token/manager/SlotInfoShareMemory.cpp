/*
 * Keeps the shared slot table: up to kSlotCount entries, each a device path with its key's label
 * and serial in upper case, and slot numbers counted from 1 by position. InitSlotInfos fills it
 * once from a list of paths; AddDevice and FreeSlotID change single slots; lookups go by path and
 * serial or by a prefix of "label(serial)". Reading a key opens the device and may wait on its
 * lock, so entries are filled without the table's lock. The lock is then taken again and the
 * table's state checked anew before anything is copied in.
 */
#include "token/manager/SlotInfoShareMemory.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "platform/Log.h"
#include "platform/ScopedLock.h"
#include "token/manager/SharedText.h"
#include "token/token/TokenDevice.h"
#include "token/token/TokenKeyFormat.h"

namespace {

// Room for what a key answers, more than an entry keeps.
constexpr std::size_t kReadBufferSize = 260;
// "label(serial)" with both texts at their longest.
constexpr std::size_t kLabelSNMaxLength = 2 * (kSlotTextSize - 1) + 2;

void CopyUpperCase(std::string_view text, char (&field)[kSlotTextSize]) {
    // Longer texts are cut to kSlotTextSize - 1 characters; each character goes through unsigned
    // char because toupper of a negative char is undefined.
    const std::size_t length = std::min(text.size(), kSlotTextSize - 1);
    for (std::size_t i = 0; i < length; ++i)
        field[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    field[length] = '\0';
}

// A key that cannot be opened keeps an empty label and serial. A key another process keeps
// past the listing's wait keeps an empty label and the serial its user's records know: it is
// listed rather than waited for.
void ReadLabelAndSerial(SlotInfoEntry* entry) {
    UniqueDevice device;
    if (OpenTokenDevice(entry->devicePath, 0, 0, &device) != QXR_OK) return;
    // A status of QXR_FAILED means another process kept the device past kListingHoldWaitMs; the
    // serial then comes from the user's records.
    const CScopedLock<IDevice> held(device.get(), kListingHoldWaitMs);
    if (held.Status() == QXR_FAILED) {
        std::string serial;
        std::uint16_t customerId = 0;
        if (RecallKeyAt(entry->devicePath, &serial, &customerId))
            CopyUpperCase(serial, entry->serial);
        return;
    }
    char label[kReadBufferSize] = {};
    // A failed label read leaves both label and serial empty; a failed serial read leaves only the
    // serial empty.
    if (device->GetLabel(label) != QXR_OK) return;
    CopyUpperCase(BoundedText(label), entry->label);
    char serial[kReadBufferSize] = {};
    if (device->GetSN(serial, 0) == QXR_OK) CopyUpperCase(BoundedText(serial), entry->serial);
}

// Reads the key at the path, which no caller does under the table's lock. A path that does
// not fit its field whole is refused: cut, it would name another device.
bool FillEntry(SlotInfoEntry* entry, const std::string_view devicePath) {
    // The entry is built locally and copied last, so the caller's entry is unchanged when the path
    // is refused.
    SlotInfoEntry filled{};
    if (!StoreText(devicePath, filled.devicePath)) {
        QXLOG_ERR("Device path of %zu characters does not fit a slot.", devicePath.size());
        return false;
    }
    filled.inUse = 1;
    filled.filled = 1;
    ReadLabelAndSerial(&filled);
    *entry = filled;
    return true;
}

bool InUse(const SlotInfoEntry& entry) { return entry.inUse != 0; }

std::string LabelSN(const SlotInfoEntry& entry) {
    std::string text(BoundedText(entry.label));
    text += '(';
    text += BoundedText(entry.serial);
    text += ')';
    return text;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::toupper(static_cast<unsigned char>(x)) ==
               std::toupper(static_cast<unsigned char>(y));
    });
}

}  // namespace

std::uint32_t CSlotInfoShareMemory::IsSlotInfosInited() {
    CLockedTable table(this);
    return table ? table->initialised : 0;
}

bool CSlotInfoShareMemory::InitSlotInfos(const std::vector<std::string>& devicePaths) {
    // This first check spares reading every key when the table is already initialised; its lock
    // ends with the if statement.
    if (CLockedTable table(this); !table || table->initialised) return false;
    std::vector<SlotInfoEntry> filled;
    for (const std::string& path : devicePaths) {
        // Paths past kSlotCount are ignored, and refused paths take no slot, so slot numbers
        // follow the order of the paths that fit.
        if (filled.size() == kSlotCount) break;
        if (SlotInfoEntry entry{}; FillEntry(&entry, path)) filled.push_back(entry);
    }
    CLockedTable table(this);
    // Another process may have initialised the table while keys were read; its contents are kept
    // then and false is answered.
    if (!table || table->initialised) return false;
    // Slots in use are known only once the table is initialised: none are kept from before.
    *table.Get() = SlotInfoTable{};
    std::copy(filled.begin(), filled.end(), table->entries);
    table->initialised = 1;
    return true;
}

void CSlotInfoShareMemory::AddDevice(const char* devicePath) {
    if (CLockedTable table(this); !table || !table->initialised) return;
    SlotInfoEntry filled{};
    if (!devicePath || !FillEntry(&filled, devicePath)) return;
    CLockedTable table(this);
    if (!table || !table->initialised) return;
    std::uint32_t listed = 0;
    // A key already listed at this path, with a matching or empty serial, is not added twice; this
    // lookup takes the table's mutex again, which the per-thread recursion allows.
    if (FindSlotIDByDevName(devicePath, filled.serial, &listed)) return;
    // With no free slot the device is not listed.
    for (SlotInfoEntry& entry : table->entries) {
        if (!InUse(entry)) {
            entry = filled;
            return;
        }
    }
}

bool CSlotInfoShareMemory::FreeSlotID(std::uint32_t slotId) {
    CLockedTable table(this);
    if (!table || !IsSlotIDUsed(slotId)) return false;
    // Zeroing clears inUse, so AddDevice can give the slot out again.
    table->entries[slotId - 1] = SlotInfoEntry{};
    return true;
}

std::uint32_t CSlotInfoShareMemory::IsSlotIDUsed(std::uint32_t slotId) {
    CLockedTable table(this);
    // Slot ids run from 1 to kSlotCount; 0, larger ids and an uninitialised table all answer 0.
    if (!table || !table->initialised || slotId < 1 || slotId > kSlotCount) return 0;
    return table->entries[slotId - 1].inUse;
}

bool CSlotInfoShareMemory::GetSlotInfo(std::uint32_t slotId, SlotInfoEntry* entry) {
    CLockedTable table(this);
    if (!table || !entry || !IsSlotIDUsed(slotId)) return false;
    *entry = table->entries[slotId - 1];
    return true;
}

bool CSlotInfoShareMemory::FindSlotIDByDevName(const char* devicePath, const char* serial,
                                               std::uint32_t* slotId) {
    CLockedTable table(this);
    if (!table || !table->initialised || !devicePath || !slotId) return false;
    const std::string_view wantedSerial = serial ? serial : "";
    for (std::uint32_t k = 0; k < kSlotCount; ++k) {
        const SlotInfoEntry& entry = table->entries[k];
        if (!InUse(entry) || BoundedText(entry.devicePath) != devicePath) continue;
        const std::string_view heldSerial = BoundedText(entry.serial);
        // An empty serial on either side matches any serial; otherwise case is ignored, since
        // stored serials are upper case.
        if (!wantedSerial.empty() && !heldSerial.empty() &&
            !EqualsIgnoringCase(heldSerial, wantedSerial))
            continue;
        *slotId = k + 1;
        return true;
    }
    return false;
}

bool CSlotInfoShareMemory::FindSlotIDByLabelSN(const char* text, std::uint32_t* slotId) {
    CLockedTable table(this);
    if (!table || !table->initialised || !text || !slotId) return false;
    const std::string_view wanted = text;
    // A longer text cannot be a prefix of any "label(serial)"; "TOKEN(" matches a slot labelled
    // TOKEN whatever its serial, and the first such slot wins.
    if (wanted.size() > kLabelSNMaxLength) return false;
    for (std::uint32_t k = 0; k < kSlotCount; ++k) {
        const SlotInfoEntry& entry = table->entries[k];
        if (InUse(entry) && LabelSN(entry).starts_with(wanted)) {
            *slotId = k + 1;
            return true;
        }
    }
    return false;
}

bool CSlotInfoShareMemory::GetSlotIDs(std::vector<std::uint32_t>* slotIds) {
    CLockedTable table(this);
    if (!table || !slotIds) return false;
    slotIds->clear();
    // An uninitialised table answers true with an empty list, while a missing table answers false.
    if (!table->initialised) return true;
    for (std::uint32_t k = 0; k < kSlotCount; ++k)
        if (InUse(table->entries[k])) slotIds->push_back(k + 1);
    return true;
}

bool CSlotInfoShareMemory::GetDevNames(std::vector<std::string>* devicePaths) {
    CLockedTable table(this);
    if (!table || !devicePaths) return false;
    devicePaths->clear();
    if (!table->initialised) return true;
    for (const SlotInfoEntry& entry : table->entries)
        if (InUse(entry)) devicePaths->emplace_back(BoundedText(entry.devicePath));
    return true;
}

bool CSlotInfoShareMemory::GetLabelSNs(std::vector<std::string>* labelSNs) {
    CLockedTable table(this);
    if (!table || !labelSNs) return false;
    labelSNs->clear();
    if (!table->initialised) return true;
    for (const SlotInfoEntry& entry : table->entries)
        if (InUse(entry)) labelSNs->push_back(LabelSN(entry));
    return true;
}
