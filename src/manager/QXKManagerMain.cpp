// QXKManager: the certificate manager's program.
#include <QApplication>
#include <string>
#include <vector>

#include "manager/ManagerProgram.h"
#include "platform/ProgramFolder.h"
#include "platform/UILanguage.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return RunCertificateManager(ProgramFolder(), arguments, GetThreadUILanguage());
}
