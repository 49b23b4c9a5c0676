#include <pthread.h>

#include <cstddef>
#include <mutex>
#include <vector>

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

bool InitialiseMutexLayout(void* view) {
    auto* layout = static_cast<SharedMutexLayout*>(view);
    const bool initialised = InitialiseSharedMutex(&layout->mutex, PTHREAD_MUTEX_RECURSIVE);
    layout->magic = kMutexMagic;
    layout->size = sizeof(SharedMutexLayout);
    return initialised;
}

// Views of mutexes stay mapped for the life of the process: a thread that ends holding a
// mutex must leave it where the kernel can mark it abandoned. Handles of one object in
// one process share its view.
class CSharedMutexViews {
public:
    QXR ViewOf(const CSharedObjectFile& file, SharedMutexLayout** layout) {
        std::lock_guard lock(m_mutex);
        for (const View& view : m_views) {
            if (view.device == file.Device() && view.inode == file.Inode()) {
                *layout = view.layout;
                return QXR_OK;
            }
        }
        auto* mapped = static_cast<SharedMutexLayout*>(file.Map(sizeof(SharedMutexLayout)));
        if (!mapped) return QXR_FAILED;
        m_views.push_back({file.Device(), file.Inode(), mapped});
        *layout = mapped;
        return QXR_OK;
    }

private:
    struct View {
        dev_t device;
        ino_t inode;
        SharedMutexLayout* layout;
    };
    std::mutex m_mutex;
    std::vector<View> m_views;
};

// The list goes with the module's statics, at exit or when a library that links it is
// unloaded; the views it lists stay mapped.
CSharedMutexViews& SharedMutexViews() {
    static CSharedMutexViews s_views;
    return s_views;
}

class CSharedNamedMutex final : public CNamedMutex {
public:
    CSharedNamedMutex(std::string name, SharedMutexLayout* layout)
        : m_name(std::move(name)), m_pLayout(layout) {}

    WaitResult Wait(std::uint32_t timeoutMs) override {
        int error = 0;
        const WaitResult result = WaitForSharedMutex(&m_pLayout->mutex, timeoutMs, &error);
        if (result == WaitResult::Abandoned)
            QXLOG_WRN("Mutex %s was abandoned by a process that ended holding it.", m_name.c_str());
        if (result == WaitResult::Failed)
            QXLOG_ERR("Waiting for mutex %s failed. errno = %d", m_name.c_str(), error);
        return result;
    }

    QXR Release() override {
        int result = ::pthread_mutex_unlock(&m_pLayout->mutex);
        if (result == 0) return QXR_OK;
        QXLOG_ERR("Releasing mutex %s failed: the thread does not own it. errno = %d",
                  m_name.c_str(), result);
        return QXR_FAILED;
    }

private:
    std::string m_name;
    SharedMutexLayout* m_pLayout;
};

}  // namespace

QXR CNamedMutex::Create(const std::string& name, std::unique_ptr<CNamedMutex>* mutex) {
    if (!mutex) return QXR_INVALID_PARAM;
    std::string posixName;
    if (QXR status = SharedObjectName(SharedObjectKind::Mutex, name, &posixName)) return status;
    CSharedObjectFile file;
    bool created = false;
    if (QXR status = file.OpenOrCreate(posixName, sizeof(SharedMutexLayout), InitialiseMutexLayout,
                                       &created))
        return status;
    SharedMutexLayout* layout = nullptr;
    if (QXR status = SharedMutexViews().ViewOf(file, &layout)) return status;
    if (layout->magic != kMutexMagic || layout->size != sizeof(SharedMutexLayout))
        return QXR_INVALID_DATA;
    *mutex = std::make_unique<CSharedNamedMutex>(name, layout);
    return QXR_OK;
}

QXR CNamedMutex::Remove(const std::string& name) {
    std::string posixName;
    if (QXR status = SharedObjectName(SharedObjectKind::Mutex, name, &posixName)) return status;
    return CSharedObjectFile::Remove(posixName);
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
