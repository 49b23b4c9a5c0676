// The home folder the user database gives the effective user, whatever the environment
// says: the same for every process of the user, in a login session or not.
#pragma once

#include <string>

#include "platform/StatusCode.h"

// QXR_FILE_NOT_EXIST when the user has no entry or no absolute home in it.
QXR UserHomeFolder(std::string* home);
