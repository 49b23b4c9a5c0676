// The session manager's pending file renames in the registry stand-in. On Linux nothing
// carries them out at boot: the value is kept for the installer, which reads and edits it.
#pragma once

#include <string_view>

// Removes the pending pairs that contain one of the ";"-separated patterns and writes the
// rest back. A Windows error value: that of the registry call that failed, or of the write.
long CleanPendingFileRenameOperations(std::string_view patternList);
