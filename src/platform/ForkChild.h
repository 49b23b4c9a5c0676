// What a forked child remakes: the child's one thread is the one that forked, and the parent's
// other threads may have been inside any in-process lock or halfway through what it guards.
// Every in-process lock and every record of what a thread holds is an entry of one list per
// library (each library links its own copy of this layer), from its construction to its
// destruction; the one child handler, which takes no lock, first remakes each lock free, then
// lets each record forget, in the order they were listed, what the parent's threads held.
// Only the list's own lock is taken around the fork, and it guards nothing but the list.
#pragma once

#include <cstdint>

// How many forks of this process have begun, counted before each fork: a thread that sees
// it unchanged across a step knows that no child was made in the middle of it.
std::uint64_t ForksBegun();

class CForkChildEntry {
public:
    CForkChildEntry(const CForkChildEntry&) = delete;
    CForkChildEntry& operator=(const CForkChildEntry&) = delete;

protected:
    enum class Stage { Lock, Record };
    // Called in the child with the entry, without a lock; an entry's object stays in place
    // until its destructor unlists it, so the call sees its memory whatever its state.
    using InChild = void (*)(CForkChildEntry* entry);

    CForkChildEntry(Stage stage, InChild inChild);
    ~CForkChildEntry();

private:
    friend void RemakeEntriesInChild();

    Stage m_stage;
    InChild m_inChild;
    CForkChildEntry* m_pNext = nullptr;
    CForkChildEntry* m_pPrevious = nullptr;
};

// A record of what this process's threads hold: in a child, after every lock is free, the
// function makes it what the child's one thread holds (nothing, or what it re-reads).
class CForkChildReset final : public CForkChildEntry {
public:
    using Forget = void (*)(void* context);
    explicit CForkChildReset(Forget forget, void* context = nullptr);

private:
    static void _InChild(CForkChildEntry* entry);

    Forget m_forget;
    void* m_pContext;
};
