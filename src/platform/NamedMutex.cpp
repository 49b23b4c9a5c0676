#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ForkChild.h"
#include "platform/InProcessLock.h"
#include "platform/Log.h"
#include "platform/NamedObjects.h"
#include "platform/SharedMutex.h"
#include "platform/SharedObjectFile.h"
#include "platform/SharedObjectName.h"

namespace {

constexpr std::uint32_t kMutexMagic = 0x584D5851;       // "QXMX"
constexpr std::uint32_t kLineMagic = 0x4C4D5851;        // "QXML"
constexpr std::uint32_t kDeparturesMagic = 0x444D5851;  // "QXMD"

// What every build makes, and all that a build before the line knows and checks.
struct SharedMutexLayout {
    std::uint32_t magic;
    std::uint32_t size;
    pthread_mutex_t mutex;
};
static_assert(sizeof(SharedMutexLayout) == 48 && offsetof(SharedMutexLayout, mutex) == 8);

// A mutex taken in turn has its waiters' line after the mutex. A build that knows only the
// mutex uses it alone, and is kept out all the same: a holder in turn holds the mutex.
struct InTurnMutexLayout {
    SharedMutexLayout head;
    std::uint32_t lineMagic;
    std::uint32_t lineSize;
    SharedMutexTurn line;
};
static_assert(sizeof(InTurnMutexLayout) == 64 && offsetof(InTurnMutexLayout, lineMagic) == 48);

// After the line, the marks of waiters that left it. A build that knows the line but not the
// marks serves its own waiters in turn, and passes a departed ticket after a grace.
struct DeparturesMutexLayout {
    InTurnMutexLayout inTurn;
    std::uint32_t departuresMagic;
    std::uint32_t departuresSize;
    SharedMutexDepartures departures;
};
static_assert(sizeof(DeparturesMutexLayout) == 328 &&
              offsetof(DeparturesMutexLayout, departuresMagic) == 64);

// The parts an object at a name holds.
enum class MutexParts { MutexOnly, Line, LineAndDepartures };

constexpr std::size_t SizeOf(MutexParts parts) {
    switch (parts) {
        case MutexParts::MutexOnly:
            return sizeof(SharedMutexLayout);
        case MutexParts::Line:
            return sizeof(InTurnMutexLayout);
        default:
            return sizeof(DeparturesMutexLayout);
    }
}

constexpr MutexParts PartsMadeFor(MutexOrder order) {
    return order == MutexOrder::InTurn ? MutexParts::LineAndDepartures : MutexParts::MutexOnly;
}

bool InitialiseMutexLayout(void* view, MutexOrder order) {
    auto* layout = static_cast<SharedMutexLayout*>(view);
    if (!InitialiseSharedMutex(&layout->mutex)) return false;
    if (order == MutexOrder::InTurn) {
        auto* withDepartures = static_cast<DeparturesMutexLayout*>(view);
        InitialiseSharedMutexTurn(&withDepartures->inTurn.line, &withDepartures->departures);
        withDepartures->departuresMagic = kDeparturesMagic;
        withDepartures->departuresSize = sizeof(DeparturesMutexLayout);
        withDepartures->inTurn.lineMagic = kLineMagic;
        withDepartures->inTurn.lineSize = sizeof(InTurnMutexLayout);
    }
    layout->magic = kMutexMagic;
    layout->size = sizeof(SharedMutexLayout);
    return true;
}

bool HoldsHeader(const CSharedObjectFile& file, std::size_t offset, std::uint32_t magic,
                 std::size_t size) {
    std::uint32_t header[2] = {};
    return file.Read(header, sizeof header, offset) && header[0] == magic && header[1] == size;
}

// The parts, and so the order, are the ones of the object at the name, whoever asked for which:
// a mutex made by a build before the line, even one whose kernel hands it over in turn, is
// used as it was made, and a line made before departures were marked is used without them.
MutexParts PartsOf(const CSharedObjectFile& file) {
    if (!HoldsHeader(file, offsetof(InTurnMutexLayout, lineMagic), kLineMagic,
                     sizeof(InTurnMutexLayout)))
        return MutexParts::MutexOnly;
    if (!HoldsHeader(file, offsetof(DeparturesMutexLayout, departuresMagic), kDeparturesMagic,
                     sizeof(DeparturesMutexLayout)))
        return MutexParts::Line;
    return MutexParts::LineAndDepartures;
}

// The view of one mutex object in this process, shared by its handles and unmapped with
// the last of them (see CSharedMutexViews), and the record of the thread of this process
// that holds it: the mutex is recursive for that thread, and is taken and let go once per
// hold. A view held by a thread stays mapped for the life of the process: a thread that ends
// holding a mutex must leave it where the kernel can mark it abandoned.
class CSharedMutexView {
public:
    CSharedMutexView(const CSharedObjectFile& file, void* mapped, MutexParts parts)
        : m_device(file.Device()),
          m_inode(file.Inode()),
          m_parts(parts),
          m_pLayout(static_cast<SharedMutexLayout*>(mapped)),
          m_pLine(parts != MutexParts::MutexOnly ? &static_cast<InTurnMutexLayout*>(mapped)->line
                                                 : nullptr),
          m_pDepartures(parts == MutexParts::LineAndDepartures
                            ? &static_cast<DeparturesMutexLayout*>(mapped)->departures
                            : nullptr) {}
    ~CSharedMutexView() {
        if (m_holder.load() == 0) ::munmap(m_pLayout, SizeOf(m_parts));
    }
    CSharedMutexView(const CSharedMutexView&) = delete;
    CSharedMutexView& operator=(const CSharedMutexView&) = delete;

    bool Views(const CSharedObjectFile& file) const {
        return m_device == file.Device() && m_inode == file.Inode();
    }
    const SharedMutexLayout* Layout() const { return m_pLayout; }
    void StopRecursion() { StopSharedMutexRecursion(&m_pLayout->mutex); }

    WaitResult Wait(std::uint32_t timeoutMs, int* error) {
        const pid_t self = ::gettid();
        if (m_holder.load() == self) {
            ++m_nDepth;
            *error = 0;
            return WaitResult::Acquired;
        }
        const WaitResult result =
            m_pLine ? WaitForSharedMutexInTurn(&m_pLayout->mutex, m_pLine, m_pDepartures, timeoutMs,
                                               &m_uTicket, error)
                    : WaitForSharedMutex(&m_pLayout->mutex, timeoutMs, error);
        if (result == WaitResult::Acquired || result == WaitResult::Abandoned) {
            m_nDepth = 1;
            m_holder.store(self);
        }
        return result;
    }

    // 0, or why the mutex was not let go (EPERM: the thread does not hold it).
    int Release() {
        if (m_holder.load() != ::gettid()) return EPERM;
        if (--m_nDepth > 0) return 0;
        m_holder.store(0);
        return m_pLine
                   ? ReleaseSharedMutexInTurn(&m_pLayout->mutex, m_pLine, m_pDepartures, m_uTicket)
                   : ::pthread_mutex_unlock(&m_pLayout->mutex);
    }

private:
    // A forked child's one thread holds nothing of its parent's.
    static void _ForgetHolderInChild(void* view) {
        static_cast<CSharedMutexView*>(view)->m_holder.store(0);
        static_cast<CSharedMutexView*>(view)->m_nDepth = 0;
    }

    dev_t m_device;
    ino_t m_inode;
    MutexParts m_parts;
    SharedMutexLayout* m_pLayout;
    SharedMutexTurn* m_pLine;
    SharedMutexDepartures* m_pDepartures;
    std::atomic<pid_t> m_holder{0};  // the holding thread's id, 0 when none of this process
    int m_nDepth = 0;                // the holding thread's only
    std::uint32_t m_uTicket = 0;     // the holding thread's only
    CForkChildReset m_forgetInChild{_ForgetHolderInChild, this};
};

// Handles of one object in one process share its view. The views of the last objects
// opened stay mapped after their last handle, so that a mutex opened again, as each
// initialisation of a library does, is not mapped and unmapped anew.
class CSharedMutexViews {
public:
    QXR ViewOf(const CSharedObjectFile& file, std::shared_ptr<CSharedMutexView>* view) {
        std::lock_guard lock(m_mutex);
        const auto known = std::find_if(m_views.begin(), m_views.end(),
                                        [&file](const auto& kept) { return kept->Views(file); });
        if (known != m_views.end()) {
            *view = *known;
            return QXR_OK;
        }
        const MutexParts parts = PartsOf(file);
        void* mapped = file.Map(SizeOf(parts));
        if (!mapped) return QXR_FAILED;
        *view = std::make_shared<CSharedMutexView>(file, mapped, parts);
        _KeepRoomForOne();
        m_views.push_back(*view);
        return QXR_OK;
    }

private:
    // Beyond kKeptUnused views without a handle, the oldest of them goes.
    void _KeepRoomForOne() {
        const auto unused = [](const auto& kept) { return kept.use_count() == 1; };
        if (std::count_if(m_views.begin(), m_views.end(), unused) < kKeptUnused) return;
        m_views.erase(std::find_if(m_views.begin(), m_views.end(), unused));
    }

    static constexpr std::ptrdiff_t kKeptUnused = 16;
    CInProcessMutex m_mutex;
    std::vector<std::shared_ptr<CSharedMutexView>> m_views;  // oldest first
};

// The list goes with the module's statics, at exit or when a library that links it is
// unloaded; the views stay with their handles.
CSharedMutexViews& SharedMutexViews() {
    static CSharedMutexViews s_views;
    return s_views;
}

class CSharedNamedMutex final : public CNamedMutex {
public:
    CSharedNamedMutex(std::string name, std::shared_ptr<CSharedMutexView> view)
        : m_name(std::move(name)), m_pView(std::move(view)) {}

    WaitResult Wait(std::uint32_t timeoutMs) override {
        int error = 0;
        const WaitResult result = m_pView->Wait(timeoutMs, &error);
        if (result == WaitResult::Abandoned)
            QXLOG_WRN("Mutex %s was abandoned by a process that ended holding it.", m_name.c_str());
        if (result == WaitResult::Failed)
            QXLOG_ERR("Waiting for mutex %s failed. errno = %d", m_name.c_str(), error);
        return result;
    }

    QXR Release() override {
        const int result = m_pView->Release();
        if (result == 0) return QXR_OK;
        QXLOG_ERR("Releasing mutex %s failed: the thread does not own it. errno = %d",
                  m_name.c_str(), result);
        return QXR_FAILED;
    }

private:
    std::string m_name;
    std::shared_ptr<CSharedMutexView> m_pView;
};

}  // namespace

QXR CNamedMutex::Create(const std::string& name, std::unique_ptr<CNamedMutex>* mutex,
                        MutexOrder order) {
    if (!mutex) return QXR_INVALID_PARAM;
    std::string path;
    if (QXR status = SharedObjectName(SharedObjectKind::Mutex, name, &path)) return status;
    CSharedObjectFile file;
    bool created = false;
    const auto initialise = [order](void* view) { return InitialiseMutexLayout(view, order); };
    QXR status = file.OpenOrCreate(path, SizeOf(PartsMadeFor(order)), initialise, &created);
    if (status == QXR_DATA_LEN_RANGE) status = file.Open(path, sizeof(SharedMutexLayout));
    if (status != QXR_OK) return status;
    std::shared_ptr<CSharedMutexView> view;
    status = SharedMutexViews().ViewOf(file, &view);
    if (status != QXR_OK) return status;
    const SharedMutexLayout* layout = view->Layout();
    if (layout->magic != kMutexMagic || layout->size != sizeof(SharedMutexLayout))
        return QXR_INVALID_DATA;
    view->StopRecursion();
    *mutex = std::make_unique<CSharedNamedMutex>(name, std::move(view));
    return QXR_OK;
}

QXR CNamedMutex::Remove(const std::string& name) {
    std::string path;
    if (QXR status = SharedObjectName(SharedObjectKind::Mutex, name, &path)) return status;
    return CSharedObjectFile::Remove(path);
}

QXR CNamedMutex::Lock(std::uint32_t timeoutMs) {
    switch (Wait(timeoutMs)) {
        case WaitResult::Acquired:
            return QXR_OK;
        case WaitResult::Abandoned:
            return QXR_LOCK_ABANDONED;
        default:
            return QXR_FAILED;
    }
}
