#include "token/token/CallKeyHold.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <span>
#include <thread>

#include "device/Device.h"

namespace {

// As long as a call waits for the token manager's lock.
constexpr std::uint32_t kCallKeyWaitMs = 60000;

// The thread inside a call and the keys it holds. Calls run one at a time under the token
// manager's lock, so only the thread that owns the call touches the rest; another thread
// (one that ends a token) sees it is not the owner and leaves it alone. Nothing here is
// thread-local: a library unloaded leaves no per-thread storage behind.
struct CallKeyHold {
    std::atomic<std::thread::id> owner;
    int depth = 0;
    std::size_t count = 0;
    std::array<IToken*, 4> tokens{};
};

CallKeyHold g_hold;

bool InsideCall() { return g_hold.owner.load() == std::this_thread::get_id(); }

IToken** HeldEnd() { return g_hold.tokens.data() + g_hold.count; }

}  // namespace

void BeginCallKeyHold() {
    if (!InsideCall()) {
        g_hold.depth = 0;
        g_hold.count = 0;
        g_hold.owner.store(std::this_thread::get_id());
    }
    ++g_hold.depth;
}

void EndCallKeyHold() {
    if (!InsideCall() || --g_hold.depth > 0) return;
    for (IToken* token : std::span(g_hold.tokens.data(), g_hold.count))
        token->GetIDevice()->Unlock();
    g_hold.count = 0;
    g_hold.owner.store(std::thread::id());
}

void HoldKeyForCall(IToken* token) {
    if (!InsideCall() || g_hold.count == g_hold.tokens.size()) return;
    if (std::find(g_hold.tokens.data(), HeldEnd(), token) != HeldEnd()) return;
    if (token->GetIDevice()->Lock(kCallKeyWaitMs) == QXR_OK) g_hold.tokens[g_hold.count++] = token;
}

void LetGoOfKeyForCall(IToken* token) {
    if (!InsideCall()) return;
    IToken** held = std::find(g_hold.tokens.data(), HeldEnd(), token);
    if (held == HeldEnd()) return;
    token->GetIDevice()->Unlock();
    std::copy(held + 1, HeldEnd(), held);
    --g_hold.count;
}
