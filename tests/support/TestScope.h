// A test process's own corner of the machine: a home folder, a temporary folder and a
// shared-object name prefix of its own, all removed when it ends, so that a test run leaves
// nothing behind in the user's home, the temporary folder or /dev/shm. The processes a test
// starts inherit them and leave the removal to the test process.
#pragma once

#include <string>

// What a test binary's main() calls before its tests (after entering a private namespace).
// The folders and the shared objects named with the prefix are removed at the process's exit,
// after what the libraries it loaded do at their own exit.
void EnterTestScope();

// Removes the shared objects whose names carry prefix: in /dev/shm and in the object folders
// of the users the test's processes ran as.
void RemoveSharedObjectsNamedWith(const std::string& prefix);
