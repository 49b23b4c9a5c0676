#include "safeui/DialogFactory.h"

#include "safeui/DlgVerifyPIN.h"

namespace {

MadeDialog Made(CDlgVerifyPIN* dialog) { return {dialog, dialog}; }

}  // namespace

MadeDialog MakeDialog(std::uint32_t type, void* context) {
    auto* device = static_cast<IDevice*>(context);
    switch (type) {
        case SAFEUI_VERIFY_USER_PIN:
            return Made(new CDlgVerifyPIN(device, PIN_TYPE_USER));
        case SAFEUI_VERIFY_SO_PIN:
            return Made(new CDlgVerifyPIN(device, PIN_TYPE_SO));
        default:
            return {};
    }
}
