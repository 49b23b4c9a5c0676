// Folders only their user can change.
#pragma once

#include <string>

#include "platform/StatusCode.h"

// The folder at path must be the effective user's own: opened without following a link,
// owned by the user, and closed to everybody else (group and other access is taken away).
// With create set it is made mode 0700 when absent. QXR_FILE_NOT_EXIST when absent,
// QXR_ACCESS_DENIED when it is a link, no folder, or another user's.
QXR PrivateFolder(const std::string& path, bool create);

// Whether no user but the effective one and root can make names in the folder at path: a
// folder of either, that its group and others may not write. A link counts as the folder it
// leads to (an automounted home, a cache moved to another disk).
bool IsClosedFolder(const std::string& path);
