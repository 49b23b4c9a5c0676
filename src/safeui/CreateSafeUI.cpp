#include "platform/ServiceProcess.h"
#include "platform/UILanguage.h"
#include "safeui/DialogFactory.h"
#include "safeui/DlgBase.h"
#include "safeui/DlgCertificate.h"
#include "safeui/DlgDevice.h"
#include "safeui/DlgGenerateRSA.h"
#include "safeui/OwnerWindow.h"
#include "safeui/SafeUI.h"
#include "safeui/WidgetsHost.h"

namespace {

constexpr std::uint32_t kLastDialogType = SAFEUI_SET_SO_PIN;

}  // namespace

extern "C" ISafeUI* CreateSafeUI(std::int32_t bModeless, std::uint32_t nType, void* pContext,
                                 QWidget* parent) {
    try {
        const HostApplication host = PrepareWidgetsApplication();
        if (host == HostApplication::Unusable) return nullptr;
        CThreadUILangGuard language;
        QWidget* owner = parent ? parent : IsServiceProcess() ? nullptr : FindOwnerWindow();
        if (nType > kLastDialogType) return nullptr;
        // Shown by RunWithProgress, which needs the caller's function; left open it would
        // run nothing.
        if (nType == SAFEUI_GENERATE_RSA) return bModeless ? nullptr : new CDlgGenerateRSA(owner);
        // The pickers run modally: the caller reads the choice when the call returns.
        if (nType == SAFEUI_PICK_DEVICE || nType == SAFEUI_PICK_CERTIFICATE) {
            CDlgPicker* picker =
                nType == SAFEUI_PICK_DEVICE
                    ? static_cast<CDlgPicker*>(
                          new CDlgDevice(static_cast<const SafeUIDeviceList*>(pContext), owner))
                    : new CDlgCertificate(static_cast<const SafeUICertList*>(pContext), owner);
            picker->exec();
            return picker;
        }

        const MadeDialog dialog = MakeDialog(nType, pContext);
        if (!dialog.window) return nullptr;
        dialog.window->SetOwner(owner);
        // Without the host's own event loop nothing would run a dialog left open.
        if (bModeless && host == HostApplication::Own)
            dialog.window->show();
        else
            dialog.window->exec();
        return dialog.ui;
    } catch (...) {
        return nullptr;
    }
}
