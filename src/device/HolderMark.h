// Whether this process takes the holder of a key to be stuck: it kept the key past a wait
// longer than the short one for a stuck holder. Every device object of one key in the
// process shares the key's mark, so that the process waits for a stuck holder once rather
// than once per object, until one of them has the key again.
#pragma once

#include <atomic>
#include <string>

class CHolderMark {
public:
    CHolderMark() = default;
    CHolderMark(const CHolderMark&) = delete;
    CHolderMark& operator=(const CHolderMark&) = delete;

    // Shares the mark of the key at path (in any letter case). A process that marks more
    // keys than it has room for keeps the mark to this object.
    void Join(const std::string& path);
    bool Stuck() const { return m_pMark->load(); }
    // True for the one call that changed the mark.
    bool Set(bool bStuck) {
        return m_pMark->load() != bStuck && m_pMark->exchange(bStuck) != bStuck;
    }

private:
    std::atomic<bool> m_bOwnMark{false};
    std::atomic<bool>* m_pMark = &m_bOwnMark;
};
