// SIGTERM and SIGINT as a Qt signal: the handler only writes a byte to a pipe, whose reading
// end a socket notifier watches on the GUI thread, so the program ends by its own sequence.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <csignal>
#include <memory>

class CStopSignals final : public QObject {
    Q_OBJECT
public:
    // One at a time in a process; the previous handlers come back when it goes.
    CStopSignals();
    ~CStopSignals() override;
    CStopSignals(const CStopSignals&) = delete;
    CStopSignals& operator=(const CStopSignals&) = delete;

    bool IsWatching() const { return m_pNotifier != nullptr; }

signals:
    void StopRequested();

private:
    int m_fds[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> m_pNotifier;
    struct sigaction m_previousTerm {};
    struct sigaction m_previousInt {};
};
