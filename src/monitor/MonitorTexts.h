// The device monitor's texts in the thread's UI language.
#pragma once

#include <QString>

enum MonitorTextId : int {
    IDS_DEVICE_ARRIVED = 111,
    IDS_DEVICE_REMOVED = 112,
    IDS_TRAY_TIP = 116,
    IDS_NO_SHARED_MEMORY = 117,
};

// English for a language the texts do not exist in.
QString MonitorText(MonitorTextId id);
