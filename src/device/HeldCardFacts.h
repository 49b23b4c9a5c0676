// The card facts a process keeps open from one open of a key to the next, so that a key
// closed and opened again finds what was known of it and the facts are not opened anew.
// They are kept by name, for the node the path named when they were opened, and stand only
// while the path names that node and the name those facts. The device layer's detach lets
// them go.
#pragma once

#include <memory>
#include <string>

#include "device/CardFacts.h"
#include "platform/SharedHints.h"

// The facts kept under name for node; null when none are, or they no longer stand (they
// are let go then).
std::shared_ptr<CSharedHints> HeldCardFacts(const std::string& name, const NodeIdentity& node);
// Keeps the facts opened under name for node, in place of any kept before. A bounded number
// are kept: beyond it, the oldest that no device object uses goes.
void HoldCardFacts(const std::string& name, const NodeIdentity& node,
                   std::shared_ptr<CSharedHints> hints);
void LetGoOfCardFacts(const std::string& name);

// Device layer attach and detach: nothing is kept from the detach to the next attach.
void BeginHoldingCardFacts();
void ReleaseHeldCardFacts();
