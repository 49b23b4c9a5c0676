// Stopping the running processes of one image name.
#pragma once

#include <string_view>

// Sends SIGKILL to every process whose image name is name, through a process descriptor, so
// that a process id reused between the scan and the signal is not hit. True when every
// process found was signalled or had ended by itself; false when there were more than
// kMaxProcessesPerName (none of them signalled) or one could not be signalled (another
// user's process, unless the caller is root); the others are signalled all the same.
bool KillProcessesByName(std::string_view name);
