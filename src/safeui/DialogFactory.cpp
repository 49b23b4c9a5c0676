/*
 * Makes the PIN dialog for each CreateSafeUI type, reading the context as the device. Made returns
 * the one new object both as its CDlgBase window and as its ISafeUI interface.
 */
#include "safeui/DialogFactory.h"

#include "safeui/DlgChangePIN.h"
#include "safeui/DlgSetPin.h"
#include "safeui/DlgUnLock.h"
#include "safeui/DlgVerifyPIN.h"

namespace {

// A template so that each dialog type converts to both bases at compile time; a dialog class that
// lacks either base does not compile.
template <typename Dialog>
MadeDialog Made(Dialog* dialog) {
    return {dialog, dialog};
}

}  // namespace

MadeDialog MakeDialog(std::uint32_t type, void* context) {
    auto* device = static_cast<IDevice*>(context);
    switch (type) {
        case SAFEUI_VERIFY_USER_PIN:
            return Made(new CDlgVerifyPIN(device, PIN_TYPE_USER));
        case SAFEUI_VERIFY_SO_PIN:
            return Made(new CDlgVerifyPIN(device, PIN_TYPE_SO));
        case SAFEUI_CHANGE_USER_PIN:
            return Made(new CDlgChangePIN(device, PIN_TYPE_USER));
        case SAFEUI_CHANGE_SO_PIN:
            return Made(new CDlgChangePIN(device, PIN_TYPE_SO));
        case SAFEUI_UNLOCK_PIN:
            return Made(new CDlgUnLock(device));
        case SAFEUI_SET_USER_PIN:
            return Made(new CDlgSetPin(device, PIN_TYPE_USER));
        case SAFEUI_SET_SO_PIN:
            return Made(new CDlgSetPin(device, PIN_TYPE_SO));
        // Any other type gives both pointers null, and the caller checks window.
        default:
            return {};
    }
}
