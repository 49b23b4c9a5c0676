// What the line that reports a named object's failed creation adds to say why: for the
// first failure of the process for want of room (QXR_NO_MEMORY), that /dev/shm is full, as
// the dialogs tell the user; nothing for a later one or another failure, so that a start
// that fails at every shared object says why once.
#pragma once

#include "platform/StatusCode.h"

const char* NoRoomReason(QXR status);
