// The device monitor's run: log and library start, one instance per user, the hidden main
// object until SIGTERM or SIGINT, then the end in order. A monitor that can list no key
// tells the user, gives up its instance and ends.
#pragma once

#include <string>
#include <vector>

inline constexpr const char* kMonitorInstanceName = "Tavrimon_QXK40652_CSP_V1.0_g_oneQXCertMND";
// Section "DevMonConfig": "Type" (kMonitorTypeCustomer when missing) and "CustomerPage", the
// address an arrival opens with that type (kCustomerPageUrl when missing, none when empty).
inline constexpr const char* kMonitorConfigFile = "RZConfig.ini";

// Needs a QApplication. arguments: the command line without the program; "-u" alone ends
// at once. Answers the exit code: 1 when no key could be listed, else 0.
int RunDeviceMonitor(const std::string& programFolder, const std::vector<std::string>& arguments);
