/*
 * Hands out memory for secrets from up to 64 arenas of 64 KiB, split into 16-byte units tracked by
 * a bitset, and gives each request above 16 KiB its own page-rounded mapping in one of 64 region
 * slots. Allocate, Free and Contains each take the pool's mutex. Free finds the place by the size
 * it is given, so that size must match the one allocated. Every mapping is anonymous, kept out of
 * dumps and locked where allowed, and freed memory is wiped before its units are marked free or
 * its pages unmapped.
 */
#include "platform/SecurePool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <mutex>

#include "platform/InProcessLock.h"
#include "platform/Log.h"
#include "platform/NeverDestroyed.h"
#include "platform/SecureMemory.h"

namespace {

// Arena allocations are whole 16-byte units at multiples of 16 from a page-aligned base, which
// gives the header's 16-byte alignment.
constexpr std::size_t kUnit = 16;
constexpr std::size_t kArenaSize = 64 * 1024;
constexpr std::size_t kArenaUnits = kArenaSize / kUnit;
// Larger requests get pages of their own.
constexpr std::size_t kLargest = kArenaSize / 4;
// The pool's bounds: 4 MiB of small secrets and 64 larger ones.
constexpr std::size_t kMaxArenas = 64;
constexpr std::size_t kMaxRegions = 64;

// Rounds up to whole units, never fewer than one: 0 bytes takes 1 unit, 17 bytes takes 2.
std::size_t UnitsOf(std::size_t size) {
    return std::max<std::size_t>(1, (size + kUnit - 1) / kUnit);
}

// Rounds up to the page size; with 4096-byte pages, 5000 bytes maps 8192.
std::size_t PageRound(std::size_t size) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

struct Arena {
    std::uint8_t* base = nullptr;
    std::bitset<kArenaUnits> used;
};

struct Region {
    void* base = nullptr;
    std::size_t length = 0;
};

// Its bookkeeping lives in static storage, not on the heap, and it has nothing to destroy:
// a library unloaded with secrets still held leaks no heap memory, and secrets freed by
// later destructors find the pool as it was.
class CSecurePool {
public:
    void* Allocate(std::size_t size) {
        std::lock_guard lock(m_mutex);
        // At most 16 KiB a request needs at most 1024 of an arena's 4096 units, so a freshly
        // mapped empty arena always fits it.
        if (size > kLargest) return _MapRegion(PageRound(size));
        const std::size_t units = UnitsOf(size);
        for (std::size_t i = 0; i < m_nArenas; ++i)
            if (void* data = _Take(m_arenas[i], units)) return data;
        // With every arena full and all 64 mapped, the request fails rather than growing the pool.
        if (m_nArenas == kMaxArenas) return nullptr;
        void* base = _MapPages(kArenaSize);
        if (!base) return nullptr;
        Arena& arena = m_arenas[m_nArenas++];
        arena.base = static_cast<std::uint8_t*>(base);
        return _Take(arena, units);
    }

    void Free(void* data, std::size_t size) {
        if (!data) return;
        std::lock_guard lock(m_mutex);
        // Regions are told from arenas by size alone; a pointer found in neither is ignored.
        if (size > kLargest) {
            for (Region& region : m_regions) {
                if (region.base != data) continue;
                SecureZeroMemory(region.base, region.length);
                ::munmap(region.base, region.length);
                region = Region{};
                return;
            }
            return;
        }
        const auto bytes = static_cast<std::uint8_t*>(data);
        for (std::size_t i = 0; i < m_nArenas; ++i) {
            Arena& arena = m_arenas[i];
            if (bytes < arena.base || bytes >= arena.base + kArenaSize) continue;
            const std::size_t first = static_cast<std::size_t>(bytes - arena.base) / kUnit;
            const std::size_t units = UnitsOf(size);
            // Wipes whole units, e.g. 32 bytes for a 20-byte secret, so free units stay zero and a
            // later reuse hands out zeros.
            SecureZeroMemory(data, units * kUnit);
            for (std::size_t unit = first; unit < first + units; ++unit) arena.used.reset(unit);
            return;
        }
    }

    bool Contains(const void* data) {
        const auto bytes = static_cast<const std::uint8_t*>(data);
        std::lock_guard lock(m_mutex);
        for (std::size_t i = 0; i < m_nArenas; ++i)
            if (bytes >= m_arenas[i].base && bytes < m_arenas[i].base + kArenaSize) return true;
        for (const Region& region : m_regions) {
            const auto start = static_cast<const std::uint8_t*>(region.base);
            if (start && bytes >= start && bytes < start + region.length) return true;
        }
        return false;
    }

private:
    // First fit: counts free units in a row, restarting at each used one; with 3 units wanted and
    // unit 0 used, the run reaches 3 at unit 3, so first is 1.
    static void* _Take(Arena& arena, std::size_t units) {
        std::size_t run = 0;
        for (std::size_t unit = 0; unit < kArenaUnits; ++unit) {
            run = arena.used[unit] ? 0 : run + 1;
            if (run < units) continue;
            const std::size_t first = unit + 1 - units;
            for (std::size_t taken = first; taken <= unit; ++taken) arena.used.set(taken);
            return arena.base + first * kUnit;
        }
        return nullptr;
    }

    void* _MapRegion(std::size_t length) {
        for (Region& region : m_regions) {
            if (region.base) continue;
            void* pages = _MapPages(length);
            if (pages) region = Region{pages, length};
            return pages;
        }
        return nullptr;
    }

    // Anonymous pages left out of core dumps and locked where the limit allows.
    void* _MapPages(std::size_t length) {
        void* pages =
            ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) return nullptr;
        // Pages that cannot be kept out of dumps are given back and the allocation fails.
        if (::madvise(pages, length, MADV_DONTDUMP) != 0) {
            ::munmap(pages, length);
            return nullptr;
        }
        // A refused lock is not an error; the warning is logged once per process.
        if (::mlock(pages, length) != 0 && !m_bUnlockedLogged) {
            m_bUnlockedLogged = true;
            QXLOG_WRN(
                "The secure pool is not locked in memory (RLIMIT_MEMLOCK); it may be swapped.");
        }
        return pages;
    }

    CInProcessMutex m_mutex;
    std::array<Arena, kMaxArenas> m_arenas{};
    std::size_t m_nArenas = 0;
    std::array<Region, kMaxRegions> m_regions{};
    bool m_bUnlockedLogged = false;
};

// Never destroyed: a secret may be freed after the statics are gone.
CSecurePool& Pool() {
    static CNeverDestroyed<CSecurePool> s_pool;
    return s_pool.Get();
}

}  // namespace

void* SecurePoolAllocate(std::size_t size) { return Pool().Allocate(size); }

void SecurePoolFree(void* data, std::size_t size) { Pool().Free(data, size); }

bool IsInSecurePool(const void* data) { return Pool().Contains(data); }
