// Whether this process runs without a user's desktop: neither an X11 nor a Wayland display
// nor a Qt platform was given to it. Such a process shows no windows.
#pragma once

// Computed at the first call and kept for the life of the process.
bool IsServiceProcess();
