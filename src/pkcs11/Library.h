// The process-wide state of the loaded PKCS#11 library and its load and unload.
#pragma once

class CLogChannel;
class CPKCSImpl;

// The library object; null before the load completed, after the unload began, and when
// the load found no token manager.
CPKCSImpl* GetPKCSImpl();

// The library's log channel, taken once the log is configured at load; null before the
// load and after the unload. A line above the channel's level costs one comparison.
CLogChannel* PKCSLogChannel();

// Load: configures the log, makes the login-state store, starts the token library, takes
// the token manager and creates the library object. Unload: releases the library object,
// stops the token library and releases the logger.
void PKCSLibraryAttach();
void PKCSLibraryDetach();

// Writes the start banner at the first call after the load, and never again.
void WriteStartBannerOnce();
