/*
 * Implements the direct-I/O communication file of an SD key and its block buffers. AllocateSdBlock
 * hands out page-aligned buffers that SdBlockDeleter wipes before freeing. CSdDirectFile moves
 * those buffers whole to and from a file offset with pread and pwrite, on a file opened with
 * O_DIRECT. Every result is an errno value, 0 on success, and Lock works on the file that Open
 * opened.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "device/transports/PortLock.h"
#include "device/transports/SdCommBlock.h"
#include "device/transports/SdFilePort.h"
#include "platform/SecureMemory.h"

namespace {

// A page: the strictest alignment direct I/O asks of a buffer.
constexpr std::size_t kBlockAlignment = 4096;

// Callers clear errno first, so a short transfer that leaves errno at 0 is still reported as a
// failure, as EIO.
int LastError() { return errno ? errno : EIO; }

}  // namespace

void SdBlockDeleter::operator()(std::uint8_t* block) const {
    SecureZeroMemory(block, kSdBlockSize);
    std::free(block);
}

SdBlock AllocateSdBlock() {
    // A whole page is allocated though only kSdBlockSize bytes are used, because aligned_alloc
    // needs a size that is a multiple of the alignment.
    auto* block = static_cast<std::uint8_t*>(std::aligned_alloc(kBlockAlignment, kBlockAlignment));
    if (block) std::memset(block, 0, kSdBlockSize);
    return SdBlock(block);
}

int CSdDirectFile::Open(const char* path) { return m_file.Open(path, O_RDWR | O_DIRECT); }

void CSdDirectFile::Close() { m_file.Close(); }

int CSdDirectFile::WriteBlock(std::uint32_t offset, const std::uint8_t* block) {
    errno = 0;
    const ssize_t written = ::pwrite(m_file.Fd(), block, kSdBlockSize, offset);
    // A write shorter than the whole block counts as failed, just as a failed call does.
    return written == static_cast<ssize_t>(kSdBlockSize) ? 0 : LastError();
}

int CSdDirectFile::ReadBlock(std::uint32_t offset, std::uint8_t* block) {
    errno = 0;
    const ssize_t read = ::pread(m_file.Fd(), block, kSdBlockSize, offset);
    return read == static_cast<ssize_t>(kSdBlockSize) ? 0 : LastError();
}

// A forked child talks to the file through an open of its own.
int CSdDirectFile::Lock(std::uint32_t timeoutMs) {
    if (const int error = m_file.OpenAgainInChild()) return error;
    return LockOpenFile(m_file.Fd(), timeoutMs);
}

void CSdDirectFile::Unlock() { UnlockOpenFile(m_file.Fd()); }
