// The POSIX name behind a named object. Each user and kind of object has a name space of
// its own, so the processes of one user share an object and other users never meet it;
// memory shared with the other users of a device has one name space for all users.
// "Global\X", "Local\X" and "X" are one object; QXK_NAME_PREFIX (tests) goes before every
// name.
#pragma once

#include <string>

#include "platform/StatusCode.h"

enum class SharedObjectKind { Mutex, Memory, DeviceUsersMemory };

// QXR_INVALID_PARAM for an empty name or one too long to be a POSIX name.
QXR SharedObjectName(SharedObjectKind kind, const std::string& name, std::string* posixName);
