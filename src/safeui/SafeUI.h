// The PIN dialog library's interface: CreateSafeUI shows one of the dialogs and hands back
// its result interface, which the caller ends with Release. A Qt host passes its own
// widget as the parent; any other host passes null.
#pragma once

#include <cstdint>

class QWidget;

// The second argument of CreateSafeUI.
enum SafeUIType : std::uint32_t {
    SAFEUI_VERIFY_USER_PIN = 0,   // context: IDevice
    SAFEUI_CHANGE_USER_PIN = 1,   // context: IDevice
    SAFEUI_VERIFY_SO_PIN = 2,     // context: IDevice
    SAFEUI_CHANGE_SO_PIN = 3,     // context: IDevice
    SAFEUI_GENERATE_RSA = 4,      // no context; shown by RunWithProgress
    SAFEUI_PICK_DEVICE = 5,       // context: SafeUIDeviceList
    SAFEUI_PICK_CERTIFICATE = 6,  // context: SafeUICertList
    SAFEUI_UNLOCK_PIN = 7,        // context: IDevice
    SAFEUI_SET_USER_PIN = 8,      // context: IDevice
    SAFEUI_SET_SO_PIN = 9,        // context: IDevice
};

// GetResult of the PIN dialogs; a wrong PIN gives the number of tries left.
inline constexpr std::int32_t SAFEUI_RESULT_OK = 0;
// Also a locked user PIN, and the value before any answer of the key.
inline constexpr std::int32_t SAFEUI_RESULT_FAILED = -1;
// Also a locked SO PIN in the verify and change dialogs.
inline constexpr std::int32_t SAFEUI_RESULT_CANCELLED = -2;
// A locked SO PIN in the set-PIN dialog.
inline constexpr std::int32_t SAFEUI_RESULT_SET_SO_LOCKED = -4;

// RunWithProgress of a dialog that runs already.
inline constexpr std::uint32_t SAFEUI_DIALOG_NOT_RUN = 0xE200000C;

// The caller's work that RunWithProgress runs on a worker thread.
using SafeUIWorker = std::uint32_t (*)(void* argument1, void* argument2, void* argument3,
                                       void* argument4);

// The operations in this order are the interface: a caller built against it calls them by
// their place in the table.
class ISafeUI {
protected:
    // Only Release destroys the object, with the library's allocator.
    virtual ~ISafeUI() = default;

public:
    virtual std::int32_t GetResult() = 0;
    // Destroys the dialog and this object.
    virtual void Release() = 0;
    // The pickers' 0-based choice; -1 nothing chosen, -2 cancelled.
    virtual std::int32_t GetSelectedDevice() = 0;
    virtual std::int32_t GetSelectedCertificate() = 0;
    virtual void Reserved() = 0;
    virtual std::uint32_t RunWithProgress(SafeUIWorker worker, void* argument1, void* argument2,
                                          void* argument3, void* argument4) = 0;
};

// bModeless nonzero: the dialog is shown and left open (only in a host that runs its own
// QApplication; elsewhere it runs modally). Null for an unknown type, in a process
// without a display, in a host whose application object is not a QApplication, off the
// thread of the host's QApplication, or when the dialog could not be made.
extern "C" __attribute__((visibility("default"))) ISafeUI* CreateSafeUI(std::int32_t bModeless,
                                                                        std::uint32_t nType,
                                                                        void* pContext,
                                                                        QWidget* parent);
