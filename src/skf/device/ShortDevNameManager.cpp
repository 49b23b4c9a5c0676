/*
 * Keeps the shared path-to-short-name table. AddDevice returns the path's existing slot name or
 * takes the lowest free slot, GetShortName and GetDevPath look up in either direction, and
 * RemoveDevice frees slots. Each method holds the table through CLockedTable for its whole run and
 * answers nothing when the table cannot be had.
 */
#include "skf/device/ShortDevNameManager.h"

#include "token/Token.h"

namespace {

// The name prefix for the kind of key at path; null for a path of no known kind.
const char* PrefixOf(const std::string& path) {
    // Checked first, so a path holding both "disk" and "hid" gets the UKEY prefix.
    if (path.find("disk") != std::string::npos || path.find("cdrom") != std::string::npos)
        return "TAVRIMON_UKEY";
    if (path.find("hid") != std::string::npos) return "TAVRIMON_HKEY";
    // A drive letter such as "E:".
    if (path.size() == 2 && path[1] == ':') return "TAVRIMON_SDKEY";
    return nullptr;
}

}  // namespace

CShortDevNameManager* CShortDevNameManager::GetMapped() {
    CShortDevNameManager* manager = GetInstance();
    // Init runs on every call, not only the first.
    manager->Init();
    return manager;
}

int CShortDevNameManager::_FindSlot(const Layout& table, const std::string& path) {
    // Until a first name is given, no slot is scanned.
    if (!table.inUse) return -1;
    for (std::uint32_t i = 0; i < kShortDevNameSlots; ++i)
        if (table.used[i] && BoundedText(table.slots[i].path) == path) return static_cast<int>(i);
    return -1;
}

std::optional<std::string> CShortDevNameManager::AddDevice(const std::string& path) {
    CLockedTable table(this);
    if (!table) return std::nullopt;
    // A path already named keeps its name, so repeating AddDevice is harmless.
    if (const int slot = _FindSlot(*table.Get(), path); slot >= 0)
        return std::string(BoundedText(table->slots[slot].name));
    const char* prefix = PrefixOf(path);
    if (!prefix) return std::nullopt;
    for (std::uint32_t i = 0; i < kShortDevNameSlots; ++i) {
        if (table->used[i]) continue;
        ShortDevNameSlot made{};
        // The slot number is the suffix: slot 3 for a hid path gives "TAVRIMON_HKEY3", so kinds
        // never share a number.
        const std::string name = prefix + std::to_string(i);
        // The slot is written only after both texts fit, so a failure leaves it free.
        if (!StoreText(path, made.path) || !StoreText(name, made.name)) return std::nullopt;
        table->slots[i] = made;
        table->used[i] = 1;
        table->inUse = 1;
        return name;
    }
    return std::nullopt;
}

std::optional<std::string> CShortDevNameManager::GetShortName(const std::string& path) {
    CLockedTable table(this);
    if (!table) return std::nullopt;
    const int slot = _FindSlot(*table.Get(), path);
    if (slot < 0) return std::nullopt;
    return std::string(BoundedText(table->slots[slot].name));
}

std::optional<std::string> CShortDevNameManager::GetDevPath(const std::string& shortName) {
    CLockedTable table(this);
    if (!table || !table->inUse) return std::nullopt;
    for (std::uint32_t i = 0; i < kShortDevNameSlots; ++i)
        if (table->used[i] && BoundedText(table->slots[i].name) == shortName)
            return std::string(BoundedText(table->slots[i].path));
    return std::nullopt;
}

void CShortDevNameManager::RemoveDevice(const std::string& path) {
    CLockedTable table(this);
    if (!table) return;
    // Every slot of the path goes, also a second one another process left.
    for (int slot = _FindSlot(*table.Get(), path); slot >= 0;
         slot = _FindSlot(*table.Get(), path)) {
        table->used[slot] = 0;
        table->slots[slot] = ShortDevNameSlot{};
    }
}
