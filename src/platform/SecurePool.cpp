#include "platform/SecurePool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/Log.h"
#include "platform/SecureMemory.h"

namespace {

constexpr std::size_t kUnit = 16;
constexpr std::size_t kArenaSize = 64 * 1024;
constexpr std::size_t kArenaUnits = kArenaSize / kUnit;
// Larger requests get pages of their own.
constexpr std::size_t kLargest = kArenaSize / 4;

std::size_t UnitsOf(std::size_t size) {
    return std::max<std::size_t>(1, (size + kUnit - 1) / kUnit);
}

std::size_t PageRound(std::size_t size) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

struct Arena {
    std::uint8_t* base = nullptr;
    std::vector<bool> used = std::vector<bool>(kArenaUnits);
};

class CSecurePool {
public:
    void* Allocate(std::size_t size) {
        std::lock_guard lock(m_mutex);
        if (size > kLargest) return _MapPages(PageRound(size));
        const std::size_t units = UnitsOf(size);
        for (Arena& arena : m_arenas)
            if (void* data = _Take(arena, units)) return data;
        void* base = _MapPages(kArenaSize);
        if (!base) return nullptr;
        m_arenas.push_back(Arena{static_cast<std::uint8_t*>(base)});
        return _Take(m_arenas.back(), units);
    }

    void Free(void* data, std::size_t size) {
        if (!data) return;
        std::lock_guard lock(m_mutex);
        if (size > kLargest) {
            const std::size_t length = PageRound(size);
            SecureZeroMemory(data, length);
            ::munmap(data, length);
            std::erase_if(m_pages, [data](const auto& pages) { return pages.first == data; });
            return;
        }
        const auto bytes = static_cast<std::uint8_t*>(data);
        for (Arena& arena : m_arenas) {
            if (bytes < arena.base || bytes >= arena.base + kArenaSize) continue;
            const std::size_t first = static_cast<std::size_t>(bytes - arena.base) / kUnit;
            const std::size_t units = UnitsOf(size);
            SecureZeroMemory(data, units * kUnit);
            std::fill_n(arena.used.begin() + static_cast<std::ptrdiff_t>(first), units, false);
            return;
        }
    }

    bool Contains(const void* data) {
        const auto bytes = static_cast<const std::uint8_t*>(data);
        std::lock_guard lock(m_mutex);
        for (const Arena& arena : m_arenas)
            if (bytes >= arena.base && bytes < arena.base + kArenaSize) return true;
        for (const auto& [base, length] : m_pages) {
            const auto start = static_cast<const std::uint8_t*>(base);
            if (bytes >= start && bytes < start + length) return true;
        }
        return false;
    }

private:
    static void* _Take(Arena& arena, std::size_t units) {
        std::size_t run = 0;
        for (std::size_t unit = 0; unit < kArenaUnits; ++unit) {
            run = arena.used[unit] ? 0 : run + 1;
            if (run < units) continue;
            const std::size_t first = unit + 1 - units;
            std::fill_n(arena.used.begin() + static_cast<std::ptrdiff_t>(first), units, true);
            return arena.base + first * kUnit;
        }
        return nullptr;
    }

    // Anonymous pages left out of core dumps and locked where the limit allows.
    void* _MapPages(std::size_t length) {
        void* pages =
            ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) return nullptr;
        if (::madvise(pages, length, MADV_DONTDUMP) != 0) {
            ::munmap(pages, length);
            return nullptr;
        }
        if (::mlock(pages, length) != 0 && !m_bUnlockedLogged) {
            m_bUnlockedLogged = true;
            QXLOG_WRN(
                "The secure pool is not locked in memory (RLIMIT_MEMLOCK); it may be swapped.");
        }
        if (length != kArenaSize) m_pages.emplace_back(pages, length);
        return pages;
    }

    std::mutex m_mutex;
    std::vector<Arena> m_arenas;
    std::vector<std::pair<void*, std::size_t>> m_pages;
    bool m_bUnlockedLogged = false;
};

// Never destroyed: secrets of static objects are given back after every other destructor.
CSecurePool& Pool() {
    static CSecurePool* pool = new CSecurePool;
    return *pool;
}

}  // namespace

void* SecurePoolAllocate(std::size_t size) {
    try {
        return Pool().Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void SecurePoolFree(void* data, std::size_t size) { Pool().Free(data, size); }

bool IsInSecurePool(const void* data) { return Pool().Contains(data); }
