// QXDeviceMonitor: the hidden device monitor of the user's session.
#include <QApplication>
#include <string>
#include <vector>

#include "monitor/MonitorProgram.h"
#include "platform/ProgramFolder.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return RunDeviceMonitor(ProgramFolder(), arguments);
}
