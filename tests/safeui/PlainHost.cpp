// A host program without Qt of its own: it loads the PIN dialog library by path and asks
// for a verify dialog. "modal" and "modeless" expect the dialog, which the key's first
// answer has Qt close again as a user would ("modeless" runs modally here, as nothing
// else runs the events); "nodisplay" expects none. Exit code 0 when it went so.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "device/Device.h"
#include "safeui/SafeUI.h"

namespace {

// The library's QApplication closes its windows once the dialog runs, reached through the
// Qt that the library loaded: QTimer::singleShot(0, qApp, SLOT(closeAllWindows())).
bool CloseWindowsSoon() {
    void* qtCore = dlopen("libQt6Core.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (!qtCore) return false;
    auto application = static_cast<void**>(dlsym(qtCore, "_ZN16QCoreApplication4selfE"));
    auto singleShot = reinterpret_cast<void (*)(int, const void*, const char*)>(
        dlsym(qtCore, "_ZN6QTimer10singleShotEiPK7QObjectPKc"));
    if (!application || !*application || !singleShot) return false;
    singleShot(0, *application, "1closeAllWindows()");
    return true;
}

class CClosingDevice : public CDevice {
public:
    QXR GetPinTryCounter(std::uint32_t* remaining, std::uint32_t) override {
        m_bCloseScheduled = CloseWindowsSoon();
        *remaining = 5;
        return QXR_OK;
    }
    bool m_bCloseScheduled = false;

protected:
    QXR __Open(const char*) override { return QXR_OK; }
    QXR __Close() override { return QXR_OK; }
    QXR __SendAPDU(const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t*,
                   std::uint32_t) override {
        return QXR_DEVICE_ERROR;
    }
};

int Fail(const char* what) {
    std::fprintf(stderr, "plain host: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return Fail("usage: plain_host LIBRARY modal|modeless|nodisplay");
    const bool dialogExpected = std::strcmp(argv[2], "nodisplay") != 0;
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) return Fail(dlerror());
    auto createSafeUI = reinterpret_cast<decltype(&CreateSafeUI)>(dlsym(library, "CreateSafeUI"));
    if (!createSafeUI) return Fail("no CreateSafeUI");

    CClosingDevice device;
    ISafeUI* ui = createSafeUI(std::strcmp(argv[2], "modeless") == 0, SAFEUI_VERIFY_USER_PIN,
                               &device, nullptr);
    if (!dialogExpected) return ui ? Fail("a dialog without a display") : 0;
    if (!ui) return Fail("no dialog");
    if (!device.m_bCloseScheduled) return Fail("Qt was not reached");
    const std::int32_t result = ui->GetResult();
    ui->Release();
    return result == SAFEUI_RESULT_CANCELLED ? 0 : Fail("not cancelled");
}
