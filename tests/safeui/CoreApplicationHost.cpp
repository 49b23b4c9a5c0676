// A host whose Qt application object has no widgets: the PIN dialog library cannot show a
// dialog in it and must say so with null. Exit code 0 when it did.
#include <dlfcn.h>

#include <QCoreApplication>
#include <cstdio>

#include "safeui/SafeUI.h"

int main(int argc, char** argv) {
    if (argc != 2) return 1;
    QCoreApplication application(argc, argv);
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) return 1;
    auto createSafeUI = reinterpret_cast<decltype(&CreateSafeUI)>(dlsym(library, "CreateSafeUI"));
    if (!createSafeUI || createSafeUI(0, SAFEUI_VERIFY_USER_PIN, nullptr, nullptr)) {
        std::fprintf(stderr, "core application host: a dialog or no CreateSafeUI\n");
        return 1;
    }
    return 0;
}
