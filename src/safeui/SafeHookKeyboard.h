// The keyboard hook of a PIN dialog: while installed on a PIN edit it takes the keys typed
// there, records the PIN characters in the selected hook buffer and lets the edit show a
// mask for each; keys that would copy, paste, select or reach the dialog's shortcuts go
// nowhere. While the edit has the focus it holds the keyboard grab, so that no other
// window of the desktop sees the keys (under X11; a Wayland compositor keeps its own
// shortcuts such as Alt+Tab).
#pragma once

#include <QObject>
#include <QPointer>

class CEditSafe;
class QKeyEvent;
class QWidget;

class CSafeHOOKKeyboard : public QObject {
public:
    CSafeHOOKKeyboard() = default;
    ~CSafeHOOKKeyboard() override;

    // Takes the keys of edit from now on, in place of any edit before.
    bool InstallHook(CEditSafe* edit);
    bool RemoveHook();
    bool IsInstalled() const { return !m_pEdit.isNull(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool _OnEditKey(QKeyEvent* event);
    void _ReleaseGrab();

    QPointer<CEditSafe> m_pEdit;
    QPointer<QWidget> m_pWindow;
};
