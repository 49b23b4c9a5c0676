/*
 * Opens, creates and maps shared memory objects kept as files, one descriptor per holder. Creation
 * builds the object without a name (or under a private one), gives it its rights, reserves its
 * pages and runs the initialiser through a passing view, and only then links it under its path, so
 * that no other process finds it half made. Every descriptor, opened or created, passes through
 * _Adopt, which checks its type, its owner or node users and its size, and records device and
 * inode for IsNamedBy. One-byte fcntl locks serve as per-process live marks, and flock locks count
 * attached holders.
 */
#include "platform/SharedObjectFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/FileLockWait.h"

namespace {

// Maps the errno of open, link or unlink to a library code; ELOOP is what O_NOFOLLOW gives for a
// symbolic link at the path, so such a link is refused as access denied.
QXR OpenErrorToQXR(int error) {
    switch (error) {
        case ENOENT:
            return QXR_FILE_NOT_EXIST;
        case EACCES:
        case EPERM:
        case ELOOP:
            return QXR_ACCESS_DENIED;
        default:
            return QXR_FAILED;
    }
}

// The PID keeps processes apart and the counter keeps this process's creations apart, for example
// "/f/shm.a~1234~1" and then "/f/shm.a~1234~2"; the atomic keeps threads that create at once from
// drawing the same number.
std::string PrivateCreationName(const std::string& path) {
    static std::atomic<unsigned> s_counter{0};
    // "~" never appears in a published name (SharedObjectName escapes it).
    return path + "~" + std::to_string(::getpid()) + "~" + std::to_string(++s_counter);
}

// For example "/f/shm.a" gives "/f", "/shm.a" gives "/" and "shm.a" gives ".".
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A file of no name in the folder of path, so that a process that stops while it makes the
// object leaves nothing behind; where the file system cannot make one, a file under a private
// name, which *privatePath then holds.
int OpenUnpublished(const std::string& path, std::string* privatePath) {
    // O_TMPFILE is given the folder, not the path: the file it makes has no name until Publish
    // links one.
    const int fd =
        ::open(FolderOf(path).c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, S_IRUSR | S_IWUSR);
    // Any other failure is returned with errno left for the caller to map; only a file system
    // without O_TMPFILE falls back to a private name, which O_EXCL keeps from reusing a file left
    // there.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
    *privatePath = PrivateCreationName(path);
    return ::open(privatePath->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  S_IRUSR | S_IWUSR);
}

// An unnamed file is linked through its /proc/self/fd entry, which AT_SYMLINK_FOLLOW makes linkat
// follow to the file itself. Neither call replaces a name already there, so when another process
// published first EEXIST becomes QXR_FILE_EXISTS.
QXR Publish(int fd, const std::string& privatePath, const std::string& path) {
    int linked = 0;
    if (privatePath.empty()) {
        const std::string unnamed = "/proc/self/fd/" + std::to_string(fd);
        linked = ::linkat(AT_FDCWD, unnamed.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
    } else {
        linked = ::link(privatePath.c_str(), path.c_str());
    }
    if (linked == 0) return QXR_OK;
    return errno == EEXIST ? QXR_FILE_EXISTS : OpenErrorToQXR(errno);
}

// Sizes the object and gives it its pages now: a view of a page that a full file system
// could not give faults (SIGBUS) at its first write.
QXR Reserve(int fd, std::size_t size) {
    // posix_fallocate returns its error instead of setting errno, so the loop tests the returned
    // value.
    int error = 0;
    do {
        error = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    } while (error == EINTR);
    switch (error) {
        case 0:
            return QXR_OK;
        case ENOSPC:
        case EFBIG:
            return QXR_NO_MEMORY;
        default:
            return QXR_FAILED;
    }
}

bool Initialise(int fd, std::size_t size, const std::function<bool(void*)>& initialise) {
    // With no initialiser the reserved pages stay zero-filled.
    if (!initialise) return true;
    void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) return false;
    const bool initialised = initialise(view);
    ::munmap(view, size);
    return initialised;
}

}  // namespace

CSharedObjectFile::~CSharedObjectFile() { _Close(); }

void CSharedObjectFile::_Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

// Takes charge of fd in every case: a refused descriptor is closed here, and only an accepted one
// replaces the descriptor already held. For example a 4096-byte object opened with minSize 8192
// gives QXR_DATA_LEN_RANGE.
QXR CSharedObjectFile::_Adopt(int fd, std::size_t minSize) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        ::close(fd);
        return QXR_FAILED;
    }
    if (!_MayAdopt(fd, status)) {
        ::close(fd);
        return QXR_ACCESS_DENIED;
    }
    if (static_cast<std::size_t>(status.st_size) < minSize) {
        ::close(fd);
        return QXR_DATA_LEN_RANGE;
    }
    _Close();
    m_fd = fd;
    m_device = status.st_dev;
    m_inode = status.st_ino;
    return QXR_OK;
}

bool CSharedObjectFile::_MayAdopt(int fd, const struct stat& object) const {
    if (!S_ISREG(object.st_mode)) return false;
    // Without a node only a plain file of the effective user is taken; with one, the file's users
    // must stand for the node's.
    if (!m_node) return object.st_uid == ::geteuid();
    const std::optional<CNodeUsers> users = CNodeUsers::OfFile(fd);
    return users && users->StandsFor(*m_node);
}

bool CSharedObjectFile::_GiveRights(int fd) const {
    return m_node ? m_node->GiveTo(fd) : ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
}

QXR CSharedObjectFile::Open(const std::string& path, std::size_t minSize) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return OpenErrorToQXR(errno);
    return _Adopt(fd, minSize);
}

// A new object is made unpublished and linked into place, so that it is published finished.
QXR CSharedObjectFile::Create(const std::string& path, std::size_t size,
                              const std::function<bool(void*)>& initialise) {
    // A size of 0 would leave nothing to reserve or map.
    if (size == 0) return QXR_INVALID_PARAM;
    std::string privatePath;
    int fd = OpenUnpublished(path, &privatePath);
    if (fd < 0) return OpenErrorToQXR(errno);
    QXR status = _GiveRights(fd) ? Reserve(fd, size) : QXR_FAILED;
    if (status == QXR_OK && !Initialise(fd, size, initialise)) status = QXR_FAILED;
    if (status == QXR_OK) status = Publish(fd, privatePath, path);
    // The private name goes on success as well, since by then path is a second link to the same
    // file; on failure this leaves no name behind.
    if (!privatePath.empty()) ::unlink(privatePath.c_str());
    if (status != QXR_OK) {
        ::close(fd);
        return status;
    }
    return _Adopt(fd, size);
}

QXR CSharedObjectFile::OpenOrCreate(const std::string& path, std::size_t size,
                                    const std::function<bool(void*)>& initialise, bool* created) {
    *created = false;
    // Another process may publish between our open and create, or remove between our
    // create and open: a few rounds settle it.
    for (int round = 0; round < 4; ++round) {
        // An object found smaller than size is reported, not made again.
        QXR status = Open(path, size);
        if (status != QXR_FILE_NOT_EXIST) return status;
        status = Create(path, size, initialise);
        if (status == QXR_OK) *created = true;
        // Only QXR_FILE_EXISTS sends the loop round to open what the other process published;
        // after four rounds the call gives up with QXR_FAILED.
        if (status != QXR_FILE_EXISTS) return status;
    }
    return QXR_FAILED;
}

QXR CSharedObjectFile::Remove(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return OpenErrorToQXR(errno);
    return QXR_OK;
}

bool CSharedObjectFile::IsNamedBy(const std::string& path) const {
    struct stat named {};
    if (m_fd < 0 || ::stat(path.c_str(), &named) != 0) return false;
    // Device and inode were kept at adoption, so a name removed and given to a new object no
    // longer matches.
    return named.st_dev == m_device && named.st_ino == m_inode;
}

bool CSharedObjectFile::IsLinked() const {
    struct stat opened {};
    // st_nlink reaches 0 once every name of the object is unlinked.
    return m_fd >= 0 && ::fstat(m_fd, &opened) == 0 && opened.st_nlink > 0;
}

void* CSharedObjectFile::Map(std::size_t size) const {
    if (m_fd < 0 || size == 0) return nullptr;
    void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
    return view == MAP_FAILED ? nullptr : view;
}

bool CSharedObjectFile::Read(void* data, std::size_t size, std::size_t offset) const {
    if (m_fd < 0) return false;
    ssize_t done = 0;
    do {
        // A short read counts as failure, as when the object was cut short below offset + size;
        // only EINTR is retried.
        done = ::pread(m_fd, data, size, static_cast<off_t>(offset));
    } while (done < 0 && errno == EINTR);
    return done == static_cast<ssize_t>(size);
}

bool CSharedObjectFile::Write(const void* data, std::size_t size, std::size_t offset) const {
    if (m_fd < 0) return false;
    ssize_t done = 0;
    do {
        done = ::pwrite(m_fd, data, size, static_cast<off_t>(offset));
    } while (done < 0 && errno == EINTR);
    return done == static_cast<ssize_t>(size);
}

namespace {

struct flock ByteLock(short type, std::uint64_t offset) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(offset);
    lock.l_len = 1;
    return lock;
}

}  // namespace

bool CSharedObjectFile::KeepLiveMark(std::uint64_t offset) const {
    struct flock lock = ByteLock(F_RDLCK, offset);
    // A read lock lets any number of processes keep the same mark, and F_SETLK fails at once
    // instead of waiting.
    return m_fd >= 0 && ::fcntl(m_fd, F_SETLK, &lock) == 0;
}

bool CSharedObjectFile::IsLiveMarkKept(std::uint64_t offset) const {
    // Asks with a write lock, which another process's read lock conflicts with; locks of this
    // process never conflict, so only other processes' marks are seen.
    struct flock lock = ByteLock(F_WRLCK, offset);
    return m_fd >= 0 && ::fcntl(m_fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

QXR CSharedObjectFile::Attach(const std::function<void()>& whenFirst, std::uint32_t timeoutMs) {
    if (m_fd < 0) return QXR_FAILED;
    // The exclusive flock is granted only while no holder keeps any lock, so whenFirst runs while
    // this one keeps every other holder out; EWOULDBLOCK means others are attached and whenFirst
    // is skipped.
    if (FlockRetrying(m_fd, LOCK_EX | LOCK_NB) == 0) {
        if (whenFirst) whenFirst();
    } else if (errno != EWOULDBLOCK) {
        return QXR_FAILED;
    }
    // Turns our exclusive lock into a shared one, or waits while a first holder is busy.
    return FlockWithin(m_fd, LOCK_SH, timeoutMs) ? QXR_OK : QXR_FAILED;
}
