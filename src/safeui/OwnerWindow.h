// The window that owns a dialog shown without a parent: the host's first visible
// top-level dialog with controls, kept until it goes.
#pragma once

class QWidget;

QWidget* FindOwnerWindow();
