// The PC/SC context that every reader device and the reader probe of a process share. It
// is established on first need and made again only when the service says it can no longer
// be used, so a restarted service is found again while a reader that merely went away
// leaves the other devices' context alone.
#pragma once

#include <mutex>

#include "device/transports/PcscApi.h"
#include "platform/InProcessLock.h"
#include "platform/StatusCode.h"

// True for the statuses by which the service says a context is unusable: an invalid
// context or handle, no service, a stopped service.
bool IsPcscContextUnusable(LONG status);

class CPcscContext {
public:
    explicit CPcscContext(IPcscApi& api) : m_api(api) {}
    CPcscContext(const CPcscContext&) = delete;
    CPcscContext& operator=(const CPcscContext&) = delete;

    IPcscApi& Api() const { return m_api; }

    // The context, established first when there is none. QXR_FAILED when the service
    // refuses one.
    QXR Get(SCARDCONTEXT* context);
    // Releases unusable and establishes a new context. When another thread has already
    // replaced unusable, that thread's context is handed out instead.
    QXR Remake(SCARDCONTEXT unusable, SCARDCONTEXT* context);
    // Releases unusable and leaves none, unless another thread has already replaced it.
    void Drop(SCARDCONTEXT unusable);

private:
    QXR _Establish();
    void _Release();

    IPcscApi& m_api;
    CInProcessMutex m_mutex;
    SCARDCONTEXT m_context = 0;
    bool m_bValid = false;
};

// The process's context on the system's service; it lives as long as the process.
CPcscContext& ProcessPcscContext();
