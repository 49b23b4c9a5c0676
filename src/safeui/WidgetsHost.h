// The Qt side of the host process. Dialogs need a QApplication on the calling thread: a
// host that has none gets one from the library, kept for the life of the process and
// ended at its exit.
#pragma once

enum class HostApplication {
    Unusable,  // no display, an application object without widgets, or another thread
    Own,       // the host runs its own QApplication and its event loop
    Library,   // the library made the QApplication; nothing else runs its events
};

HostApplication PrepareWidgetsApplication();
