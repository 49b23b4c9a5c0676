// The device picker (type 5): the names of a SafeUIDeviceList, one row each; a double
// click on a row chooses it.
#pragma once

#include "safeui/DlgPicker.h"
#include "safeui/SafeUILists.h"

class CDlgDevice : public CDlgPicker {
    Q_OBJECT

public:
    CDlgDevice(const SafeUIDeviceList* devices, QWidget* owner);

    std::int32_t GetSelectedDevice() override { return SelectedIndex(); }
};
