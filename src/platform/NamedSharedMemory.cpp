/*
 * Opens, creates and removes the named shared memory behind CNamedSharedMemory. Each public call
 * checks its arguments, turns the logical name into an object path with SharedObjectName, opens or
 * creates that object with CSharedObjectFile and maps the requested size into a
 * CMappedSharedMemory, which unmaps the view when destroyed. OpenAttached also keeps its
 * CSharedObjectFile inside the result, so the attachment lasts exactly as long as the returned
 * object. A null out pointer or a zero size is refused before any name is resolved.
 */
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/NamedObjects.h"
#include "platform/SharedObjectFile.h"
#include "platform/SharedObjectName.h"

namespace {

// A holder keeps the exclusive lock only while it starts the memory afresh.
constexpr std::uint32_t kAttachWaitMs = 5000;

// Owns one view of m_size bytes and unmaps it when destroyed; copying is deleted so that two
// objects never unmap the same view.
class CMappedSharedMemory final : public CNamedSharedMemory {
public:
    // Used by MapWhole: no file is kept, so m_pAttachedFile stays null.
    CMappedSharedMemory(void* view, std::size_t size) : m_pView(view), m_size(size) {}
    // Attached memory keeps its object open, and with it the attachment.
    CMappedSharedMemory(void* view, std::size_t size, std::unique_ptr<CSharedObjectFile> file)
        : m_pView(view), m_size(size), m_pAttachedFile(std::move(file)) {}
    // The body runs before the members are destroyed, so the view is unmapped before
    // m_pAttachedFile ends the attachment.
    ~CMappedSharedMemory() override { ::munmap(m_pView, m_size); }
    CMappedSharedMemory(const CMappedSharedMemory&) = delete;
    CMappedSharedMemory& operator=(const CMappedSharedMemory&) = delete;

    void* Data() override { return m_pView; }
    std::size_t Size() const override { return m_size; }

private:
    void* m_pView;
    std::size_t m_size;
    std::unique_ptr<CSharedObjectFile> m_pAttachedFile;
};

// Maps size bytes of an opened object; on failure *memory is left untouched.
QXR MapWhole(const CSharedObjectFile& file, std::size_t size,
             std::unique_ptr<CNamedSharedMemory>* memory) {
    void* view = file.Map(size);
    if (!view) return QXR_FAILED;
    *memory = std::make_unique<CMappedSharedMemory>(view, size);
    return QXR_OK;
}

// The view is mapped before Attach so that whenFirst can start the memory afresh through it while
// no other process is attached.
QXR OpenAndAttach(std::unique_ptr<CSharedObjectFile> file, const std::string& path,
                  std::size_t size, const std::function<void(void*)>& whenFirst,
                  std::unique_ptr<CNamedSharedMemory>* memory) {
    bool made = false;
    if (QXR status = file->OpenOrCreate(path, size, nullptr, &made)) return status;
    void* view = file->Map(size);
    if (!view) return QXR_FAILED;
    QXR status = file->Attach(
        [&] {
            if (whenFirst) whenFirst(view);
        },
        kAttachWaitMs);
    // No CMappedSharedMemory owns the view yet, so it is unmapped here; the file is released when
    // this function returns.
    if (status != QXR_OK) {
        ::munmap(view, size);
        return status;
    }
    *memory = std::make_unique<CMappedSharedMemory>(view, size, std::move(file));
    return QXR_OK;
}

}  // namespace

QXR CNamedSharedMemory::OpenOrCreate(const std::string& name, std::size_t size,
                                     std::unique_ptr<CNamedSharedMemory>* memory, bool* created) {
    if (!memory || size == 0) return QXR_INVALID_PARAM;
    std::string path;
    if (QXR status = SharedObjectName(SharedObjectKind::Memory, name, &path)) return status;
    CSharedObjectFile file;
    bool made = false;
    if (QXR status = file.OpenOrCreate(path, size, nullptr, &made)) return status;
    // created may be null when the caller does not need to know.
    if (created) *created = made;
    return MapWhole(file, size, memory);
}

QXR CNamedSharedMemory::OpenAttached(const std::string& name, std::size_t size,
                                     const std::function<void(void*)>& whenFirst,
                                     std::unique_ptr<CNamedSharedMemory>* memory) {
    if (!memory || size == 0) return QXR_INVALID_PARAM;
    std::string path;
    if (QXR status = SharedObjectName(SharedObjectKind::Memory, name, &path)) return status;
    // The file lives on the heap because it must outlive this call inside the result.
    return OpenAndAttach(std::make_unique<CSharedObjectFile>(), path, size, whenFirst, memory);
}

QXR CNamedSharedMemory::Open(const std::string& name, std::size_t size,
                             std::unique_ptr<CNamedSharedMemory>* memory) {
    if (!memory || size == 0) return QXR_INVALID_PARAM;
    std::string path;
    if (QXR status = SharedObjectName(SharedObjectKind::Memory, name, &path)) return status;
    CSharedObjectFile file;
    // Open does not create, so an absent object is reported instead of mapped.
    if (QXR status = file.Open(path, size)) return status;
    return MapWhole(file, size, memory);
}

QXR CNamedSharedMemory::Remove(const std::string& name) {
    std::string path;
    if (QXR status = SharedObjectName(SharedObjectKind::Memory, name, &path)) return status;
    return CSharedObjectFile::Remove(path);
}
