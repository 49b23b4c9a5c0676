#include "monitor/MonitorProgram.h"

#include <dlfcn.h>
#include <strings.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>

#include "monitor/DeviceMonitorDlg.h"
#include "monitor/QtTrayBackend.h"
#include "monitor/StopSignals.h"
#include "platform/Broadcast.h"
#include "platform/Log.h"
#include "platform/PrivateProfile.h"
#include "platform/ProgramFolder.h"
#include "token/Token.h"

namespace {

constexpr char kLogConfigKey[] = "SOFTWARE\\Tavrimon\\QXK40652\\LOG_CONFIG\\DeviceMonitor";
constexpr char kLogModuleName[] = "QXK40652_DeviceMonitor";
constexpr int kLogFolderUnderTemp = 1;

// The program's load address stands for its module handle.
void* ModuleHandle() {
    Dl_info info{};
    return ::dladdr(reinterpret_cast<void*>(&RunDeviceMonitor), &info) ? info.dli_fbase : nullptr;
}

bool IsUninstallCommand(const std::vector<std::string>& arguments) {
    return arguments.size() == 1 && ::strcasecmp(arguments[0].c_str(), "-u") == 0;
}

constexpr char kConfigSection[] = "DevMonConfig";
constexpr std::uint32_t kMaxPageLength = 2048;

struct MonitorConfig {
    int type = kMonitorTypeCustomer;
    QUrl customerPage;
};

// The configuration beside the program, else the one the install put in its data folder.
MonitorConfig ReadMonitorConfig(const std::string& programFolder) {
    const std::string file =
        DataFileFolder(programFolder, InstalledFolder(programFolder, QXK_DATA_FOLDER),
                       kMonitorConfigFile) +
        "/" + kMonitorConfigFile;
    MonitorConfig config;
    config.type = GetPrivateProfileInt(kConfigSection, "Type", kMonitorTypeCustomer, file.c_str());
    char page[kMaxPageLength];
    GetPrivateProfileString(kConfigSection, "CustomerPage", kCustomerPageUrl, page, sizeof page,
                            file.c_str());
    config.customerPage = QUrl(QString::fromUtf8(page));
    return config;
}

// Runs the hidden main object until a stop signal; the receiver brings the broadcasts.
// False when no key can be listed: the instance's name is given up at once, so that a new
// start runs in its place, and the program ends once its balloon has been shown.
bool RunMainObject(const std::string& programFolder, CBroadcastReceiver* receiver) {
    CDesktopLauncher launcher;
    const MonitorConfig config = ReadMonitorConfig(programFolder);
    CDeviceMonitorDlg dialog(CKeyDevManager::GetInstance(), std::make_unique<CQtTrayBackend>(),
                             &launcher, QString::fromStdString(programFolder), config.type,
                             config.customerPage);
    const bool listing = dialog.OnInitDialog();

    std::unique_ptr<QSocketNotifier> broadcasts;
    if (!listing) {
        receiver->Close();
        QTimer::singleShot(std::chrono::seconds(kBalloonSeconds), qApp, &QCoreApplication::quit);
    } else if (receiver->Fd() >= 0) {
        broadcasts = std::make_unique<QSocketNotifier>(receiver->Fd(), QSocketNotifier::Read);
        QObject::connect(broadcasts.get(), &QSocketNotifier::activated, [&] {
            receiver->Dispatch([&](const ChannelMessage& message) {
                if (message.kind == ChannelMessageKind::Broadcast &&
                    message.name == QXMSGTOOL_NOTIFY_MESSAGE)
                    dialog.OnMsgToolNotify(message.wParam);
            });
        });
    }
    CStopSignals stopSignals;
    QObject::connect(&stopSignals, &CStopSignals::StopRequested, qApp, &QCoreApplication::quit);

    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::exec();
    if (listing)
        QXLOG_INF("Device monitor ends.");
    else
        QXLOG_WRN("Device monitor ends: no key can be listed.");
    broadcasts.reset();
    dialog.OnDestroy();
    CKeyDevManager::DeleteInstance();
    return listing;
}

}  // namespace

int RunDeviceMonitor(const std::string& programFolder, const std::vector<std::string>& arguments) {
    InitLogFromRegistry(RegHive::LocalMachine, kLogConfigKey, kLogFolderUnderTemp, kLogModuleName);
    WriteStartBanner();
    LibraryAttachDetach(ModuleHandle(), LIBRARY_ATTACH, nullptr);
    int exitCode = 0;
    if (!IsUninstallCommand(arguments)) {
        CBroadcastReceiver receiver;
        const QXR status = receiver.OpenNamed(kMonitorInstanceName);
        if (status == QXR_FILE_EXISTS) {
            QXLOG_INF("Device monitor runs already.");
        } else {
            // Without its name this instance runs all the same, unseen by later ones.
            if (status != QXR_OK) {
                QXLOG_WRN("Device monitor runs without its instance name: 0x%08X", status);
                receiver.Open();
            }
            if (!RunMainObject(programFolder, &receiver)) exitCode = 1;
        }
    }
    LibraryAttachDetach(ModuleHandle(), LIBRARY_DETACH, nullptr);
    return exitCode;
}
