// The installer helper: what an installer calls to stop the running programs of the system
// and to drop the file renames and deletions an earlier uninstallation left pending.
// Stateless and silent: no log, nothing kept between calls.
#pragma once

extern "C" {

// names: image names separated by ";" (empty pieces skipped). Every running process of each
// name gets SIGKILL. 0 when every process found was signalled; 1 when names is NULL or any
// name failed: more than 40 processes of it (none of them signalled), or one of them
// belonging to another user (unless the caller is root). A name with no process is no
// failure.
__attribute__((visibility("default"))) int SXA_KillProcess(const char* names);

// patterns: texts separated by ";" (empty pieces skipped). Removes from the pending file
// renames every (source, destination) pair in which either entry contains one of the
// patterns, without regard to ASCII case. 1 when patterns is NULL, else a Windows error
// value: ERROR_SUCCESS; that of the registry call that failed (ERROR_FILE_NOT_FOUND without
// the value); ERROR_INVALID_DATA for a value that is no multi-string; or
// ERROR_NOT_ENOUGH_MEMORY. The value is unchanged unless the answer is ERROR_SUCCESS.
__attribute__((visibility("default"))) int SXA_CleanPendingFileRenameOperations(
    const char* patterns);
}
