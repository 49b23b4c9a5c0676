// The process-wide state of the loaded provider shell: its own file name and the
// implementation library that does the key work.
#pragma once

#include "ksp/KeyStorageProvider.h"

// Load: configures the log, takes the shell's own file name and loads the implementation,
// "libQX_CSPImpl.so", from the folder that the string value KSPImagePath names, or from the
// shell's own folder. A missing or unusable implementation is logged and the shell stays
// loaded without it. Unload: unloads the implementation and releases the logger.
void KspShellAttach();
void KspShellDetach();

// The shell's file name without its folder; empty when it could not be had.
const char* KspFileName();

// The implementation's GetKeyStorageInterface; null when none was loaded.
GetKeyStorageInterfaceFn KspImplementation();
