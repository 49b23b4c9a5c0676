// Start and stop of the token library in each deliverable that links it: the PKCS#11 and
// SKF libraries at load and unload, the device monitor at the start and end of main.
#pragma once

#include <cstdint>

#include "platform/StatusCode.h"

enum LibraryReason : std::uint32_t {
    LIBRARY_DETACH = 0,
    LIBRARY_ATTACH = 1,
};

// Attach: the device layer, the token layer, then the production configuration. Detach:
// the token layer, then the device layer. 1 when both layers succeeded, else 0; another
// reason does nothing and answers 1. module is the deliverable's own handle.
int LibraryAttachDetach(void* module, std::uint32_t reason, void* reserved);

// Attach maps the slot and object-change tables and makes the in-process login-state
// store; detach finalises the token manager once more and frees the token layer's shared
// tables and caches. Always 1.
int TokenLayerAttachDetach(void* module, std::uint32_t reason, void* reserved);

// Maps the slot and object-change tables where the attach could not (QXR_NO_MEMORY when the
// user's objects found no room); QXR_OK once both are mapped.
QXR MapTokenLayerTables();

// The module handle given at attach; null before.
void* TokenLayerModule();
