// The dialog object of each type of CreateSafeUI.
#pragma once

#include <cstdint>

#include "safeui/SafeUI.h"

class CDlgBase;

struct MadeDialog {
    CDlgBase* window = nullptr;
    ISafeUI* ui = nullptr;  // the same object
};

// Nothing for a type without a dialog.
MadeDialog MakeDialog(std::uint32_t type, void* context);
