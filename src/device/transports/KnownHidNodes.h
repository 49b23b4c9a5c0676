// What the hidraw nodes answered to the identity ioctls, kept in the process while each node
// stays the one that answered: a device plugged in again is a node made anew, so a node
// that still stands would answer alike, and an enumeration opens only the nodes it has not
// met. Failures are not kept: a node that refused is asked again.
#pragma once

#include "device/transports/HidPort.h"

// As CHidrawPort::ReadIdentity.
int ReadKnownHidIdentity(const char* path, HidIdentity* identity);

// Device layer detach.
void ForgetKnownHidNodes();
