// A library call holds the key of a token it checked, from the check of the key's current
// DF and login to the call's end. The calls of one user already run one after another
// under the token manager's lock; a process of another user shares neither that lock nor
// this process's checks, and holding the key keeps its commands from coming between the
// check and the commands that rely on it. Only a thread inside a call holds a key this way.
#pragma once

#include "token/token/IToken.h"

// Around a call: the token manager's lock taken and let go by this thread.
void BeginCallKeyHold();
// Lets go of every key the call held, once the outermost call ends.
void EndCallKeyHold();
// Inside a call, holds the key of a token a session has until the call ends; outside one,
// does nothing. QXR_FAILED when another process kept the key past the call's wait,
// QXR_NO_MEMORY when the key's card facts cannot be had for want of room. The session keeps
// the token for the call, unless the call ends the token.
QXR HoldKeyForCall(IToken* token);
// Inside a call, whether it holds the key of the token already; outside one, true.
bool HoldsKeyForCall(IToken* token);
// A token that ends lets go of its key first.
void LetGoOfKeyForCall(IToken* token);
