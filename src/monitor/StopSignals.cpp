/*
 * Turns SIGTERM and SIGINT into StopRequested through a self-pipe; the signal handler finds the
 * pipe's write end in a global.
 */
#include "monitor/StopSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace {

// The write end the handler uses; while it is -1 a late signal writes nothing.
std::atomic<int> g_stopWriteFd{-1};

void OnStopSignal(int) {
    const int fd = g_stopWriteFd.load();
    if (fd < 0) return;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
}

}  // namespace

CStopSignals::CStopSignals() {
    // Non-blocking, so a full pipe cannot stall the handler and the drain loop stops once the pipe
    // is empty; close-on-exec keeps the pipe out of started programs.
    if (::pipe2(m_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_fds[0] = m_fds[1] = -1;
        return;
    }
    g_stopWriteFd = m_fds[1];
    m_pNotifier = std::make_unique<QSocketNotifier>(m_fds[0], QSocketNotifier::Read);
    connect(m_pNotifier.get(), &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        // Reads every queued byte, so several signals in a row give one emission.
        while (::read(m_fds[0], bytes, sizeof(bytes)) > 0) {
        }
        emit StopRequested();
    });
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &m_previousTerm);
    ::sigaction(SIGINT, &action, &m_previousInt);
}

CStopSignals::~CStopSignals() {
    if (!m_pNotifier) return;
    ::sigaction(SIGTERM, &m_previousTerm, nullptr);
    ::sigaction(SIGINT, &m_previousInt, nullptr);
    g_stopWriteFd = -1;
    m_pNotifier.reset();
    ::close(m_fds[0]);
    ::close(m_fds[1]);
}
