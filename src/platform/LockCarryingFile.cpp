#include "platform/LockCarryingFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Far more forks than come during one open, even in a program that forks without a pause.
constexpr int kMaxOpenAttempts = 1000;

}  // namespace

int CLockCarryingFile::Open(const char* path, int flags, mode_t mode) {
    Close();
    m_path = path;
    m_flags = flags | O_CLOEXEC;
    m_mode = mode;
    return _Open();
}

int CLockCarryingFile::OpenAgainInChild() {
    if (!m_bClosedInChild) return 0;
    const int error = _Open();
    if (!error) m_bClosedInChild = false;
    return error;
}

void CLockCarryingFile::Close() {
    const int fd = m_fd.exchange(-1);
    if (fd >= 0) ::close(fd);
    m_bClosedInChild = false;
}

// A fork between the open and the record of its descriptor would give the child a copy it
// does not know to close: the file is opened again, and the child's copy never carries a
// lock.
int CLockCarryingFile::_Open() {
    for (int attempt = 0; attempt < kMaxOpenAttempts; ++attempt) {
        const auto forks = ForksBegun();
        const int fd = ::open(m_path.c_str(), m_flags, m_mode);
        if (fd < 0) return errno;
        m_fd = fd;
        if (ForksBegun() == forks) return 0;
        ::close(m_fd.exchange(-1));
    }
    return EAGAIN;
}

// No lock and no allocation: the parent's other threads may have been inside either.
void CLockCarryingFile::_CloseInChild(void* file) {
    auto* self = static_cast<CLockCarryingFile*>(file);
    const int fd = self->m_fd.exchange(-1);
    if (fd < 0) return;
    ::close(fd);
    self->m_bClosedInChild = true;
}
