// Tests of broadcasts: a channel folder of the test's own, and receivers in other processes
// that report every message they get.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Broadcast.h"
#include "support/ChildProcess.h"
#include "support/ScopedVariable.h"
#include "support/TempFolder.h"

// A folder made in parent whose path is at least length characters long.
inline std::filesystem::path MakeFolderOfLength(const std::filesystem::path& parent,
                                                std::size_t length) {
    constexpr std::size_t kLongestName = 200;
    std::filesystem::path folder = parent;
    for (std::size_t size = folder.string().size(); size < length; size = folder.string().size())
        folder /= std::string(std::clamp<std::size_t>(length - size - 1, 1, kLongestName), 'x');
    std::filesystem::create_directories(folder);
    return folder;
}

// Where a test's channel lies: a folder of its own that QXK_BROADCAST_ROOT names, or the
// default folder the channel makes in a runtime folder of its own (XDG_RUNTIME_DIR).
enum class ChannelPlace { Root, RuntimeFolder };

// Points the broadcast channel at a fresh folder for the lifetime of the object, whose path
// is at least minLength characters long.
class ScopedBroadcastRoot {
public:
    explicit ScopedBroadcastRoot(ChannelPlace place = ChannelPlace::Root, std::size_t minLength = 0)
        : m_path(MakeFolderOfLength(m_folder.Path(), minLength)),
          m_root("QXK_BROADCAST_ROOT",
                 place == ChannelPlace::Root ? std::optional(m_path.string()) : std::nullopt) {
        if (place == ChannelPlace::RuntimeFolder) {
            std::filesystem::permissions(m_path, std::filesystem::perms::owner_all);
            m_runtime.emplace("XDG_RUNTIME_DIR", m_path.string());
        }
    }

    // The folder QXK_BROADCAST_ROOT or XDG_RUNTIME_DIR names.
    const std::filesystem::path& Path() const { return m_path; }

private:
    TempFolder m_folder;
    std::filesystem::path m_path;
    ScopedVariable m_root;
    std::optional<ScopedVariable> m_runtime;
};

// "<name> <wParam> <lParam>" for a broadcast, "copydata <dwData> <bytes in hex>" for copy-data.
inline std::string DescribeMessage(const ChannelMessage& message) {
    if (message.kind == ChannelMessageKind::Broadcast) {
        return message.name + " " + std::to_string(message.wParam) + " " +
               std::to_string(message.lParam);
    }
    std::string text = "copydata " + std::to_string(message.wParam) + " ";
    for (std::uint8_t byte : message.data) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", byte);
        text += hex;
    }
    return text;
}

// A child process with a receiver (named when a name is given) that writes a line describing
// each message it gets to a pipe, until it is killed. The child is a forked copy of the test:
// make it before the code under test starts threads, whose locks (the sanitizers' own among
// them) it would inherit held.
class BroadcastCaptureProcess {
public:
    explicit BroadcastCaptureProcess(const std::string& receiverName = {}) {
        if (::pipe(m_fds) != 0) return;
        m_pChild = std::make_unique<ChildProcess>([&] { return _Capture(receiverName); });
        ::close(m_fds[1]);
        m_fds[1] = -1;
        m_bReady = _ReadLine() == "ready";
    }
    ~BroadcastCaptureProcess() {
        m_pChild.reset();
        for (int fd : m_fds)
            if (fd >= 0) ::close(fd);
    }
    BroadcastCaptureProcess(const BroadcastCaptureProcess&) = delete;
    BroadcastCaptureProcess& operator=(const BroadcastCaptureProcess&) = delete;

    // The receiver is open.
    bool Ready() const { return m_bReady; }

    // The next count messages; fewer when they do not come within a generous bound.
    std::vector<std::string> Take(std::size_t count) {
        std::vector<std::string> lines;
        while (lines.size() < count) {
            std::string line = _ReadLine();
            if (line.empty()) break;
            lines.push_back(line);
        }
        return lines;
    }

    // Everything received so far: a marker broadcast is posted, and what came before it
    // returned. The marker itself is left out.
    std::vector<std::string> TakeThroughMarker() {
        static const std::string kMarker = "capture-marker";
        CBroadcastChannel::Post(kMarker, 0, ::getpid());
        const std::string markerLine = kMarker + " 0 " + std::to_string(::getpid());
        std::vector<std::string> lines;
        for (std::string line = _ReadLine(); !line.empty() && line != markerLine;
             line = _ReadLine())
            lines.push_back(line);
        return lines;
    }

    // Ends the child at once, as a crash would: its socket file stays behind.
    void Kill() {
        if (m_pChild) m_pChild->Kill();
    }

private:
    int _Capture(const std::string& receiverName) {
        ::close(m_fds[0]);
        CBroadcastReceiver receiver;
        const QXR status =
            receiverName.empty() ? receiver.Open() : receiver.OpenNamed(receiverName);
        if (!_WriteLine(status == QXR_OK ? "ready" : "failed") || status != QXR_OK) return 1;
        bool written = true;
        while (written) {
            pollfd readable{receiver.Fd(), POLLIN, 0};
            if (::poll(&readable, 1, -1) < 0) continue;
            receiver.Dispatch([&](const ChannelMessage& message) {
                written &= _WriteLine(DescribeMessage(message));
            });
        }
        return 2;
    }

    bool _WriteLine(const std::string& line) {
        const std::string text = line + "\n";
        return ::write(m_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // Empty when no whole line comes within a generous bound.
    std::string _ReadLine() {
        for (;;) {
            if (std::size_t end = m_pending.find('\n'); end != std::string::npos) {
                std::string line = m_pending.substr(0, end);
                m_pending.erase(0, end + 1);
                return line;
            }
            pollfd readable{m_fds[0], POLLIN, 0};
            char chunk[4096];
            ssize_t got = 0;
            if (m_fds[0] < 0 || ::poll(&readable, 1, 30000) != 1 ||
                (got = ::read(m_fds[0], chunk, sizeof chunk)) <= 0)
                return {};
            m_pending.append(chunk, static_cast<std::size_t>(got));
        }
    }

    int m_fds[2] = {-1, -1};
    std::unique_ptr<ChildProcess> m_pChild;
    bool m_bReady = false;
    std::string m_pending;
};
