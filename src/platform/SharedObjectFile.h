// A shared memory object of the current user (a file in a memory file system, or in the
// user's fallback object folder), open for reading and writing. Objects are made mode 0600
// and published fully sized, with their memory reserved, and initialised; an object that
// belongs to another user is refused. An object shared with the users of a device node is
// made with the node's users instead (see NodeUsers.h), and taken from another user only
// when its owner may open the node, it lets no one write who may not, and it lets in every
// user the node lets in.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/NodeUsers.h"
#include "platform/StatusCode.h"

class CSharedObjectFile {
public:
    CSharedObjectFile() = default;
    ~CSharedObjectFile();
    CSharedObjectFile(const CSharedObjectFile&) = delete;
    CSharedObjectFile& operator=(const CSharedObjectFile&) = delete;

    // Before Open or Create: the object is shared with the users of this device node.
    void ShareWithUsersOf(const CNodeUsers& node) { m_node = node; }

    // QXR_FILE_NOT_EXIST when absent, QXR_ACCESS_DENIED when it belongs to another user or is
    // no plain object, QXR_DATA_LEN_RANGE when smaller than minSize.
    QXR Open(const std::string& path, std::size_t minSize);
    // Makes a zero-filled object of size bytes, lets initialise (when given) fill it, then
    // publishes it under path; QXR_FILE_EXISTS when another process published first,
    // QXR_NO_MEMORY when the file system has no room for it. An initialise answering false
    // fails the creation. A creation that fails leaves no name behind, nor, where the file
    // system makes files without a name, does a process that stops during one.
    QXR Create(const std::string& path, std::size_t size,
               const std::function<bool(void*)>& initialise);
    // Opens the object, or creates it when absent; *created tells which.
    QXR OpenOrCreate(const std::string& path, std::size_t size,
                     const std::function<bool(void*)>& initialise, bool* created);
    // Unlinks the name; processes that mapped the object keep their view.
    static QXR Remove(const std::string& path);
    // Whether path names this object: the name may have been removed since the open,
    // and another object published under it.
    bool IsNamedBy(const std::string& path) const;
    // Whether any name still leads to the object; one fstat, no look-up of a name.
    bool IsLinked() const;

    // The first size bytes, shared, for reading and writing; null on failure.
    void* Map(std::size_t size) const;

    // Reads or writes size bytes at offset through the descriptor; false when the object
    // no longer holds them (another user may have cut it short) or the call fails. Memory
    // another user can write is read this way, since a view of it faults once it is cut.
    bool Read(void* data, std::size_t size, std::size_t offset = 0) const;
    bool Write(const void* data, std::size_t size, std::size_t offset = 0) const;

    // A mark this process keeps on the object while it lives: a lock on the byte at offset
    // (past the object's end, it changes no data), which the kernel drops as the process
    // ends or closes any descriptor of the object; a child it forks does not have it. Any
    // process that may read the object can keep any mark, so a mark is a hint.
    bool KeepLiveMark(std::uint64_t offset) const;
    // Whether another process keeps the mark at offset; false also when the lock cannot be
    // asked about.
    bool IsLiveMarkKept(std::uint64_t offset) const;

    // Attaches this holder to the object until it is closed: every attached holder, in
    // any process, keeps a shared lock on it. When no other holder is attached, whenFirst
    // runs before any other holder can attach. QXR_FAILED also when a holder kept an
    // exclusive lock for timeoutMs: the object stays open, unattached.
    QXR Attach(const std::function<void()>& whenFirst, std::uint32_t timeoutMs);

    dev_t Device() const { return m_device; }
    ino_t Inode() const { return m_inode; }

private:
    void _Close();
    QXR _Adopt(int fd, std::size_t minSize);
    bool _MayAdopt(int fd, const struct stat& object) const;
    // The rights a new object is made with.
    bool _GiveRights(int fd) const;

    int m_fd = -1;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    std::optional<CNodeUsers> m_node;
};
