/*
 * Keeps a process-wide list of card facts by name behind the g_held lock, oldest first because new
 * entries are appended. A lookup returns an entry only while its node and naming still match, and
 * drops it otherwise. A hold replaces any entry of that name and, at the cap, evicts the oldest
 * entry no one else references. The list is allocated at the first hold and deleted on release,
 * after which holds are refused until BeginHoldingCardFacts clears the flag.
 */
#include "device/HeldCardFacts.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/Guarded.h"

namespace {

struct HeldFacts {
    std::string name;
    NodeIdentity node;
    std::shared_ptr<CSharedHints> hints;
};
using HeldFactsList = std::vector<HeldFacts>;

constexpr std::size_t kHeldFactsMax = 16;

// Plain values: a monitor thread still opening a key while the process exits finds them
// after the statics with destructors are gone.
struct HeldState {
    HeldFactsList* pList = nullptr;  // oldest first
    bool bReleased = false;
};
CGuarded<HeldState> g_held;

HeldFactsList::iterator FindHeld(HeldFactsList& list, const std::string& name) {
    return std::find_if(list.begin(), list.end(),
                        [&name](const HeldFacts& held) { return held.name == name; });
}

}  // namespace

std::shared_ptr<CSharedHints> HeldCardFacts(const std::string& name, const NodeIdentity& node) {
    auto held = g_held.Lock();
    if (!held->pList) return nullptr;
    const auto found = FindHeld(*held->pList, name);
    if (found == held->pList->end()) return nullptr;
    // A stale entry is erased here, so the next lookup under this name misses at once.
    if (found->node == node && found->hints->IsStillNamed()) return found->hints;
    held->pList->erase(found);
    return nullptr;
}

void HoldCardFacts(const std::string& name, const NodeIdentity& node,
                   std::shared_ptr<CSharedHints> hints) {
    if (!hints) return;
    auto held = g_held.Lock();
    if (held->bReleased) return;
    if (!held->pList) held->pList = new HeldFactsList();
    HeldFactsList& list = *held->pList;
    const auto found = FindHeld(list, name);
    // Removed before the size check, so replacing an entry of the same name never evicts another.
    if (found != list.end()) list.erase(found);
    if (list.size() >= kHeldFactsMax) {
        const auto unused = std::find_if(list.begin(), list.end(), [](const HeldFacts& facts) {
            // A use count of 1 means only this list holds the hints; with all 16 entries in use
            // elsewhere, the new hints are not kept.
            return facts.hints.use_count() == 1;
        });
        if (unused == list.end()) return;
        list.erase(unused);
    }
    list.push_back({name, node, std::move(hints)});
}

void LetGoOfCardFacts(const std::string& name) {
    auto held = g_held.Lock();
    if (!held->pList) return;
    const auto found = FindHeld(*held->pList, name);
    if (found != held->pList->end()) held->pList->erase(found);
}

void BeginHoldingCardFacts() { g_held.Lock()->bReleased = false; }

void ReleaseHeldCardFacts() {
    auto held = g_held.Lock();
    delete held->pList;
    held->pList = nullptr;
    held->bReleased = true;
}
