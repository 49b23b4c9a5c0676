/*
 * Runs the certificate manager's process. It sets up logging, the desktop identity and the
 * language texts, then checks whether another instance is already running. A second instance
 * forwards its argument and leaves. The first instance loads the PKCS#11 module into the
 * process-wide token manager, runs the main dialog until it closes, and deletes the manager once
 * the dialog is gone.
 */
#include "manager/ManagerProgram.h"

#include <QGuiApplication>
#include <QIcon>

#include "device/Device.h"
#include "manager/LanguageTexts.h"
#include "manager/ManagerDlg.h"
#include "manager/ManagerInstance.h"
#include "manager/MessagePrompter.h"
#include "manager/TokenManager.h"
#include "platform/Log.h"
#include "platform/ProgramFolder.h"

namespace {

constexpr char kLogConfigKey[] = "SOFTWARE\\Tavrimon\\QXK40652\\LOG_CONFIG\\Manager";
constexpr char kLogModuleName[] = "QXK40652_Manager";
constexpr int kLogFolderUnderTemp = 1;
// The menu's entry and its icon, which the desktop shows for the window too.
constexpr char kDesktopFileName[] = "qxk40652-manager";
constexpr char kIconName[] = "qxk40652";

QIcon ProgramIcon(const std::string& programFolder) {
    const std::string file = std::string(kIconName) + ".svg";
    const std::string folder =
        DataFileFolder(programFolder, InstalledFolder(programFolder, QXK_ICON_FOLDER), file);
    // The icon theme's icon wins; the SVG found beside the data files is only the fallback.
    return QIcon::fromTheme(kIconName, QIcon(QString::fromStdString(folder + "/" + file)));
}

}  // namespace

int RunCertificateManager(const std::string& programFolder,
                          const std::vector<std::string>& arguments, std::uint16_t languageId) {
    InitLogFromRegistry(RegHive::LocalMachine, kLogConfigKey, kLogFolderUnderTemp, kLogModuleName);
    QGuiApplication::setDesktopFileName(kDesktopFileName);
    QGuiApplication::setWindowIcon(ProgramIcon(programFolder));
    CMessageBoxPrompter prompter;
    const std::string languageFile = LanguageFileName(languageId);
    SelectLanguageFile(
        DataFileFolder(programFolder, InstalledFolder(programFolder, QXK_DATA_FOLDER),
                       languageFile),
        languageId, &prompter);
    // Only the first argument counts; any later ones are ignored.
    const std::string argument = arguments.empty() ? std::string() : arguments.front();

    QXR status = QXR_OK;
    std::unique_ptr<CBroadcastReceiver> receiver = OpenInstanceReceiver(&status);
    if (status == QXR_FILE_EXISTS) {
        ForwardCommandToFirstInstance(argument);
        return 0;
    }
    // Without its name this instance runs all the same, unseen by later ones.
    if (status != QXR_OK) QXLOG_WRN("Certificate manager runs without its instance name: 0x%08X", status);

    CTokenManager* manager = GetTokenManager();
    // The load's status is not checked here, since a failure is already logged; the dialog runs
    // with whatever the manager holds.
    if (manager) manager->LoadPkcs11Library(programFolder);
    {
        CQXKManagerDlg dialog(manager, &prompter,
                              IsChangePinCommand(argument) ? argument : std::string());
        dialog.KeepReceiver(std::move(receiver));
        dialog.WatchDevices(WatchHidFolder(HidDeviceFolder()));
        dialog.exec();
    }
    DeleteTokenManager();
    return 0;
}
