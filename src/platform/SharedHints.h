// A few values every process that may open a device node shares: hints, which a reader
// bounds and checks before use, never a lock's state or a pointer. The object is one for
// every user the node's mode bits let in, made with the node's group and other read-write
// rights; another user may write it, cut it short or lock it, so it is never mapped (a view
// faults once the object is cut) but read and written whole through its descriptor, and
// every wait on it is bounded. A node only its owner may open, or one whose access list
// lets in users its mode bits do not name, leaves the hints each user's own.
//
// The hints start afresh when no process holds them; a process that cannot attach within
// the wait uses them unattached.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/SharedObjectFile.h"
#include "platform/StatusCode.h"

class CSharedHints {
public:
    // Opens or makes the hints of nodePath under name, size bytes, writing fresh (size
    // bytes) when no other process holds them.
    static QXR Open(const std::string& name, std::size_t size, const std::string& nodePath,
                    const void* fresh, std::unique_ptr<CSharedHints>* hints);
    static void Remove(const std::string& name);

    // Whether every process that may open the node reaches these hints, so that a value
    // unchanged since this process wrote it means that no such process wrote since. A path
    // that names no node (a test's key) is reached by this user's processes alone.
    bool ReachesEveryUser() const { return m_bReachesEveryUser; }

    // Whether the name the hints were opened under still names them: another process may
    // have removed it, and the processes that open it now meet other hints.
    bool IsStillNamed() const { return m_file.IsNamedBy(m_posixName); }

    // size bytes at offset; false when they cannot be had (the object was cut short).
    bool Read(void* data, std::size_t size, std::size_t offset = 0) const {
        return m_file.Read(data, size, offset);
    }
    // Writes size bytes at offset, making the object whole again if it was cut short.
    bool Write(const void* data, std::size_t size, std::size_t offset = 0) const {
        return m_file.Write(data, size, offset);
    }

private:
    CSharedObjectFile m_file;
    std::string m_posixName;
    bool m_bReachesEveryUser = false;
};

// Whether the node's access list names users or groups beyond its mode bits.
bool HasExtendedAccessList(const std::string& nodePath);
