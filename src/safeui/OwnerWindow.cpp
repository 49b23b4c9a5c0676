/*
 * Finds and caches the window that owns parentless dialogs. The owner is the first top-level
 * widget that is visible, is not a CDlgBase, has "Dialog" in its class name and has a direct child
 * widget.
 */
#include "safeui/OwnerWindow.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>
#include <cstring>

namespace {

// A QPointer turns null when its window is destroyed, so the next call searches again.
QPointer<QWidget> g_pOwner;

bool IsOwnerCandidate(const QWidget* widget) {
    return widget->isVisible() && !widget->inherits("CDlgBase") &&
           std::strstr(widget->metaObject()->className(), "Dialog") != nullptr &&
           widget->findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly) != nullptr;
}

}  // namespace

QWidget* FindOwnerWindow() {
    if (g_pOwner) return g_pOwner;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (IsOwnerCandidate(widget)) {
            g_pOwner = widget;
            break;
        }
    }
    return g_pOwner;
}
