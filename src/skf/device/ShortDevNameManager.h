// Short device names: a prefix for the kind of key and the number of one of eight slots,
// kept in one table that every process of the user shares, so that all of them call a key
// by the same name. A key without a slot is called by its device path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "token/Token.h"

inline constexpr std::uint32_t kShortDevNameSlots = 8;
inline constexpr std::size_t kShortDevNameSize = 20;   // with the terminator
inline constexpr std::size_t kShortDevPathSize = 128;  // with the terminator

struct ShortDevNameSlot {
    char name[kShortDevNameSize];
    char path[kShortDevPathSize];
};

struct ShortDevNameTable {
    std::uint8_t inUse;  // 1 once any name has been given
    std::uint8_t used[kShortDevNameSlots];
    ShortDevNameSlot slots[kShortDevNameSlots];
};
static_assert(sizeof(ShortDevNameTable) == 1193 && offsetof(ShortDevNameTable, slots) == 9 &&
              sizeof(ShortDevNameSlot) == 148);

class CShortDevNameManager : public CShareMemoryBase<CShortDevNameManager> {
public:
    using Layout = ShortDevNameTable;

    // The process's table, mapped on first use.
    static CShortDevNameManager* GetMapped();

    std::uint32_t GetSize() const override { return sizeof(Layout); }
    const char* GetName() const override {
        return "QXEC2C7B2ED3-A547-47a5-9CAD-C514A96A85D0ShortDevNameShareMemory";
    }
    const char* GetMutexName() const override {
        return "QXEC2C7B2ED3-23BD-48fe-8754-F27551B47672ShortDevNameShareMemoryMutex";
    }

    // The key's short name: the one its path has, else the lowest free slot's, taken in the
    // same hold of the table. Nothing for a path of no known kind, of 128 characters or
    // more, with every slot taken or without the table.
    std::optional<std::string> AddDevice(const std::string& path);
    std::optional<std::string> GetShortName(const std::string& path);
    bool HasDevice(const std::string& path) { return GetShortName(path).has_value(); }
    // The device path of a used slot of that short name.
    std::optional<std::string> GetDevPath(const std::string& shortName);
    // Frees the slots of that path.
    void RemoveDevice(const std::string& path);

private:
    static int _FindSlot(const Layout& table, const std::string& path);
};
