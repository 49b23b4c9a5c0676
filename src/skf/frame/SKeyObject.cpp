/*
 * Gives each object the counter's next value as its handle, so the first handle is 1, and deletes
 * the object on its last Release.
 */
#include "skf/frame/SKeyObject.h"

namespace {

std::atomic<std::uintptr_t> g_lastHandle{0};

}  // namespace

CSKeyObject::CSKeyObject(SKObjectType type)
    : m_nType(type), m_handle(g_lastHandle.fetch_add(1, std::memory_order_relaxed) + 1) {}

void CSKeyObject::Release() {
    if (m_nRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}
