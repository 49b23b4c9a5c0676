// Files their writers replace whole: the new content goes to a temporary file beside the
// target, is made durable and renamed over it, so that a reader sees the old file or the
// new one, never a part. Writers take a lock file first, one at a time across processes
// and threads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>

#include "platform/LockCarryingFile.h"

// Replaces file with length bytes of data, given mode. 0, or the errno of the step that
// failed; the temporary file is gone then and file is as it was.
int ReplaceFileContent(const std::filesystem::path& file, const void* data, std::size_t length,
                       mode_t mode);

// Holds lockFile (made with mode when missing; never a link) exclusively until destroyed.
// A lock another process keeps past kFileLockWaitMs is not had: Error() is EWOULDBLOCK.
class CFileWriteLock {
public:
    CFileWriteLock(const std::filesystem::path& lockFile, mode_t mode);
    ~CFileWriteLock();
    CFileWriteLock(const CFileWriteLock&) = delete;
    CFileWriteLock& operator=(const CFileWriteLock&) = delete;

    // 0 when the lock is held, else the errno of the step that failed.
    int Error() const { return m_error; }

private:
    CLockCarryingFile m_file;
    int m_error = 0;
};
