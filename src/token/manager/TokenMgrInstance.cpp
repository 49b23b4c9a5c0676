/*
 * Picks the manager that GetITokenMgr answers: an override set by SetITokenMgrOverride wins, else
 * the process manager, a function-local static made at the first call, whose destructor flags it
 * gone for GetLiveITokenMgr.
 */
#include <atomic>

#include "token/manager/TokenMgr.h"

namespace {

std::atomic<ITokenMgr*> g_override{nullptr};
std::atomic<bool> g_bProcessTokenMgrGone{false};

// Made at the first call, destroyed at exit with the other statics.
class CProcessTokenMgr final : public CTokenMgr {
public:
    ~CProcessTokenMgr() override { g_bProcessTokenMgrGone = true; }
};

std::atomic<CTokenMgr*> g_pProcessTokenMgr{nullptr};

CTokenMgr* ProcessTokenMgr() {
    static CProcessTokenMgr s_manager;
    g_pProcessTokenMgr = &s_manager;
    return &s_manager;
}

}  // namespace

ITokenMgr* GetITokenMgr() {
    if (ITokenMgr* manager = g_override.load()) return manager;
    return ProcessTokenMgr();
}

ITokenMgr* GetLiveITokenMgr() {
    if (ITokenMgr* manager = g_override.load()) return manager;
    return g_bProcessTokenMgrGone ? nullptr : ProcessTokenMgr();
}

// Answers the override it replaces; setting null brings back the process manager.
ITokenMgr* SetITokenMgrOverride(ITokenMgr* manager) { return g_override.exchange(manager); }
