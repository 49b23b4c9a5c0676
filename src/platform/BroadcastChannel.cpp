/*
 * Sends channel datagrams. Post encodes a broadcast and offers it to every entry in the user's
 * folder; SendCopyData encodes a copy-data message and sends it to the single file of a named
 * receiver. Both go through SendOrRemoveStale, which reads the file's device and inode before
 * sending and hands them to RemoveStaleSocketFile when the connection is refused. Each call opens
 * its own socket and closes it before returning.
 */
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Broadcast.h"
#include "platform/BroadcastDatagram.h"
#include "platform/BroadcastFolder.h"
#include "platform/BroadcastSocket.h"

namespace {

// Sends to the socket file at path; a file nobody receives on any more is removed.
int SendOrRemoveStale(int fd, const std::string& path, const std::vector<std::uint8_t>& datagram) {
    dev_t device = 0;
    ino_t inode = 0;
    // A file that cannot be identified gets no send and is reported as ENOENT. The identity read
    // here, not a later one, is what RemoveStaleSocketFile receives.
    if (!SocketFileIdentity(path, &device, &inode)) return ENOENT;
    const int error = SendChannelDatagram(fd, path, datagram);
    if (error == ECONNREFUSED) RemoveStaleSocketFile(path, device, inode);
    return error;
}

}  // namespace

void CBroadcastChannel::Post(const std::string& name, std::uint64_t wParam, std::int64_t lParam) {
    ChannelMessage message;
    message.name = name;
    message.wParam = wParam;
    message.lParam = lParam;
    std::vector<std::uint8_t> datagram;
    std::string folder;
    if (EncodeChannelDatagram(message, &datagram) != QXR_OK ||
        BroadcastFolder(false, &folder) != QXR_OK)
        return;
    DIR* entries = ::opendir(folder.c_str());
    if (!entries) return;
    // A socket of its own per post: what waits in a full receiver's queue is charged to the
    // socket that sent it, and must not stop later posts from reaching the others.
    const int fd = OpenChannelSocket();
    if (fd >= 0) {
        // The result of each send is dropped, so a receiver that fails does not stop the loop from
        // reaching the remaining entries.
        while (const dirent* entry = ::readdir(entries)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                SendOrRemoveStale(fd, folder + "/" + entry->d_name, datagram);
        }
        ::close(fd);
    }
    ::closedir(entries);
}

QXR CBroadcastChannel::SendCopyData(const std::string& receiverName, std::uint64_t dwData,
                                    const void* data, std::size_t size) {
    if (size > kMaxCopyDataSize) return QXR_DATA_LEN_RANGE;
    // A size of zero with null data is accepted and sends a message whose data is empty.
    if (size != 0 && !data) return QXR_INVALID_PARAM;
    ChannelMessage message;
    message.kind = ChannelMessageKind::CopyData;
    message.wParam = dwData;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    message.data.assign(bytes, bytes + size);
    std::vector<std::uint8_t> datagram;
    std::string fileName;
    std::string folder;
    // The receiver name is checked first, so a bad name returns its status before anything is
    // encoded, opened or sent.
    if (QXR status = NamedReceiverFileName(receiverName, &fileName); status != QXR_OK)
        return status;
    if (QXR status = EncodeChannelDatagram(message, &datagram); status != QXR_OK) return status;
    if (QXR status = BroadcastFolder(false, &folder); status != QXR_OK) return status;
    const int fd = OpenChannelSocket();
    if (fd < 0) return QXR_SEND_FAILED;
    const int error = SendOrRemoveStale(fd, folder + "/" + fileName, datagram);
    ::close(fd);
    // ENOENT (no file) and ECONNREFUSED (a file whose receiver is gone, just removed) both mean
    // there is no receiver. Any other errno, such as a full queue, is QXR_SEND_FAILED.
    switch (error) {
        case 0:
            return QXR_OK;
        case ENOENT:
        case ECONNREFUSED:
            return QXR_FILE_NOT_EXIST;
        default:
            return QXR_SEND_FAILED;
    }
}
