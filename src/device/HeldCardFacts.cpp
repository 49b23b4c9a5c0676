#include "device/HeldCardFacts.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/InProcessLock.h"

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
CInProcessMutex g_heldLock;
HeldFactsList* g_pHeld = nullptr;  // under g_heldLock, oldest first
bool g_bReleased = false;          // under g_heldLock

HeldFactsList::iterator FindHeld(const std::string& name) {
    return std::find_if(g_pHeld->begin(), g_pHeld->end(),
                        [&name](const HeldFacts& held) { return held.name == name; });
}

}  // namespace

std::shared_ptr<CSharedHints> HeldCardFacts(const std::string& name, const NodeIdentity& node) {
    std::lock_guard lock(g_heldLock);
    if (!g_pHeld) return nullptr;
    const auto found = FindHeld(name);
    if (found == g_pHeld->end()) return nullptr;
    if (found->node == node && found->hints->IsStillNamed()) return found->hints;
    g_pHeld->erase(found);
    return nullptr;
}

void HoldCardFacts(const std::string& name, const NodeIdentity& node,
                   std::shared_ptr<CSharedHints> hints) {
    if (!hints) return;
    std::lock_guard lock(g_heldLock);
    if (g_bReleased) return;
    if (!g_pHeld) g_pHeld = new HeldFactsList();
    const auto found = FindHeld(name);
    if (found != g_pHeld->end()) g_pHeld->erase(found);
    if (g_pHeld->size() >= kHeldFactsMax) {
        const auto unused =
            std::find_if(g_pHeld->begin(), g_pHeld->end(),
                         [](const HeldFacts& held) { return held.hints.use_count() == 1; });
        if (unused == g_pHeld->end()) return;
        g_pHeld->erase(unused);
    }
    g_pHeld->push_back({name, node, std::move(hints)});
}

void LetGoOfCardFacts(const std::string& name) {
    std::lock_guard lock(g_heldLock);
    if (!g_pHeld) return;
    const auto found = FindHeld(name);
    if (found != g_pHeld->end()) g_pHeld->erase(found);
}

void BeginHoldingCardFacts() {
    std::lock_guard lock(g_heldLock);
    g_bReleased = false;
}

void ReleaseHeldCardFacts() {
    std::lock_guard lock(g_heldLock);
    delete g_pHeld;
    g_pHeld = nullptr;
    g_bReleased = true;
}
