// A value and the in-process lock that guards it, reached only through Lock() (to change it)
// or Read(). In a forked child both start afresh together: the lock is remade free, and a
// value that a parent's thread held to change at the fork is forgotten: its storage is left as
// that thread left it, never walked, released or destroyed, and a fresh value is made in its
// place. A value no thread was changing stays the child's.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/ForkChild.h"

template <class TValue, class TNative>
class CGuardedBy final : public CForkChildEntry {
public:
    // The value, held under its lock for the access's life: to change it, or only to read it.
    template <bool bChanging>
    class CAccessOf {
    public:
        using Value = std::conditional_t<bChanging, TValue, const TValue>;

        explicit CAccessOf(CGuardedBy& guarded) : m_lock(guarded.m_native), m_guarded(guarded) {
            if constexpr (bChanging) m_guarded.m_dwChanging.fetch_add(1);
        }
        ~CAccessOf() {
            if constexpr (bChanging) m_guarded.m_dwChanging.fetch_sub(1);
        }
        CAccessOf(const CAccessOf&) = delete;
        CAccessOf& operator=(const CAccessOf&) = delete;

        Value& operator*() const { return m_guarded.m_value; }
        Value* operator->() const { return &m_guarded.m_value; }

    private:
        std::unique_lock<TNative> m_lock;
        CGuardedBy& m_guarded;
    };

    template <class... TArguments>
    explicit CGuardedBy(TArguments&&... arguments)
        : CForkChildEntry(Stage::Lock, _RemakeInChild),
          m_value(std::forward<TArguments>(arguments)...) {}

    CAccessOf<true> Lock() { return CAccessOf<true>(*this); }
    CAccessOf<false> Read() { return CAccessOf<false>(*this); }

private:
    static void _RemakeInChild(CForkChildEntry* entry) {
        auto* guarded = static_cast<CGuardedBy*>(entry);
        new (&guarded->m_native) TNative();
        if (guarded->m_dwChanging.load() == 0) return;
        new (&guarded->m_value) TValue();
        guarded->m_dwChanging.store(0);
    }

    TNative m_native;
    // Accesses that may change the value under way: only a thread that holds the lock counts.
    std::atomic<std::uint32_t> m_dwChanging{0};
    TValue m_value;
};

template <class TValue>
using CGuarded = CGuardedBy<TValue, std::mutex>;
// For a value whose holder may take it again inside its hold.
template <class TValue>
using CRecursiveGuarded = CGuardedBy<TValue, std::recursive_mutex>;
