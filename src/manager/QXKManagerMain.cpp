// QXKManager: the certificate manager's program.
#include <QApplication>
#include <cstdint>
#include <string>
#include <vector>

#include "manager/ManagerProgram.h"
#include "platform/ProgramFolder.h"
#include "platform/UILanguage.h"
#include "qtlocale/QtLocale.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // The thread's UI language picks both Qt's own translations and, later, the program's language
    // file.
    const std::uint16_t language = GetThreadUILanguage();
    InstallQtTranslations(language);
    // argv[0] is left out; with no arguments the list is empty.
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return RunCertificateManager(ProgramFolder(), arguments, language);
}
