// QXDeviceMonitor: the hidden device monitor of the user's session.
#include <QApplication>
#include <filesystem>
#include <string>
#include <vector>

#include "monitor/MonitorProgram.h"

namespace {

// The configuration and the certificate manager are looked for beside the program.
std::string ProgramFolder() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).parent_path().string();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return RunDeviceMonitor(ProgramFolder(), arguments);
}
