#include "manager/ManagerProgram.h"

#include "device/Device.h"
#include "manager/LanguageTexts.h"
#include "manager/ManagerDlg.h"
#include "manager/ManagerInstance.h"
#include "manager/MessagePrompter.h"
#include "manager/TokenManager.h"
#include "platform/Log.h"
#include "platform/ProgramFolder.h"

int RunCertificateManager(const std::string& programFolder,
                          const std::vector<std::string>& arguments, std::uint16_t languageId) {
    CMessageBoxPrompter prompter;
    SelectLanguageFile(DataFileFolder(programFolder, QXK_DATA_FOLDER, LanguageFileName(languageId)),
                       languageId, &prompter);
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
