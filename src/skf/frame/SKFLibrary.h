// The process-wide state of the loaded SKF library and its load and unload.
#pragma once

#include "platform/StatusCode.h"

class CLogChannel;
class ITokenMgr;

// The token manager taken at the load, whose cross-process lock guards every call's card
// work; null before the load and after the unload.
ITokenMgr* SKFTokenMgr();

// Does what the load could not for want of room for the user's shared objects: initialises
// the token manager (its shared tables) and starts the device state manager (its monitor's
// mutex) when the load asked for it. QXR_OK once both run, QXR_NOT_INITIALIZED before the
// load.
QXR FinishSKFLibraryStart();

// The library's log channel, taken once the log is configured at the load; null before the
// load and after the unload.
CLogChannel* SKFLogChannel();

// Whether the load starts the device state manager with its monitor thread; in-process
// tests of the frame do without.
enum class SKFDeviceEvents { Monitored, Off };

// Load: configures the log and writes the start banner, starts the token library, takes and
// initialises the token manager (without its device monitoring), starts the device state
// manager and makes the handle table.
// Unload: stops the device state manager, releases the objects still in the handle table,
// stops the token library (which finalises the token manager) and releases the logger.
void SKFLibraryAttach(SKFDeviceEvents events = SKFDeviceEvents::Monitored);
void SKFLibraryDetach();
