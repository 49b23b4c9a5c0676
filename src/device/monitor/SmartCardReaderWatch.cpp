// PC/SC has no descriptor to poll: a thread of the watch waits in SCardGetStatusChange and
// hands what it saw to the monitor's loop through an eventfd. Readers that come or go and
// cards put in or taken out are notices; the states found first are not.
#include <sys/eventfd.h>
#include <unistd.h>
#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "device/monitor/DeviceEventSource.h"
#include "platform/InProcessLock.h"

namespace {

// The reserved name PC/SC watches for readers being added or removed. _States always puts it
// first, so states[0] stands for the reader list and the entries from 1 on are readers.
constexpr char kPnPNotification[] = "\\\\?PnP?\\Notification";
// The pause between attempts to get a context when there is no service or it went away. The pause
// ends at once when the watch stops.
constexpr auto kServiceRetry = std::chrono::seconds(5);
// How often the destructor repeats SCardCancel while it waits for the thread to set m_bDone.
constexpr auto kCancelRepeat = std::chrono::milliseconds(20);

// Asks for the size first and then for the names, which come as NUL-ended names closed by an empty
// one. For example, "A\0B\0\0" gives A and then B. Any failure, or a size of 0, gives an empty
// list.
std::vector<std::string> ListReaders(SCARDCONTEXT context) {
    DWORD size = 0;
    std::vector<std::string> readers;
    if (SCardListReaders(context, nullptr, nullptr, &size) != SCARD_S_SUCCESS || size == 0)
        return readers;
    std::string names(size, '\0');
    if (SCardListReaders(context, nullptr, names.data(), &size) != SCARD_S_SUCCESS) return readers;
    // Keeps the size the service reported but never goes past the buffer.
    names.resize(std::min<std::size_t>(size, names.size()));
    for (std::size_t at = 0; at < names.size() && names[at] != '\0';) {
        const std::size_t end = std::min(names.find('\0', at), names.size());
        readers.push_back(names.substr(at, end - at));
        at = end + 1;
    }
    // Sorted so that the std::includes comparisons in _Watch work.
    std::sort(readers.begin(), readers.end());
    return readers;
}

bool Present(DWORD state) { return (state & SCARD_STATE_PRESENT) != 0; }

class CSmartCardReaderWatch final : public IDeviceEventSource {
public:
    // Starting the thread can throw std::system_error, which WatchSmartCardReaders catches before
    // closing the descriptor.
    explicit CSmartCardReaderWatch(int fd) : m_fd(fd) {
        m_thread = std::thread(&CSmartCardReaderWatch::_Run, this);
    }

    // A wait in the service cannot be told apart from the moment just before it, so the
    // cancel is repeated until the thread has ended.
    ~CSmartCardReaderWatch() override {
        std::unique_lock lock(m_mutex);
        // Set under the lock and notified, so a thread in its kServiceRetry wait ends that wait at
        // once.
        m_bStopping = true;
        m_changed.notify_all();
        while (!m_bDone) {
            // Cancels only while the thread holds a context. m_context and m_bHaveContext change
            // only under this lock.
            if (m_bHaveContext) SCardCancel(m_context);
            m_changed.wait_for(lock, kCancelRepeat);
        }
        lock.unlock();
        // The join comes before the close because the thread's _Notify writes to m_fd.
        m_thread.join();
        ::close(m_fd);
    }
    CSmartCardReaderWatch(const CSmartCardReaderWatch&) = delete;
    CSmartCardReaderWatch& operator=(const CSmartCardReaderWatch&) = delete;

    int Fd() const override { return m_fd; }

    void Collect(std::vector<std::uint32_t>* notices) override {
        std::uint64_t count = 0;
        // Reading resets the eventfd's count, so poll stops reporting it until the next _Notify.
        // The descriptor does not block, so a read with no count waiting returns at once. A notice
        // pushed just before this read still has its count written afterwards, which brings an
        // extra Collect with nothing to take.
        [[maybe_unused]] ssize_t read = ::read(m_fd, &count, sizeof(count));
        std::lock_guard lock(m_mutex);
        notices->insert(notices->end(), m_pending.begin(), m_pending.end());
        m_pending.clear();
    }

private:
    void _Run() {
        while (!_Stopping()) {
            SCARDCONTEXT context = 0;
            const LONG established =
                SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
            if (established == SCARD_S_SUCCESS) {
                {
                    // The context is published under the lock so the destructor can cancel a wait
                    // on it.
                    std::lock_guard lock(m_mutex);
                    m_context = context;
                    m_bHaveContext = true;
                }
                _Watch(context);
                std::lock_guard lock(m_mutex);
                // The context is released under the lock, so SCardCancel is never called on a
                // context already released.
                SCardReleaseContext(context);
                m_bHaveContext = false;
            }
            // No service, or it went away: ask again later.
            std::unique_lock lock(m_mutex);
            // The predicate is checked before waiting, so a stop that came earlier ends the loop
            // without the 5 s pause.
            m_changed.wait_for(lock, kServiceRetry, [this] { return m_bStopping; });
        }
        std::lock_guard lock(m_mutex);
        // Set last. The destructor joins only after seeing it.
        m_bDone = true;
        m_changed.notify_all();
    }

    // Returns when the service fails or the watch stops.
    void _Watch(SCARDCONTEXT context) {
        std::vector<std::string> readers = ListReaders(context);
        // With nothing known, every reader starts as SCARD_STATE_UNAWARE, so the states found
        // first raise no notices.
        std::vector<SCARD_READERSTATE> states = _States(readers, {});
        while (!_Stopping()) {
            const LONG status = SCardGetStatusChange(context, INFINITE, states.data(),
                                                     static_cast<DWORD>(states.size()));
            if (status == SCARD_E_TIMEOUT || status == SCARD_E_CANCELLED) continue;
            // Any other error returns to _Run, which releases the context and tries again after
            // kServiceRetry.
            if (status != SCARD_S_SUCCESS && status != SCARD_E_UNKNOWN_READER) return;
            bool listChanged = status == SCARD_E_UNKNOWN_READER ||
                               (states[0].dwEventState & SCARD_STATE_CHANGED) != 0;
            for (std::size_t i = 1; i < states.size(); ++i) {
                SCARD_READERSTATE& reader = states[i];
                if (reader.dwEventState & SCARD_STATE_UNKNOWN) listChanged = true;
                // Only a reader whose state was already known, and whose card presence flipped,
                // gives a notice. For example, a current state without PRESENT and an event state
                // with PRESENT gives DBT_DEVICEARRIVAL.
                if (status == SCARD_S_SUCCESS && reader.dwCurrentState != SCARD_STATE_UNAWARE &&
                    Present(reader.dwCurrentState) != Present(reader.dwEventState)) {
                    _Notify(Present(reader.dwEventState) ? DBT_DEVICEARRIVAL
                                                         : DBT_DEVICEREMOVECOMPLETE);
                }
                if (status == SCARD_S_SUCCESS)
                    reader.dwCurrentState = reader.dwEventState & ~SCARD_STATE_CHANGED;
            }
            if (!listChanged) continue;
            std::vector<std::string> now = ListReaders(context);
            // Both lists are sorted. For example, old {A,B} and now {B,C}: C is new, so arrival; A
            // is gone, so removal. Both notices are sent.
            if (std::includes(readers.begin(), readers.end(), now.begin(), now.end()) == false)
                _Notify(DBT_DEVICEARRIVAL);
            if (std::includes(now.begin(), now.end(), readers.begin(), readers.end()) == false)
                _Notify(DBT_DEVICEREMOVECOMPLETE);
            // Readers seen before keep their known state, so only readers new to the list start as
            // unaware.
            states = _States(now, states);
            readers = std::move(now);
        }
    }

    // The states to wait on: the reader list first, then each reader, keeping what is known
    // of readers seen before. The names live in m_names as long as the states are used.
    std::vector<SCARD_READERSTATE> _States(const std::vector<std::string>& readers,
                                           const std::vector<SCARD_READERSTATE>& known) {
        std::vector<std::string> names = {kPnPNotification};
        names.insert(names.end(), readers.begin(), readers.end());
        std::vector<SCARD_READERSTATE> states(names.size());
        // The reader-list entry carries the count of known readers in its upper 16 bits. For
        // example, 3 readers give 0x30000.
        states[0].dwCurrentState = static_cast<DWORD>(readers.size()) << 16;
        for (std::size_t i = 1; i < names.size(); ++i) {
            states[i].dwCurrentState = SCARD_STATE_UNAWARE;
            // Starts at 1 to skip the reader-list entry of known.
            for (std::size_t k = 1; k < known.size(); ++k) {
                if (names[i] == known[k].szReader)
                    states[i].dwCurrentState = known[k].dwCurrentState;
            }
        }
        // The old names that known's szReader point into are replaced only here, after all the
        // comparisons above.
        m_names = std::move(names);
        for (std::size_t i = 0; i < m_names.size(); ++i) states[i].szReader = m_names[i].c_str();
        return states;
    }

    // The notice is queued under the lock first, then the count written, so a Collect woken by the
    // write finds the notice.
    void _Notify(std::uint32_t notice) {
        {
            std::lock_guard lock(m_mutex);
            m_pending.push_back(notice);
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(m_fd, &one, sizeof(one));
    }

    bool _Stopping() {
        std::lock_guard lock(m_mutex);
        return m_bStopping;
    }

    const int m_fd;
    std::vector<std::string> m_names;  // the watch thread's own
    CInProcessMutex m_mutex;
    CInProcessCondition m_changed;
    bool m_bStopping = false;
    bool m_bDone = false;
    bool m_bHaveContext = false;
    // Read by the destructor only while m_bHaveContext is true.
    SCARDCONTEXT m_context = 0;
    std::vector<std::uint32_t> m_pending;
    std::thread m_thread;
};

}  // namespace

std::unique_ptr<IDeviceEventSource> WatchSmartCardReaders() {
    // Non-blocking so that Collect's read never waits. A null return means the smart-card watch
    // could not be set up.
    const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return nullptr;
    try {
        return std::make_unique<CSmartCardReaderWatch>(fd);
    } catch (const std::system_error&) {
        ::close(fd);
        return nullptr;
    }
}
