// The device layer's process-wide state: its two in-process locks and the PIN cache
// that the first opened device creates.
#pragma once

#include <cstdint>

#include "device/cache/Cache.h"
#include "platform/NSMutex.h"

enum DeviceLayerReason : std::uint32_t {
    DEVICE_LAYER_DETACH = 0,
    DEVICE_LAYER_ATTACH = 1,
};

// Library load and unload; detach releases the PIN cache, the card facts the process kept
// and everything UtilityAttachDetach releases. Answers 1.
int DeviceLayerAttachDetach(std::uint32_t reason);

// Detach releases the two file caches and the in-process shared preference. Answers 1.
int UtilityAttachDetach(std::uint32_t reason);

// Guards the enumeration's path-to-type map and the creation of the PIN cache.
CNSMutex* DeviceLayerLock();
// Empties the enumeration's path-to-type map, which exit never destroys; for the detach,
// once no thread lists the keys.
void ForgetDevicePathTypes();

// The process-wide PIN cache, or null before the first device was opened.
ICache* GetPINCache();
// Creates the PIN cache when it does not exist yet; the creation's status
// (ICache::CreateCache).
QXR EnsurePINCache();
