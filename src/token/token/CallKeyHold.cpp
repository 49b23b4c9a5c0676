#include "token/token/CallKeyHold.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <thread>
#include <vector>

#include "device/Device.h"
#include "platform/ForkChild.h"

namespace {

// As long as a call waits for the key, once.
constexpr std::uint32_t kCallKeyWaitMs = 60000;

// The thread inside a call and the keys it holds. Calls run one at a time under the token
// manager's lock, so only the thread that owns the call touches the rest; another thread
// (one that ends a token) sees it is not the owner and leaves it alone. Nothing here is
// thread-local: a library unloaded leaves no per-thread storage behind.
struct CallKeyHold {
    std::atomic<std::thread::id> owner;
    int depth = 0;
    std::vector<IToken*> tokens;
};

CallKeyHold g_hold;

// A forked child's one thread is inside no call: no call holds a key; the keys of the
// parent's call are that call's to let go, and the list of them, which that call may have
// been changing, is left as it was.
void ForgetCallKeyHoldInChild(void*) {
    g_hold.owner.store(std::thread::id());
    g_hold.depth = 0;
    new (&g_hold.tokens) std::vector<IToken*>();
}

const CForkChildReset g_forgetCallKeyHoldInChild(ForgetCallKeyHoldInChild);

bool InsideCall() { return g_hold.owner.load() == std::this_thread::get_id(); }

}  // namespace

void BeginCallKeyHold() {
    if (!InsideCall()) {
        g_hold.depth = 0;
        g_hold.tokens.clear();
        g_hold.owner.store(std::this_thread::get_id());
    }
    ++g_hold.depth;
}

void EndCallKeyHold() {
    if (!InsideCall() || --g_hold.depth > 0) return;
    for (IToken* token : g_hold.tokens) token->GetIDevice()->Unlock();
    g_hold.tokens.clear();
    g_hold.owner.store(std::thread::id());
}

QXR HoldKeyForCall(IToken* token) {
    if (!InsideCall()) return QXR_OK;
    if (std::find(g_hold.tokens.begin(), g_hold.tokens.end(), token) != g_hold.tokens.end())
        return QXR_OK;
    const QXR status = token->GetIDevice()->Lock(kCallKeyWaitMs);
    if (!IsLockHeld(status)) return status == QXR_NO_MEMORY ? status : QXR_FAILED;
    g_hold.tokens.push_back(token);
    return QXR_OK;
}

bool HoldsKeyForCall(IToken* token) {
    return !InsideCall() ||
           std::find(g_hold.tokens.begin(), g_hold.tokens.end(), token) != g_hold.tokens.end();
}

void LetGoOfKeyForCall(IToken* token) {
    if (!InsideCall()) return;
    const auto held = std::find(g_hold.tokens.begin(), g_hold.tokens.end(), token);
    if (held == g_hold.tokens.end()) return;
    token->GetIDevice()->Unlock();
    g_hold.tokens.erase(held);
}
