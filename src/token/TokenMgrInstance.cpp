#include <atomic>

#include "token/ITokenMgr.h"

namespace {

std::atomic<ITokenMgr*> g_override{nullptr};

}  // namespace

// The process's own manager arrives with the token manager class; until then only an
// override answers.
ITokenMgr* GetITokenMgr() { return g_override.load(); }

ITokenMgr* SetITokenMgrOverride(ITokenMgr* manager) { return g_override.exchange(manager); }
