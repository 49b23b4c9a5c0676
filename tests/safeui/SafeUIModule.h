// The PIN dialog library loaded by path, as a host loads it, and the means to work its
// dialogs as a user would: found among the top-level windows, filled in with QTest.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>

#include "safeui/SafeUI.h"

using CreateSafeUIFunction = ISafeUI* (*)(std::int32_t, std::uint32_t, void*, QWidget*);

// The library stays loaded for the life of the process once loaded.
inline CreateSafeUIFunction LoadCreateSafeUI() {
    void* module = dlopen(QXK_SAFEUI_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (!module) return nullptr;
    return reinterpret_cast<CreateSafeUIFunction>(dlsym(module, "CreateSafeUI"));
}

// The library's dialog that is shown, or null.
inline QDialog* ShownSafeUIDialog() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget->inherits("CDlgBase"))
            return qobject_cast<QDialog*>(widget);
    return nullptr;
}

// Opens the dialog of the type left open and waits until it is active; null when none
// came.
inline QDialog* OpenModeless(CreateSafeUIFunction createSafeUI, std::uint32_t type, void* context,
                             ISafeUI** ui) {
    *ui = createSafeUI(1, type, context, nullptr);
    QDialog* dialog = *ui ? ShownSafeUIDialog() : nullptr;
    if (dialog && !QTest::qWaitForWindowActive(dialog)) ADD_FAILURE() << "never active";
    return dialog;
}

inline QString MessageOf(const QDialog* dialog) {
    return dialog->findChild<QLabel*>("messageLine")->text();
}

// Types the text into the PIN edit of the dialog and clicks OK.
inline void EnterPin(QDialog* dialog, const char* pin) {
    QTest::keyClicks(dialog->findChild<QWidget*>("pinEdit"), pin);
    QTest::mouseClick(dialog->findChild<QPushButton*>("okButton"), Qt::LeftButton);
}

// Gives the named PIN edit the focus, as a click would, and types the text there; an empty
// text leaves the edit alone.
inline void TypeInto(QDialog* dialog, const char* editName, const char* text) {
    if (!text || !*text) return;
    auto* edit = dialog->findChild<QWidget*>(editName);
    edit->setFocus(Qt::MouseFocusReason);
    QTest::keyClicks(edit, text);
}

// Types the PINs into the three edits of a change, set or unlock dialog (a null one is not
// typed) and clicks OK.
inline void EnterPins(QDialog* dialog, const char* first, const char* second, const char* third) {
    TypeInto(dialog, "firstPinEdit", first);
    TypeInto(dialog, "secondPinEdit", second);
    TypeInto(dialog, "thirdPinEdit", third);
    QTest::mouseClick(dialog->findChild<QPushButton*>("okButton"), Qt::LeftButton);
}

inline void ClickCancel(QDialog* dialog) {
    QTest::mouseClick(dialog->findChild<QPushButton*>("cancelButton"), Qt::LeftButton);
}

// Works the modal dialog that the next call opens, once it is shown and active. A dialog
// the action leaves open after a failure is cancelled, so that the call returns.
class ModalDialogAction {
public:
    explicit ModalDialogAction(std::function<void(QDialog*)> action) : m_action(std::move(action)) {
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { _Run(); });
        m_timer.start(0);
    }

    bool Ran() const { return m_bRan; }

private:
    void _Run() {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            ADD_FAILURE() << "no modal dialog";
            return;
        }
        m_bRan = true;
        EXPECT_TRUE(QTest::qWaitForWindowActive(dialog));
        m_action(dialog);
        if (testing::Test::HasFailure() && dialog->isVisible()) dialog->reject();
    }

    std::function<void(QDialog*)> m_action;
    QTimer m_timer;
    bool m_bRan = false;
};
