#include "platform/CertCacheFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FileLockWait.h"
#include "platform/Log.h"

namespace {

// If the path is replaced this many times in a row, Open answers QXR_FAILED.
constexpr int kMaxOpenAttempts = 16;
constexpr const char* kClassSuffix = ".class";

// The descriptor still names the file at the path: nobody deleted or replaced it meanwhile.
bool StillAtPath(int fd, const std::filesystem::path& path) {
    struct stat opened {
    }, named{};
    return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Writes all the bytes at the offset.
bool WriteAt(int fd, const std::uint8_t* data, std::size_t size, off_t offset) {
    for (std::size_t written = 0; written < size;) {
        ssize_t n =
            ::pwrite(fd, data + written, size - written, offset + static_cast<off_t>(written));
        // An interrupted pwrite retries the same chunk; a zero-byte write fails like an error
        // instead of looping.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

CCertCacheFile::~CCertCacheFile() { Close(); }

QXR CCertCacheFile::Open(const std::filesystem::path& file, bool create) {
    Close();
    const int flags = O_RDWR | O_NOFOLLOW | (create ? O_CREAT : 0);
    for (int attempt = 0; attempt < kMaxOpenAttempts; ++attempt) {
        if (const int error = m_file.Open(file.c_str(), flags, 0600))
            return error == ENOENT && !create ? QXR_FILE_NOT_EXIST : QXR_FAILED;
        const int fd = m_file.Fd();
        struct stat status {};
        if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
            !FlockWithin(fd, LOCK_EX, kFileLockWaitMs)) {
            m_file.Close();
            return QXR_FAILED;
        }
        // The lock wait is over here. If the path now names another inode or nothing, this
        // descriptor is dropped and the path is opened afresh.
        if (StillAtPath(fd, file)) {
            m_path = file;
            // A class file that cannot be opened still lets Open answer QXR_OK. ReadClass then
            // gives kCertClassNotKept, and AppendSlot and WriteSlot answer QXR_FAILED.
            m_classFd = ::open(ClassPath().c_str(), flags | O_CLOEXEC, 0600);
            return QXR_OK;
        }
        UnlockAndClose(m_file);
    }
    return QXR_FAILED;
}

void CCertCacheFile::Close() {
    if (m_classFd >= 0) ::close(m_classFd);
    m_classFd = -1;
    UnlockAndClose(m_file);
}

std::filesystem::path CCertCacheFile::ClassPath() const {
    return std::filesystem::path(m_path) += kClassSuffix;
}

QXR CCertCacheFile::SlotCount(std::size_t* count) const {
    struct stat status {};
    if (!m_file.IsOpen() || ::fstat(m_file.Fd(), &status) != 0) return QXR_FAILED;
    const auto size = static_cast<std::size_t>(status.st_size);
    // A size of 4096 gives 2 slots, while 3000 or 206848 (101 slots) answers QXR_INVALID_DATA.
    if (size % kCertCacheSlotSize != 0 || size > kCertCacheSlotSize * kCertCacheMaxSlots)
        return QXR_INVALID_DATA;
    *count = size / kCertCacheSlotSize;
    return QXR_OK;
}

QXR CCertCacheFile::ReadSlot(std::size_t index, CertCacheSlot* slot, std::size_t* read) const {
    *read = 0;
    if (!m_file.IsOpen()) return QXR_FAILED;
    const auto offset = static_cast<off_t>(index * kCertCacheSlotSize);
    while (*read < slot->size()) {
        ssize_t n = ::pread(m_file.Fd(), slot->data() + *read, slot->size() - *read,
                            offset + static_cast<off_t>(*read));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return QXR_FAILED;
        *read += static_cast<std::size_t>(n);
    }
    return QXR_OK;
}

std::uint8_t CCertCacheFile::ReadClass(std::size_t index) const {
    std::uint8_t certClass = kCertClassNotKept;
    if (m_classFd < 0) return kCertClassNotKept;
    ssize_t n = 0;
    do {
        n = ::pread(m_classFd, &certClass, 1, static_cast<off_t>(index));
    } while (n < 0 && errno == EINTR);
    // An index past the class file's end reads 0 bytes and gives kCertClassNotKept, as does a byte
    // that ClearSlot zeroed.
    return n == 1 ? certClass : kCertClassNotKept;
}

QXR CCertCacheFile::AppendSlot(const CertCacheSlot& slot, std::uint8_t certClass) {
    struct stat status {};
    if (!m_file.IsOpen() || m_classFd < 0 || ::fstat(m_file.Fd(), &status) != 0) return QXR_FAILED;
    // The index follows from the size: a 4096-byte file puts the slot at offset 4096 and its class
    // byte at offset 2.
    const auto index = static_cast<off_t>(status.st_size / kCertCacheSlotSize);
    if (WriteAt(m_file.Fd(), slot.data(), slot.size(), status.st_size) &&
        WriteAt(m_classFd, &certClass, 1, index))
        return QXR_OK;
    // Cuts a partly written slot off again so that the size stays whole slots and SlotCount keeps
    // accepting the file.
    if (::ftruncate(m_file.Fd(), status.st_size) != 0)
        QXLOG_ERR("Cert cache file %s keeps a part slot. errno:%d", m_path.c_str(), errno);
    return QXR_FAILED;
}

QXR CCertCacheFile::WriteSlot(std::size_t index, const CertCacheSlot& slot,
                              std::uint8_t certClass) {
    if (!m_file.IsOpen() || m_classFd < 0) return QXR_FAILED;
    const auto offset = static_cast<off_t>(index * kCertCacheSlotSize);
    const std::uint8_t none = 0;
    // A zero first byte makes the slot read as empty while its class and body are written. The
    // real first byte (0x30 for a certificate) goes last and completes the slot.
    return WriteAt(m_file.Fd(), &none, 1, offset) &&
                   WriteAt(m_classFd, &certClass, 1, static_cast<off_t>(index)) &&
                   WriteAt(m_file.Fd(), slot.data() + 1, slot.size() - 1, offset + 1) &&
                   WriteAt(m_file.Fd(), slot.data(), 1, offset)
               ? QXR_OK
               : QXR_FAILED;
}

QXR CCertCacheFile::ClearSlot(std::size_t index) {
    if (!m_file.IsOpen()) return QXR_FAILED;
    const auto offset = static_cast<off_t>(index * kCertCacheSlotSize);
    const CertCacheSlot zeros{};
    // The first byte is zeroed before the rest, so a failure part way still leaves a slot that
    // DecodeCertCacheSlot rejects.
    if (!WriteAt(m_file.Fd(), zeros.data(), 1, offset) ||
        !WriteAt(m_file.Fd(), zeros.data() + 1, zeros.size() - 1, offset + 1))
        return QXR_FAILED;
    // A class byte that stays belongs to no certificate: the next WriteSlot writes its own.
    if (m_classFd >= 0) WriteAt(m_classFd, zeros.data(), 1, static_cast<off_t>(index));
    return QXR_OK;
}

QXR CCertCacheFile::Delete() {
    if (!m_file.IsOpen()) return QXR_FAILED;
    // The class file goes first, and a missing one is no failure. A main file that is already
    // absent also answers QXR_OK.
    if (::unlink(ClassPath().c_str()) != 0 && errno != ENOENT) return QXR_FAILED;
    return ::unlink(m_path.c_str()) == 0 || errno == ENOENT ? QXR_OK : QXR_FAILED;
}
