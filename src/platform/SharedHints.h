// A few values every process that may open a device node shares: hints, which a reader
// bounds and checks before use, never a lock's state or a pointer. The object is one for
// exactly the users the node lets in, by its mode bits or its access list, made with the
// node's users (see NodeUsers.h) under a name that follows them, so that a node given to
// another user meets other hints; an object someone else made that would reach more or
// fewer users is refused. Another user may write it, cut it short or lock it, so it is never
// mapped (a view faults once the object is cut) but read and written whole through its
// descriptor, and every wait on it is bounded. A path that names no node (a test's key)
// leaves the hints this user's own.
//
// The hints start afresh when no process holds them; a process that cannot attach within
// the wait uses them unattached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/NodeUsers.h"
#include "platform/SharedObjectFile.h"
#include "platform/StatusCode.h"

class CSharedHints {
public:
    // Opens or makes the hints of nodePath under name, size bytes, made and started afresh
    // with fresh (size bytes) when no other process holds them.
    static QXR Open(const std::string& name, std::size_t size, const std::string& nodePath,
                    const void* fresh, std::unique_ptr<CSharedHints>* hints);
    // Removes the names of the hints under name, whatever node's users they were for.
    static void Remove(const std::string& name);
    // The POSIX name of the hints of nodePath under name, with the node's users (nothing
    // when the path names no node).
    static QXR PosixName(const std::string& name, const std::string& nodePath,
                         std::optional<CNodeUsers>* users, std::string* posixName);

    // Whether the name the hints were opened under still names them: another process may
    // have removed it, and the processes that open it now meet other hints.
    bool IsStillNamed() const { return m_file.IsNamedBy(m_posixName); }
    // Whether a name still leads to them: removed, they are no longer what others open.
    bool IsLinked() const { return m_file.IsLinked(); }
    // Whether a user other than this process's own and root may write them, as the node's
    // users stood when they were opened.
    bool OthersMayWrite() const { return m_bOthersWrite; }

    // size bytes at offset; false when they cannot be had (the object was cut short).
    bool Read(void* data, std::size_t size, std::size_t offset = 0) const {
        return m_file.Read(data, size, offset);
    }
    // Writes size bytes at offset, making the object whole again if it was cut short.
    bool Write(const void* data, std::size_t size, std::size_t offset = 0) const {
        return m_file.Write(data, size, offset);
    }
    // See CSharedObjectFile: a mark this process keeps while it lives.
    bool KeepLiveMark(std::uint64_t offset) const { return m_file.KeepLiveMark(offset); }
    bool IsLiveMarkKept(std::uint64_t offset) const { return m_file.IsLiveMarkKept(offset); }

private:
    CSharedObjectFile m_file;
    std::string m_posixName;
    bool m_bOthersWrite = false;
};
