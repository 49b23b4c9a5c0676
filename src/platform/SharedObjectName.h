// The file behind a named object. The objects of each user live in the user's object
// folder (platform/UserObjectFolder.h), so the processes of one user share an object and
// other users never meet it nor take its name; memory shared with the other users of a
// device lives in /dev/shm, one name space for all users. Each kind of object has a name
// space of its own. "Global\X", "Local\X" and "X" are one object; QXK_NAME_PREFIX (tests)
// goes before every name.
#pragma once

#include <string>

#include "platform/StatusCode.h"

enum class SharedObjectKind { Mutex, Memory, DeviceUsersMemory };

// QXR_INVALID_PARAM for an empty name or one too long to be a file name; the user's
// object folder's own errors.
QXR SharedObjectName(SharedObjectKind kind, const std::string& name, std::string* path);
