#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/InProcessLock.h"
#include "platform/Log.h"
#include "platform/NamedObjects.h"
#include "platform/SharedMutex.h"
#include "platform/SharedObjectFile.h"
#include "platform/SharedObjectName.h"

namespace {

constexpr std::uint32_t kMutexMagic = 0x584D5851;  // "QXMX"

struct SharedMutexLayout {
    std::uint32_t magic;
    std::uint32_t size;
    pthread_mutex_t mutex;
};
static_assert(sizeof(SharedMutexLayout) == 48 && offsetof(SharedMutexLayout, mutex) == 8);

bool InitialiseMutexLayout(void* view, MutexOrder order) {
    auto* layout = static_cast<SharedMutexLayout*>(view);
    const bool initialised =
        InitialiseSharedMutex(&layout->mutex, PTHREAD_MUTEX_RECURSIVE, order == MutexOrder::InTurn);
    layout->magic = kMutexMagic;
    layout->size = sizeof(SharedMutexLayout);
    return initialised;
}

// The view of one mutex object in this process, shared by its handles and unmapped with
// the last of them (see CSharedMutexViews). A view held by a thread stays mapped for the
// life of the process: a thread that ends holding a mutex must leave it where the kernel can
// mark it abandoned.
class CSharedMutexView {
public:
    CSharedMutexView(const CSharedObjectFile& file, SharedMutexLayout* layout)
        : m_device(file.Device()), m_inode(file.Inode()), m_pLayout(layout) {}
    ~CSharedMutexView() {
        if (m_holds.load() == 0) ::munmap(m_pLayout, sizeof(SharedMutexLayout));
    }
    CSharedMutexView(const CSharedMutexView&) = delete;
    CSharedMutexView& operator=(const CSharedMutexView&) = delete;

    bool Views(const CSharedObjectFile& file) const {
        return m_device == file.Device() && m_inode == file.Inode();
    }
    SharedMutexLayout* Layout() const { return m_pLayout; }
    void Held() { ++m_holds; }
    void Released() { --m_holds; }

private:
    dev_t m_device;
    ino_t m_inode;
    SharedMutexLayout* m_pLayout;
    std::atomic<int> m_holds{0};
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
        auto* mapped = static_cast<SharedMutexLayout*>(file.Map(sizeof(SharedMutexLayout)));
        if (!mapped) return QXR_FAILED;
        *view = std::make_shared<CSharedMutexView>(file, mapped);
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
        const WaitResult result =
            WaitForSharedMutex(&m_pView->Layout()->mutex, timeoutMs, &error);
        if (result == WaitResult::Acquired || result == WaitResult::Abandoned) m_pView->Held();
        if (result == WaitResult::Abandoned)
            QXLOG_WRN("Mutex %s was abandoned by a process that ended holding it.", m_name.c_str());
        if (result == WaitResult::Failed)
            QXLOG_ERR("Waiting for mutex %s failed. errno = %d", m_name.c_str(), error);
        return result;
    }

    QXR Release() override {
        int result = ::pthread_mutex_unlock(&m_pView->Layout()->mutex);
        if (result == 0) {
            m_pView->Released();
            return QXR_OK;
        }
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
    if (QXR status = file.OpenOrCreate(path, sizeof(SharedMutexLayout), initialise, &created))
        return status;
    std::shared_ptr<CSharedMutexView> view;
    if (QXR status = SharedMutexViews().ViewOf(file, &view)) return status;
    const SharedMutexLayout* layout = view->Layout();
    if (layout->magic != kMutexMagic || layout->size != sizeof(SharedMutexLayout))
        return QXR_INVALID_DATA;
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
