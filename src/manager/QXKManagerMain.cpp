// QXKManager: the certificate manager's program.
#include <QApplication>
#include <filesystem>
#include <string>
#include <vector>

#include "manager/ManagerProgram.h"
#include "platform/UILanguage.h"

namespace {

// The language files and the PKCS#11 module are looked for beside the program.
std::string ProgramFolder() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return RunCertificateManager(ProgramFolder(), arguments, GetThreadUILanguage());
}
