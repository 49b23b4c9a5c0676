// Applications whose making no process saw finish. The directory entry of an application is
// written before its DF is made and marked as being made; a process that holds the key and
// finds the DF whole marks it made, and a creation clears what a stopped one left half made.
#pragma once

#include <cstdint>

#include "device/Device.h"
#include "token/token/FormatInfo.h"

// A directory read from the key, with the MF current, settled for listing: an entry being made
// whose DF is whole is marked made, one whose DF is not is freed; the key is not written. Sends
// nothing when no entry is being made; otherwise the MF is current again afterwards.
QXR SettleAppsBeingMade(IDevice* device, AppInfo* directory);

// With the MF current: the entries being made in `read` that `settled` has made are marked made
// on the key too, as far as the key lets the MF be written.
void MarkAppsMade(IDevice* device, const AppInfo& read, const AppInfo& settled);
