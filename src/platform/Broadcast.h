// Window messages between the programs of one user: broadcasts of a registered message name
// with two parameters, and copy-data messages directed to one named receiver. Every
// receiving process owns a Unix datagram socket in a folder private to the user: under
// $XDG_RUNTIME_DIR/qxk40652, else in the user's object folder; QXK_BROADCAST_ROOT (tests)
// names the folder itself. Receivers drop datagrams whose sender is another user.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/StatusCode.h"

// The message the libraries broadcast after changes on a key, and its wParam values.
inline constexpr const char* QXMSGTOOL_NOTIFY_MESSAGE = "QXEC2C7B2ED3_QXMSGTOOL_NOTIFY";
inline constexpr std::uint64_t MSGTOOL_OBJECTS_CHANGED = 1;
inline constexpr std::uint64_t MSGTOOL_CONTAINERS_CHANGED = 3;
inline constexpr std::uint64_t MSGTOOL_APPS_CHANGED = 4;

enum class ChannelMessageKind : std::uint8_t { Broadcast = 1, CopyData = 2 };

struct ChannelMessage {
    ChannelMessageKind kind = ChannelMessageKind::Broadcast;
    std::string name;                // the registered message name; empty for copy-data
    std::uint64_t wParam = 0;        // dwData for copy-data
    std::int64_t lParam = 0;         // 0 for copy-data
    std::vector<std::uint8_t> data;  // the bytes of copy-data; empty for a broadcast
    pid_t senderPid = 0;             // as the kernel vouches for it
};

class CBroadcastChannel {
public:
    // Hands the message to every receiver of the user without waiting: a full receiver is
    // skipped, the socket file of a receiver that is gone is removed, failures go unnoticed.
    static void Post(const std::string& name, std::uint64_t wParam, std::int64_t lParam);
    // Sends bytes to the receiver opened under receiverName, without waiting for it to handle
    // them. QXR_FILE_NOT_EXIST when there is no such receiver, QXR_INVALID_PARAM for a name
    // no receiver can have, QXR_DATA_LEN_RANGE for more than kMaxCopyDataSize bytes,
    // QXR_SEND_FAILED when its queue is full.
    static QXR SendCopyData(const std::string& receiverName, std::uint64_t dwData, const void* data,
                            std::size_t size);

    static constexpr std::size_t kMaxNameLength = 255;
    // A receiver's name fits a socket address wherever the channel's folder lies.
    static constexpr std::size_t kMaxReceiverNameLength = 80;
    static constexpr std::size_t kMaxCopyDataSize = 16384;
};

// One process's receiver. Fd() becomes readable when messages wait: a Qt program watches it
// with a QSocketNotifier and calls Dispatch on its own thread, where window messages would
// have arrived; a plain program polls it in its loop. Not copyable; one thread dispatches.
class CBroadcastReceiver {
public:
    using Handler = std::function<void(const ChannelMessage&)>;

    CBroadcastReceiver() = default;
    ~CBroadcastReceiver();
    CBroadcastReceiver(const CBroadcastReceiver&) = delete;
    CBroadcastReceiver& operator=(const CBroadcastReceiver&) = delete;

    // Receives every broadcast. QXR_ACCESS_DENIED when the folder is not the user's own.
    QXR Open();
    // Also receives the copy-data messages sent to name, which is made of letters, digits,
    // '-', '_' and '.'. QXR_FILE_EXISTS while a live receiver holds the name;
    // QXR_INVALID_PARAM for a name that is empty, too long or of other characters.
    QXR OpenNamed(const std::string& name);
    void Close();

    int Fd() const { return m_fd; }
    // Hands every waiting message to handler on the calling thread and returns without
    // blocking. Datagrams from another user and malformed ones are dropped.
    void Dispatch(const Handler& handler);

private:
    enum class Received { Message, Dropped, Nothing };

    QXR _Bind(const std::string& fileName, bool takeOverStale);
    QXR __BindOnce(const std::string& path, bool takeOverStale, bool* retry);
    Received _ReceiveOne(ChannelMessage* message);

    int m_fd = -1;
    std::string m_path;  // the socket file, removed on close while it is still ours
    dev_t m_device = 0;
    ino_t m_inode = 0;
    std::vector<std::uint8_t> m_buffer;
};
