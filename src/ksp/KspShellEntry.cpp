// Load and unload of the shell. exit() destroys the statics of the process before it runs
// the ELF destructors, so the detach runs from an exit handler registered at the end of
// the attach; after a dlclose the destructor runs it first. Whichever comes first detaches.
#include <atomic>
#include <cstdlib>

#include "ksp/KspShell.h"

namespace {

std::atomic<bool> g_bDetached{false};

void DetachOnce() {
    if (g_bDetached.exchange(true)) return;
    try {
        KspShellDetach();
    } catch (...) {
    }
}

__attribute__((constructor)) void OnLibraryLoad() {
    try {
        KspShellAttach();
    } catch (...) {
    }
    std::atexit(DetachOnce);
}

__attribute__((destructor)) void OnLibraryUnload() { DetachOnce(); }

}  // namespace
