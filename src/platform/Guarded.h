// A value and the in-process lock that guards it, reached only through Lock(). In a forked
// child both start afresh together: the lock is remade free, and a value that a parent's
// thread was inside at the fork (halfway through a change, or walking it) is forgotten: its
// storage is left as that thread left it, never walked, released or destroyed, and a fresh
// value is made in its place. A value no thread was inside stays the child's.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

#include "platform/ForkChild.h"

template <class TValue, class TNative>
class CGuardedBy final : public CForkChildEntry {
public:
    // The value, held under its lock for the access's life.
    class CAccess {
    public:
        explicit CAccess(CGuardedBy& guarded) : m_lock(guarded.m_native), m_guarded(guarded) {
            m_guarded.m_dwInside.fetch_add(1);
        }
        ~CAccess() { m_guarded.m_dwInside.fetch_sub(1); }
        CAccess(const CAccess&) = delete;
        CAccess& operator=(const CAccess&) = delete;

        TValue& operator*() const { return m_guarded.m_value; }
        TValue* operator->() const { return &m_guarded.m_value; }

    private:
        std::unique_lock<TNative> m_lock;
        CGuardedBy& m_guarded;
    };

    template <class... TArguments>
    explicit CGuardedBy(TArguments&&... arguments)
        : CForkChildEntry(Stage::Lock, _RemakeInChild),
          m_value(std::forward<TArguments>(arguments)...) {}

    CAccess Lock() { return CAccess(*this); }

private:
    static void _RemakeInChild(CForkChildEntry* entry) {
        auto* guarded = static_cast<CGuardedBy*>(entry);
        new (&guarded->m_native) TNative();
        if (guarded->m_dwInside.load() == 0) return;
        new (&guarded->m_value) TValue();
        guarded->m_dwInside.store(0);
    }

    TNative m_native;
    // Accesses under way: only a thread that holds the lock counts in it.
    std::atomic<std::uint32_t> m_dwInside{0};
    TValue m_value;
};

template <class TValue>
using CGuarded = CGuardedBy<TValue, std::mutex>;
// For a value whose holder may take it again inside its hold.
template <class TValue>
using CRecursiveGuarded = CGuardedBy<TValue, std::recursive_mutex>;
