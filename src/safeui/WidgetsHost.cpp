#include "safeui/WidgetsHost.h"

#include <QApplication>
#include <QThread>
#include <cstdlib>

#include "platform/ServiceProcess.h"
#include "platform/UILanguage.h"
#include "qtlocale/QtLocale.h"

namespace {

// QApplication keeps references to both for its whole life.
int g_nArgumentCount = 1;
char g_programName[] = "QX_UI32";
char* g_arguments[] = {g_programName, nullptr};

QApplication* g_pLibraryApplication = nullptr;

// At exit, before Qt's own statics go, which the application object still uses.
void EndLibraryApplication() {
    delete g_pLibraryApplication;
    g_pLibraryApplication = nullptr;
}

}  // namespace

HostApplication PrepareWidgetsApplication() {
    if (QCoreApplication* application = QCoreApplication::instance()) {
        if (!qobject_cast<QApplication*>(application)) return HostApplication::Unusable;
        if (application->thread() != QThread::currentThread()) return HostApplication::Unusable;
        return application == g_pLibraryApplication ? HostApplication::Library
                                                    : HostApplication::Own;
    }
    // Qt ends a process that it cannot show windows in.
    if (IsServiceProcess()) return HostApplication::Unusable;
    g_pLibraryApplication = new QApplication(g_nArgumentCount, g_arguments);
    InstallQtTranslations(GetThreadUILanguage());
    std::atexit(EndLibraryApplication);
    return HostApplication::Library;
}
