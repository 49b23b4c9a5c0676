// A test process's own corner of the machine: a home folder and a shared-object name prefix
// of its own, both removed when it ends, so that a test run leaves nothing behind in the
// user's home or in /dev/shm. The processes a test starts inherit both and leave the removal
// to the test process.
#pragma once

// What a test binary's main() calls before its tests (after entering a private namespace).
// The home folder and the shared objects named with the prefix are removed at the process's
// exit, after what the libraries it loaded do at their own exit.
void EnterTestScope();
