// Where the channel's sockets live and what their files are called.
#pragma once

#include <string>

#include "platform/StatusCode.h"

// The channel folder: QXK_BROADCAST_ROOT, else "broadcast" in $XDG_RUNTIME_DIR/qxk40652 when
// the runtime folder is the user's, else in the user's object folder
// (platform/UserObjectFolder.h). With create set, the folders are made mode 0700 when absent. QXR_FILE_NOT_EXIST when absent otherwise;
// QXR_ACCESS_DENIED when the folder or the one made for it is no folder of the user's own
// (a link is refused; group and other access is taken away).
QXR BroadcastFolder(bool create, std::string* folder);

// A receiver of broadcasts only: "r.<pid>.<random>", never the same twice.
std::string AnonymousReceiverFileName();

// A named receiver: "n.<name>". QXR_INVALID_PARAM for an empty name, one longer than the
// limit, or one with characters other than letters, digits, '-', '_' and '.'.
QXR NamedReceiverFileName(const std::string& name, std::string* fileName);
