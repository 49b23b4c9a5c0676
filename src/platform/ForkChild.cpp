/*
 * Keeps one doubly linked list of fork-child entries, with pthread_atfork registered by a static
 * initializer. Before a fork, the forking thread takes the list's lock and counts the fork, and
 * the parent then releases it. The child remakes that lock, then calls every Lock-stage entry and
 * after them every Record-stage entry, front to back in order of construction. Entries append
 * themselves in their constructor and unlink in their destructor under the same lock.
 */
#include "platform/ForkChild.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <new>

void RemakeEntriesInChild();

namespace {

// Plain memory with nothing to destroy, so that entries unlist after the statics are gone.
constinit std::mutex g_listLock;
constinit CForkChildEntry* g_pFirst = nullptr;
constinit CForkChildEntry* g_pLast = nullptr;
constinit std::atomic<std::uint64_t> g_forksBegun{0};

void TakeListBeforeFork() {
    g_listLock.lock();
    ++g_forksBegun;
}
void LetListGoInParent() { g_listLock.unlock(); }

const int g_registered =
    ::pthread_atfork(TakeListBeforeFork, LetListGoInParent, RemakeEntriesInChild);

}  // namespace

std::uint64_t ForksBegun() { return g_forksBegun.load(); }

// The forking thread held the list's lock across the fork: the list is whole.
void RemakeEntriesInChild() {
    // The child's copy of the lock is still held from the prepare handler, so it is constructed
    // afresh rather than unlocked.
    new (&g_listLock) std::mutex();
    for (CForkChildEntry::Stage stage :
         {CForkChildEntry::Stage::Lock, CForkChildEntry::Stage::Record})
        for (CForkChildEntry* entry = g_pFirst; entry; entry = entry->m_pNext)
            if (entry->m_stage == stage) entry->m_inChild(entry);
}

CForkChildEntry::CForkChildEntry(Stage stage, InChild inChild)
    : m_stage(stage), m_inChild(inChild) {
    static_cast<void>(g_registered);
    std::lock_guard lock(g_listLock);
    m_pPrevious = g_pLast;
    if (g_pLast)
        g_pLast->m_pNext = this;
    else
        g_pFirst = this;
    g_pLast = this;
}

CForkChildEntry::~CForkChildEntry() {
    std::lock_guard lock(g_listLock);
    if (m_pPrevious)
        m_pPrevious->m_pNext = m_pNext;
    else
        g_pFirst = m_pNext;
    if (m_pNext)
        m_pNext->m_pPrevious = m_pPrevious;
    else
        g_pLast = m_pPrevious;
}

CForkChildReset::CForkChildReset(Forget forget, void* context)
    : CForkChildEntry(Stage::Record, _InChild), m_forget(forget), m_pContext(context) {}

void CForkChildReset::_InChild(CForkChildEntry* entry) {
    auto* reset = static_cast<CForkChildReset*>(entry);
    reset->m_forget(reset->m_pContext);
}
