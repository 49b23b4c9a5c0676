// QXDeviceMonitor: the hidden device monitor of the user's session.
#include <QApplication>
#include <string>
#include <vector>

#include "monitor/MonitorProgram.h"
#include "platform/ProgramFolder.h"
#include "platform/UILanguage.h"
#include "qtlocale/QtLocale.h"

int main(int argc, char** argv) {
    // The QApplication comes first because RunDeviceMonitor needs one.
    QApplication application(argc, argv);
    InstallQtTranslations(GetThreadUILanguage());
    // Drops argv[0], so a lone "-u" lands in arguments[0], where IsUninstallCommand looks for it.
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return RunDeviceMonitor(ProgramFolder(), arguments);
}
