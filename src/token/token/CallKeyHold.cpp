#include "token/token/CallKeyHold.h"

#include <algorithm>
#include <array>
#include <span>

#include "device/Device.h"

namespace {

// As long as a call waits for the token manager's lock.
constexpr std::uint32_t kCallKeyWaitMs = 60000;

// A call works through one session, so it holds one key; a few leave room. Nothing here
// needs destroying, so that the library can still be unloaded.
struct CallKeyHold {
    int depth = 0;
    std::size_t count = 0;
    std::array<IToken*, 4> tokens;
};

thread_local CallKeyHold t_hold;

IToken** HeldEnd() { return t_hold.tokens.data() + t_hold.count; }

}  // namespace

void BeginCallKeyHold() { ++t_hold.depth; }

void EndCallKeyHold() {
    if (t_hold.depth == 0 || --t_hold.depth > 0) return;
    for (IToken* token : std::span(t_hold.tokens.data(), t_hold.count))
        token->GetIDevice()->Unlock();
    t_hold.count = 0;
}

void HoldKeyForCall(IToken* token) {
    if (t_hold.depth == 0 || t_hold.count == t_hold.tokens.size()) return;
    if (std::find(t_hold.tokens.data(), HeldEnd(), token) != HeldEnd()) return;
    if (token->GetIDevice()->Lock(kCallKeyWaitMs) == QXR_OK) t_hold.tokens[t_hold.count++] = token;
}

void LetGoOfKeyForCall(IToken* token) {
    IToken** held = std::find(t_hold.tokens.data(), HeldEnd(), token);
    if (held == HeldEnd()) return;
    token->GetIDevice()->Unlock();
    std::copy(held + 1, HeldEnd(), held);
    --t_hold.count;
}
