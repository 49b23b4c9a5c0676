// The secure pool: its pages are marked for core dumps to leave out, what it hands out is
// zeroed and what comes back is wiped; vectors and objects of the pool live there.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/SecurePool.h"

namespace {

// The VmFlags of the mapping that holds the byte at data, from /proc/self/smaps.
std::string VmFlagsOf(const void* data) {
    const auto address = reinterpret_cast<std::uintptr_t>(data);
    std::ifstream smaps("/proc/self/smaps");
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t start = 0, end = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> start >> dash >> end && dash == '-') {
            inside = address >= start && address < end;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0) return line;
    }
    return "";
}

}  // namespace

TEST(SecurePool, PagesAreLeftOutOfCoreDumpsAndGivenBackWiped) {
    for (std::size_t size : {1u, 48u, 4000u, 70000u}) {
        SCOPED_TRACE(size);
        auto* bytes = static_cast<std::uint8_t*>(SecurePoolAllocate(size));
        ASSERT_NE(bytes, nullptr);
        EXPECT_TRUE(IsInSecurePool(bytes));
        EXPECT_TRUE(IsInSecurePool(bytes + size - 1));
        EXPECT_NE(VmFlagsOf(bytes).find(" dd"), std::string::npos) << VmFlagsOf(bytes);
        for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(bytes[i], 0) << i;
        std::memset(bytes, 0xA5, size);
        SecurePoolFree(bytes, size);
        // The same room comes back zeroed.
        auto* again = static_cast<std::uint8_t*>(SecurePoolAllocate(size));
        ASSERT_NE(again, nullptr);
        for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(again[i], 0) << i;
        SecurePoolFree(again, size);
    }
    int onStack = 0;
    EXPECT_FALSE(IsInSecurePool(&onStack));
    SecurePoolFree(nullptr, 16);
}

TEST(SecurePool, ManyAllocationsDoNotOverlap) {
    std::vector<std::pair<std::uint8_t*, std::size_t>> taken;
    for (std::size_t i = 0; i < 3000; ++i) {
        const std::size_t size = 1 + (i * 37) % 300;
        auto* bytes = static_cast<std::uint8_t*>(SecurePoolAllocate(size));
        ASSERT_NE(bytes, nullptr);
        std::memset(bytes, static_cast<int>(i & 0xFF), size);
        taken.emplace_back(bytes, size);
    }
    for (std::size_t i = 0; i < taken.size(); ++i) {
        const auto [bytes, size] = taken[i];
        for (std::size_t j = 0; j < size; ++j) ASSERT_EQ(bytes[j], i & 0xFF) << i;
    }
    for (const auto& [bytes, size] : taken) SecurePoolFree(bytes, size);
}

TEST(SecurePool, ContainersAndObjectsOfThePool) {
    CSecureByteVector value(64, 0x11);
    EXPECT_TRUE(IsInSecurePool(value.data()));
    struct Schedule {
        std::uint64_t words[4];
    };
    CSecureObject<Schedule> schedule;
    ASSERT_NE(schedule.Get(), nullptr);
    EXPECT_TRUE(IsInSecurePool(schedule.Get()));
}
