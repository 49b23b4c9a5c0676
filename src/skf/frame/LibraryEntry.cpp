// Load and unload of the shared library. exit() destroys the statics of the process
// (the token manager's among them) before it runs the ELF destructors, so the detach runs
// from an exit handler registered at the end of the attach, which comes before the
// destruction of every static made until then; after a dlclose the destructor runs it
// first, while the library's statics still live. Whichever comes first detaches.
#include <atomic>
#include <cstdlib>

#include "skf/frame/SKFLibrary.h"

namespace {

std::atomic<bool> g_bDetached{false};

void DetachOnce() {
    if (g_bDetached.exchange(true)) return;
    try {
        SKFLibraryDetach();
    } catch (...) {
    }
}

__attribute__((constructor)) void OnLibraryLoad() {
    try {
        SKFLibraryAttach();
    } catch (...) {
    }
    std::atexit(DetachOnce);
}

__attribute__((destructor)) void OnLibraryUnload() { DetachOnce(); }

}  // namespace
